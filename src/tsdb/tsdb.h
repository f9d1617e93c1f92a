// The time-series driver: the one interface through which the service reaches the time-series database of the
// deployment, the rows it writes, and the selection of the driver from the TSDB settings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/config/config.h"
#include "util/time_util.h"

namespace core::task {
class Pool;
}

namespace core::tsdb {

using Config = config::TSDBConf;

// One row to write. Field values are texts, binaries (written as text), floats, booleans or integers; a null field
// is left out. Tags with an empty key or value are left out too.
struct Row {
  std::string TableName;     // the table (model) id
  std::string SubTableName;  // the record id (a sub table where the database has them)
  util::Time Ts;
  std::map<std::string, std::string> Tags;
  std::map<std::string, Json> Fields;
};

// The target of count statements: {"c": n}.
struct Count {
  int64_t C = 0;
};

// Field name to the type names the database lists for it (one per series where it was met).
using FieldTypes = std::map<std::string, std::vector<std::string>>;

// An HTTP answer of a time-series server: its status and text.
struct InfluxAnswer {
  long status = 0;
  std::string body;
};

// Every driver answers Query in the InfluxDB 1.x result form: a JSON list of statement results, each
// {"statement_id", "series": [{"name", "tags", "columns", "values", "partial"}], "messages", "error"}.
class TSDB {
 public:
  virtual ~TSDB() = default;
  // Runs a finished statement. `project` is the project id (or, for some drivers, the database name).
  virtual Result<Json> Query(const Ctx& ctx, std::string_view project, std::string_view statement) = 0;
  // Whether QueryText gives the server's own /query answer text (InfluxDB 1.x), for callers that read the answer
  // without building its document; the answer read by InfluxQueryResults (influx_client.h) is what Query answers.
  virtual bool AnswersText() const { return false; }
  virtual Result<InfluxAnswer> QueryText(const Ctx&, std::string_view, std::string_view) {
    return Fail(KindError(ErrorKind::kUnavailable, "驱动不提供查询原文"));
  }
  virtual Result<FieldTypes> QueryField(const Ctx& ctx, std::string_view project, std::string_view table) = 0;
  // `filters` is a list of objects.
  virtual Result<Json> QueryFilter(const Ctx& ctx, std::string_view project, const Json& filters) = 0;
  virtual Status Write(const Ctx& ctx, std::string_view project, const std::vector<Row>& rows) = 0;
};

// A text value of a driver's answer as the history answers carry it: a local date and time with one to three
// fraction digits ("2024-05-01 10:00:05.12") becomes "2024-05-01T10:00:05.120+08:00"; any other text loses its NUL
// characters. Values of other kinds stay as they are. The TDengine and Cassandra drivers pass every value through it.
void NormaliseText(Json& value);

// A row as it is named where it was left out of a write: "<table>/<record>@<local time>".
std::string DescribeRow(const Row& row);
// The failure of a write that left rows out (each named with its reason; the first ten listed), kind kInvalidInput.
Error RowsLeftOut(const std::vector<std::string>& skipped);

using Cleanup = std::function<void()>;

struct Opened {
  std::shared_ptr<TSDB> client;
  Cleanup cleanup;
};

enum class DriverKind { kInflux, kInflux2, kTDengine, kCassandra };

// The driver a DBType names: "INFLUX2", "TDENGINE" and "CASSANDRA" in any letter case, InfluxDB 1.x for anything
// else (empty, "influx", "taos" ...).
DriverKind SelectDriver(std::string_view db_type);

// The driver constructors NewTSDB chooses from. Each gets the settings with MaxConn already defaulted.
using Constructor = std::function<Result<Opened>(const Config&)>;
struct Constructors {
  Constructor influx;
  Constructor influx2;
  Constructor tdengine;
  Constructor cassandra;
};
// The drivers of this build. The TDengine driver runs its insert batches on `pool` (without one it cannot be
// built).
Constructors DefaultConstructors(std::shared_ptr<task::Pool> pool = nullptr);

// Chooses and builds the driver. MaxConn 0 becomes 1; a constructor's error is returned unchanged, with no driver
// and no clean-up.
Result<Opened> NewTSDB(const Config& conf, const Constructors& constructors = DefaultConstructors());

// Whether the settings name a server at all for the driver they select. Process configurations without a TSDB
// section (tools, tests of other parts) run without one; see InitTSDB.
bool Configured(const Config& conf);

// A driver for a deployment without a time-series database: every call fails with kUnavailable "未配置时序数据库".
std::shared_ptr<TSDB> NewUnconfigured();

// The start-up step: the driver of the settings (its construction pings the server: a failure stops the start), or,
// when the settings name no server, the unconfigured driver and a warning in the log.
Result<Opened> InitTSDB(const Config& conf, std::shared_ptr<task::Pool> pool = nullptr);

}  // namespace core::tsdb
