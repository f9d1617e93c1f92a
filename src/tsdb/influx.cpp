/*
 * Maps projects and tables onto InfluxDB 1.x and passes the work to one or two clients. With
 * sharding a project has its own database and the table is the measurement; without it they share
 * one database and the project id prefixes the measurement name. Writes go through cli_ and
 * statements through http_cli_, which are the same client outside UDP mode. NewInflux builds and
 * pings the clients before it hands out the driver together with the function that closes it.
 */
#include "tsdb/influx.h"

#include <fmt/format.h>

#include "frame/log/log.h"
#include "tsdb/line_protocol.h"
#include "util/text_util.h"

namespace core::tsdb {
namespace {

constexpr std::chrono::seconds kPingLimit{10};

// The escaped text of an id inside an InfluxQL identifier's quotes.
std::string EscapeInQuotes(std::string_view s) {
  // QuoteIdent's result is wrapped in one quote character on each side, which substr drops.
  std::string q = QuoteIdent(s);
  return q.substr(1, q.size() - 2);
}

}  // namespace

Influx::Influx(config::InfluxConf cfg, std::string database, std::shared_ptr<InfluxClient> cli,
               std::shared_ptr<InfluxClient> http_cli)
    : cfg_(std::move(cfg)), database_(std::move(database)), cli_(std::move(cli)), http_cli_(std::move(http_cli)) {
  if (cfg_.RetentionPolicy.empty()) cfg_.RetentionPolicy = "autogen";
  // True only for two distinct clients, so that Close does not close a shared one twice.
  udp_ = http_cli_ != nullptr && http_cli_ != cli_;
  if (!http_cli_) http_cli_ = cli_;
}

std::string Influx::CreateStatement(std::string_view format, std::string_view project) {
  auto at = format.find("%s");
  // A format without the placeholder is returned unchanged; NewInflux refuses one when sharding is
  // on.
  if (at == std::string_view::npos) return std::string(format);
  // Quotes count only when they touch both sides of "%s". For project p1, both CREATE DATABASE
  // "%s" and CREATE DATABASE %s end as CREATE DATABASE "p1". Only the first "%s" is replaced.
  bool quoted = at > 0 && format[at - 1] == '"' && at + 2 < format.size() && format[at + 2] == '"';
  // A bare "%s" gets the quotes too: the id comes from the request and must stay one identifier.
  std::string id = quoted ? EscapeInQuotes(project) : QuoteIdent(project);
  return fmt::format("{}{}{}", format.substr(0, at), id, format.substr(at + 2));
}

std::string Influx::Database(std::string_view project) const {
  return cfg_.Sharding ? std::string(project) : database_;
}

// Project p1 and table t give "t" with sharding, where Database already separates projects, and
// "p1_t" without.
std::string Influx::Measurement(std::string_view project, std::string_view table) const {
  return cfg_.Sharding ? std::string(table) : fmt::format("{}_{}", project, table);
}

Status Influx::EnsureDatabase(const Ctx& ctx, std::string_view project) {
  std::lock_guard lock(lock_);
  if (databases_.contains(project)) return Ok();
  // Goes through http_cli_ because the UDP client refuses statements. A failure leaves the project
  // out of databases_, so the next call tries again.
  auto res = http_cli_->Query(ctx, project, CreateStatement(cfg_.CreateDatabaseSql, project));
  if (!res) {
    Error e = Errorf(fmt::format("创建数据库 {} 错误,{}", project, res.error().Text()));
    // Errorf builds a new error, so the kind of the original one is carried over by hand.
    return Fail(WithKind(std::move(e), KindOf(res.error())));
  }
  databases_.emplace(project);
  return Ok();
}

Status Influx::Write(const Ctx& ctx, std::string_view project, const std::vector<Row>& rows) {
  if (cfg_.Sharding) {
    if (auto st = EnsureDatabase(ctx, project); !st) return st;
  }
  std::string lines;
  for (const auto& row : rows) {
    // The whole batch is rendered before anything is sent: one row that cannot be written as a
    // line fails the call with no row stored.
    auto line = PointLine(Measurement(project, row.TableName), row);
    if (!line) return Fail(line.error());
    lines += *line;
    lines.push_back('\n');
  }
  if (lines.empty()) return Ok();
  // The UDP client ignores the database, retention policy and precision given here; only the HTTP
  // client passes them on.
  auto st = cli_->Write(ctx, Database(project), cfg_.RetentionPolicy, "ms", lines);
  if (!st) {
    log::WithContext(ctx).Debug("时序存储数据: {}", lines);
    return st;
  }
  return Ok();
}

Result<Json> Influx::Query(const Ctx& ctx, std::string_view project, std::string_view statement) {
  // Unlike Write and QueryField, this does not create the project's database first.
  return http_cli_->Query(ctx, Database(project), statement);
}

Result<InfluxAnswer> Influx::QueryText(const Ctx& ctx, std::string_view project, std::string_view statement) {
  return http_cli_->QueryText(ctx, Database(project), statement);
}

Result<FieldTypes> Influx::QueryField(const Ctx& ctx, std::string_view project, std::string_view table) {
  if (cfg_.Sharding) {
    if (auto st = EnsureDatabase(ctx, project); !st) return Fail(st.error());
  }
  std::string statement =
      fmt::format("SHOW FIELD KEYS FROM {}.{}", QuoteIdent(cfg_.RetentionPolicy), QuoteIdent(Measurement(project, table)));
  auto results = http_cli_->Query(ctx, Database(project), statement);
  if (!results) return Fail(results.error());
  FieldTypes out;
  for (const auto& r : *results) {
    // The contains() tests must come first: operator[] on a const Json requires the key to exist.
    // A result without series, as for an unknown measurement, adds nothing.
    if (!r.is_object() || !r.contains("series") || !r["series"].is_array()) continue;
    for (const auto& s : r["series"]) {
      if (!s.is_object() || !s.contains("values") || !s["values"].is_array()) continue;
      for (const auto& v : s["values"]) {
        if (!v.is_array() || v.size() < 2 || !v[0].is_string() || !v[1].is_string()) continue;
        // Each value is a [name, type] pair. A field stored with two types is listed twice, so
        // ["t","float"] and ["t","integer"] leave both types under t.
        out[v[0].get<std::string>()].push_back(v[1].get<std::string>());
      }
    }
  }
  return out;
}

Result<Json> Influx::QueryFilter(const Ctx&, std::string_view, const Json&) { return Json::array(); }

void Influx::Close() {
  if (auto st = cli_->Close(); !st) log::Error("influxdb close error: {}", st.error().Text());
  if (udp_) {
    if (auto st = http_cli_->Close(); !st) log::Error("influxdb http close error: {}", st.error().Text());
  }
}

Result<Opened> NewInflux(const config::InfluxConf& cfg, int64_t timeout_seconds, const std::string& db_name) {
  // Without its "%s" the statement would create the same database for every project.
  if (cfg.Sharding && cfg.CreateDatabaseSql.find("%s") == std::string::npos) {
    return Fail(KindError(ErrorKind::kInvalidInput, "TSDB.Influx.CreateDatabaseSql 须含一个 %s (数据库名)"));
  }
  std::shared_ptr<InfluxClient> cli, http_cli;
  const bool udp = util::AsciiUpper(cfg.Protocol) == "UDP";
  if (udp) {
    auto h = NewHttpClient({cfg.HttpAddr, cfg.Username, cfg.Password, std::chrono::milliseconds(0)});
    if (!h) return Fail(Errorf(fmt::format("创建Influx http 客户端错误: {}", h.error().Text())));
    auto u = NewUdpClient(cfg.Addr);
    if (!u) return Fail(Errorf(fmt::format("创建Influx udp客户端错误: {}", u.error().Text())));
    cli = std::move(*u);
    http_cli = std::move(*h);
  } else {
    // Seconds become milliseconds, 5 giving 5000. Zero or a negative number gives 0, which
    // InfluxPerform takes as no limit.
    auto h = NewHttpClient({cfg.Addr, cfg.Username, cfg.Password,
                            std::chrono::milliseconds(timeout_seconds > 0 ? timeout_seconds * 1000 : 0)});
    if (!h) return Fail(Errorf(fmt::format("创建Influx客户端错误: {}", h.error().Text())));
    cli = std::move(*h);
  }
  if (auto st = cli->Ping(kPingLimit); !st) {
    return Fail(WithKind(Errorf(fmt::format("Influx客户端Ping错误: {}", st.error().Text())), KindOf(st.error())));
  }
  // The UDP client's Ping succeeds without contacting the server, so in this mode only the HTTP
  // ping tests the connection.
  if (udp) {
    if (auto st = http_cli->Ping(kPingLimit); !st) {
      return Fail(
          WithKind(Errorf(fmt::format("Influx的http客户端Ping错误: {}", st.error().Text())), KindOf(st.error())));
    }
  }
  auto driver = std::make_shared<Influx>(cfg, db_name, cli, http_cli);
  // The closing function holds its own reference, which keeps the driver alive until that function
  // is gone.
  return Opened{driver, [driver] { driver->Close(); }};
}

}  // namespace core::tsdb
