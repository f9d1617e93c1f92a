// A backup's round trip through the real process on each dialect: project A with users, roles, departments, the
// settings, system variables, messages, dashboards, components and a table whose records hold zero values, empty
// texts, nulls, nested objects and lists is exported; the backup is restored into project B (every module by rule
// 0); then every row that A's items left in the store is compared, column by column, with B's row of the same id.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "backup/round_trip_fixture.h"
#include "sql/sql_fixture.h"
#include "support/http_client.h"
#include "support/process.h"
#include "system/endpoint_fixture.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::testing::Env;
using testing::Answer;
using testing::kPassword;

class RoundTripTest : public testing::RoundTripFixture {};

// The records' table of the round trips: a property of every kind, and with `numbered` a serial number.
Json RoundTripTable(bool numbered) {
  Json properties{{"name", {{"type", "string"}, {"title", "名称"}}}, {"n", {{"type", "number"}, {"title", "数"}}},
                  {"b", {{"type", "boolean"}, {"title", "真假"}}},   {"s", {{"type", "string"}, {"title", "文本"}}},
                  {"none", {{"type", "string"}, {"title", "空"}}},   {"o", {{"type", "object"}, {"title", "对象"}}},
                  {"l", {{"type", "array"}, {"title", "列表"}}}};
  if (numbered) {
    const Json number{{"orderType", "linear"}, {"startNum", 1}, {"stepNum", 1}, {"bitNum", 4}};
    properties["sn"] = Json{
        {"type", "string"},
        {"title", "编号"},
        {"config", "编号"},
        {"serialRules", Json::array({Json{{"type", "text"}, {"text", "S-"}}, Json{{"type", "num"}, {"num", number}}})}};
  }
  return Json{{"id", "t1"}, {"title", "表一"}, {"schema", {{"properties", properties}}}};
}

// Records of zero values, of nested objects and lists, and of nothing but a name.
std::vector<Json> RoundTripRecords() {
  return {
      Json{{"id", "z0"},
           {"name", "zero"},
           {"n", 0},
           {"b", false},
           {"s", ""},
           {"o", Json::object()},
           {"l", Json::array()}},
      Json{{"id", "z1"},
           {"name", "nested"},
           {"n", -15},
           {"b", true},
           {"o", {{"a", {{"b", Json::array({0, false, ""})}}}}},
           {"l", Json::array({Json{{"k", nullptr}}, 0})}},
      Json{{"id", "z2"}, {"name", "nulls"}},
  };
}

TEST_P(RoundTripTest, ARestoredBackupHoldsEveryRowOfEveryModuleAsTheSourceHadIt) {
  const std::string ra = Register(a_);
  const std::string rb = Register(b_);
  ASSERT_FALSE(ra.empty() || rb.empty());

  // ---- project A ----
  std::map<std::string, std::vector<std::string>> ids;  // table -> the ids A's items have there
  ids["role"].push_back(Made("role", Http("POST", "/core/role", a_, ra, R"({"name":"rt-role"})")));
  ids["dept"].push_back(Made("dept", Http("POST", "/core/department", a_, ra, R"({"name":"rt-dept"})")));
  const std::string user = Made(
      "user",
      Http("POST", "/core/user", a_, ra,
           Json{{"name", "rt-user"}, {"password", kPassword}, {"roles", Json::array({Json{{"id", ids["role"][0]}}})}}
               .dump()));
  ids["user"].push_back(user);
  // A user whose password expires: his deadline is counted from his creation.
  ids["user"].push_back(
      Made("expiring user", Http("POST", "/core/user", a_, ra,
                                 Json{{"name", "rt-expiring"},
                                      {"password", kPassword},
                                      {"pwdExpireConfig", {{"hasPwdExpire", true}, {"pwdExpire", 86400}}}}
                                     .dump())));
  ASSERT_EQ(Http("PUT", "/core/setting", a_, ra, R"({"noOpExpire":0,"safeRequest":false,"language":"zh"})").status,
            200);
  ids["system_variable"].push_back(Made("variable", Http("POST", "/core/systemVariable", a_, ra,
                                                         R"({"name":"v0","uid":"v0","type":"number","value":0})")));
  ids["message"].push_back(Made(
      "message",
      Http("POST", "/core/message", a_, ra,
           Json{{"messageType", "流程"}, {"data", {{"n", 0}, {"b", false}, {"s", ""}}}, {"userIds", {user}}}.dump())));
  ids["dashboard"].push_back(Made("dashboard", Http("POST", "/core/dashboard", a_, ra, R"({"name":"rt-画面"})")));
  ids["component"].push_back(
      Made("component", Http("POST", "/core/component", a_, ra, R"({"name":"rt-组件","cells":{"n":0,"l":[]}})")));
  const Json table = RoundTripTable(true);
  ASSERT_EQ(Http("POST", "/core/t/schema", a_, ra, table.dump()).status, 200);
  ids["table"].push_back("t1");
  const Json records = Json(RoundTripRecords());
  auto written = Http("POST", "/core/t/t1/d/many", a_, ra, records.dump());
  ASSERT_EQ(written.status, 200) << written.text;
  for (const auto& r : records) {
    ids["t1"].push_back(r["id"]);
    // A creation time of long ago, and a serial number no count in B gives, which a restore that stamped or
    // counted its own could not meet by chance.
    auto n = opened_.client->Update(
        ctx_, a_, "t1", r["id"],
        sql::Item(Json{{"createTime_default", "2024-05-01 10:00:00"}, {"sn", "S-05" + r["id"].get<std::string>()}}));
    ASSERT_TRUE(n) << n.error().Text();
  }

  // Times of long ago on every row the services stamp themselves (their creation and change times, a password
  // deadline), which a restore that left the services' own stamps could not meet by chance.
  {
    int second = 0;
    for (const auto& [table_name, wanted] : ids) {
      if (table_name == "t1") continue;
      const auto rows = RowsById(a_, table_name);
      for (const auto& id : wanted) {
        ASSERT_TRUE(rows.contains(id)) << table_name << " " << id;
        Json stamps = Json::object();
        for (const char* column : {"createTime", "modifyTime", "updateTime", "pwdTimeouttime"}) {
          if (!rows.at(id).value(column, Json()).is_null())
            stamps[column] = fmt::format("2024-05-01 10:{:02}:{:02}", second / 60, second % 60);
          ++second;
        }
        auto n = opened_.client->Update(ctx_, a_, table_name, id, sql::Item(stamps));
        ASSERT_TRUE(n) << table_name << ": " << n.error().Text();
      }
    }
  }

  // ---- export A, restore into B ----
  auto exported =
      Http("GET", "/core/backup/export?query=" + system::testing::Escape(R"({"name":"rt","item":{"mongodb":true}})"),
           a_, ra);
  ASSERT_EQ(exported.status, 200) << exported.text;
  const std::string backup_id = exported.body.value("id", "");
  const Json exported_row = WaitRow(a_, ra, backup_id);
  ASSERT_TRUE(exported_row.is_object()) << exported_row.dump();
  const fs::path from = fs::path(dir_.path()) / "backup" / a_ / backup_id;
  ASSERT_TRUE(fs::exists(from / "mongo" / "message.json")) << exported_row.dump();
  const fs::path to = fs::path(dir_.path()) / "backup" / b_ / backup_id;
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive);

  Json rules = Json::object();
  for (const char* key : {"role", "dept", "user", "setting", "system_variable", "message", "dashboard", "component",
                          "table", "table_data"}) {
    rules[key] = 0;
  }
  const Json para{{"id", backup_id}, {"name", "rt"}, {"moduleRules", rules}, {"item", {{"mongodb", true}}}};
  const Answer restored = Import(b_, rb, para);
  ASSERT_EQ(restored.status, 200) << restored.text;
  const Json restored_row = WaitRow(b_, rb, restored.body.value("id", ""));
  EXPECT_EQ(restored_row.value("status", ""), "succeed") << restored_row.dump();

  // ---- every row of A's items, compared with SQL ----
  // Every column, the creation and change times included. One difference of form only: the user's API form (which
  // the backup holds) always carries a password-expiry setting, the default one when the row has none, so a row
  // without one comes back with the default, which says the same (no expiry).
  const Json no_expiry = {{"hasPwdExpire", false}, {"pwdExpire", 0}};
  for (const auto& [table_name, wanted] : ids) {
    SCOPED_TRACE(table_name);
    const auto rows_a = RowsById(a_, table_name);
    const auto rows_b = RowsById(b_, table_name);
    for (const auto& id : wanted) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(rows_a.contains(id));
      ASSERT_TRUE(rows_b.contains(id)) << "missing in B";
      for (const auto& [column, value] : rows_a.at(id).items()) {
        const Json got = rows_b.at(id).value(column, Json());
        if (table_name == "user" && column == "pwdExpireConfig" && value.is_null() && got.is_string()) {
          EXPECT_EQ(Json::parse(got.get<std::string>(), nullptr, false), no_expiry);
          continue;
        }
        EXPECT_EQ(got, value) << column;
      }
    }
  }
  // The setting document and the message's recipient.
  const auto setting_a = RowsById(a_, "setting");
  const auto setting_b = RowsById(b_, "setting");
  ASSERT_EQ(setting_a.size(), 1u);
  ASSERT_EQ(setting_b.size(), 1u);
  for (const auto& [column, value] : setting_a.begin()->second.items()) {
    if (column == "id") continue;
    EXPECT_EQ(setting_b.begin()->second.value(column, Json()), value) << "setting " << column;
  }
  std::set<std::string> recipients;
  for (const auto& [_, row] : RowsById(b_, "message_user")) {
    if (row.value("messageId", "") == ids["message"][0]) recipients.insert(row.value("userId", ""));
  }
  EXPECT_EQ(recipients, (std::set<std::string>{user}));
}

// Who belongs where, as the link tables hold it: every user's roles, every user's departments (with the table they
// are of) and every message's recipients with their own flags.
struct Memberships {
  std::set<std::pair<std::string, std::string>> roles;                    // (userId, roleId)
  std::set<std::tuple<std::string, std::string, std::string>> depts;      // (userId, departmentId, tableId)
  std::set<std::tuple<std::string, std::string, bool, bool>> recipients;  // (messageId, userId, isRead, isDelete)
  // (dashboardId, userId, focus): a mark never set (NULL) apart from false
  std::set<std::tuple<std::string, std::string, std::optional<bool>>> focus;
  bool operator==(const Memberships&) const = default;
};

std::string DumpMemberships(const Memberships& m) {
  std::string out = "roles:";
  for (const auto& [u, r] : m.roles) out += " " + u + "/" + r;
  out += "\ndepts:";
  for (const auto& [u, d, t] : m.depts) out += " " + u + "/" + d + "/" + t;
  out += "\nrecipients:";
  for (const auto& [msg, u, read, del] : m.recipients) {
    out += fmt::format(" {}/{}/{}/{}", msg, u, read ? "read" : "-", del ? "deleted" : "-");
  }
  out += "\nfocus:";
  for (const auto& [dash, u, on] : m.focus) out += fmt::format(" {}/{}/{}", dash, u, !on ? "null" : *on ? "on" : "off");
  return out;
}

// A stored flag: a boolean, or the number some stores answer for it.
bool StoredFlag(const Json& v) { return v.is_boolean() ? v.get<bool>() : (v.is_number() && v.get<double>() != 0); }
// The same with NULL kept apart.
std::optional<bool> StoredMark(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return StoredFlag(v);
}

// Users in roles and departments (a role of two members, a user in two departments, one through a department's own
// member list, one with no membership at all), a message to two recipients, one of whom has read it, and a
// dashboard three users have marked, one of them no more, one never set (NULL): exported,
// restored into an empty project by rule 0, and restored by rule 2 into the project itself. After each restore the
// link tables hold exactly what the source's did; the super administrator and his role, which rule 2 leaves alone,
// are named as skipped, not as failures.
TEST_P(RoundTripTest, MembershipsComeBackByEveryRule) {
  const std::string ra = Register(a_);
  const std::string rb = Register(b_);
  ASSERT_FALSE(ra.empty() || rb.empty());
  const std::string r1 = Made("role", Http("POST", "/core/role", a_, ra, R"({"name":"rt-operators"})"));
  const std::string r2 = Made("role", Http("POST", "/core/role", a_, ra, R"({"name":"rt-viewers"})"));
  const std::string d1 = Made("dept", Http("POST", "/core/department", a_, ra, R"({"name":"rt-plant"})"));
  auto user = [&](const std::string& name, Json roles, Json depts) {
    return Made("user",
                Http("POST", "/core/user", a_, ra,
                     Json{{"name", name}, {"password", kPassword}, {"roles", roles}, {"department", depts}}.dump()));
  };
  const std::string u1 = user("rt-u1", Json::array({{{"id", r1}}, {{"id", r2}}}), Json::array({{{"id", d1}}}));
  const std::string u2 = user("rt-u2", Json::array({{{"id", r2}}}), Json::array());
  const std::string u3 = user("rt-u3", Json::array(), Json::array());
  ASSERT_FALSE(r1.empty() || r2.empty() || d1.empty() || u1.empty() || u2.empty() || u3.empty());
  // A department that names its members itself.
  ASSERT_FALSE(
      Made("dept", Http("POST", "/core/department", a_, ra,
                        Json{{"name", "rt-shift"}, {"users", Json::array({{{"id", u2}}, {{"id", u1}}})}}.dump()))
          .empty());
  const std::string msg =
      Made("message", Http("POST", "/core/message", a_, ra,
                           Json{{"messageType", "流程"}, {"data", {{"n", 1}}}, {"userIds", {"root", u1}}}.dump()));
  ASSERT_FALSE(msg.empty());
  const std::string dash =
      Made("dashboard", Http("POST", "/core/dashboard", a_, ra, R"({"name":"rt-marked","focus":true})"));
  ASSERT_FALSE(dash.empty());
  {
    auto n = opened_.client->Create(ctx_, a_, "dashboard_focus",
                                    sql::Item(Json{{"dashboardId", dash}, {"userId", u1}, {"focus", false}}));
    ASSERT_TRUE(n) << n.error().Text();
    n = opened_.client->Create(ctx_, a_, "dashboard_focus",
                               sql::Item(Json{{"dashboardId", dash}, {"userId", u2}, {"focus", nullptr}}));
    ASSERT_TRUE(n) << n.error().Text();
  }
  {
    sql::QueryOption q;
    q.filter = Json{{"messageId", msg}, {"userId", u1}};
    auto n = opened_.client->UpdateFilter(ctx_, a_, "message_user", q, sql::Item(Json{{"isRead", true}}));
    ASSERT_TRUE(n && *n == 1) << (n ? "" : n.error().Text());
  }

  auto memberships = [&](const std::string& project) {
    Memberships m;
    for (const auto& [_, r] : RowsById(project, "user_role"))
      m.roles.emplace(r.value("userId", ""), r.value("roleId", ""));
    for (const auto& [_, r] : RowsById(project, "user_dept")) {
      m.depts.emplace(r.value("userId", ""), r.value("departmentId", ""), r.value("tableId", ""));
    }
    for (const auto& [_, r] : RowsById(project, "message_user")) {
      m.recipients.emplace(r.value("messageId", ""), r.value("userId", ""), StoredFlag(r.value("isRead", Json())),
                           StoredFlag(r.value("isDelete", Json())));
    }
    for (const auto& [_, r] : RowsById(project, "dashboard_focus")) {
      m.focus.emplace(r.value("dashboardId", ""), r.value("userId", ""), StoredMark(r.value("focus", Json())));
    }
    return m;
  };
  const Memberships source = memberships(a_);
  ASSERT_TRUE(source.roles.contains({u1, r1}) && source.roles.contains({u2, r2})) << DumpMemberships(source);
  ASSERT_EQ(source.recipients.size(), 2u) << DumpMemberships(source);
  ASSERT_EQ(source.focus.size(), 3u) << DumpMemberships(source);
  ASSERT_TRUE(source.focus.contains({dash, u2, std::nullopt})) << DumpMemberships(source);

  auto exported =
      Http("GET", "/core/backup/export?query=" + system::testing::Escape(R"({"name":"rt","item":{"mongodb":true}})"),
           a_, ra);
  ASSERT_EQ(exported.status, 200) << exported.text;
  const std::string backup_id = exported.body.value("id", "");
  ASSERT_EQ(WaitRow(a_, ra, backup_id).value("status", ""), "succeed");
  CopyBackupToB(backup_id);

  auto restore = [&](const std::string& project, const std::string& token, int rule) {
    Json rules = Json::object();
    for (const char* key : {"role", "dept", "user", "message", "dashboard"}) rules[key] = rule;
    const Json para{{"id", backup_id}, {"name", "rt"}, {"moduleRules", rules}, {"item", {{"mongodb", true}}}};
    const Answer started = Import(project, token, para);
    EXPECT_EQ(started.status, 200) << started.text;
    return WaitRow(project, token, started.body.value("id", ""));
  };

  {
    SCOPED_TRACE("rule 0 into an empty project");
    const Json row = restore(b_, rb, 0);
    EXPECT_EQ(row.value("status", ""), "succeed") << row.dump();
    EXPECT_EQ(row.value("log", "").find("失败"), std::string::npos) << row.dump();
    const Memberships got = memberships(b_);
    EXPECT_EQ(got, source) << "source:\n" << DumpMemberships(source) << "\nrestored:\n" << DumpMemberships(got);
    // The user's answer names his roles too.
    const Json answered = Http("GET", "/core/user/" + u1, b_, rb).body;
    std::set<std::string> role_ids;
    if (answered.is_object() && answered.contains("rolesIds") && answered["rolesIds"].is_array()) {
      for (const auto& r : answered["rolesIds"]) role_ids.insert(r.is_string() ? r.get<std::string>() : r.dump());
    }
    EXPECT_EQ(role_ids, (std::set<std::string>{r1, r2})) << answered.dump().substr(0, 600);
  }
  {
    SCOPED_TRACE("rule 2 in the project itself");
    const Json row = restore(a_, ra, 2);
    EXPECT_EQ(row.value("status", ""), "succeed") << row.dump();
    const std::string log = row.value("log", "");
    EXPECT_EQ(log.find("失败"), std::string::npos) << log;
    EXPECT_NE(log.find("按规则跳过: "), std::string::npos) << log;
    EXPECT_NE(log.find("角色: 超级管理员"), std::string::npos) << log;
    const Memberships got = memberships(a_);
    EXPECT_EQ(got, source) << "source:\n" << DumpMemberships(source) << "\nrestored:\n" << DumpMemberships(got);
    // The users, roles and departments themselves are back under their ids.
    for (const auto& [table, id] : std::vector<std::pair<std::string, std::string>>{{"user", u1},
                                                                                    {"user", u2},
                                                                                    {"user", u3},
                                                                                    {"role", r1},
                                                                                    {"role", r2},
                                                                                    {"dept", d1},
                                                                                    {"message", msg},
                                                                                    {"dashboard", dash}}) {
      EXPECT_TRUE(RowsById(a_, table).contains(id)) << table << " " << id;
    }
  }
}

// The restore alone writes the stamps of a backup: a caller's own create or replace, even one that calls itself the
// system's ("Request-Type: service"), cannot set an item's creation or change time.
TEST_P(RoundTripTest, ACallersOwnWriteCannotSetTheStamps) {
  const std::string ra = Register(a_);
  ASSERT_FALSE(ra.empty());
  const Json old_times = {{"createTime", "2001-02-03T04:05:06Z"}, {"modifyTime", "2001-02-03T04:05:06Z"}};
  auto with_old = [&](Json doc) {
    doc.update(old_times);
    return doc.dump();
  };
  struct Case {
    const char* table;
    const char* path;
    Json doc;
  };
  const std::vector<Case> cases = {
      {"role", "/core/role", Json{{"name", "own-role"}}},
      {"dept", "/core/department", Json{{"name", "own-dept"}}},
      {"dashboard", "/core/dashboard", Json{{"name", "own-画面"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    for (const bool service : {false, true}) {
      SCOPED_TRACE(service ? "as the system's" : "as the user's");
      const std::vector<std::string> extra =
          service ? std::vector<std::string>{"Request-Type: service"} : std::vector<std::string>{};
      Json doc = c.doc;
      doc["name"] = doc["name"].get<std::string>() + (service ? "-s" : "");
      const std::string id = Made(c.table, Http("POST", c.path, a_, ra, with_old(doc), extra));
      ASSERT_FALSE(id.empty());
      auto put = Http("PUT", std::string(c.path) + "/" + id, a_, ra, with_old(doc), extra);
      EXPECT_EQ(put.status, 200) << put.text;
      const auto rows = RowsById(a_, c.table);
      ASSERT_TRUE(rows.contains(id));
      for (const char* column : {"createTime", "modifyTime"}) {
        const Json stored = rows.at(id).value(column, Json());
        if (stored.is_null()) continue;
        ASSERT_TRUE(stored.is_string()) << column << " " << stored.dump();
        EXPECT_NE(stored.get<std::string>().substr(0, 4), "2001") << column;
      }
    }
  }
}

// A restore into an empty project (the disaster-recovery case) creates the records of the backup by rule 1 and then,
// over them, by rule 2, in calls that span several batches: every record's columns equal the source's, each has its
// configuration row and its change-log entry, and the two items that cannot be written (a text where the property
// takes a number, a second item of an id the file already holds) are the failures the row names, no more.
TEST_P(RoundTripTest, ARestoreIntoAnEmptyProjectCreatesEveryRecordAndNamesTheOnesItCouldNot) {
  const std::string ra = Register(a_);
  const std::string rb = Register(b_);
  ASSERT_FALSE(ra.empty() || rb.empty());
  const Json table = RoundTripTable(false);
  ASSERT_EQ(Http("POST", "/core/t/schema", a_, ra, table.dump()).status, 200);
  std::vector<Json> records = RoundTripRecords();
  // More than one call of the restore's batches.
  for (int i = 0; i < 2300; ++i) {
    records.push_back(Json{{"id", fmt::format("p{:04}", i)},
                           {"name", fmt::format("记录{}", i)},
                           {"n", i % 7},
                           {"b", i % 2 == 0},
                           {"s", i % 3 == 0 ? std::string() : fmt::format("s{}", i)},
                           {"l", Json::array({i})}});
  }
  for (size_t from = 0; from < records.size(); from += 500) {
    const Json part(
        std::vector<Json>(records.begin() + static_cast<std::ptrdiff_t>(from),
                          records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), from + 500))));
    auto written = Http("POST", "/core/t/t1/d/many", a_, ra, part.dump());
    ASSERT_EQ(written.status, 200) << written.text.substr(0, 300);
  }

  auto exported =
      Http("GET", "/core/backup/export?query=" + system::testing::Escape(R"({"name":"rt","item":{"mongodb":true}})"),
           a_, ra);
  ASSERT_EQ(exported.status, 200) << exported.text;
  const std::string backup_id = exported.body.value("id", "");
  ASSERT_TRUE(WaitRow(a_, ra, backup_id).is_object());
  const fs::path to = CopyBackupToB(backup_id);
  {
    std::ifstream in(to / "mongo" / "t1.json");
    Json file = Json::parse(in);
    ASSERT_EQ(file.size(), records.size());
    file.push_back(Json{{"id", "bad"}, {"name", "bad"}, {"n", "not a number"}});
    file.push_back(Json{{"id", "z0"}, {"name", "again"}});
    std::ofstream(to / "mongo" / "t1.json", std::ios::trunc) << file.dump();
  }

  const auto rows_a = RowsById(a_, "t1");
  ASSERT_EQ(rows_a.size(), records.size());
  const int64_t n = static_cast<int64_t>(records.size());
  struct Round {
    Json rules;
    int64_t total;  // the items the records step counts: the creations, and under rule 2 the deletions before them
  };
  const std::vector<Round> rounds = {{Json{{"table", 0}, {"table_data", 1}}, n + 2},
                                     {Json{{"table", 3}, {"table_data", 2}}, n + (n + 2)}};
  size_t round_no = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.rules.dump());
    ++round_no;
    const Json para{{"id", backup_id}, {"name", "rt"}, {"moduleRules", round.rules}, {"item", {{"mongodb", true}}}};
    const Answer restored = Import(b_, rb, para);
    ASSERT_EQ(restored.status, 200) << restored.text;
    const Json row = WaitRow(b_, rb, restored.body.value("id", ""));
    EXPECT_EQ(row.value("status", ""), "succeed") << row.dump();
    EXPECT_EQ(row.value("log", ""), fmt::format("完成还原！部分数据未能写入: 表记录[t1]: 2/{}条失败", round.total));

    const auto rows_b = RowsById(b_, "t1");
    EXPECT_EQ(rows_b.size(), rows_a.size());
    EXPECT_FALSE(rows_b.contains("bad"));
    for (const auto& [id, source] : rows_a) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(rows_b.contains(id)) << "missing in B";
      for (const auto& [column, value] : source.items()) {
        // The writes' own stamps (the first test holds the records' creation times).
        if (column.starts_with("createTime") || column.starts_with("modifyTime") || column == "updateTime" ||
            column == "modifier") {
          continue;
        }
        EXPECT_EQ(rows_b.at(id).value(column, Json()), value) << column;
      }
    }
    // One configuration row and one change-log entry for each record created.
    std::map<std::string, int> configs;
    for (const auto& [_, r] : RowsById(b_, "table_record")) {
      if (r.value("tableInfo", "") == "t1") configs[r.value("tableData", "")]++;
    }
    EXPECT_EQ(configs.size(), rows_a.size());
    for (const auto& [id, count] : configs) EXPECT_EQ(count, 1) << id;
    size_t entries = 0;
    for (const auto& [_, r] : RowsById(b_, "log")) {
      if (r.value("type", "") == "表记录增加" && r.value("extName", "") == "t1") ++entries;
    }
    EXPECT_EQ(entries, round_no * rows_a.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, RoundTripTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::backup
