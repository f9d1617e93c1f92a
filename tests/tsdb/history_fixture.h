// A running core on PostgreSQL, the shared Redis and broker, and an influxd of the test's own (its query log and
// access log on, so a test can count the statements that reached it), with one project: table t1 whose data point
// temp keeps 2 decimals, records r1 and r2 with points in InfluxDB, the root user and two ordinary users.
#pragma once

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::tsdb::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using core::testing::Env;

inline std::string Unique(const std::string& stem) {
  static std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
  return fmt::format("{}{:x}", stem, rng() & 0xffffffffffULL);
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using ::core::testing::WaitUntil;

// influxd in a temporary folder on free ports; stopped, stalled, resumed and restarted by the test.
class PrivateInflux {
 public:
  bool Start() {
    http_ = core::testing::FreePort();
    rpc_ = core::testing::FreePort();
    std::string conf = fmt::format(R"(reporting-disabled = true
bind-address = "127.0.0.1:{1}"
[meta]
  dir = "{0}/meta"
[data]
  dir = "{0}/data"
  wal-dir = "{0}/wal"
  query-log-enabled = true
[monitor]
  store-enabled = false
[http]
  enabled = true
  bind-address = "127.0.0.1:{2}"
  auth-enabled = false
  log-enabled = true
[continuous_queries]
  enabled = false
)",
                                   dir_.path(), rpc_, http_);
    conf_ = dir_.Write("influxdb.conf", conf);
    return Launch();
  }
  bool Launch() {
    pid_ = fork();
    if (pid_ == 0) {
      std::string log = dir_.path() + "/influxd.log";
      FILE* f = std::fopen(log.c_str(), "a");
      if (f) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      core::testing::CloseInheritedDescriptors();  // an orphaned influxd keeps none of the test's descriptors
      execlp("influxd", "influxd", "-config", conf_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return WaitUntil([&] { return core::testing::Client().Do("GET", Url() + "/ping").status == 204; }, 30s, 100ms);
  }
  void Stall() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ~PrivateInflux() { Stop(); }

  std::string Url() const { return fmt::format("http://127.0.0.1:{}", http_); }
  // A statement run on the server itself.
  Json Run(const std::string& db, const std::string& q) {
    core::testing::Client c;
    char* e = curl_easy_escape(nullptr, q.c_str(), static_cast<int>(q.size()));
    std::string body = "q=" + std::string(e) + "&db=" + db;
    curl_free(e);
    auto r = c.Do("POST", Url() + "/query", {"Content-Type: application/x-www-form-urlencoded"}, body);
    return Json::parse(r.body, nullptr, false);
  }
  long Write(const std::string& db, const std::string& lines) {
    core::testing::Client c;
    return c.Do("POST", Url() + "/write?precision=ms&db=" + db, {}, lines).status;
  }
  // The access-log lines of POST /query since the log's `from` byte, read once `expected` of them are there (or
  // `wait` has passed) and then a moment more, so that a post beyond them is counted too: influxd writes a line
  // after its answer has gone out, and under load well after. With `expected` 0 only that moment is waited.
  int QueryPostsSince(size_t from, int expected, std::chrono::milliseconds wait = 10s) const {
    WaitUntil([&] { return QueryPosts(from) >= expected; }, wait);
    std::this_thread::sleep_for(500ms);
    return QueryPosts(from);
  }
  // The log since `from` once it holds every one of `texts` (or as it is after `wait`).
  std::string LogSinceWith(size_t from, const std::vector<std::string>& texts,
                           std::chrono::milliseconds wait = 10s) const {
    std::string log;
    WaitUntil(
        [&] {
          log = LogSince(from);
          for (const auto& t : texts) {
            if (log.find(t) == std::string::npos) return false;
          }
          return true;
        },
        wait);
    return log;
  }
  // The access-log lines of POST /query since the log's `from` byte, as the log is now.
  int QueryPosts(size_t from) const {
    const std::string log = Slurp(dir_.path() + "/influxd.log");
    int n = 0;
    for (size_t at = log.find("\"POST /query", from); at != std::string::npos; at = log.find("\"POST /query", at + 1)) {
      ++n;
    }
    return n;
  }
  std::string LogSince(size_t from) const {
    std::string log = Slurp(dir_.path() + "/influxd.log");
    return from < log.size() ? log.substr(from) : std::string();
  }
  size_t LogSize() const { return Slurp(dir_.path() + "/influxd.log").size(); }

 private:
  core::testing::TempDir dir_;
  std::string conf_;
  int http_ = 0, rpc_ = 0;
  pid_t pid_ = -1;
};

struct Answer {
  long status = 0;
  Json body;
  std::string text;
  int64_t Code() const { return body.is_object() ? body.value("code", int64_t{0}) : 0; }
  std::string Detail() const { return body.is_object() ? body.value("detail", std::string()) : std::string(); }
};

// The configuration of a core over PostgreSQL, the shared Redis, etcd and broker, named after `stem`, with the
// given TSDB section (and any further top-level sections) at its end.
inline std::string CoreConfig(const std::string& stem, int http, int grpc, const std::string& dir,
                              const std::string& tsdb) {
  return core::testing::CoreConfig("core-" + stem + "-" + std::to_string(http), http, grpc)
      .Locales()
      .Set("App.Log.Level", 3)
      .Set("App.JWTAuth.SigningKey", stem + "-test-key")
      .Set("App.FileServer", {{"FileServer", dir + "/files"}})
      .Set("App.MQ.MQTT.ClientIdPrefix", "core" + stem + std::to_string(http))
      .Postgres(core::testing::PgConn::Shared())
      // The text goes on where the App section ends: its indented lines are App's, the others top-level sections.
      .Merge("App:\n" + tsdb)
      .Yaml();
}

class History : public ::testing::Test {
 public:
  static constexpr const char* kPassword = "Hist@Pass123";
  // Started once per program; tests share the project.
  static void SetUpTestSuite() {
    if (Env("CORE_TEST_PG_HOST").empty()) {
      why_ = "CORE_TEST_PG_HOST is not set";
      return;
    }
    influx_ = new PrivateInflux();
    if (!influx_->Start()) {
      why_ = "influxd did not start";
      return;
    }
    db_ = Unique("core_hist_");
    influx_->Run("", "CREATE DATABASE " + db_);
    const std::string tsdb = fmt::format("  TSDB:\n    DBName: {}\n    Timeout: {}\n    Influx: {{Addr: \"{}\"}}\n", db_,
                                         tsdb_timeout_, influx_->Url());
    if (why_ = StartCore("hist", tsdb + extra_config_); !why_.empty()) return;
    project_ = Unique("hist_");
    why_ = Seed();
  }
  static void TearDownTestSuite() {
    if (core_) {
      core_->Signal(SIGTERM);
      (void)core_->Wait(15s);
    }
    delete core_;
    delete influx_;
    delete dir_;
    core_ = nullptr;
    influx_ = nullptr;
    dir_ = nullptr;
    if (!project_.empty()) {
      std::string cmd = fmt::format("PGPASSWORD='{}' psql -q -h {} -p {} -U {} -d {} -c 'DROP SCHEMA IF EXISTS \"{}\" "
                                    "CASCADE' > /dev/null 2>&1",
                                    Env("CORE_TEST_PG_PASSWORD", ""), Env("CORE_TEST_PG_HOST", "127.0.0.1"),
                                    Env("CORE_TEST_PG_PORT", "55432"), Env("CORE_TEST_PG_USER", "postgres"),
                                    Env("CORE_TEST_PG_DB", "postgres"), project_);
      (void)std::system(cmd.c_str());
      (void)std::system(fmt::format("redis-cli -u redis://{} DEL '{}:loginInfo' > /dev/null 2>&1",
                                    Env("CORE_TEST_REDIS_ADDR", "127.0.0.1:56379"), project_)
                            .c_str());
    }
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_FAIL() << why_;
  }

  static Answer Http(const std::string& method, const std::string& path, const std::string& token,
                     const std::string& body = "", const std::string& project = "") {
    core::testing::Client client;
    std::vector<std::string> headers = {"x-request-project: " + (project.empty() ? project_ : project),
                                        "Content-Type: application/json"};
    if (!token.empty()) headers.push_back("Authorization: " + token);
    auto r = client.Do(method, fmt::format("http://127.0.0.1:{}{}", http_, path), headers, body);
    Answer a{r.status, Json::parse(r.body, nullptr, false), r.body};
    if (a.body.is_discarded()) a.body = Json();
    return a;
  }
  static Answer Query(const std::string& token, const std::string& list) {
    return Http("POST", "/core/data/query", token, list);
  }

  // Starts core on free ports (http_, grpc_) in a new temporary folder with the configuration of CoreConfig; the
  // reason it could not, or empty.
  static std::string StartCore(const std::string& stem, const std::string& tsdb) {
    dir_ = new core::testing::TempDir();
    http_ = core::testing::FreePort();
    grpc_ = core::testing::FreePort();
    const std::string cfg = dir_->Write("config.yaml", CoreConfig(stem, http_, grpc_, dir_->path(), tsdb));
    core_ = new core::testing::CoreProcess();
    core_->Start({"-c", cfg}, {"TZ=Asia/Shanghai"}, dir_->path());
    if (!core_->WaitForPort(http_, 60s) || !core_->WaitForPort(grpc_, 20s)) {
      return "core did not start: " + core_->Stdout() + core_->Stderr();
    }
    return "";
  }

  // The reason a seeding step failed.
  static std::string Failed(const std::string& step, const Answer& a) {
    return fmt::format("{}: {} {}", step, a.status, a.text);
  }
  // Logs `name` in with the fixture's password; the reason it could not, or empty.
  static std::string Login(const std::string& name, std::string& token) {
    auto in = Http("POST", "/core/auth/login", "", Json{{"username", name}, {"password", kPassword}}.dump());
    if (in.status != 200) return Failed("login " + name, in);
    token = in.body.value("token", "");
    return "";
  }
  // Registers the administrator and logs root in (root_).
  static std::string RegisterRoot() {
    auto reg = Http("POST", "/core/register/admin", "", Json{{"password", kPassword}}.dump());
    if (reg.status != 200) return Failed("register", reg);
    return Login("root", root_);
  }
  // Sets what the user `id` may see in the project's login context.
  static std::string SetContext(const std::string& id, const Json& nodes) {
    const std::string doc = Json{{"roles", Json::array()}, {"nodeInUser", nodes}}.dump();
    std::string cmd = fmt::format("redis-cli -u redis://{} HSET '{}:loginInfo' '{}' '{}' > /dev/null",
                                  Env("CORE_TEST_REDIS_ADDR", "127.0.0.1:56379"), project_, id, doc);
    return std::system(cmd.c_str()) == 0 ? "" : "redis-cli HSET failed";
  }

  static std::string Seed() {
    if (auto e = RegisterRoot(); !e.empty()) return e;
    auto table = Http("POST", "/core/t/schema", root_,
                      R"({"id":"t1","title":"T1","function":["device"],"schema":{"properties":{"name":{"title":"Name","type":"string"}}},
                          "device":{"tags":[{"id":"temp","name":"温度","fixed":2},{"id":"speed","name":"速度"}]}})");
    if (table.status != 200) return Failed("table", table);
    for (const char* id : {"r1", "r2"}) {
      auto rec = Http("POST", "/core/t/t1/d", root_, Json{{"id", id}, {"name", id}}.dump());
      if (rec.status != 200) return Failed(std::string("record ") + id, rec);
    }
    for (auto* u : {&u1_, &u2_}) {
      const std::string name = u == &u1_ ? "hist-u1" : "hist-u2";
      auto made = Http("POST", "/core/user", root_, Json{{"name", name}, {"password", kPassword}, {"roles", Json::array()}}.dump());
      if (made.status != 200) return Failed("user " + name, made);
      u->id = made.body.value("InsertedID", "");
      if (auto e = Login(name, u->token); !e.empty()) return e;
    }
    // u1 may see r1 of t1 only; u2 has no record filter at all.
    if (auto e = SetContext(u1_.id, Json::array({Json{{"tableId", "t1"}, {"data", {"r1"}}, {"all", false}}}));
        !e.empty()) {
      return e;
    }
    if (auto e = SetContext(u2_.id, Json::array()); !e.empty()) return e;
    // r1 at 00:00Z on 1, 2, 3 and 20 January and on 1 March 2024; r2 a minute after the first.
    const std::string m = project_ + "_t1";
    const std::string lines = fmt::format(
        "{0},id=r1 temp=12.3456,speed=12.3456 1704067200000\n"
        "{0},id=r2 temp=20.5,speed=1 1704067260000\n"
        "{0},id=r1 temp=13,speed=2 1704153600000\n"
        "{0},id=r1 temp=14,speed=2 1704240000000\n"
        "{0},id=r1 temp=15,speed=2 1705708800000\n"
        "{0},id=r1 temp=30.1234,speed=3 1709251200000\n",
        m);
    if (influx_->Write(db_, lines) / 100 != 2) return "influx write failed";
    return "";
  }

  struct User {
    std::string id, token;
  };
  // Top-level sections a test program adds to the configuration (set before SetUpTestSuite runs).
  static inline std::string extra_config_;
  // TSDB.Timeout (seconds): the limit of every time-series request.
  static inline int tsdb_timeout_ = 2;
  static inline std::string why_;
  static inline PrivateInflux* influx_ = nullptr;
  static inline core::testing::TempDir* dir_ = nullptr;
  static inline core::testing::CoreProcess* core_ = nullptr;
  static inline int http_ = 0, grpc_ = 0;
  static inline std::string db_, project_, root_;
  static inline User u1_, u2_;
};

}  // namespace core::tsdb::testing
