// The restore of the real process on PostgreSQL: a seeded project is exported through the route, changed, and
// restored from that backup by an administrator with a rule per module; the modules come back as the rules say.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "app/seeded_core.h"
#include "support/wait.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Escaped(const std::string& s) {
  const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// Waits (up to a minute) until the backup row of the run has left "running".
Json WaitRow(SeededCore& core, const std::string& project, const std::string& token, const std::string& id) {
  Json row;
  core::testing::WaitUntil(
      [&] {
        row = core.Http("GET", "/core/backup/" + id, project, token).body;
        return row.is_object() && row.contains("status") && row.value("status", "") != "running";
      },
      60s, 100ms);
  return row;
}

Json WaitTask(SeededCore& core, const std::string& project, const std::string& token, const std::string& id,
              const std::string& status) {
  Json task;
  core::testing::WaitUntil(
      [&] {
        task = core.Http("GET", "/core/taskmanager/" + id, project, token).body;
        return task.is_object() && task.value("status", "") == status;
      },
      60s, 100ms);
  return task;
}

std::set<std::string> Names(const Json& list) {
  std::set<std::string> out;
  if (list.is_array())
    for (const auto& e : list) out.insert(e.value("name", ""));
  return out;
}

TEST(RestoreProcess, AnAdministratorRestoresAnExportByTheRulesOfEachModule) {
  std::string why;
  SeededCore* core = SeededCore::Get(&why);
  ASSERT_NE(core, nullptr) << why;
  const std::string project = "bkres" + std::to_string(::getpid());
  auto seeded = core->Seed(project, &why);
  ASSERT_TRUE(seeded.has_value()) << why;
  const SeededProject p = seeded.value_or(SeededProject{});
  const std::string& root = p.root_token;
  const std::string& admin = p.admin_token;

  Json table{{"id", "t1"},
             {"title", "表一"},
             {"schema", {{"properties", {{"name", {{"type", "string"}, {"title", "名称"}}}}}}}};
  ASSERT_EQ(core->Http("POST", "/core/t/schema", project, root, table.dump()).status, 200);
  for (int i = 0; i < 5; ++i) {
    auto rec = core->Http("POST", "/core/t/t1/d", project, root,
                          Json{{"id", fmt::format("r{}", i)}, {"name", fmt::format("n{}", i)}}.dump());
    ASSERT_EQ(rec.status, 200) << rec.text.substr(0, 300);
  }
  auto theme = core->Http("POST", "/core/theme", project, root, R"({"name":"主题甲","config":{"c":1}})");
  ASSERT_EQ(theme.status, 200) << theme.text;
  const std::string theme_id = theme.body.value("InsertedID", "");
  auto var = core->Http("POST", "/core/systemVariable", project, root,
                        R"({"name":"v1","uid":"v1","type":"number","value":1})");
  ASSERT_EQ(var.status, 200) << var.text;
  const std::string var_id = var.body.value("InsertedID", "");
  ASSERT_FALSE(theme_id.empty() || var_id.empty()) << theme.text << var.text;

  auto exported = core->Http("GET", "/core/backup/export?query=" + Escaped(R"({"name":"b1","item":{"mongodb":true}})"),
                             project, root);
  ASSERT_EQ(exported.status, 200) << exported.text;
  const std::string backup_id = exported.body.value("id", "");
  ASSERT_EQ(WaitRow(*core, project, root, backup_id).value("status", ""), "succeed");
  // The export's task record has its last report a moment after the row: the gate is free once it is "finish".
  ASSERT_EQ(WaitTask(*core, project, root, backup_id, "finish").value("status", ""), "finish");

  // The changes after the backup.
  ASSERT_EQ(core->Http("PATCH", "/core/theme/" + theme_id, project, root, R"({"name":"主题乙"})").status, 200);
  ASSERT_EQ(core->Http("PATCH", "/core/systemVariable/" + var_id, project, root, R"({"value":2})").status, 200);
  auto role = core->Http("POST", "/core/role", project, root, R"({"name":"r2"})");
  ASSERT_EQ(role.status, 200) << role.text;
  for (const char* gone : {"r1", "r3"}) {
    auto del = core->Http("DELETE", std::string("/core/t/t1/d/") + gone, project, root);
    ASSERT_EQ(del.status, 200) << del.text;
  }
  auto pwd = core->Http("PATCH", "/core/user/" + p.user_id, project, root, R"({"password":"New@Pass456"})");
  ASSERT_EQ(pwd.status, 200) << pwd.text;
  ASSERT_EQ(core->Http("POST", "/core/auth/login", project, "",
                       Json{{"username", "seed-user"}, {"password", "New@Pass456"}}.dump())
                .status,
            200);

  const Json para{{"id", backup_id},
                  {"name", "r"},
                  {"moduleRules",
                   {{"theme", 0}, {"system_variable", 1}, {"role", 2}, {"table", 3}, {"table_data", 1}, {"user", 0}}},
                  {"item", {{"mongodb", true}}}};
  const std::string target = "/core/backup/import?query=" + Escaped(para.dump());
  // An ordinary user may not restore: refused before anything runs.
  auto refused = core->Http("GET", target, project, p.user_token);
  EXPECT_EQ(refused.status, 401) << refused.text;
  EXPECT_EQ(refused.Code(), 401) << refused.text;
  Json hostile_para = para;
  hostile_para["id"] = "../x";
  auto hostile = core->Http("GET", "/core/backup/import?query=" + Escaped(hostile_para.dump()), project, admin);
  EXPECT_EQ(hostile.status, 400) << hostile.text;
  EXPECT_EQ(hostile.Code(), 120240002) << hostile.text;

  auto started = core->Http("GET", target, project, admin);
  ASSERT_EQ(started.status, 200) << started.text;
  const std::string run = started.body.value("id", "");
  ASSERT_TRUE(std::regex_match(run, std::regex("[0-9a-f]{24}"))) << started.text;
  Json row = WaitRow(*core, project, root, run);
  ASSERT_EQ(row.value("status", ""), "succeed") << row.dump() << core->Process().Stdout().substr(0, 3000);
  EXPECT_EQ(row.value("type", ""), "import");
  // Renewing the roles leaves the super-administrators' role as it is (neither deleted nor created again): it is
  // named as skipped, and nothing failed.
  EXPECT_EQ(row.value("log", ""), "完成还原！按规则跳过: 角色: 超级管理员");
  Json task = WaitTask(*core, project, root, run, "finish");
  EXPECT_EQ(task.value("status", ""), "finish") << task.dump();
  EXPECT_EQ(task.value("type", ""), "还原数据");
  EXPECT_EQ(task.value("progress", 0.0), 1.0);

  // Rule 0: the theme has its old name again.
  EXPECT_EQ(core->Http("GET", "/core/theme/" + theme_id, project, root).body.value("name", ""), "主题甲");
  // Rule 1: the variable existed, so it keeps its new value.
  EXPECT_EQ(core->Http("GET", "/core/systemVariable/" + var_id, project, root).body.value("value", Json()), Json(2));
  // Rule 2: r2 is gone; the backup's roles and the super-administrator role are there.
  auto roles = Names(core->Http("GET", "/core/role?query=" + Escaped(R"({"project":{"name":1}})"), project, root).body);
  EXPECT_FALSE(roles.contains("r2")) << Json(roles).dump();
  EXPECT_TRUE(roles.contains("超级管理员")) << Json(roles).dump();
  // The two deleted records are back; the definition is untouched.
  for (const char* back : {"r1", "r3"}) {
    auto rec = core->Http("GET", std::string("/core/t/t1/d/") + back, project, root);
    EXPECT_EQ(rec.body.value("id", ""), back) << rec.text.substr(0, 300);
  }
  auto def = core->Http("GET", "/core/t/schema/t1", project, root);
  EXPECT_EQ(def.body.value("title", ""), "表一") << def.text.substr(0, 300);
  // Rule 0 for users: the stored password of the backup is written as it stands, so the old one signs in.
  auto old_login = core->Http("POST", "/core/auth/login", project, "",
                              Json{{"username", "seed-user"}, {"password", kSeedPassword}}.dump());
  EXPECT_EQ(old_login.status, 200) << old_login.text;
  auto admin_login = core->Http("POST", "/core/auth/login", project, "",
                                Json{{"username", "seed-admin"}, {"password", kSeedPassword}}.dump());
  EXPECT_EQ(admin_login.status, 200) << admin_login.text;

  // The closing entry of the operation log.
  bool logged = false;
  for (int i = 0; i < 100 && !logged; ++i) {
    auto entries = core->Http(
        "GET", "/core/log?query=" + Escaped(R"({"filter":{"type":"还原数据"},"project":{"diff":1,"type":1}})"), project,
        root);
    if (entries.body.is_array()) {
      for (const auto& e : entries.body) {
        logged |= e.value("diff", "").ends_with("还原备份[r]成功！按规则跳过: 角色: 超级管理员");
      }
    }
    if (!logged) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(logged);
  SeededCore::DropProject(project);
}

}  // namespace
}  // namespace core::testing
