#include "cache/table_data.h"

#include "cache/caches.h"
#include "cache/read_path.h"
#include "util/value_util.h"

namespace core::cache::table_data {

namespace {
constexpr std::string_view kOnline = "dataOnline";

ExpiringCache<TableData>& TableDataCache(Caches& caches) { return caches.table_data; }
}  // namespace

const entity::JsonTable<OnlineStatus>& OnlineStatus::JsonFields() {
  static const entity::JsonTable<OnlineStatus> t = [] {
    entity::JsonTable<OnlineStatus> j("OnlineStatus");
    j("id", &OnlineStatus::id, entity::kAlways)("tableId", &OnlineStatus::table_id, entity::kAlways)(
        "connectTime", &OnlineStatus::connect_time, entity::kAlways)("timeoutTime", &OnlineStatus::timeout_time,
                                                                     entity::kAlways);
    return j;
  }();
  return t;
}

const entity::JsonTable<DataIDTableName>& DataIDTableName::JsonFields() {
  static const entity::JsonTable<DataIDTableName> t = [] {
    entity::JsonTable<DataIDTableName> j("DataIDTableName");
    j("id", &DataIDTableName::id, entity::kAlways)("tableId", &DataIDTableName::table_id, entity::kAlways);
    return j;
  }();
  return t;
}

std::string RecordKey(const Json& record_id) { return util::InterfaceTypeToString(record_id); }

namespace detail {

Shared<TableData> Lookup(Caches& caches, const std::string& project_id, const std::string& table_id, const std::string& record_id) {
  return TableDataCache(caches).Get(GetKey({project_id, table_id, record_id}));
}

void Store(Caches& caches, const std::string& project_id, const std::string& table_id, const std::string& record_id,
           Shared<TableData> item) {
  TableDataCache(caches).Set(GetKey({project_id, table_id, record_id}), std::move(item));
}

namespace {
// The record write-back: unlike the shared Update, a false answer of HMSET counts as a failure.
Status SetRecord(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& table_id,
                 const std::string& record_key, std::string bytes) {
  auto r = redis.HMSet(ctx, GetKey({project_id, table_id}), redis::FieldValues{{record_key, std::move(bytes)}});
  if (!r) return Fail(Because(cache::detail::kHmsetText, r.error()));
  if (!*r) return Fail(Errorf(std::string(cache::detail::kNotSavedText)));
  return Ok();
}
}  // namespace

Result<std::string> Fetch(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                          const std::string& project_id, const std::string& table_id, const Json& record_id,
                          const std::string& record_key) {
  auto stored = redis.HGet(ctx, GetKey({project_id, table_id}), record_key);
  if (stored) return std::move(*stored);
  if (!redis::IsNil(stored.error())) return Fail(Because(cache::detail::kRedisReadText, stored.error()));
  auto bytes = data.GetData(ctx, project_id, table_id, record_id);
  if (!bytes) return Fail(Because(cache::detail::kDataClientText, bytes.error()));
  if (auto st = SetRecord(ctx, redis, project_id, table_id, record_key, *bytes); !st)
    return Fail(Because(cache::detail::kWriteBackText, st.error()));
  return std::move(*bytes);
}

}  // namespace detail

Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id, const std::string& table_id,
                     const Json& record_id) {
  const std::string key = RecordKey(record_id);
  TableDataCache(caches).Delete(GetKey({project_id, table_id, key}));
  auto r = redis.HDel(ctx, GetKey({project_id, table_id}), {key});
  if (!r) return Fail(Because(cache::detail::kHdelText, r.error()));
  return Ok();
}

Result<OnlineStatus> GetOnline(const Ctx& ctx, redis::Client& redis, const std::string& project_id,
                               const std::string& table_id, const Json& record_id) {
  const std::string key = RecordKey(record_id);
  auto stored = redis.HGet(ctx, GetKey({project_id, table_id, kOnline}), key);
  if (!stored) {
    if (redis::IsNil(stored.error())) return OnlineStatus{.id = key};
    return Fail(Because(cache::detail::kRedisReadText, stored.error()));
  }
  OnlineStatus out;
  if (auto st = DecodeText(*stored, out); !st) return Fail(Because(cache::detail::kRedisDecodeText, st.error()));
  return out;
}

Result<std::vector<OnlineStatus>> GetOnlineByList(const Ctx& ctx, redis::Client& redis, const std::string& project_id,
                                                  const std::vector<DataIDTableName>& refs) {
  std::vector<OnlineStatus> out;
  if (refs.empty()) return out;
  // One exchange for the whole list; each reply is then read as GetOnline reads its own.
  auto pipe = redis.Pipeline();
  std::vector<std::string> keys;
  keys.reserve(refs.size());
  for (const auto& ref : refs) {
    keys.push_back(RecordKey(ref.id));
    pipe->HGet(GetKey({project_id, ref.table_id, kOnline}), keys.back());
  }
  auto replies = pipe->Exec(ctx);
  if (!replies) return Fail(Because(cache::detail::kRedisReadText, replies.error()));
  if (replies->size() != refs.size()) {
    return Fail(Because(cache::detail::kRedisReadText, Errorf("redis: the pipeline answered too few replies")));
  }
  out.reserve(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    const redis::Reply& r = (*replies)[i];
    if (r.IsNil()) {
      out.push_back(OnlineStatus{.id = keys[i]});
      continue;
    }
    auto text = r.Text();
    if (!text) return Fail(Because(cache::detail::kRedisReadText, text.error()));
    OnlineStatus one;
    if (auto st = DecodeText(*text, one); !st) return Fail(Because(cache::detail::kRedisDecodeText, st.error()));
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace core::cache::table_data
