#include "tsdb/tsdb.h"

#include <fmt/format.h>

#include <optional>

#include "frame/log/log.h"
#include "tsdb/cassandra.h"
#include "tsdb/influx.h"
#include "tsdb/influx2.h"
#include "tsdb/tdengine.h"
#include "util/text_util.h"

namespace core::tsdb {
namespace {

Error NotConfigured() { return KindError(ErrorKind::kUnavailable, "未配置时序数据库"); }

// Holds no state and ignores its arguments. AnswersText stays false as in the base class, so a
// caller that asks it first goes on to Query and gets the error there.
class Unconfigured final : public TSDB {
 public:
  Result<Json> Query(const Ctx&, std::string_view, std::string_view) override { return Fail(NotConfigured()); }
  Result<FieldTypes> QueryField(const Ctx&, std::string_view, std::string_view) override {
    return Fail(NotConfigured());
  }
  Result<Json> QueryFilter(const Ctx&, std::string_view, const Json&) override { return Fail(NotConfigured()); }
  Status Write(const Ctx&, std::string_view, const std::vector<Row>&) override { return Fail(NotConfigured()); }
};

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// "2024-05-01 10:00:05.12" (one to three fraction digits) as "2024-05-01T10:00:05.120+08:00"; nothing otherwise.
std::optional<std::string> LocalDateTime(std::string_view s) {
  // 19 characters of date and time, the point and one to three digits make 21 to 23. This test
  // must come first: it keeps the fixed positions below, up to s[19], inside the text.
  if (s.size() < 21 || s.size() > 23) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' || s[19] != '.') return std::nullopt;
  // std::stoi below throws on text without a number and accepts signs and leading blanks; checking
  // for plain digits first rules out both.
  if (!IsDigits(s.substr(0, 4)) || !IsDigits(s.substr(5, 2)) || !IsDigits(s.substr(8, 2)) ||
      !IsDigits(s.substr(11, 2)) || !IsDigits(s.substr(14, 2)) || !IsDigits(s.substr(17, 2)) ||
      !IsDigits(s.substr(20))) {
    return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(s.substr(at, n))); };
  const int month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  // The digits carry no sign, so hour, minute and second need only an upper bound.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::string frac(s.substr(20));
  // Fraction digits are padded on the right: "5" becomes "500" and "12" becomes "120", the same
  // fraction in milliseconds.
  frac.resize(3, '0');
  // The clock digits are copied, not converted; the text is taken to be local time at UTC+8
  // already.
  return fmt::format("{}T{}.{}+08:00", s.substr(0, 10), s.substr(11, 8), frac);
}

}  // namespace

void NormaliseText(Json& v) {
  if (!v.is_string()) return;
  auto& s = v.get_ref<std::string&>();
  // A text without a colon cannot be a date and time, so it skips the parse.
  if (s.find(':') != std::string::npos) {
    if (auto t = LocalDateTime(s)) {
      s = std::move(*t);
      return;
    }
  }
  std::erase(s, '\0');
}

std::string DescribeRow(const Row& row) {
  return fmt::format("{}/{}@{}", row.TableName, row.SubTableName, row.Ts.Format("YYYY-MM-DD hh:mm:ss.fff"));
}

Error RowsLeftOut(const std::vector<std::string>& skipped) {
  // Twelve skipped rows give the total 12, the first ten joined by "; ", then a closing note that
  // counts the other 2.
  std::string list;
  for (size_t i = 0; i < skipped.size() && i < 10; ++i) list += (i ? "; " : "") + skipped[i];
  if (skipped.size() > 10) list += fmt::format("; 另有 {} 行", skipped.size() - 10);
  return WithKind(Errorf(fmt::format("{} 行未写入: {}", skipped.size(), list)), ErrorKind::kInvalidInput);
}

DriverKind SelectDriver(std::string_view db_type) {
  auto t = util::AsciiUpper(db_type);
  if (t == "INFLUX2") return DriverKind::kInflux2;
  if (t == "TDENGINE") return DriverKind::kTDengine;
  if (t == "CASSANDRA") return DriverKind::kCassandra;
  return DriverKind::kInflux;
}

Result<Opened> NewInflux2(const std::string& db_name, int64_t timeout_seconds, const config::Influx2Conf& cfg) {
  auto driver = std::make_shared<Influx2>(db_name, timeout_seconds, cfg);
  // The clean-up does nothing but is still a callable function, so the holder can run it without a
  // test; the driver goes with its last shared pointer.
  return Opened{driver, [] {}};
}

Constructors DefaultConstructors(std::shared_ptr<task::Pool> pool) {
  Constructors c;
  c.influx = [](const Config& conf) { return NewInflux(conf.Influx, conf.Timeout, conf.DBName); };
  c.influx2 = [](const Config& conf) { return NewInflux2(conf.DBName, conf.Timeout, conf.Influx2); };
  // The closure shares ownership of the pool, which therefore lives at least as long as any copy
  // of this constructor.
  c.tdengine = [pool = std::move(pool)](const Config& conf) {
    return NewTDengine(conf.TDengine, conf.DBName, conf.MaxConn, conf.Timeout, pool);
  };
  c.cassandra = [](const Config& conf) {
    return NewCassandra(conf.Cassandra, conf.DBName, conf.MaxConn, conf.Timeout);
  };
  return c;
}

Result<Opened> NewTSDB(const Config& conf, const Constructors& constructors) {
  // A copy, so that the MaxConn default does not change the caller's settings.
  Config c = conf;
  if (c.MaxConn == 0) c.MaxConn = 1;
  const Constructor* ctor = nullptr;
  switch (SelectDriver(c.DBType)) {
    case DriverKind::kInflux2: ctor = &constructors.influx2; break;
    case DriverKind::kTDengine: ctor = &constructors.tdengine; break;
    case DriverKind::kCassandra: ctor = &constructors.cassandra; break;
    case DriverKind::kInflux: ctor = &constructors.influx; break;
  }
  // Calling an empty std::function throws; a table with an unset entry is answered with an error
  // instead.
  if (!ctor || !*ctor) return Fail(KindError(ErrorKind::kUnavailable, "时序数据库驱动不可用"));
  auto opened = (*ctor)(c);
  if (!opened) return Fail(opened.error());
  return opened;
}

// Looks only at the selected driver's settings: with DBType "taos", which selects InfluxDB 1.x, a
// filled TDengine address does not count.
bool Configured(const Config& conf) {
  switch (SelectDriver(conf.DBType)) {
    case DriverKind::kInflux2: return !conf.Influx2.Addr.empty();
    case DriverKind::kTDengine: return !conf.TDengine.Addr.empty();
    case DriverKind::kCassandra: return !conf.Cassandra.Addrs.empty();
    case DriverKind::kInflux: break;
  }
  // HTTP mode writes and reads through Addr; UDP mode needs both of its addresses.
  if (util::AsciiUpper(conf.Influx.Protocol) == "UDP")
    return !conf.Influx.Addr.empty() || !conf.Influx.HttpAddr.empty();
  return !conf.Influx.Addr.empty();
}

std::shared_ptr<TSDB> NewUnconfigured() { return std::make_shared<Unconfigured>(); }

Result<Opened> InitTSDB(const Config& conf, std::shared_ptr<task::Pool> pool) {
  if (!Configured(conf)) {
    log::Warn("未配置时序数据库 (TSDB), 时序数据的读写将返回错误");
    // A success, so start-up goes on without a database; errors appear only when data is read or
    // written.
    return Opened{NewUnconfigured(), [] {}};
  }
  return NewTSDB(conf, DefaultConstructors(std::move(pool)));
}

}  // namespace core::tsdb
