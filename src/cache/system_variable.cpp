#include "cache/system_variable.h"

#include "cache/caches.h"
#include "cache/read_path.h"

namespace core::cache::system_variable {

namespace {
constexpr std::string_view kKind = "system_variable";

ExpiringCache<SystemVariableSchema>& SystemVariableCache(Caches& caches) { return caches.system_variables; }
}  // namespace

Result<Shared<SystemVariableSchema>> Get(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                                         const std::string& project_id, const std::string& id) {
  return detail::ReadThrough(ctx, redis, data, SystemVariableCache(caches), project_id, kKind, "systemVariable", id);
}

Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id, const std::string& id) {
  SystemVariableCache(caches).Delete(GetKey({project_id, id}));
  const std::string hash = GetKey({project_id, kKind});
  auto stored = redis.HGet(ctx, hash, id);
  // A variable without an entry has no uid entry either: nothing is stale.
  if (!stored && Is(stored.error(), ErrorKind::kRedisNil)) return Ok();
  if (!stored) return Fail(Because(detail::kStoredReadText, stored.error()));
  SystemVariableSchema before;
  if (auto st = DecodeText(*stored, before); !st) return Fail(Because(detail::kStoredDecodeText, st.error()));
  auto tx = redis.TxPipeline();
  tx->HDel(hash, {id});
  tx->HDel(GetKey({hash, "uid"}), {before.uid});
  if (auto st = tx->Run(ctx); !st) return Fail(Because(detail::kDeleteTxText, st.error()));
  return Ok();
}

}  // namespace core::cache::system_variable
