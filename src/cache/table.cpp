#include "cache/table.h"

#include "cache/caches.h"
#include "cache/read_path.h"

namespace core::cache::table {

namespace {
constexpr std::string_view kKind = "table";

ExpiringCache<Table>& TableCache(Caches& caches) { return caches.tables; }
}  // namespace

namespace detail {

Shared<Table> Lookup(Caches& caches, const std::string& project_id, const std::string& table_id) {
  return TableCache(caches).Get(GetKey({project_id, table_id}));
}

void Store(Caches& caches, const std::string& project_id, const std::string& table_id, Shared<Table> item) {
  TableCache(caches).Set(GetKey({project_id, table_id}), std::move(item));
}

Result<std::string> Fetch(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                          const std::string& project_id, const std::string& table_id) {
  auto stored = redis.HGet(ctx, GetKey({project_id, kKind}), table_id);
  if (stored) {
    // A definition stored as null is as good as none.
    if (*stored != "null") return std::move(*stored);
  } else if (!redis::IsNil(stored.error())) {
    return Fail(Because(cache::detail::kRedisReadText, stored.error()));
  }
  auto bytes = data.Get(ctx, std::string(kKind), project_id, table_id);
  if (!bytes) return Fail(Because(cache::detail::kDataClientText, bytes.error()));
  if (auto st = Update(ctx, redis, project_id, kKind, table_id, *bytes); !st)
    return Fail(Because(cache::detail::kWriteBackText, st.error()));
  return std::move(*bytes);
}

}  // namespace detail

Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id, const std::string& table_id) {
  TableCache(caches).Delete(GetKey({project_id, table_id}));
  return Delete(ctx, redis, project_id, kKind, table_id);
}

}  // namespace core::cache::table
