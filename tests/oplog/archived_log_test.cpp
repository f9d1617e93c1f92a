// The archived operation log in process on the engine against PostgreSQL: entries archived by a one-shot run of
// seeded log rows, listed and read under the caller's rights, restored into the log under its rules and deleted;
// the one-shot clean-up and archive runs; the store's single read and list; hostile input.
#include <gtest/gtest.h>

#include <chrono>

#include "entity/base.h"
#include "entity/helpers/store_fixture.h"
#include "entity/log.h"
#include "entity/setting.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/auth/token_middleware.h"
#include "frame/http/route_table.h"
#include "frame/task/pool.h"
#include "oplog/cycle_store.h"
#include "oplog/log_store.h"
#include "oplog/module.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"

namespace core::oplog {
namespace {

using namespace std::chrono_literals;
using system::testing::Escape;
using system::testing::Reply;
using system::testing::Serve;

class FixedPermissions : public LogPermissions {
 public:
  Result<std::vector<LogSelector>> GetFilterIDs(const Ctx&, std::string_view, const std::string& user) const override {
    auto it = selectors.find(user);
    return it == selectors.end() ? std::vector<LogSelector>{} : it->second;
  }
  Result<Json> GetUserInfo(const Ctx&, std::string_view, const entity::User&) const override {
    return Json{{"tableFilterPermission", Json::array()}};
  }
  Result<std::vector<LogSelector>> QueryTableDataDeptByDept(const Ctx&, std::string_view, const std::string&,
                                                            const Json&) const override {
    return std::vector<LogSelector>{};
  }
  std::map<std::string, std::vector<LogSelector>> selectors;
};

class NoDepartments : public RecordDepartments {
 public:
  Result<std::vector<std::string>> QueryTableDataDept(const Ctx&, std::string_view, const entity::TableSchema&,
                                                      const std::string&) const override {
    return std::vector<std::string>{};
  }
};

entity::Log Entry(std::string id, std::string type, const std::string& time) {
  entity::Log e;
  e.id = std::move(id);
  e.type = std::move(type);
  e.remote_addr = "1.1.1.1";
  e.message = e.type;
  auto t = entity::ParseLocal(time);
  EXPECT_TRUE(t.has_value()) << time;
  if (t) e.time = *t;
  return e;
}

std::vector<std::string> Ids(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) out.push_back(e.value("id", ""));
  std::sort(out.begin(), out.end());
  return out;
}

using Names = std::vector<std::string>;

class ArchivedLogTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";  // nothing listens: no dependency list
    o.timeout = 1s;
    auto setting = settings::SettingStore::New(nullptr, Shared(), nullptr, o);
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    setting_ = *setting;
    LogStoreDeps deps;
    deps.db = Shared();
    deps.settings = setting_;
    deps.departments = std::make_shared<NoDepartments>();
    LogReadDeps reads;
    reads.permissions = perms_;
    CycleDeps cycles;
    cycles.pool = pool_;
    const std::string project = project_;
    cycles.projects = [project](const Ctx&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{project};
    };
    module_ = std::make_unique<Module>(auther_, core::SystemClock(), deps, "root", reads, cycles);
    http::RouteTable table({"/core/log", "/core/cleancycle", "/core/archivecycle", "/core/archivedlog"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
    Seed();
  }
  void TearDown() override {
    if (module_) (void)module_->Cycles()->Store().WaitArchives(30s);
    module_.reset();
    pool_->Shutdown();
    StoreTest::TearDown();
  }

  // Users u1 (plain, no record selectors), u2 (plain, may see record r1 of t1) and admin (isSuper); table t1 with
  // record r1. Entries: three up to 2024-01-02 ("old"), two after it; a1 and a3 name no record, a2 names r1.
  void Seed() {
    entity::User u1, u2, admin;
    u1.id = "u1";
    u1.name = "张三";
    u2.id = "u2";
    u2.name = "李四";
    admin.id = "admin";
    admin.name = "管理员";
    admin.is_super = true;
    admin.password = "secret-hash";
    Put(std::vector<entity::User>{u1, u2, admin});
    entity::Table t1;
    t1.id = "t1";
    t1.title = "设备";
    Put(std::vector<entity::Table>{t1});
    sql::TableModel records;
    records.columns = {{"id", sql::ColType::kString, 64, true, true}, {"name", sql::ColType::kText}};
    records.name = "t1";
    auto saved = db_->Save(ctx_, project_, "t1", sql::Item(sql::Row(Json{{"id", "r1"}, {"name", "一号"}}), &records));
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    perms_->selectors["u2"] = {LogSelector{"t1", Json::array({"r1"}), false}};

    auto a1 = Entry("a1", "表增加", "2023-12-30 08:00:00");
    a1.data = R"({"name":"alpha"})";
    a1.data_tmp_name = "other";
    a1.user_id = "admin";
    a1.table_data_id = "";
    auto a2 = Entry("a2", "表增加", "2024-01-01 08:00:00");
    a2.table_id = "t1";
    a2.table_data_id = "r1";
    a2.user_id = "u1";
    a2.data = R"({"name":"一号"})";
    auto a3 = Entry("a3", "表删除", "2024-01-01 20:00:00");
    a3.data = R"({"name":"beta"})";
    auto b1 = Entry("b1", "表增加", "2024-01-03 08:00:00");
    b1.table_data_id = "";
    auto b2 = Entry("b2", "表删除", "2024-01-04 08:00:00");
    Put(std::vector<entity::Log>{a1, a2, a3, b1, b2});
  }

  std::shared_ptr<sql::Client> Shared() {
    return std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
  }

  Reply Call(const std::string& method, const std::string& target, std::string body = "",
             const std::string& user = "root", const std::vector<std::pair<std::string, std::string>>& more = {}) {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_}};
    if (!user.empty()) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user));
    for (const auto& kv : more) h.push_back(kv);
    return Serve(*engine_, method, target, h, std::move(body));
  }
  Reply ArcList(const Json& query, const std::string& user = "root") {
    return Call("GET", "/core/archivedlog?query=" + Escape(query.dump()), "", user);
  }
  // The one-shot archive of the three old entries, waited for.
  void ArchiveOld() {
    auto r = Call("POST", "/core/archivecycle/archiveonce", R"({"time":{"$lte":"2024-01-02 00:00:00"}})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Doc(), Json("一次性日志归档指令下发成功, 归档日志3条, 目标日志类型:[全部]"));
    ASSERT_TRUE(module_->Cycles()->Store().WaitArchives(30s));
  }

  Names In(const std::string& table, const Json& filter = Json::object()) {
    static const sql::TableModel m = entity::Log::Model();
    sql::QueryOption q;
    q.filter = filter;
    q.project = Json{{"id", 1}};
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, table, q, sql::Dest(rows, &m));
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    Names out;
    for (const auto& r : rows) out.push_back(r.value("id", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  entity::Log Row(const std::string& table, const std::string& id) {
    static const sql::TableModel m = entity::Log::Model();
    sql::Row found = Json::object();
    EXPECT_TRUE(db_->FindByID(ctx_, project_, table, id, sql::Dest(found, &m)).has_value());
    entity::Log l;
    if (!found.empty()) EXPECT_TRUE(l.FromRow(found).has_value());
    return l;
  }
  // The project's one settings row, in place of any before.
  void Settings(const Json& log_block, const Json& save_rule = nullptr) {
    (void)db_->DropTable(ctx_, project_, "setting");
    setting_->Forget(project_);
    if (log_block.is_null() && save_rule.is_null()) return;
    entity::Setting s;
    s.id = entity::NewObjectId();
    s.name = "s";
    if (!log_block.is_null()) s.log = log_block.dump();
    if (!save_rule.is_null()) s.log_save_rule = save_rule.dump();
    Put(std::vector<entity::Setting>{s});
    setting_->Forget(project_);
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<FixedPermissions> perms_ = std::make_shared<FixedPermissions>();
  std::shared_ptr<settings::SettingStore> setting_;
  std::shared_ptr<task::Pool> pool_ = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2, .queue = 10});
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_P(ArchivedLogTest, ListsAndReadsUnderTheCallersRights) {
  ArchiveOld();
  EXPECT_EQ(In("log_archive"), (Names{"a1", "a2", "a3"}));
  EXPECT_EQ(In("log", {{"id", {{"$in", {"b1", "b2"}}}}}), (Names{"b1", "b2"}));

  // "query" is required.
  for (const std::string& target : {std::string("/core/archivedlog"), std::string("/core/archivedlog?query=")}) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.Doc().value("code", 0), 120230001) << r.body;
  }
  // Root, an administrator: every archived entry, the total in "Count".
  for (const char* who : {"root", "admin"}) {
    auto all = ArcList({{"withCount", true}}, who);
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(Ids(all.Doc()), (Names{"a1", "a2", "a3"})) << who;
    EXPECT_EQ(all.headers.Get("Count"), "3") << who;
  }
  // A plain user with a selector: his record's entry and the entries of no record.
  auto u2 = ArcList({{"withCount", true}}, "u2");
  EXPECT_EQ(Ids(u2.Doc()), (Names{"a1", "a2", "a3"})) << u2.body;
  auto u2_one = Call("GET", "/core/archivedlog/a2", "", "u2");
  EXPECT_EQ(u2_one.Doc().value("id", ""), "a2") << u2_one.body;
  // Without selectors: nothing in the archive, not even the entries of no record, which the live log shows him.
  auto u1 = ArcList({{"withCount", true}}, "u1");
  ASSERT_EQ(u1.status, 200) << u1.body;
  EXPECT_EQ(u1.Doc(), Json::array());
  EXPECT_EQ(u1.headers.Get("Count"), "0");
  for (const char* id : {"a1", "a3"}) {
    auto one = Call("GET", std::string("/core/archivedlog/") + id, "", "u1");
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.Doc(), Json::object()) << id;
  }
  auto live =
      Call("GET", "/core/log?query=" + Escape(R"({"withCount":true,"filter":{"id":{"$in":["b1","b2"]}}})"), "", "u1");
  EXPECT_EQ(Ids(live.Doc()), (Names{"b1", "b2"})) << live.body;

  // The single read attaches what the entry names (no password) and keeps its id.
  auto a2 = Call("GET", "/core/archivedlog/a2");
  ASSERT_EQ(a2.status, 200) << a2.body;
  EXPECT_EQ(a2.Doc()["table"].value("title", ""), "设备") << a2.body;
  EXPECT_EQ(a2.Doc()["tableData"].value("name", ""), "一号") << a2.body;
  EXPECT_EQ(a2.Doc()["user"].value("name", ""), "张三") << a2.body;
  EXPECT_EQ(a2.body.find("secret-hash"), std::string::npos);
  EXPECT_EQ(Call("GET", "/core/archivedlog/nosuch").Doc(), Json::object());

  // A "$regex" on data stays a condition on `data` itself (the live log searches `dataTmpName` instead, and drops
  // the rest of such a filter); "logObj" stays too. The option is rewritten in place, so it shows what the store
  // was asked.
  sql::QueryOption archived;
  archived.filter = Json{{"data", {{"$regex", "alp"}}}, {"type", "表增加"}, {"logObj", {{"$regex", "x"}}}};
  (void)module_->Cycles()->QueryArcLogs(ctx_, project_, "root", archived);
  EXPECT_EQ(archived.filter, (Json{{"data", {{"$regex", "alp"}}}, {"type", "表增加"}, {"logObj", {{"$regex", "x"}}}}));
  sql::QueryOption live_option;
  live_option.filter = Json{{"data", {{"$regex", "alp"}}}, {"type", "表增加"}, {"logObj", {{"$regex", "x"}}}};
  ASSERT_TRUE(module_->LogWriter()->Query(ctx_, project_, "root", live_option).has_value());
  EXPECT_EQ(live_option.filter,
            (Json{{"dataTmpName", {{"$regex", "alp"}}}, {"type", "表增加"}, {"objTmpName", {{"$regex", "x"}}}}));
  // Over HTTP the condition reaches PostgreSQL on the JSON column "data" itself, matched as its text.
  auto searched = ArcList({{"filter", {{"data", {{"$regex", "alp"}}}}}});
  ASSERT_EQ(searched.status, 200) << searched.body;
  EXPECT_EQ(Ids(searched.Doc()), (Names{"a1"})) << searched.body;
  auto by_type = ArcList({{"filter", {{"type", "表删除"}}}});
  EXPECT_EQ(Ids(by_type.Doc()), (Names{"a3"}));

  // Grouped: entries in the entry form (the count column is no member of it).
  auto grouped = ArcList({{"groupBy", {{"type", "$type"}}}, {"groupFields", {{"n", {{"$sum", 1}}}}}});
  ASSERT_EQ(grouped.status, 200) << grouped.body;
  ASSERT_TRUE(grouped.Doc().is_array()) << grouped.body;
  Names types;
  for (const auto& g : grouped.Doc()) {
    types.push_back(g.value("type", ""));
    EXPECT_FALSE(g.contains("n")) << g.dump();
  }
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (Names{"表删除", "表增加"})) << grouped.body;

  // Joins the projection names, read for the page.
  auto joined =
      ArcList({{"project", {{"user.name", 1}, {"table.title", 1}, {"tableData.name", 1}}}, {"filter", {{"id", "a2"}}}});
  ASSERT_EQ(joined.Doc().size(), 1u) << joined.body;
  EXPECT_EQ(joined.Doc()[0]["user"].value("name", ""), "张三") << joined.body;
  EXPECT_EQ(joined.Doc()[0]["tableData"].value("name", ""), "一号") << joined.body;
}

TEST_P(ArchivedLogTest, OneShotRuns) {
  // Only a start: every entry up to it moves (the start and the zero time are swapped).
  auto r = Call("POST", "/core/archivecycle/archiveonce", R"({"time":{"$gte":"2024-01-01 12:00:00"},"type":"全部"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json("一次性日志归档指令下发成功, 归档日志2条, 目标日志类型:[全部]"));
  ASSERT_TRUE(module_->Cycles()->Store().WaitArchives(30s));
  EXPECT_EQ(In("log_archive"), (Names{"a1", "a2"}));
  // A start after the end selects as the two swapped; "$gt" and "$lt" include their bounds; the archive ignores
  // actionType.
  r = Call("POST", "/core/archivecycle/archiveonce",
           R"({"actionType":"retained","time":{"$gt":"2024-01-03 08:00:00","$lt":"2024-01-01 20:00:00"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json("一次性日志归档指令下发成功, 归档日志2条, 目标日志类型:[全部]"));
  ASSERT_TRUE(module_->Cycles()->Store().WaitArchives(30s));
  EXPECT_EQ(In("log_archive"), (Names{"a1", "a2", "a3", "b1"}));
  auto logged = In("log", {{"type", "一次性日志归档"}});
  EXPECT_EQ(logged.size(), 2u);

  // Clean-up: "retained" 0 deletes every entry of the type, here in both tables with the archive flag.
  r = Call("POST", "/core/cleancycle/cleanonce",
           R"({"actionType":"retained","duration":0,"type":["表增加"],"clean_archive":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json("一次性日志清除计划执行, 清除日志0条, 清除归档信息3条, 目标日志类型:[表增加]"));
  EXPECT_EQ(In("log_archive"), (Names{"a3"}));
  // Without the flag the description names one count; the types are those asked for, in their order.
  r = Call("POST", "/core/cleancycle/cleanonce", R"({"actionType":"retained","type":["表删除","表增加"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json("一次性日志清除计划执行, 清除日志1条, 目标日志类型:[表删除 表增加]"));
  EXPECT_EQ(In("log", {{"type", {{"$in", {"表删除", "表增加"}}}}}), Names{});
  EXPECT_EQ(In("log_archive"), (Names{"a3"}));
  auto cleans = In("log", {{"type", "一次性日志清除"}});
  EXPECT_EQ(cleans.size(), 2u);
  EXPECT_EQ(Row("log", cleans[0]).user_id, "root");

  // A service request writes no entry about the run; the answer is the same.
  r = Call("POST", "/core/cleancycle/cleanonce", R"({"actionType":"retained","type":"x"})", "root",
           {{"Request-Type", "service"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json("一次性日志清除计划执行, 清除日志0条, 目标日志类型:[x]"));
  EXPECT_EQ(In("log", {{"type", "一次性日志清除"}}).size(), 2u);

  // Refusals run nothing.
  struct Refusal {
    std::string route, body;
    int64_t code;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"cleancycle/cleanonce", R"({"type":["表删除"]})", 120230020, "未知的操作类型: "},
      {"cleancycle/cleanonce", R"({"actionType":"all"})", 120230020, "未知的操作类型: all"},
      {"cleancycle/cleanonce", R"({"actionType":"between"})", 120230020, "起始时间和终止时间不能同时为空"},
      {"archivecycle/archiveonce", R"({"time":{}})", 120230020, "起始时间和终止时间不能同时为空"},
      {"cleancycle/cleanonce", R"({"actionType":"retained","type":["表删除",3]})", 120230020, "日志类型 3 不是文本"},
      {"cleancycle/cleanonce", R"({"actionType":"retained","type":{"$in":[{"a":1}]}})", 120230020,
       R"(日志类型 {"a":1} 不是文本)"},
      // An unreadable bound counts as absent.
      {"cleancycle/cleanonce", R"({"actionType":"between","time":{"$lte":"2024-01-01 00:00:00' or '1'='1"}})",
       120230020, "起始时间和终止时间不能同时为空"},
  };
  const auto before = In("log_archive").size() + In("log").size();
  for (const auto& c : refusals) {
    auto got = Call("POST", "/core/" + c.route, c.body);
    EXPECT_EQ(got.status, 400) << c.body;
    EXPECT_EQ(got.Doc().value("code", 0), c.code) << got.body;
    EXPECT_EQ(got.Doc().value("message", ""), c.message) << got.body;
  }
  EXPECT_EQ(In("log_archive").size() + In("log").size(), before);
  // A token is needed.
  EXPECT_EQ(Call("POST", "/core/cleancycle/cleanonce", R"({"actionType":"retained"})", "").status, 401);
  EXPECT_EQ(In("log_archive").size() + In("log").size(), before);
}

TEST_P(ArchivedLogTest, RestoreMovesTheEntryBackUnderTheLogsRules) {
  ArchiveOld();
  const auto archived = Row("log_archive", "a2");
  ASSERT_EQ(archived.id, "a2");
  // A user who may not see it gets the empty answer; nothing moves.
  auto hidden = Call("POST", "/core/archivedlog/restore/a1", "", "u1");
  EXPECT_EQ(hidden.status, 400);
  EXPECT_EQ(hidden.Doc().value("code", 0), 400) << hidden.body;
  EXPECT_EQ(hidden.Doc().value("message", ""), "根据ID：[a1] 获取到的归档信息为空") << hidden.body;
  auto unknown = Call("POST", "/core/archivedlog/restore/nosuch");
  EXPECT_EQ(unknown.Doc().value("message", ""), "根据ID：[nosuch] 获取到的归档信息为空") << unknown.body;
  EXPECT_EQ(In("log_archive"), (Names{"a1", "a2", "a3"}));

  // Restored: back with its id and its columns as stored, out of the archive; the level follows its type now.
  Settings({{"logLevel", Json::array({{{"name", "重要"}, {"logType", {{"表增加", true}}}}})}});
  auto r = Call("POST", "/core/archivedlog/restore/a2", "", "u2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json({{"status", "OK"}}));
  EXPECT_EQ(In("log_archive"), (Names{"a1", "a3"}));
  auto back = Row("log", "a2");
  EXPECT_EQ(back.id, "a2");
  EXPECT_EQ(back.time, archived.time);
  EXPECT_EQ(back.table_id, "t1");
  EXPECT_EQ(back.table_data_id, "r1");
  EXPECT_EQ(back.user_id, "u1");
  EXPECT_EQ(back.data, archived.data);
  EXPECT_EQ(back.level.value_or(""), "重要");
  // Completion fills what the entry lacked: a3 had no acting user.
  ASSERT_EQ(Call("POST", "/core/archivedlog/restore/a3").status, 200);
  EXPECT_EQ(Row("log", "a3").user_id, "root");
  // Restored twice: the second finds nothing archived.
  EXPECT_EQ(Call("POST", "/core/archivedlog/restore/a2").status, 400);

  // At the project's maximum (or with the type switched off) the entry stays archived, and only there.
  Settings({{"logCountLimit", {{"maxCount", 1}}}});
  auto full = Call("POST", "/core/archivedlog/restore/a1");
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.Doc().value("message", ""), "恢复归档信息错误: 日志未写入") << full.body;
  EXPECT_EQ(In("log_archive"), (Names{"a1"}));
  EXPECT_EQ(In("log", {{"id", "a1"}}), Names{});
  Settings(nullptr, {{"表增加", false}});
  EXPECT_EQ(Call("POST", "/core/archivedlog/restore/a1").Doc().value("message", ""), "恢复归档信息错误: 日志未写入");
  EXPECT_EQ(In("log_archive"), (Names{"a1"}));

  // An id already in the log cannot be restored over it: the archived entry stays, the live one is unchanged.
  Settings(nullptr);
  auto twin = Entry("a1", "表修改", "2024-02-01 00:00:00");
  Put(std::vector<entity::Log>{twin});
  EXPECT_EQ(Call("POST", "/core/archivedlog/restore/a1").status, 400);
  EXPECT_EQ(In("log_archive"), (Names{"a1"}));
  EXPECT_EQ(Row("log", "a1").type, "表修改");
}

TEST_P(ArchivedLogTest, DeleteAppliesTheArchivesVisibility) {
  ArchiveOld();
  // Hidden from a plain user without selectors: refused, kept.
  auto hidden = Call("DELETE", "/core/archivedlog/a1", "", "u1");
  EXPECT_EQ(hidden.status, 401);
  EXPECT_EQ(hidden.Doc().value("code", 0), 401) << hidden.body;
  EXPECT_EQ(hidden.Doc().value("message", ""), "无访问权限");
  EXPECT_EQ(In("log_archive"), (Names{"a1", "a2", "a3"}));
  // An id without entry: OK for anybody.
  EXPECT_EQ(Call("DELETE", "/core/archivedlog/nosuch", "", "u1").Doc(), Json({{"status", "OK"}}));
  EXPECT_EQ(Call("DELETE", "/core/archivedlog/nosuch").Doc(), Json({{"status", "OK"}}));
  // Visible through a selector, or to an administrator: removed.
  ASSERT_EQ(Call("DELETE", "/core/archivedlog/a2", "", "u2").status, 200);
  ASSERT_EQ(Call("DELETE", "/core/archivedlog/a1", "", "admin").status, 200);
  EXPECT_EQ(In("log_archive"), (Names{"a3"}));
  EXPECT_EQ(Call("DELETE", "/core/archivedlog/a3", "", "").status, 401);
  EXPECT_EQ(In("log_archive"), (Names{"a3"}));
}

TEST_P(ArchivedLogTest, HostileInput) {
  ArchiveOld();
  const auto before = In("log").size();
  // Bodies nested 200 levels deep, broken, of the wrong kinds: refused, nothing runs.
  std::string deep = "\"表增加\"";
  for (int i = 0; i < 200; ++i) deep.insert(0, "[").append("]");
  for (const std::string& body :
       {R"({"actionType":"retained","type":)" + deep + "}", std::string(""), std::string("{"), std::string("[]"),
        std::string(R"({"actionType":5})"), std::string(R"({"actionType":"retained","duration":"x"})"),
        std::string(R"({"time":{"$lte":3}})")}) {
    auto clean = Call("POST", "/core/cleancycle/cleanonce", body);
    EXPECT_EQ(clean.status, 400) << body;
    EXPECT_EQ(clean.Doc().value("code", 0), 120230001) << clean.body;
    EXPECT_EQ(clean.Doc().value("message", "").rfind("解析请求数据出错:", 0), 0u) << clean.body;
    auto arc = Call("POST", "/core/archivecycle/archiveonce", body);
    EXPECT_EQ(arc.status, 400) << body;
    ASSERT_TRUE(arc.Doc().is_string()) << arc.body;
    EXPECT_EQ(arc.Doc().get<std::string>().rfind("解析请求数据出错:", 0), 0u) << arc.body;
  }
  EXPECT_EQ(In("log").size(), before);
  EXPECT_EQ(In("log_archive"), (Names{"a1", "a2", "a3"}));
  // A quote in a type is a value, never SQL.
  auto quoted = Call("POST", "/core/cleancycle/cleanonce", R"({"actionType":"retained","type":"x' or '1'='1"})");
  ASSERT_EQ(quoted.status, 200) << quoted.body;
  EXPECT_EQ(In("log_archive"), (Names{"a1", "a2", "a3"}));

  // Queries: NUL (raw and escaped), deep nesting, wrong kinds.
  std::string deep_filter = "1";
  for (int i = 0; i < 200; ++i) deep_filter.insert(0, R"({"$and":[)").append("]}");
  static constexpr char kRawNul[] = "{\"filter\":{\"type\":\"a\0b\"}}";
  for (const std::string& query :
       {std::string(kRawNul, sizeof kRawNul - 1), std::string(R"({"filter":{"type":"a\u0000b"}})"),
        R"({"filter":)" + deep_filter + "}", std::string(R"({"limit":"x"})"), std::string("[]")}) {
    auto r = Call("GET", "/core/archivedlog?query=" + Escape(query));
    EXPECT_EQ(r.status, 400) << query << " " << r.body;
  }
  // Ids with traversal, quotes, CR/LF and NUL: nothing found, nothing deleted.
  for (const std::string& id : {std::string("..%2F..%2Fetc"), std::string("a1'%20or%20'1'='1"),
                                std::string("a1%0D%0AX:%20y"), std::string("a1%00")}) {
    auto read = Call("GET", "/core/archivedlog/" + id);
    EXPECT_TRUE(read.status == 200 || read.status == 400) << id << " " << read.body;
    if (read.status == 200) {
      EXPECT_EQ(read.Doc(), Json::object()) << id;
    }
    auto del = Call("DELETE", "/core/archivedlog/" + id);
    EXPECT_TRUE(del.status == 200 || del.status == 400) << id << " " << del.body;
    auto restore = Call("POST", "/core/archivedlog/restore/" + id);
    EXPECT_EQ(restore.status, 400) << id << " " << restore.body;
  }
  EXPECT_EQ(In("log_archive"), (Names{"a1", "a2", "a3"}));
}

TEST_P(ArchivedLogTest, StoreReadsAndTheirFailures) {
  ArchiveOld();
  const auto& store = module_->Cycles()->Store();
  // An archived entry that names a flow, a deleted definition and a warning, in a project without a warning table.
  auto c1 = Entry("c1", "报警确认", "2023-01-01 00:00:00");
  c1.flow_id = "f1";
  c1.table_id = "gone";
  c1.table_data_id = "r9";
  static const sql::TableModel archive_model = entity::Log::ArchiveModel();
  ASSERT_TRUE(db_->Save(ctx_, project_, "log_archive", sql::Item(c1.ToRow(), &archive_model)).has_value());
  auto got = store.GetArcLog(ctx_, project_, "c1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(got->flow);
  ASSERT_TRUE(got->table);
  EXPECT_TRUE(got->table->id.empty());
  EXPECT_TRUE(got->table_data.is_null());
  auto none = store.GetArcLog(ctx_, project_, "nosuch");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->id.empty());

  auto c2 = Entry("c2", "报警确认", "2023-01-01 00:00:00");
  c2.warning_id = "w1";
  ASSERT_TRUE(db_->Save(ctx_, project_, "log_archive", sql::Item(c2.ToRow(), &archive_model)).has_value());
  auto warned = store.GetArcLog(ctx_, project_, "c2");
  ASSERT_FALSE(warned.has_value());
  EXPECT_EQ(warned.error().code, kCodeArcWarning);
  // The list asks the warning service whenever it collected warning ids: none is reachable here.
  sql::QueryOption q;
  q.filter = Json{{"id", "c2"}};
  q.project = Json{{"warning", 1}};
  auto listed = store.QueryArcLogs(ctx_, project_, q);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code, kCodeArcWarning);
  // Over HTTP a failed list is the plain error naming its cause.
  auto r = ArcList({{"filter", {{"id", "c2"}}}, {"project", {{"warning", 1}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Doc().value("code", 0), 400) << r.body;
  EXPECT_EQ(r.Doc().value("message", "").rfind("根据过滤器查询日志数据失败:", 0), 0u) << r.body;

  // A report read that fails ends the list (a report table whose ids are numbers refuses text ids).
  auto c3 = Entry("c3", "报表导出", "2023-01-01 00:00:00");
  c3.report_id = "rep1";
  ASSERT_TRUE(db_->Save(ctx_, project_, "log_archive", sql::Item(c3.ToRow(), &archive_model)).has_value());
  sql::TableModel broken;
  broken.name = "report";
  broken.columns = {{"id", sql::ColType::kInt, 0, true, true}, {"name", sql::ColType::kText}};
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, "report", &broken).has_value());
  sql::QueryOption rq;
  rq.filter = Json{{"id", "c3"}};
  rq.project = Json{{"report.name", 1}};
  auto reported = store.QueryArcLogs(ctx_, project_, rq);
  ASSERT_FALSE(reported.has_value());
  EXPECT_EQ(reported.error().code, kCodeArcReport);

  // A project that never archived anything lists nothing; its single read fails with the store's code.
  sql::QueryOption empty;
  auto other = store.QueryArcLogs(ctx_, "p_never_archived", empty);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_EQ(other->count, 0);
  EXPECT_TRUE(other->entries.empty());
  auto missing = store.GetArcLog(ctx_, "p_never_archived", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, 100030002);
  EXPECT_TRUE(store.DeleteArcLogByID(ctx_, "p_never_archived", "x").has_value());
}

INSTANTIATE_TEST_SUITE_P(Dialects, ArchivedLogTest, ::testing::Values("postgres"), core::testing::DialectLabel);

}  // namespace
}  // namespace core::oplog
