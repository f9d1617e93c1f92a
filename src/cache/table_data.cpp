#include "cache/table_data.h"

#include <map>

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

Status TriggerDeleteMany(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id,
                         const std::string& table_id, const std::vector<Json>& record_ids) {
  if (record_ids.empty()) return Ok();
  std::vector<std::string> keys;
  keys.reserve(record_ids.size());
  auto& local = TableDataCache(caches);
  for (const auto& id : record_ids) {
    keys.push_back(RecordKey(id));
    local.Delete(GetKey({project_id, table_id, keys.back()}));
  }
  auto r = redis.HDel(ctx, GetKey({project_id, table_id}), keys);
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
  // One exchange for the whole list: one HMGET per table's hash (a page's states are mostly in one), each reply
  // then read as GetOnline reads its own.
  constexpr size_t kFieldsPerCommand = 1000;
  struct Ask {
    size_t command;  // position of its HMGET among the pipeline's replies
    size_t element;  // position of its field in that HMGET
  };
  std::vector<std::string> keys;
  keys.reserve(refs.size());
  std::vector<Ask> asks(refs.size());
  std::vector<std::vector<std::string>> commands;
  std::map<std::string, size_t> open;  // hash key -> the command still taking fields
  for (size_t i = 0; i < refs.size(); ++i) {
    keys.push_back(RecordKey(refs[i].id));
    const std::string hash = GetKey({project_id, refs[i].table_id, kOnline});
    auto it = open.find(hash);
    if (it == open.end() || commands[it->second].size() - 2 >= kFieldsPerCommand) {
      commands.push_back({"HMGET", hash});
      it = open.insert_or_assign(hash, commands.size() - 1).first;
    }
    auto& command = commands[it->second];
    asks[i] = Ask{it->second, command.size() - 2};
    command.push_back(keys.back());
  }
  auto pipe = redis.Pipeline();
  for (auto& command : commands) pipe->Do(std::move(command));
  auto replies = pipe->Exec(ctx);
  if (!replies) return Fail(Because(cache::detail::kRedisReadText, replies.error()));
  if (replies->size() != commands.size()) {
    return Fail(Because(cache::detail::kRedisReadText, Errorf("redis: the pipeline answered too few replies")));
  }
  out.reserve(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    const redis::Reply& all = (*replies)[asks[i].command];
    if (all.IsError()) return Fail(Because(cache::detail::kRedisReadText, all.AsStatus().error()));
    if (all.type != redis::Reply::Type::kArray || asks[i].element >= all.elements.size()) {
      return Fail(Because(cache::detail::kRedisReadText, Errorf("redis: HMGET answered no list of values")));
    }
    const redis::Reply& r = all.elements[asks[i].element];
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
