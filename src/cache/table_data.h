// Records of user tables by table and record id: in process (project, table id, record id), then the Redis hash
// "<project>:<table id>", then the data client; decoded into a target of the caller's choosing. Also the online
// state of records, which lives in Redis only ("<project>:<table id>:dataOnline", written by others).
//
// A record id may be any JSON scalar; keys use its text form (a number 7 and the text "7" are the same record).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cache/client.h"
#include "cache/cache.h"

namespace core::cache {
class Caches;
}

namespace core::cache::table_data {

// The in-process item: the decoded record and its JSON text.
using TableData = TargetItem;

// The online state of a record.
struct OnlineStatus {
  std::string id;
  std::string table_id;
  int64_t connect_time = 0;
  int64_t timeout_time = 0;
  static const entity::JsonTable<OnlineStatus>& JsonFields();
};

// A reference to one record.
struct DataIDTableName {
  Json id;
  std::string table_id;
  static const entity::JsonTable<DataIDTableName>& JsonFields();
};

// The text of a record id as the keys use it.
std::string RecordKey(const Json& record_id);

namespace detail {
Shared<TableData> Lookup(Caches& caches, const std::string& project_id, const std::string& table_id, const std::string& record_id);
void Store(Caches& caches, const std::string& project_id, const std::string& table_id, const std::string& record_id,
           Shared<TableData> item);
// The record's text from Redis (a stored null included), else from the data client, written back.
Result<std::string> Fetch(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                          const std::string& project_id, const std::string& table_id, const Json& record_id,
                          const std::string& record_key);
inline constexpr std::string_view kDecodeRecordText = "解序列化工作表记录错误,";
}  // namespace detail

template <class T>
Status Get(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data, const std::string& project_id,
           const std::string& table_id, const Json& record_id, T& target) {
  const std::string key = RecordKey(record_id);
  if (auto item = detail::Lookup(caches, project_id, table_id, key)) return FillFromItem(*item, target);
  auto bytes = detail::Fetch(ctx, redis, data, project_id, table_id, record_id, key);
  if (!bytes) return Fail(bytes.error());
  if (auto st = DecodeText(*bytes, target); !st) return Fail(Because(detail::kDecodeRecordText, st.error()));
  detail::Store(caches, project_id, table_id, key, MakeItem(target, std::move(*bytes)));
  return Ok();
}

// Drops the process's item and the Redis entry of the record; its online state is left alone.
Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id, const std::string& table_id,
                     const Json& record_id);
// The same for several records of one table, with one Redis command.
Status TriggerDeleteMany(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id,
                         const std::string& table_id, const std::vector<Json>& record_ids);

// A record without an online entry answers its id with connect and time-out times 0.
Result<OnlineStatus> GetOnline(const Ctx& ctx, redis::Client& redis, const std::string& project_id,
                               const std::string& table_id, const Json& record_id);
// GetOnline per reference, in order, all read in one Redis pipeline; the first failure ends it.
Result<std::vector<OnlineStatus>> GetOnlineByList(const Ctx& ctx, redis::Client& redis, const std::string& project_id,
                                                  const std::vector<DataIDTableName>& refs);

}  // namespace core::cache::table_data
