// A core process for the backup round trips: its configuration (the shared Redis, broker and etcd, a database
// section of the caller's choice, the file server and backup folders below the test's own folder) and the fixture
// that starts it and calls its routes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "frame/config/config.h"
#include "sql/client.h"
#include "sql/sql_fixture.h"
#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"

namespace core::backup::testing {

using core::testing::Env;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The root users' password in the round trips.
inline constexpr const char* kPassword = "Round@Trip123";

// The process's configuration: the shared Redis, broker and etcd, the file server and backup folders below the
// test's own folder; the database section is the caller's.
inline core::testing::CoreConfig RoundTripConfig(int http, int grpc, const std::string& dir) {
  core::testing::CoreConfig c("core-roundtrip-" + std::to_string(http), http, grpc);
  c.Locales()
      .Set("App.Log.Level", 3)
      .Set("App.JWTAuth.SigningKey", "round-trip-key")
      .Set("App.FileServer", {{"FileServer", dir + "/files"}})
      .Set("App.MQ.MQTT.ClientIdPrefix", "coreroundtrip" + std::to_string(http))
      .Set("MaxFreeDiskSpaceForBackup", 1)
      .Set("Backup", dir + "/backup");
  return c;
}

struct Answer {
  long status = 0;
  Json body;
  std::string text;
  std::string token;
};

// The process on a database of the dialect (the shared server, unless a fixture brings its own), two projects of
// the test's own on it, and the routes and rows the tests read.
class RoundTripFixture : public ::testing::TestWithParam<std::string> {
 protected:
  // The database section of the process (the shared server of the dialect, SQLite in a folder of the test's own,
  // which the test's client opens too) and the test's own client of the same database.
  virtual void Database(core::testing::CoreConfig& config, const std::string& sqlite_path) {
    config.Database(GetParam(), sqlite_path);
  }
  virtual config::GormConf ClientConf(const std::string& sqlite_path) {
    auto conf = sql::testing::ConfigFor(GetParam());
    if (GetParam() == "sqlite3") conf.Sqlite3.Path = sqlite_path;
    return conf;
  }
  virtual bool SharedDatabase() const { return true; }

  void SetUp() override {
    if (SharedDatabase()) {
      if (auto miss = sql::testing::MissingEnv(GetParam()); !miss.empty()) {
        GTEST_FAIL() << miss << " is not set: source <(scripts/services.sh env) and start the services";
      }
    }
    const std::string sqlite_path = dir_.path() + "/db/core.db";
    fs::create_directories(dir_.path() + "/db");
    http_ = core::testing::FreePort();
    grpc_ = core::testing::FreePort();
    auto config = RoundTripConfig(http_, grpc_, dir_.path());
    Database(config, sqlite_path);
    config_ = config.Write(dir_);
    StartProcess();
    if (HasFatalFailure()) return;
    auto conf = ClientConf(sqlite_path);
    auto opened = sql::NewDB(conf, core::SystemClock());
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    opened_ = std::move(*opened);
    const std::string suffix = sql::testing::RandomSuffix();
    a_ = "rta" + suffix;
    b_ = "rtb" + suffix;
  }
  // Starts the process (again, after a kill) on the same configuration.
  void StartProcess() {
    process_ = std::make_unique<core::testing::CoreProcess>();
    process_->Start({"-c", config_}, {}, dir_.path());
    ASSERT_TRUE(process_->WaitForPort(http_, 60s)) << process_->Stdout() << process_->Stderr();
  }

  void TearDown() override {
    if (opened_.client) {
      for (const auto& p : {a_, b_}) (void)opened_.client->DropDB(ctx_, p);
      opened_.cleanup();
    }
  }

  Answer Http(const std::string& method, const std::string& path, const std::string& project, const std::string& token,
              const std::string& body = "", const std::vector<std::string>& extra = {}) {
    core::testing::Client client;
    std::vector<std::string> headers = {"x-request-project: " + project, "Content-Type: application/json"};
    if (!token.empty()) headers.push_back("Authorization: " + token);
    headers.insert(headers.end(), extra.begin(), extra.end());
    auto r = client.Do(method, "http://127.0.0.1:" + std::to_string(http_) + path, headers, body);
    Answer a;
    a.status = r.status;
    a.text = r.body;
    a.body = Json::parse(r.body, nullptr, false);
    if (a.body.is_discarded()) a.body = Json();
    if (const std::string* t = r.headers.Find("Token")) a.token = *t;
    return a;
  }
  // Registers the project's root user and answers his token.
  std::string Register(const std::string& project) {
    auto reg = Http("POST", "/core/register/admin", project, "", Json{{"password", kPassword}}.dump());
    EXPECT_EQ(reg.status, 200) << reg.text;
    auto login =
        Http("POST", "/core/auth/login", project, "", Json{{"username", "root"}, {"password", kPassword}}.dump());
    EXPECT_EQ(login.status, 200) << login.text;
    std::string token = login.body.is_object() ? login.body.value("token", "") : "";
    return token.empty() ? login.token : token;
  }
  std::string Made(const std::string& what, const Answer& a) {
    EXPECT_EQ(a.status, 200) << what << ": " << a.text;
    return a.body.is_object() ? a.body.value("InsertedID", "") : "";
  }
  // Starts a restore of `para`; the gate of an export opens a moment after its row is final, so a busy answer is
  // asked again for a while.
  Answer Import(const std::string& project, const std::string& token, const Json& para) {
    Answer started;
    core::testing::WaitUntil(
        [&] {
          started = Http("GET", "/core/backup/import?query=" + system::testing::Escape(para.dump()), project, token);
          return started.status == 200;
        },
        10s, 100ms);
    return started;
  }
  // Copies the backup folder of `id` from project A's backups to B's; answers B's folder.
  fs::path CopyBackupToB(const std::string& id) {
    const fs::path from = fs::path(dir_.path()) / "backup" / a_ / id;
    const fs::path to = fs::path(dir_.path()) / "backup" / b_ / id;
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive);
    return to;
  }
  // Waits until the backup row of the run has left "running".
  Json WaitRow(const std::string& project, const std::string& token, const std::string& id) {
    Json row;
    core::testing::WaitUntil(
        [&] {
          row = Http("GET", "/core/backup/" + id, project, token).body;
          return row.is_object() && row.contains("status") && row.value("status", "") != "running";
        },
        120s, 100ms);
    return row;
  }
  // The rows of a table by id, as the store holds them.
  std::map<std::string, Json> RowsById(const std::string& project, const std::string& table) {
    sql::QueryOption q;
    std::vector<sql::Row> rows;
    auto n = opened_.client->FindFilter(ctx_, project, table, q, sql::Dest(rows));
    EXPECT_TRUE(n) << table << ": " << n.error().Text();
    std::map<std::string, Json> out;
    for (auto& r : rows) {
      const Json& id = r.value("id", Json());
      out[id.is_string() ? id.get<std::string>() : id.dump()] = std::move(r);
    }
    return out;
  }

  core::testing::TempDir dir_;
  std::string config_;
  std::unique_ptr<core::testing::CoreProcess> process_;
  int http_ = 0, grpc_ = 0;
  sql::Opened opened_;
  Ctx ctx_;
  std::string a_, b_;
};

}  // namespace core::backup::testing
