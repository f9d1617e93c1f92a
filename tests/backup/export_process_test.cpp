// The backup export of the real process on PostgreSQL: a registered project with a table of 2,500 records and its
// users, exported through the route; the module files hold what the services answer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "app/seeded_core.h"
#include "support/files.h"
#include "support/wait.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using core::testing::ReadFile;

std::string Escaped(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// Runs one statement on the test database; whether it succeeded.
bool Sql(const std::string& statement) {
  const std::string conninfo =
      fmt::format("host={} port={} user={} password={} dbname={}", Env("CORE_TEST_PG_HOST", "127.0.0.1"),
                  Env("CORE_TEST_PG_PORT", "55432"), Env("CORE_TEST_PG_USER", "postgres"),
                  Env("CORE_TEST_PG_PASSWORD", ""), Env("CORE_TEST_PG_DB", "postgres"));
  PGconn* conn = PQconnectdb(conninfo.c_str());
  bool ok = false;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* r = PQexec(conn, statement.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) ADD_FAILURE() << PQerrorMessage(conn);
    PQclear(r);
  }
  PQfinish(conn);
  return ok;
}

TEST(ExportProcess, ARegisteredProjectIsExportedWithItsTableRecordsAndUsers) {
  std::string why;
  SeededCore* core = SeededCore::Get(&why);
  ASSERT_NE(core, nullptr) << why;
  const std::string project = "bkexp" + std::to_string(::getpid());
  auto seeded = core->Seed(project, &why);
  ASSERT_TRUE(seeded.has_value()) << why;
  const std::string& root = seeded->root_token;

  Json table{{"id", "t1"},
             {"title", "表一"},
             {"schema", {{"properties", {{"name", {{"type", "string"}, {"title", "名称"}}}}}}}};
  auto made = core->Http("POST", "/core/t/schema", project, root, table.dump());
  ASSERT_EQ(made.status, 200) << made.text;
  // The first record through the route (it makes the table's rows), the other 2,499 straight in the database.
  auto first = core->Http("POST", "/core/t/t1/d", project, root, R"({"id":"r0","name":"n0"})");
  ASSERT_EQ(first.status, 200) << first.text.substr(0, 300);
  ASSERT_TRUE(Sql(fmt::format("INSERT INTO \"{}\".\"t1\" (\"id\", \"name\") SELECT 'r' || i, 'n' || i "
                              "FROM generate_series(1, 2499) AS i",
                              project)))
      << "seeding the records";

  // A dashboard and a log clean-up plan through their routes: their modules are read through those services.
  auto dash = core->Http("POST", "/core/dashboard", project, root, R"({"name":"画面一"})");
  ASSERT_EQ(dash.status, 200) << dash.text;
  const std::string dashboard_id = dash.body.value("InsertedID", "");
  auto plan = core->Http(
      "POST", "/core/cleancycle", project, root,
      R"({"name":"plan1","cycle":1,"cycle_type":"day","type":"表删除","time_config":{"hms":"03:00:00"}})");
  ASSERT_EQ(plan.status, 200) << plan.text;

  auto started = core->Http("GET",
                            "/core/backup/export?query=" + Escaped(R"({"name":"b1","item":{"mongodb":true}})"),
                            project, root);
  ASSERT_EQ(started.status, 200) << started.text;
  const std::string id = started.body.value("id", "");
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << started.text;
  Json row;
  core::testing::WaitUntil(
      [&] {
        row = core->Http("GET", "/core/backup/" + id, project, root).body;
        // The row is made by the run, a moment after the answer.
        return row.is_object() && row.contains("status") && row.value("status", "") != "running";
      },
      60s, 100ms);
  ASSERT_EQ(row.value("status", ""), "succeed") << row.dump() << core->Process().Stdout().substr(0, 3000);
  // No platform service runs beside this process: its modules are named, the core's own are all there.
  EXPECT_EQ(row.value("log", ""),
            "完成备份！部分数据未能写入: 数据接口分组: 整个模块失败; 数据接口: 整个模块失败; 报警规则: 整个模块失败; "
            "报表: 整个模块失败; 报表副本: 整个模块失败; 流程: 整个模块失败; 流程任务: 整个模块失败");
  EXPECT_EQ(row.value("tableIds", ""), R"(["t1"])");
  const fs::path dir = row.value("path", "");
  ASSERT_TRUE(dir.string().ends_with("/backup/" + project + "/" + id)) << dir;
  const fs::path mongo = dir / "mongo";
  struct stat st {};
  ASSERT_EQ(::stat(mongo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Json records = Json::parse(ReadFile(mongo / "t1.json"), nullptr, false);
  ASSERT_TRUE(records.is_array()) << ReadFile(mongo / "t1.json").substr(0, 200);
  EXPECT_EQ(records.size(), 2500u);
  // Every record once: the 2,499 inserted in one statement share their creation time, so pages read by position
  // under that order alone would repeat some records and leave others out.
  std::set<std::string> ids;
  for (const auto& r : records) ids.insert(r.value("id", ""));
  EXPECT_EQ(ids.size(), 2500u);
  Json tables = Json::parse(ReadFile(mongo / "table.json"), nullptr, false);
  ASSERT_TRUE(tables.is_array());
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].value("id", ""), "t1");
  Json users = Json::parse(ReadFile(mongo / "user.json"), nullptr, false);
  ASSERT_TRUE(users.is_array());
  std::set<std::string> names;
  for (const auto& u : users) names.insert(u.value("name", ""));
  EXPECT_TRUE(names.contains("seed-user")) << users.dump().substr(0, 300);
  Json setting = Json::parse(ReadFile(mongo / "setting.json"), nullptr, false);
  ASSERT_TRUE(setting.is_array());
  EXPECT_EQ(setting.size(), 1u);
  Json dashboards = Json::parse(ReadFile(mongo / "dashboard.json"), nullptr, false);
  ASSERT_TRUE(dashboards.is_array()) << ReadFile(mongo / "dashboard.json").substr(0, 200);
  ASSERT_EQ(dashboards.size(), 1u) << dashboards.dump().substr(0, 300);
  EXPECT_EQ(dashboards[0].value("id", ""), dashboard_id);
  EXPECT_EQ(dashboards[0].value("name", ""), "画面一");
  Json plans = Json::parse(ReadFile(mongo / "cron.json"), nullptr, false);
  ASSERT_TRUE(plans.is_array()) << ReadFile(mongo / "cron.json").substr(0, 200);
  ASSERT_EQ(plans.size(), 1u) << plans.dump().substr(0, 300);
  EXPECT_EQ(plans[0].value("name", ""), "plan1");
  // The registration's default site.
  Json sites = Json::parse(ReadFile(mongo / "site.json"), nullptr, false);
  ASSERT_TRUE(sites.is_array()) << ReadFile(mongo / "site.json").substr(0, 200);
  EXPECT_EQ(sites.size(), 1u) << sites.dump().substr(0, 300);
  for (const char* file : {"style.json", "role.json", "dept.json", "system_variable.json", "oauth_app.json", "data_record.json",
                           "theme.json", "script_setting.json", "resource_type.json", "table_record.json",
                           "component.json"}) {
    EXPECT_TRUE(Json::parse(ReadFile(mongo / file), nullptr, false).is_array()) << file;
  }
  // The platform's services are not deployed here: their modules get no file rather than an empty list.
  for (const char* file : {"rule.json", "flow.json", "report.json", "data_group.json"}) {
    EXPECT_FALSE(fs::exists(mongo / file)) << file;
  }

  // The row turns "succeed" first; the task record's last report follows it.
  Json task;
  core::testing::WaitUntil(
      [&] {
        task = core->Http("GET", "/core/taskmanager/" + id, project, root).body;
        return task.is_object() && task.value("status", "") == "finish";
      },
      10s, 100ms);
  EXPECT_EQ(task.value("status", ""), "finish") << task.dump();
  EXPECT_EQ(task.value("progress", 0.0), 1.0);

  // The deletion takes the folder with it.
  auto del = core->Http("DELETE", "/core/backup/" + id, project, root);
  EXPECT_EQ(del.status, 200) << del.text;
  EXPECT_FALSE(fs::exists(dir));
  SeededCore::DropProject(project);
}

// Records sharing a creation time across page boundaries: 1,500 of one second and 700 of an older one, beside one
// made through the route (the newest). The file holds each once, in the export's order: the newest first, the id
// settling equal times.
TEST(ExportProcess, RecordsSharingACreationTimeAcrossPagesComeOnceInOrder) {
  std::string why;
  SeededCore* core = SeededCore::Get(&why);
  ASSERT_NE(core, nullptr) << why;
  const std::string project = "bkord" + std::to_string(::getpid());
  auto seeded = core->Seed(project, &why);
  ASSERT_TRUE(seeded.has_value()) << why;
  const std::string root = seeded ? seeded->root_token : std::string();

  Json table{{"id", "t2"}, {"title", "表二"}, {"schema", {{"properties", {{"name", {{"type", "string"}}}}}}}};
  auto made = core->Http("POST", "/core/t/schema", project, root, table.dump());
  ASSERT_EQ(made.status, 200) << made.text;
  auto first = core->Http("POST", "/core/t/t2/d", project, root, R"({"id":"z0","name":"newest"})");
  ASSERT_EQ(first.status, 200) << first.text.substr(0, 300);
  // Ids of five digits: their order is the same under any collation. The older second holds the lower ids too,
  // so an order by id alone would differ.
  ASSERT_TRUE(
      Sql(fmt::format("INSERT INTO \"{0}\".\"t2\" (\"id\", \"name\", \"createTime_default\") "
                      "SELECT 'a' || lpad(i::text, 5, '0'), 'n' || i, "
                      "CASE WHEN i <= 700 THEN timestamp '2025-06-01 08:00:00' "
                      "ELSE timestamp '2026-01-01 08:00:00' END FROM generate_series(1, 2200) AS i",
                      project)));

  auto started = core->Http("GET", "/core/backup/export?query=" + Escaped(R"({"name":"b2","item":{"mongodb":true}})"),
                            project, root);
  ASSERT_EQ(started.status, 200) << started.text;
  const std::string id = started.body.value("id", "");
  Json row;
  core::testing::WaitUntil(
      [&] {
        row = core->Http("GET", "/core/backup/" + id, project, root).body;
        return row.is_object() && row.contains("status") && row.value("status", "") != "running";
      },
      60s, 100ms);
  ASSERT_EQ(row.value("status", ""), "succeed") << row.dump();
  const fs::path dir = row.value("path", "");
  Json records = Json::parse(ReadFile(dir / "mongo" / "t2.json"), nullptr, false);
  ASSERT_TRUE(records.is_array()) << ReadFile(dir / "mongo" / "t2.json").substr(0, 200);
  std::vector<std::string> want{"z0"};
  for (int i = 701; i <= 2200; ++i) want.push_back(fmt::format("a{:05}", i));
  for (int i = 1; i <= 700; ++i) want.push_back(fmt::format("a{:05}", i));
  std::vector<std::string> got;
  for (const auto& r : records) got.push_back(r.value("id", ""));
  EXPECT_EQ(got, want);
  // Every record carries its creation time, which a restore writes back.
  size_t with_time = 0;
  for (const auto& r : records) with_time += r.contains("createTime_default") ? 1 : 0;
  EXPECT_EQ(with_time, records.size()) << records[0].dump();

  auto del = core->Http("DELETE", "/core/backup/" + id, project, root);
  EXPECT_EQ(del.status, 200) << del.text;
  SeededCore::DropProject(project);
}

}  // namespace
}  // namespace core::testing
