// The running binary on the shared PostgreSQL and Redis, with the broker the test names: projects registered over
// HTTP, roles and users made and logged in through the API, and the rows, login contexts and announcements read back
// where a peer sees them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "entity/helpers/store_fixture.h"
#include "frame/config/config.h"
#include "frame/mq/mq.h"
#include "frame/redis/redis.h"
#include "frame/task/pool.h"
#include "sql/client.h"
#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::dashboard::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kPassword = "Dash@Pass123";

struct Answer {
  int status = 0;
  std::string text;
  Json body;
  std::string header_count;
};

inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0' ? fallback : v;
}

// The messages one subscription received, in arrival order.
class Inbox {
 public:
  mq::Handler Take() {
    return [this](const std::string& topic, const std::vector<std::string>&, const std::string& payload) {
      std::lock_guard lk(mu_);
      messages_.emplace_back(topic, Json::parse(payload, nullptr, false));
    };
  }
  std::vector<std::pair<std::string, Json>> All() {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> messages_;
};

using ::core::testing::WaitUntil;

class DashboardCore {
 public:
  // Starts the binary with the MQTT broker at `mqtt_port` (the shared one when 0) and the request deadline of
  // `http_timeout` seconds.
  bool Start(int mqtt_port, std::string* why, int http_timeout = 30) {
    if (EnvOr("CORE_TEST_PG_HOST", "").empty()) {
      *why = "CORE_TEST_PG_HOST is not set";
      return false;
    }
    http_ = core::testing::FreePort();
    int grpc = core::testing::FreePort();
    const std::string broker_port =
        mqtt_port > 0 ? std::to_string(mqtt_port) : EnvOr("CORE_TEST_MQTT_PORT", "51883");
    core::testing::CoreConfig config("core-dash-" + std::to_string(http_), http_, grpc);
    config.Set("App.Log.Level", 2)
        .Set("App.JWTAuth.SigningKey", "dash-test-key")
        .Set("App.Server.HTTP.Timeout", http_timeout)
        // The online imports fetch from the tests' loopback peers.
        .Set("App.Server.ImportAllowHosts", Json::array({"127.0.0.1"}))
        .Set("App.MQ.MQTT.Port", broker_port)
        .Set("App.MQ.MQTT.ClientIdPrefix", "coredash" + std::to_string(http_))
        .Postgres(core::testing::PgConn::Shared())
        .Merge(app_extra_, "App")
        .Merge(extra_config_);
    const std::string cfg = config.Write(dir_);
    process_.Start({"-c", cfg}, {}, dir_.path());
    if (!process_.WaitForPort(http_, 60s)) {
      *why = "no port: " + process_.Stdout() + process_.Stderr();
      return false;
    }
    return true;
  }
  core::testing::CoreProcess& process() { return process_; }
  int port() const { return http_; }
  const std::string& dir() const { return dir_.path(); }
  // Top-level configuration lines added to the file Start writes.
  void SetExtraConfig(std::string yaml) { extra_config_ = std::move(yaml); }
  // Lines added inside the App section (each indented by two blanks, ending in a line break).
  void SetAppConfig(std::string yaml) { app_extra_ = std::move(yaml); }

  Answer Http(const std::string& method, const std::string& path, const std::string& project,
              const std::string& token, const std::string& body = "", const std::vector<std::string>& extra = {}) {
    core::testing::Client client;
    std::vector<std::string> headers = {"x-request-project: " + project, "Content-Type: application/json"};
    if (!token.empty()) headers.push_back("Authorization: " + token);
    for (const auto& h : extra) headers.push_back(h);
    auto r = client.Do(method, "http://127.0.0.1:" + std::to_string(http_) + path, headers, body);
    Answer a;
    a.status = r.status;
    a.text = r.body;
    a.body = Json::parse(r.body, nullptr, false);
    if (a.body.is_discarded()) a.body = Json();
    if (const std::string* t = r.headers.Find("Token")) token_header_ = *t;
    if (const std::string* n = r.headers.Find("Count")) a.header_count = *n;
    return a;
  }

  // Registers the project's administrator and answers the root user's token.
  std::string Register(const std::string& project) {
    auto reg = Http("POST", "/core/register/admin", project, "", Json{{"password", kPassword}}.dump());
    EXPECT_EQ(reg.status, 200) << reg.text;
    return Login(project, "root");
  }
  std::string Login(const std::string& project, const std::string& name) {
    token_header_.clear();
    auto in = Http("POST", "/core/auth/login", project, "", Json{{"username", name}, {"password", kPassword}}.dump());
    EXPECT_EQ(in.status, 200) << in.text;
    if (in.body.is_object() && in.body.contains("token") && in.body["token"].is_string()) {
      return in.body["token"].get<std::string>();
    }
    return token_header_;
  }
  std::string Role(const std::string& project, const std::string& root, const std::string& name,
                   const Json& permission) {
    auto r = Http("POST", "/core/role", project, root, Json{{"name", name}, {"permission", permission}}.dump());
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("InsertedID", "");
  }
  // Makes the user with the roles and answers its id.
  std::string User(const std::string& project, const std::string& root, const std::string& name,
                   const std::vector<std::string>& roles) {
    Json list = Json::array();
    for (const auto& r : roles) list.push_back(Json{{"id", r}});
    auto r = Http("POST", "/core/user", project, root,
                  Json{{"name", name}, {"password", kPassword}, {"roles", list}}.dump());
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("InsertedID", "");
  }

 private:
  core::testing::TempDir dir_;
  core::testing::CoreProcess process_;
  int http_ = 0;
  std::string token_header_;
  std::string extra_config_;
  std::string app_extra_;
};

// The shared servers as the test reads them.
inline sql::Client* Pg() { return core::testing::SharedStore("postgres"); }

inline std::shared_ptr<redis::Client> SharedRedis() {
  static std::shared_ptr<redis::Client> client = [] {
    config::RedisConf c;
    c.Addrs = {EnvOr("CORE_TEST_REDIS_ADDR", "127.0.0.1:56379")};
    auto opened = redis::NewRedisDB(c);
    return opened ? opened->client : std::shared_ptr<redis::Client>();
  }();
  return client;
}

// The rows of a project table matching the filter, as plain maps.
inline std::vector<Json> Rows(const std::string& project, const std::string& table, const Json& filter = Json::object()) {
  sql::QueryOption q;
  q.filter = filter;
  std::vector<sql::Row> rows;
  auto n = Pg()->FindFilter(Ctx{}, project, table, q, sql::Dest(rows));
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
  return rows;
}

inline Json LoginContext(const std::string& project, const std::string& user_id) {
  auto raw = SharedRedis()->HGet(Ctx{}, project + ":loginInfo", user_id);
  if (!raw) return Json();
  return Json::parse(*raw, nullptr, false);
}

inline void DropProject(const std::string& project) {
  (void)Pg()->DropDB(Ctx{}, project);
  (void)SharedRedis()->Del(Ctx{}, {project + ":loginInfo"});
}

}  // namespace core::dashboard::testing
