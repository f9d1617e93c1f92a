// A SQLite core serving more projects than one connection can attach at once: many clients creating records in a
// dozen new projects while the process's lease scan visits every project, and no write refused for another
// project's sake. Checked against the rows in each project's file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sql/sql_fixture.h"
#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"

namespace core::tabledata {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "Many@Proj123";
constexpr int kProjects = 12;
constexpr int kClients = 96;
constexpr int kEach = 15;

struct Reply {
  long status = 0;
  Json body;
  std::string text;
};

class ManySqliteProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto miss = sql::testing::MissingEnv("sqlite3"); !miss.empty()) {
      GTEST_FAIL() << miss << " is not set: source <(scripts/services.sh env) and start the services";
    }
    sqlite_path_ = dir_.path() + "/db/core.db";
    std::filesystem::create_directories(dir_.path() + "/db");
    http_ = core::testing::FreePort();
    const int grpc = core::testing::FreePort();
    const std::string cfg =
        dir_.Write("config.yaml", core::testing::CoreConfig("core-projects-" + std::to_string(http_), http_, grpc)
                                      .Locales()
                                      .Set("App.Log.Level", 3)
                                      .Set("App.JWTAuth.SigningKey", "many-projects-key")
                                      .Set("App.Server.HTTP.Timeout", 60)
                                      .Set("App.FileServer", {{"FileServer", dir_.path() + "/files"}})
                                      .Set("App.MQ.MQTT.ClientIdPrefix", "coreprojects" + std::to_string(http_))
                                      .Database("sqlite3", sqlite_path_)
                                      // A pool that keeps its connections, as a configured one does: each passes
                                      // through every project.
                                      .Set("App.Gorm.MaxIdleConns", 8)
                                      .Set("App.Gorm.MaxOpenConns", 8)
                                      .Yaml());
    process_.Start({"-c", cfg}, {}, dir_.path());
    ASSERT_TRUE(process_.WaitForPort(http_, 60s)) << process_.Stdout() << process_.Stderr();
  }

  Reply Http(const std::string& project, const std::string& method, const std::string& path, const std::string& token,
             const std::string& body = "") {
    core::testing::Client client;
    std::vector<std::string> headers = {"x-request-project: " + project, "Content-Type: application/json"};
    if (!token.empty()) headers.push_back("Authorization: " + token);
    auto r = client.Do(method, "http://127.0.0.1:" + std::to_string(http_) + path, headers, body);
    Reply a{r.status, Json::parse(r.body, nullptr, false), r.body};
    if (a.body.is_discarded()) a.body = Json();
    return a;
  }

  // A new project with its administrator and one table "rec"; answers the administrator's token.
  std::string NewProject(const std::string& project) {
    auto reg = Http(project, "POST", "/core/register/admin", "", Json{{"password", kPassword}}.dump());
    EXPECT_EQ(reg.status, 200) << reg.text;
    auto login =
        Http(project, "POST", "/core/auth/login", "", Json{{"username", "root"}, {"password", kPassword}}.dump());
    EXPECT_EQ(login.status, 200) << login.text;
    std::string token = login.body.value("token", "");
    if (token.rfind("Bearer ", 0) != 0) token = "Bearer " + token;
    auto made = Http(project, "POST", "/core/t/schema", token,
                     Json{{"id", "rec"},
                          {"title", "rec"},
                          {"schema", {{"properties", {{"name", {{"type", "string"}, {"title", "名称"}}}}}}}}
                         .dump());
    EXPECT_EQ(made.status, 200) << made.text;
    return token;
  }

  core::testing::TempDir dir_;
  core::testing::CoreProcess process_;
  std::string sqlite_path_;
  int http_ = 0;
};

TEST_F(ManySqliteProjects, CreatesOverADozenProjectsFromManyClientsAllLand) {
  std::vector<std::string> projects, tokens;
  for (int p = 0; p < kProjects; ++p) {
    projects.push_back(fmt::format("mp{}{}", p, sql::testing::RandomSuffix()));
    tokens.push_back(NewProject(projects.back()));
    ASSERT_FALSE(HasFailure());
  }
  // At full speed, the pooled connections passing from project to project; a client also reads its project's
  // backup rows now and then (as the front end does), which has the process look at the project's leases too, as
  // its scan of every project does every 15 s.
  std::vector<std::vector<Reply>> answers(kClients);
  std::atomic<int> refused_reads{0};
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const int p = c % kProjects;
      for (int n = 0; n < kEach; ++n) {
        answers[c].push_back(Http(projects[p], "POST", "/core/t/rec/d", tokens[p],
                                  Json{{"id", fmt::format("c{}n{}", c, n)}, {"name", "x"}}.dump()));
        if (n % 5 == 0 && Http(projects[p], "GET", "/core/backup", tokens[p]).status != 200) ++refused_reads;
      }
    });
  }
  for (auto& t : clients) t.join();
  int ok = 0;
  for (const auto& list : answers) {
    for (const auto& a : list) {
      EXPECT_EQ(a.status, 200) << a.text;
      ok += a.status == 200;
    }
  }
  EXPECT_EQ(ok, kClients * kEach);
  EXPECT_EQ(refused_reads.load(), 0);

  // Each project's file holds exactly its own clients' records.
  auto conf = sql::testing::ConfigFor("sqlite3");
  conf.Sqlite3.Path = sqlite_path_;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  for (int p = 0; p < kProjects; ++p) {
    std::vector<sql::Row> rows;
    auto n = opened->client->FindFilter(Ctx{}, projects[p], "rec", sql::QueryOption(), sql::Dest(rows));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    std::set<std::string> got, want;
    for (const auto& r : rows) got.insert(r.value("id", ""));
    for (int c = p; c < kClients; c += kProjects) {
      for (int k = 0; k < kEach; ++k) want.insert(fmt::format("c{}n{}", c, k));
    }
    EXPECT_EQ(got, want) << projects[p];
  }
  opened->cleanup();
}

}  // namespace
}  // namespace core::tabledata
