// The time-series service `Tsdb`: history queries (every query of a list narrowed to the records the caller may see
// and handed to the translation of the configured time-series database), the latest data-point values from Redis
// under the same narrowing, and the manual writes of data-point values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "tabledata/types.h"
#include "tsdb/cassandra_query.h"
#include "tsdb/influxql.h"
#include "tsdb/shaping.h"
#include "tsdb/taos_query.h"
#include "tsdb/tsdb.h"

namespace core::redis {
class Client;
}
namespace core::mq {
class MQ;
}
namespace core::oplog {
class Log;
}

namespace core::tsdb {

// Rows per write of saveInflux.
inline constexpr size_t kWriteBatch = 1000;

// The request of ManualSendData and the message it publishes, as a driver service publishes data-point values.
struct DataMessage {
  std::string tableId;
  Json tableDataId;  // any kind; null when absent
  Json fields;       // data point id -> value; null when absent
  std::string id;
  int64_t time = 0;  // milliseconds since the Unix epoch
  Json inputMap;     // null when absent
};

// The answer to a manual change whose write was sent and not answered in time, and the note its log entry ends with.
inline constexpr const char* kModifyUnknownAnswer = "修改数据点结果未知: 时序数据库未在时限内应答, 数据可能已写入";
inline constexpr const char* kModifyUnknownNote = "(时序数据库未在时限内应答, 结果未知)";

// The request of ManualModifyData: the corrected value(s) of one record at one time.
struct DataModifyMessage {
  std::string tableId;
  Json tableDataId;
  Json fields;
  std::string id;
  int64_t time = 0;
  Json inputMap;
  Json oldFields;  // the value(s) before, for the log text only
  std::string tagName;
};

// Decoding from a request document: unknown keys are dropped; a key of the wrong kind fails with the decoder's
// text ("json: cannot unmarshal ...").
Result<DataMessage> DecodeDataMessage(const Json& doc);
Result<DataModifyMessage> DecodeDataModifyMessage(const Json& doc);
// The message text with its six keys in the order tableId, tableDataId, fields, id, time, inputMap.
std::string EncodeDataMessage(const DataMessage& m);

struct TsdbDeps {
  std::shared_ptr<TSDB> driver;
  std::string db_type;    // TSDB.DBType: picks the statement dialect
  std::string root_user;  // Root.UserName: never narrowed
  InfluxQLOptions influx;
  // Whether the user is an administrator of the project (never narrowed either).
  std::function<Result<bool>(const Ctx&, std::string_view project, const std::string& user_id)> is_admin;
  // The user's record filter: one entry per table he may see records of.
  std::function<Result<std::vector<tabledata::FilterTableAndData>>(const Ctx&, std::string_view project,
                                                                   const std::string& user_id)>
      filters;
  // The definition row of a table, and every record of it (as documents with their "id").
  std::function<Result<entity::Table>(const Ctx&, std::string_view project, const std::string& table)> table;
  std::function<Result<std::vector<Json>>(const Ctx&, std::string_view project, const std::string& table,
                                          const entity::TableSchema& def)>
      records;
  PointSources points;
  // The latest values (one Redis hash per record). The clock (required) measures their age and is the present of the
  // queries' "now" ends and of the manual writes.
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<Clock> clock;
  // The manual writes: the broker the values entered by hand are published on, the one operation-log writer, and
  // the name of a user for the log text.
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<const oplog::Log> log;
  std::function<Result<std::string>(const Ctx&, std::string_view project, const std::string& user_id)> user_name;
};

class Tsdb {
 public:
  explicit Tsdb(TsdbDeps deps);

  // The answer of the translation ({"results": [...]}), or {} when the user may see no record of any table, as the
  // encoded text the replies carry: InfluxDB answers are shaped from their text straight into it. The query maps are
  // narrowed in place.
  Result<std::string> FindQueryText(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                    Json& queries) const;
  // The same answer as a document.
  Result<Json> FindQuery(const Ctx& ctx, std::string_view project, const std::string& user_id, Json& queries) const;

  // The latest value of each asked data point (items {tableId, id, tagId} or {tableId, id, allTag: true}) from the
  // records' hashes "<project>:<table>:<record>:data", read in one pipeline; items the caller may not see are left
  // out. Never null: nothing found is the empty list.
  Result<Json> FindQueryTagsRealtimeData(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                         const Json& items) const;

  // Publishes the values on "data/<project>/<table>/<record>" as a driver would. The caller must be allowed to see
  // the record; a broker that refuses the message fails the call.
  Status ManualSendData(const Ctx& ctx, std::string_view project, const std::string& user_id,
                        const DataMessage& msg) const;
  // What a manual change came to: written, or sent and not answered within the time limit, so the server may
  // still apply it (the log entry is written and says so).
  enum class ModifyOutcome { kWritten, kUnknown };
  // Writes the corrected values as one row at the value's time, then the change's operation-log entry.
  Result<ModifyOutcome> ManualModifyData(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                         const std::string& user_id, const DataModifyMessage& msg) const;
  // Writes the rows in batches of kWriteBatch; every batch is tried, and the call fails naming those that failed.
  Status saveInflux(const Ctx& ctx, std::string_view project, const std::vector<Row>& rows) const;

  const std::shared_ptr<TSDB>& TSDBClient() const { return deps_.driver; }
  const Shaper& Shaping() const { return *shaper_; }

 private:
  // The permitted ids of one table entry: its list, or every record of the table when the entry says all.
  Result<Json> Permitted(const Ctx& ctx, std::string_view project, const tabledata::FilterTableAndData& entry) const;
  Result<std::string> Translate(const Ctx& ctx, std::string_view project, Json& queries) const;
  // The caller's record filter, or nothing when he is not narrowed (the root user, administrators).
  Result<std::optional<std::vector<tabledata::FilterTableAndData>>> Narrowing(const Ctx& ctx, std::string_view project,
                                                                              const std::string& user_id) const;
  // Refuses (401 / kCodeNotEditable) a manual write on a record the caller may not see.
  Status CheckRecord(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& table,
                     const Json& record) const;
  void writeManualModifyLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                            const std::string& user_id, const std::string& message, const std::string& log_type,
                            const std::string& tag_name, int64_t time, const Json& old_value, const Json& new_value,
                            bool unknown = false) const;

  TsdbDeps deps_;
  std::shared_ptr<const Shaper> shaper_;
  InfluxQL influxql_;
  TaosQuery taos_;
  CassandraQuery cassandra_;
};

}  // namespace core::tsdb
