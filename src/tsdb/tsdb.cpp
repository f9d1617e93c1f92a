#include "tsdb/tsdb.h"

#include <fmt/format.h>

#include "frame/log/log.h"
#include "tsdb/influx.h"
#include "tsdb/influx2.h"
#include "tsdb/tdengine.h"

namespace core::tsdb {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Error NotConfigured() { return KindError(ErrorKind::kUnavailable, "未配置时序数据库"); }

class Unconfigured final : public TSDB {
 public:
  Result<Json> Query(const Ctx&, std::string_view, std::string_view) override { return Fail(NotConfigured()); }
  Result<FieldTypes> QueryField(const Ctx&, std::string_view, std::string_view) override {
    return Fail(NotConfigured());
  }
  Result<Json> QueryFilter(const Ctx&, std::string_view, const Json&) override { return Fail(NotConfigured()); }
  Status Write(const Ctx&, std::string_view, const std::vector<Row>&) override { return Fail(NotConfigured()); }
};

Constructor NotBuilt(std::string name) {
  return [name](const Config&) -> Result<Opened> {
    return Fail(KindError(ErrorKind::kUnavailable, fmt::format("时序数据库 {} 的驱动尚未提供", name)));
  };
}

}  // namespace

DriverKind SelectDriver(std::string_view db_type) {
  auto t = Upper(db_type);
  if (t == "INFLUX2") return DriverKind::kInflux2;
  if (t == "TDENGINE") return DriverKind::kTDengine;
  if (t == "CASSANDRA") return DriverKind::kCassandra;
  return DriverKind::kInflux;
}

Result<Opened> NewInflux2(const std::string& db_name, int64_t timeout_seconds, const config::Influx2Conf& cfg) {
  auto driver = std::make_shared<Influx2>(db_name, timeout_seconds, cfg);
  return Opened{driver, [] {}};
}

Constructors DefaultConstructors(std::shared_ptr<task::Pool> pool) {
  Constructors c;
  c.influx = [](const Config& conf) { return NewInflux(conf.Influx, conf.Timeout, conf.DBName); };
  c.influx2 = [](const Config& conf) { return NewInflux2(conf.DBName, conf.Timeout, conf.Influx2); };
  c.tdengine = [pool = std::move(pool)](const Config& conf) {
    return NewTDengine(conf.TDengine, conf.DBName, conf.MaxConn, conf.Timeout, pool);
  };
  c.cassandra = NotBuilt("Cassandra");
  return c;
}

Result<Opened> NewTSDB(const Config& conf, const Constructors& constructors) {
  Config c = conf;
  if (c.MaxConn == 0) c.MaxConn = 1;
  const Constructor* ctor = nullptr;
  switch (SelectDriver(c.DBType)) {
    case DriverKind::kInflux2: ctor = &constructors.influx2; break;
    case DriverKind::kTDengine: ctor = &constructors.tdengine; break;
    case DriverKind::kCassandra: ctor = &constructors.cassandra; break;
    case DriverKind::kInflux: ctor = &constructors.influx; break;
  }
  if (!ctor || !*ctor) return Fail(KindError(ErrorKind::kUnavailable, "时序数据库驱动不可用"));
  auto opened = (*ctor)(c);
  if (!opened) return Fail(opened.error());
  return opened;
}

bool Configured(const Config& conf) {
  switch (SelectDriver(conf.DBType)) {
    case DriverKind::kInflux2: return !conf.Influx2.Addr.empty();
    case DriverKind::kTDengine: return !conf.TDengine.Addr.empty();
    case DriverKind::kCassandra: return !conf.Cassandra.Addrs.empty();
    case DriverKind::kInflux: break;
  }
  // HTTP mode writes and reads through Addr; UDP mode needs both of its addresses.
  if (Upper(conf.Influx.Protocol) == "UDP") return !conf.Influx.Addr.empty() || !conf.Influx.HttpAddr.empty();
  return !conf.Influx.Addr.empty();
}

std::shared_ptr<TSDB> NewUnconfigured() { return std::make_shared<Unconfigured>(); }

Result<Opened> InitTSDB(const Config& conf, std::shared_ptr<task::Pool> pool) {
  if (!Configured(conf)) {
    log::Warn("未配置时序数据库 (TSDB), 时序数据的读写将返回错误");
    return Opened{NewUnconfigured(), [] {}};
  }
  return NewTSDB(conf, DefaultConstructors(std::move(pool)));
}

}  // namespace core::tsdb
