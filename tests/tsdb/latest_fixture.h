// The history fixture's running core over a Redis and a mosquitto of the test's own as well as its influxd, so the
// tests can count the commands Redis served, watch the data topics and stop each server. Beside the history seed:
// table Dev (device points temp with 2 decimals and hum, network timeout 600) with records r1 and r2, and u1's
// filter admitting Dev r1 only.
#pragma once

#include <cstdio>
#include <regex>

#include "history_fixture.h"
#include "support/private_mosquitto.h"
#include "support/private_redis.h"

namespace core::tsdb::testing {

// The Redis of the test's own, with the commands it served.
class LatestRedis : public core::testing::PrivateRedis {
 public:
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port()); }
  // The output of redis-cli with the arguments (passed through the shell as given).
  std::string Cli(const std::string& args) const {
    std::string cmd = fmt::format("redis-cli -p {} {} 2>&1", port(), args);
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  // The number of HGETALL commands served since start.
  int64_t HGetAlls() const {
    static const std::regex re(R"(cmdstat_hgetall:calls=(\d+))");
    std::smatch m;
    const std::string info = Cli("INFO commandstats");
    return std::regex_search(info, m, re) ? std::stoll(m[1]) : 0;
  }
};

// Watches a topic filter on the private broker for a while: the messages as "topic payload" lines.
class Watch {
 public:
  Watch(int port, const std::string& filter, int seconds) {
    const std::string cmd =
        fmt::format("mosquitto_sub -h 127.0.0.1 -p {} -t '{}' -v -W {} 2>/dev/null", port, filter, seconds);
    pipe_ = popen(cmd.c_str(), "r");
    // Time to subscribe before anything is published.
    std::this_thread::sleep_for(500ms);
  }
  // Everything received until the watch ends.
  std::string Received() {
    std::string out;
    if (!pipe_) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe_)) > 0) out.append(buf, n);
    pclose(pipe_);
    pipe_ = nullptr;
    return out;
  }
  ~Watch() { (void)Received(); }

 private:
  FILE* pipe_ = nullptr;
};

class LatestFixture : public History {
 public:
  static void SetUpTestSuite() {
    redis_ = new LatestRedis();
    broker_ = new core::testing::PrivateMosquitto();
    if (!core::testing::PortOpen(redis_->port()) || !broker_->Start("latest")) {
      why_ = "the private redis-server or mosquitto did not start";
      return;
    }
    // The history fixture reads its Redis and broker from the environment.
    setenv("CORE_TEST_REDIS_ADDR", redis_->Addr().c_str(), 1);
    setenv("CORE_TEST_MQTT_HOST", "127.0.0.1", 1);
    setenv("CORE_TEST_MQTT_PORT", std::to_string(broker_->port()).c_str(), 1);
    History::SetUpTestSuite();
    if (!why_.empty()) return;
    why_ = SeedDev();
  }
  static void TearDownTestSuite() {
    History::TearDownTestSuite();
    delete broker_;
    delete redis_;
  }

  static std::string DevDefinition(int timeout) {
    return Json{{"id", "Dev"},
                {"title", "Dev"},
                {"function", {"device"}},
                {"schema", {{"properties", {{"name", {{"title", "Name"}, {"type", "string"}}}}}}},
                {"device",
                 {{"settings", {{"network", {{"timeout", timeout}}}}},
                  {"tags", {{{"id", "temp"}, {"name", "温度"}, {"fixed", 2}}, {{"id", "hum"}, {"name", "湿度"}}}}}}}
        .dump();
  }
  static std::string SeedDev() {
    auto table = Http("POST", "/core/t/schema", root_, DevDefinition(600));
    if (table.status != 200) return fmt::format("table Dev: {} {}", table.status, table.text);
    for (const char* id : {"r1", "r2"}) {
      auto rec = Http("POST", "/core/t/Dev/d", root_, Json{{"id", id}, {"name", id}}.dump());
      if (rec.status != 200) return fmt::format("record {}: {} {}", id, rec.status, rec.text);
    }
    const Json context = {{"roles", Json::array()},
                          {"nodeInUser", Json::array({Json{{"tableId", "Dev"}, {"data", {"r1"}}, {"all", false}}})}};
    const std::string out = redis_->Cli(fmt::format("HSET '{}:loginInfo' '{}' '{}'", project_, u1_.id, context.dump()));
    if (out.find("ERR") != std::string::npos) return "HSET loginInfo: " + out;
    return "";
  }
  // The latest-value hash of a record.
  static void PutLatest(const std::string& record, const std::string& point, int64_t ms, const std::string& value) {
    const std::string v = Json{{"time", ms}, {"value", Json::parse(value)}}.dump();
    (void)redis_->Cli(fmt::format("HSET '{}:Dev:{}:data' '{}' '{}'", project_, record, point, v));
  }
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // One column of a psql query on the project's schema, rows joined by "\n".
  static std::string Sql(const std::string& query) {
    std::string cmd = fmt::format(
        "PGPASSWORD='{}' psql -At -h {} -p {} -U {} -d {} -c \"SET search_path TO \\\"{}\\\"; {}\" 2>&1",
        Env("CORE_TEST_PG_PASSWORD", ""), Env("CORE_TEST_PG_HOST", "127.0.0.1"), Env("CORE_TEST_PG_PORT", "55432"),
        Env("CORE_TEST_PG_USER", "postgres"), Env("CORE_TEST_PG_DB", "postgres"), project_, query);
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    // psql echoes the SET.
    if (out.starts_with("SET\n")) out = out.substr(4);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static int64_t ModifyLogRows() {
    const std::string n = Sql("SELECT count(*) FROM log WHERE type = '数据分析'");
    return n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])) ? -1 : std::stoll(n);
  }
  // The points of record `id` of Dev in the test's influxd.
  static Json Points(const std::string& id) {
    Json r = influx_->Run(db_, fmt::format("SELECT * FROM \"{}_Dev\" WHERE id = '{}'", project_, id));
    if (!r.is_object() || !r.contains("results")) return Json();
    const Json& res = r["results"][0];
    if (!res.contains("series")) return Json::array();
    return res["series"][0];
  }

  static inline LatestRedis* redis_ = nullptr;
  static inline core::testing::PrivateMosquitto* broker_ = nullptr;
};

}  // namespace core::tsdb::testing
