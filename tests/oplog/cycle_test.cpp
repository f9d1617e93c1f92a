// The retention plans of the operation log: the plan form's rules alone, then the plan routes in process on the
// engine against PostgreSQL, the scheduled runs, the archive move and hostile input.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "entity/cycle.h"
#include "entity/helpers/own_database.h"
#include "entity/helpers/store_fixture.h"
#include "entity/log.h"
#include "frame/auth/token_middleware.h"
#include "frame/http/route_table.h"
#include "frame/task/pool.h"
#include "oplog/cycle_store.h"
#include "oplog/module.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"

namespace core::oplog {
namespace {

using namespace std::chrono_literals;
using entity::CycleConfigSchema;
using system::testing::Escape;
using system::testing::Reply;
using system::testing::Serve;
using util::Time;

// ---- the form alone ----

CycleConfigSchema Plan(const Json& doc) {
  CycleConfigSchema p;
  EXPECT_TRUE(p.FromJson(doc).has_value()) << doc.dump();
  return p;
}

TEST(CycleForm, ValidateNormalisesTypesAndTimes) {
  struct Case {
    Json doc;
    std::string error;  // empty: passes
    Json types;
    int64_t day = 0;
    int month = 0;
  };
  const std::vector<Case> cases = {
      {{{"name", "a"}, {"cycle", 1}, {"cycle_type", "year"}, {"time_config", {{"month", "May"}, {"hms", "10:00:00"}}}},
       "",
       Json::array(),
       1,
       5},
      {{{"name", "a"}, {"cycle", 1}, {"cycle_type", "year"}, {"time_config", {{"month", "MAY"}, {"day", 40}}}},
       "",
       Json::array(),
       28,
       5},
      {{{"name", "a"}, {"cycle", 1}, {"cycle_type", "year"}, {"time_config", {{"month", "may"}}}},
       "不支持的月份: may",
       Json::array()},
      {{{"name", "a"}, {"cycle", 1}, {"cycle_type", "month"}, {"type", {"b", "", "a"}}, {"time_config", {{"day", 31}}}},
       "",
       {"a", "b"},
       28},
      {{{"name", "a"}, {"cycle", 1}, {"cycle_type", "month"}, {"type", "全部"}, {"time_config", {{"day", 0}}}},
       "",
       Json::array(),
       1},
      {{{"name", "a"},
        {"cycle", 1},
        {"cycle_type", "week"},
        {"type", {{"$in", {"表删除", "表增加"}}}},
        {"time_config", {{"weekday", "Monday"}, {"day", 9}}}},
       "",
       {"表删除", "表增加"},
       0},
      {{{"name", "a"}, {"cycle", 1}, {"cycle_type", "week"}, {"time_config", {{"weekday", "mon"}}}},
       "不支持的星期: mon",
       Json::array()},
      {{{"name", "a"}, {"cycle", 0}, {"cycle_type", "day"}}, "cycle must be greater than 0", Json::array()},
      {{{"cycle", 1}, {"cycle_type", "day"}}, "计划名称为空", Json::array()},
      {{{"name", "a"}, {"cycle", 1}, {"cycle_type", "day"}, {"type", {"表删除", 3}}}, "日志类型 3 不是文本", nullptr},
      // Other cycle types pass here; scheduling refuses them.
      {{{"name", "a"}, {"cycle", 1}, {"cycle_type", "hour"}}, "", Json::array(), 1},
  };
  for (const auto& c : cases) {
    auto p = Plan(c.doc);
    auto st = p.Validate();
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value()) << c.doc.dump();
      EXPECT_EQ(st.error().Text(), c.error) << c.doc.dump();
      if (c.types.is_null()) {
        EXPECT_EQ(st.error().code, 120230013);
      }
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.doc.dump() << ": " << st.error().Text();
    EXPECT_EQ(p.type, c.types) << c.doc.dump();
    EXPECT_EQ(p.time_config.day, c.day) << c.doc.dump();
    EXPECT_EQ(p.time_config.month_number, c.month) << c.doc.dump();
  }
  // A valid form is not checked again.
  auto p = Plan({{"name", "a"}, {"cycle", 1}, {"cycle_type", "day"}});
  ASSERT_TRUE(p.Validate().has_value());
  p.cycle = 0;
  EXPECT_TRUE(p.Validate().has_value());
}

TEST(CycleForm, TypesCronTextsAndTiming) {
  EXPECT_EQ(*entity::GetTypes("表增加"), (entity::LogTypes{"表增加"}));
  EXPECT_TRUE(entity::GetTypes(Json{"a", "全部"})->empty());
  EXPECT_TRUE(entity::GetTypes(Json{{"$in", {"全部"}}})->empty());
  EXPECT_TRUE(entity::GetTypes(nullptr)->empty());
  // Every operator form of the filter language means what it says; other values are refused, never "every type".
  EXPECT_EQ(*entity::GetTypes(Json{{"$eq", "表增加"}}), (entity::LogTypes{"表增加"}));
  for (const Json& excluding : {Json{{"$nin", {"表增加"}}}, Json{{"$ne", "表增加"}}}) {
    auto got = entity::GetTypes(excluding);
    ASSERT_TRUE(got.has_value()) << excluding.dump();
    EXPECT_TRUE(got->exclude) << excluding.dump();
    EXPECT_EQ(got->Selection(), (Json{{"$nin", {"表增加"}}})) << excluding.dump();
  }
  for (const Json& refused : {Json(5), Json(true), Json{{"$gt", "a"}}, Json{{"$in", "a"}}, Json{{"$eq", {"a"}}},
                              Json{{"$in", {"a"}}, {"$nin", {"b"}}}, Json{{"$nin", {"全部"}}}}) {
    EXPECT_FALSE(entity::GetTypes(refused).has_value()) << refused.dump();
  }
  EXPECT_FALSE(entity::GetTypes(Json{{"$in", {{{"x", 1}}}}}).has_value());
  EXPECT_FALSE(entity::GetTypes(Json{{"a", {{"b", {"c"}}}}}).has_value());

  auto year = Plan({{"name", "y"},
                    {"cycle", 2},
                    {"cycle_type", "year"},
                    {"time_config", {{"month", "MAR"}, {"day", 15}, {"hms", "10:30:00"}}}});
  ASSERT_TRUE(year.Validate().has_value());
  EXPECT_EQ(*year.time_config.toCronExp("year"), "00 30 10 15 3 *");
  EXPECT_FALSE(year.time_config.toCronExp("day").has_value());

  // Rows and forms: one type reads back as a text, several as {"$in"}, none leaves `type` out.
  auto two = Plan({{"name", "t"},
                   {"cycle", 1},
                   {"cycle_type", "day"},
                   {"type", {"表增加", "表删除"}},
                   {"task_type", "cycle"},
                   {"time_config", {{"hms", "01:00:00"}}}});
  ASSERT_TRUE(two.Validate().has_value());
  CycleConfigSchema back;
  back.FromEntity(two.ToEntity());
  EXPECT_EQ(back.type, (Json{{"$in", {"表删除", "表增加"}}}));
  EXPECT_FALSE(back.user.has_value());
  auto one = two;
  one.type = Json{"表增加"};
  back = CycleConfigSchema{};
  back.FromEntity(one.ToEntity());
  EXPECT_EQ(back.type, "表增加");
  auto all = two;
  all.type = Json::array();
  back = CycleConfigSchema{};
  back.FromEntity(all.ToEntity());
  EXPECT_FALSE(back.ToJson().contains("type"));

  // The log texts of runs.
  all.name = "run1";
  EXPECT_EQ(all.GenerateArcLog(3, 0).diff, "定时日志清除计划run1执行, 清除日志3条, 目标日志类型:[全部]");
  all.clean_archive = true;
  EXPECT_EQ(all.GenerateArcLog(3, 2).diff,
            "定时日志清除计划run1执行, 清除日志3条, 清除归档信息2条, 目标日志类型:[全部]");
  two.task_type = "archiveCycle";
  two.name = "arc";
  auto arc = two.GenerateArcLog(5, 0);
  EXPECT_EQ(arc.type, "定时日志归档");
  EXPECT_EQ(arc.message, "定时日志归档: arc");
  EXPECT_EQ(arc.diff, "定时日志归档计划arc执行,归档日志5条,目标日志类型:[表删除 表增加]");
  entity::OnetimeConfig once;
  once.task_type = "archiveCycle";
  EXPECT_EQ(once.GenerateLog(3, 0).diff, "一次性日志归档指令下发成功, 归档日志3条, 目标日志类型:[全部]");

  // Timing: a day plan compares only the cycle and the time of day; other cycle types are never equal.
  auto d1 = Plan({{"cycle", 1}, {"cycle_type", "day"}, {"time_config", {{"hms", "03:00:00"}, {"month", "JAN"}}}});
  auto d2 = Plan({{"cycle", 1}, {"cycle_type", "day"}, {"time_config", {{"hms", "03:00:00"}, {"day", 5}}}});
  EXPECT_TRUE(d1.IsTimeEqual(d2));
  d2.time_config.hms = "04:00:00";
  EXPECT_FALSE(d1.IsTimeEqual(d2));
  auto h1 = Plan({{"cycle", 1}, {"cycle_type", "hour"}});
  EXPECT_FALSE(h1.IsTimeEqual(h1));

  // A clean-up with a duration selects entries that old; an archive plan never has a time condition.
  auto q = two.ToQuery(Time::Date(2024, 1, 31, 0, 0, 0, 0, util::Zone::Local()));
  EXPECT_FALSE(q.filter.contains("time"));
  EXPECT_EQ(q.limit, 100);
  auto clean = two;
  clean.task_type = "cycle";
  clean.duration = 30;
  EXPECT_TRUE(clean.ToQuery(Time::Date(2024, 1, 31, 0, 0, 0, 0, util::Zone::Local())).filter.contains("time"));

  entity::OperationTime bounds;
  bounds.gt = "2024-01-01 00:00:00";
  EXPECT_EQ(bounds.GetStartTime(), Time::Date(2024, 1, 1, 0, 0, 0, 0, util::Zone::Local()));
  EXPECT_TRUE(bounds.GetEndTime().IsZero());
  bounds.lte = "2024-01-01 00:00:00' or '1'='1";
  EXPECT_TRUE(bounds.GetEndTime().IsZero());
}

// ---- the routes on PostgreSQL ----

std::string LocalHms(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

class CycleTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The plans run on their time: in the shared database, every core another test starts would run them too.
    if (!shared_db_) db_ = own_.Open();
    ASSERT_NE(db_, nullptr);
    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";
    o.timeout = 1s;
    auto setting = settings::SettingStore::New(nullptr, db(), nullptr, o);
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    setting_ = *setting;
    Open();
    // The acting user of the entries.
    entity::User u;
    u.id = "u1";
    u.name = "张三";
    Put(std::vector<entity::User>{u});
  }
  void TearDown() override {
    if (stop_) stop_();
    module_.reset();
    engine_.reset();
    pool_->Shutdown();
    StoreTest::TearDown();
    own_.Drop();
  }

  // A module as the process builds it at start, with its plans resumed.
  void Open() {
    engine_.reset();
    module_.reset();
    LogStoreDeps deps;
    deps.db = db();
    deps.settings = setting_;
    CycleDeps cycles;
    cycles.scheduler = scheduler_;
    cycles.pool = pool_;
    const std::string project = project_;
    cycles.projects = [project](const Ctx&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{project};
    };
    module_ = std::make_unique<Module>(auther_, core::SystemClock(), deps, "root", LogReadDeps{}, cycles);
    http::RouteTable table({"/core/cleancycle", "/core/archivecycle", "/core/log"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
    stop_ = module_->Cycles()->Start();
  }

  std::shared_ptr<sql::Client> db() {
    return std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
  }

  Reply Call(const std::string& method, const std::string& target, std::string body = "",
             const std::string& user = "u1") {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_}};
    if (!user.empty()) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user));
    return Serve(*engine_, method, target, h, std::move(body));
  }

  // Creates a plan and answers its id (empty on a refusal, whose reply is kept in `last_`).
  std::string Create(const std::string& kind, const Json& plan) {
    last_ = Call("POST", "/core/" + kind, plan.dump());
    if (last_.status != 200) return "";
    return last_.Doc().value("InsertedID", "");
  }

  entity::CycleConfig Row(const std::string& id) {
    auto r = module_->Cycles()->Store().GetCron(ctx_, project_, id, "");
    EXPECT_TRUE(r.has_value());
    return r ? *r : entity::CycleConfig{};
  }

  void SeedLogs(const std::string& type, int n, const std::string& prefix) {
    std::vector<entity::Log> rows;
    for (int i = 0; i < n; ++i) {
      entity::Log l;
      l.id = fmt::format("{}{:06}", prefix, i);
      l.type = type;
      l.time = Time::FromSys(std::chrono::system_clock::now() - std::chrono::seconds(i));
      l.message = type;
      rows.push_back(std::move(l));
      if (rows.size() == 2000) {
        Put(rows);
        rows.clear();
      }
    }
    if (!rows.empty()) Put(rows);
  }

  int64_t Count(const std::string& table, const Json& filter) {
    sql::QueryOption q;
    q.filter = filter;
    static const sql::TableModel m = entity::Log::Model();
    auto n = db_->Count(ctx_, project_, table, q, &m);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n ? *n : -1;
  }

  // The entries of a type in "log", waited for up to `limit`.
  std::vector<entity::Log> WaitEntries(const std::string& type, size_t want, std::chrono::seconds limit) {
    std::vector<entity::Log> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      out.clear();
      static const sql::TableModel m = entity::Log::Model();
      sql::QueryOption q;
      q.filter = Json{{"type", type}};
      std::vector<sql::Row> rows;
      (void)db_->FindFilter(ctx_, project_, "log", q, sql::Dest(rows, &m));
      for (const auto& r : rows) {
        entity::Log l;
        if (l.FromRow(r)) out.push_back(l);
      }
      if (out.size() >= want) return out;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return out;
  }

  // Every entry of "log" as type and description, for the message of a failed wait.
  std::string Dump() {
    static const sql::TableModel m = entity::Log::Model();
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, "log", sql::QueryOption{}, sql::Dest(rows, &m));
    if (!n) return "log unreadable: " + n.error().Text();
    std::string out = fmt::format("{} entries:", rows.size());
    for (const auto& r : rows) {
      entity::Log l;
      if (l.FromRow(r)) out += fmt::format("\n  [{}] {} {}", l.type, l.user_id, l.diff.value_or(""));
    }
    return out;
  }

  core::testing::OwnPostgresDatabase own_;
  std::shared_ptr<settings::SettingStore> setting_;
  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<task::Pool> pool_ = std::make_shared<task::Pool>(task::PoolOptions{.workers = 4, .queue = 100});
  std::shared_ptr<cron::Scheduler> scheduler_ = std::make_shared<cron::Scheduler>(SystemClock(), pool_);
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
  std::function<void()> stop_;
  Reply last_;
  bool shared_db_ = false;  // the dialect's shared store (plans created far from their time of day)
};

const Json kDaily = {{"cycle", 1}, {"cycle_type", "day"}, {"time_config", {{"hms", "03:00:00"}}}};

Json With(Json base, const Json& more) {
  for (const auto& [k, v] : more.items()) base[k] = v;
  return base;
}

TEST_P(CycleTest, CreateListAndRead) {
  const std::string id = Create("cleancycle", With(kDaily, {{"name", "c1"}, {"type", "全部"}}));
  ASSERT_EQ(id.size(), 24u) << last_.body;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto row = Row(id);
  EXPECT_EQ(row.types.value_or(""), "[]");
  EXPECT_EQ(row.task_type, "cycle");
  auto one = Call("GET", "/core/cleancycle/" + id);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Doc().value("name", ""), "c1");
  EXPECT_FALSE(one.Doc().contains("type")) << one.body;
  EXPECT_FALSE(one.Doc().contains("user")) << one.body;
  auto list = Call("GET", "/core/cleancycle?query=" + Escape(R"({"withCount":true})"));
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_TRUE(list.Doc().is_array());
  EXPECT_EQ(list.Doc().size(), 1u);
  EXPECT_EQ(list.headers.Get("Count"), "1");
  // The other kind's list is empty: null and Count 0; a list without "query" is refused.
  auto none = Call("GET", "/core/archivecycle?query=" + Escape(R"({"withCount":true})"));
  EXPECT_EQ(none.body, "null");
  EXPECT_EQ(none.headers.Get("Count"), "0");
  EXPECT_EQ(Call("GET", "/core/cleancycle").Doc().value("code", 0), 120230001);
  // Reads need a token.
  EXPECT_EQ(Call("GET", "/core/cleancycle/" + id, "", "").status, 401);
  // The creation is logged with the plan as its data.
  auto logged = WaitEntries("添加日志清除配置", 1, 5s);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].user_id, "u1");
}

TEST_P(CycleTest, ValidationAndDuplicates) {
  auto year = [&](const std::string& name, const std::string& month) {
    return Create("cleancycle", {{"name", name},
                                 {"cycle", 1},
                                 {"cycle_type", "year"},
                                 {"type", name},
                                 {"time_config", {{"month", month}, {"day", 2}, {"hms", "01:00:00"}}}});
  };
  EXPECT_FALSE(year("y1", "May").empty()) << last_.body;
  EXPECT_FALSE(year("y2", "MAY").empty()) << last_.body;
  EXPECT_TRUE(year("y3", "may").empty());
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(last_.Doc().value("message", ""), "不支持的月份: may");

  const std::string m = Create("cleancycle", {{"name", "m1"},
                                              {"cycle", 1},
                                              {"cycle_type", "month"},
                                              {"type", {"表增加", "表删除"}},
                                              {"time_config", {{"day", 31}, {"hms", "02:00:00"}}}});
  ASSERT_FALSE(m.empty()) << last_.body;
  EXPECT_EQ(Json::parse(Row(m).time_config.value_or("{}")).value("day", 0), 28) << *Row(m).time_config;
  // The same types in another order: a second clean-up plan is refused.
  EXPECT_TRUE(Create("cleancycle", {{"name", "m2"},
                                    {"cycle", 2},
                                    {"cycle_type", "day"},
                                    {"type", {"表删除", "表增加"}},
                                    {"time_config", {{"hms", "05:00:00"}}}})
                  .empty());
  EXPECT_EQ(last_.Doc().value("code", 0), 120230014) << last_.body;
  // An archive plan with the same types and timing is refused; another time of day passes.
  const Json arc = {{"name", "a1"},
                    {"cycle", 1},
                    {"cycle_type", "month"},
                    {"type", {"表删除", "表增加"}},
                    {"time_config", {{"day", 28}, {"hms", "02:00:00"}}}};
  EXPECT_TRUE(Create("archivecycle", arc).empty());
  EXPECT_EQ(last_.Doc().value("code", 0), 120230015) << last_.body;
  EXPECT_FALSE(Create("archivecycle", With(arc, {{"time_config", {{"day", 28}, {"hms", "02:30:00"}}}})).empty())
      << last_.body;
  // "hour" is stored and then refused by the scheduler.
  const std::string hour_name = "h1";
  EXPECT_TRUE(Create("cleancycle", {{"name", hour_name}, {"cycle", 1}, {"cycle_type", "hour"}, {"type", "h"}}).empty());
  EXPECT_EQ(last_.Doc().value("code", 0), 120230017) << last_.body;
  auto listed = module_->Cycles()->Query(ctx_, project_, nullptr);
  ASSERT_TRUE(listed.has_value());
  bool stored = false;
  for (const auto& p : listed->plans) stored = stored || p.name == hour_name;
  EXPECT_TRUE(stored);
  // Names: a blank, a taken name of the same kind.
  EXPECT_TRUE(Create("cleancycle", With(kDaily, {{"name", "a b"}, {"type", "x"}})).empty());
  EXPECT_EQ(last_.Doc().value("code", 0), 120230012) << last_.body;
  EXPECT_TRUE(Create("cleancycle", With(kDaily, {{"name", "m1"}, {"type", "z"}})).empty());
  EXPECT_EQ(last_.Doc().value("code", 0), 120230012) << last_.body;
}

TEST_P(CycleTest, UpdateChecksFirstAndDeleteRemovesTheJob) {
  const std::string id = Create("cleancycle", With(kDaily, {{"name", "u1"}, {"type", "表增加"}, {"disabled", true}}));
  ASSERT_FALSE(id.empty()) << last_.body;
  const auto before = Row(id);
  // Without `cycle` the change is refused and nothing is written.
  auto r = Call("PATCH", "/core/cleancycle/" + id,
                Json{{"id", id}, {"name", "u1"}, {"time_config", {{"hms", "04:00:00"}}}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Doc().value("code", 0), 123456789) << r.body;
  auto after = Row(id);
  EXPECT_EQ(after.time_config, before.time_config);
  EXPECT_EQ(after.disabled, before.disabled);
  // A change without `disabled` switches the plan on; a dotted key reaches the time of day; the name stays.
  r = Call("PATCH", "/core/cleancycle/x",
           Json{{"id", id}, {"cycle", 2}, {"cycle_type", "day"}, {"time_config.hms", "04:00:00"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc().value("name", ""), "u1");
  EXPECT_EQ(r.Doc()["user"].value("user", ""), "u1");
  after = Row(id);
  EXPECT_EQ(after.plan_name, "u1");
  EXPECT_FALSE(after.disabled.value_or(true));
  EXPECT_EQ(after.cycle.value_or(0), 2);
  auto job = module_->Cycles()->JobOf(project_, id);
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE(job->job.has_value());
  EXPECT_EQ(job->config.name, "u1");
  EXPECT_EQ(job->config.time_config.hms, "04:00:00");
  // A year plan with a short time of day cannot be scheduled: refused, the stored plan unchanged.
  r = Call("PATCH", "/core/cleancycle/" + id,
           Json{{"id", id}, {"cycle", 1}, {"cycle_type", "year"}, {"time_config", {{"month", "JAN"}, {"hms", "10:30"}}}}
               .dump());
  EXPECT_EQ(r.Doc().value("code", 0), 123456789) << r.body;
  EXPECT_EQ(Row(id).cycle_type.value_or(""), "day");

  ASSERT_EQ(Call("DELETE", "/core/cleancycle/" + id).status, 200);
  EXPECT_TRUE(Row(id).id.empty());
  job = module_->Cycles()->JobOf(project_, id);
  ASSERT_TRUE(job.has_value());
  EXPECT_FALSE(job->job.has_value());
  EXPECT_EQ(Call("DELETE", "/core/cleancycle/nosuchplan").status, 200);
}

TEST_P(CycleTest, PlansRunOnTheirTimeAndAfterARestart) {
  SeedLogs("表删除", 3, "del");
  SeedLogs("表增加", 2, "add");
  // The plans' times lie far enough ahead that a loaded machine still registers them before they pass (a time of
  // day already gone runs tomorrow).
  const auto soon = LocalHms(std::chrono::system_clock::now() + 8s);
  const std::string run1 = Create(
      "cleancycle",
      {{"name", "run1"}, {"cycle", 1}, {"cycle_type", "day"}, {"type", "表删除"}, {"time_config", {{"hms", soon}}}});
  ASSERT_FALSE(run1.empty()) << last_.body;
  // An archive plan of the same name runs too: each run reads its own plan.
  const std::string arc = Create(
      "archivecycle",
      {{"name", "run1"}, {"cycle", 1}, {"cycle_type", "day"}, {"type", "表增加"}, {"time_config", {{"hms", soon}}}});
  ASSERT_FALSE(arc.empty()) << last_.body;
  auto cleaned = WaitEntries("定时日志清除", 1, 30s);
  ASSERT_EQ(cleaned.size(), 1u) << Dump();
  EXPECT_EQ(cleaned[0].diff.value_or(""), "定时日志清除计划run1执行, 清除日志3条, 目标日志类型:[表删除]");
  EXPECT_EQ(cleaned[0].user_id, "u1");
  EXPECT_EQ(Count("log", {{"type", "表删除"}}), 0);
  auto archived = WaitEntries("定时日志归档", 1, 30s);
  ASSERT_EQ(archived.size(), 1u) << Dump();
  EXPECT_TRUE(module_->Cycles()->Store().WaitArchives(10s));
  EXPECT_EQ(Count("log_archive", {{"type", "表增加"}}), 2);

  // Disabled, the run deletes nothing and writes nothing.
  SeedLogs("表删除", 2, "del2");
  ASSERT_EQ(Call("PATCH", "/core/cleancycle/" + run1,
                 Json{{"id", run1}, {"cycle", 1}, {"disabled", true}, {"time_config", {{"hms", soon}}}}.dump())
                .status,
            200);
  auto plan = module_->Cycles()->QueryByName(ctx_, project_, run1, "cycle");
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->Validate().has_value());
  EXPECT_EQ(*module_->Cycles()->clearAllLogs(project_, *plan), 0);
  EXPECT_EQ(Count("log", {{"type", "表删除"}}), 2);

  // Switched on again with a time a few seconds ahead, then the process restarts: the resumed job runs and
  // names "admin".
  const auto later = LocalHms(std::chrono::system_clock::now() + 10s);
  ASSERT_EQ(Call("PATCH", "/core/cleancycle/" + run1,
                 Json{{"id", run1}, {"cycle", 1}, {"time_config", {{"hms", later}}}}.dump())
                .status,
            200);
  stop_();
  Open();
  auto resumed = WaitEntries("定时日志清除", 2, 30s);
  ASSERT_EQ(resumed.size(), 2u) << Dump();
  bool admin = false;
  for (const auto& e : resumed)
    admin = admin || (e.user_id == "admin" && e.diff.value_or("").find("清除日志2条") != std::string::npos);
  EXPECT_TRUE(admin);
  EXPECT_EQ(Count("log", {{"type", "表删除"}}), 0);
}

TEST_P(CycleTest, ArchiveMovesEveryEntryAndMakesItsTable) {
  // 120,000 entries: three pages; the project has no "log_archive" yet.
  SeedLogs("表记录导入", 120000, "imp");
  SeedLogs("表增加", 10, "keep");
  auto plan = Plan({{"name", "big"},
                    {"cycle", 1},
                    {"cycle_type", "day"},
                    {"type", "表记录导入"},
                    {"task_type", "archiveCycle"},
                    {"time_config", {{"hms", "01:00:00"}}}});
  ASSERT_TRUE(plan.Validate().has_value());
  auto n =
      module_->Cycles()->Store().ArchiveOnce(project_, plan.ToQuery(Time::FromSys(std::chrono::system_clock::now())));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 120000);
  ASSERT_TRUE(module_->Cycles()->Store().WaitArchives(300s));
  EXPECT_EQ(Count("log", {{"type", "表记录导入"}}), 0);
  EXPECT_EQ(Count("log_archive", {{"type", "表记录导入"}}), 120000);
  EXPECT_EQ(Count("log_archive", {{"id", {"imp000000", "imp119999"}}}), 2);
  EXPECT_EQ(Count("log", {{"type", "表增加"}}), 10);
  // A clean-up with the archive flag clears both tables of the type.
  sql::QueryOption q;
  q.filter = Json{{"type", "表记录导入"}};
  auto counts = module_->Cycles()->Store().CleanOnce(ctx_, project_, true, q);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->log, 0);
  EXPECT_EQ(counts->archive, 120000);
}

TEST_P(CycleTest, StoreEdges) {
  const auto& store = module_->Cycles()->Store();
  // The batches of one move: 1,001 rows are a batch of 1,000 and one of 1, all or nothing.
  SeedLogs("表修改", 1001, "mod");
  static const sql::TableModel m = entity::Log::Model();
  std::vector<sql::Row> rows;
  sql::QueryOption all;
  all.filter = Json{{"type", "表修改"}};
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "log", all, sql::Dest(rows, &m)).has_value());
  ASSERT_EQ(rows.size(), 1001u);
  // The move itself makes no table: without "log_archive" it fails and nothing leaves "log".
  EXPECT_FALSE(store.ArchiveLogsTx(ctx_, project_, rows).has_value());
  EXPECT_EQ(Count("log", {{"type", "表修改"}}), 1001);
  auto archive_model = entity::Log::ArchiveModel();
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, "log_archive", &archive_model).has_value());
  ASSERT_TRUE(store.ArchiveLogsTx(ctx_, project_, rows).has_value());
  EXPECT_EQ(Count("log", {{"type", "表修改"}}), 0);
  EXPECT_EQ(Count("log_archive", {{"type", "表修改"}}), 1001);
  // Moved again, rows no longer in "log" change nothing.
  EXPECT_TRUE(store.ArchiveLogsTx(ctx_, project_, rows).has_value());
  EXPECT_EQ(Count("log_archive", {{"type", "表修改"}}), 1001);
  // An entry whose id the archive already holds fails its batch: neither it nor the other entry moves.
  SeedLogs("表修改", 1, "mod");  // "mod000000" again
  SeedLogs("表修改", 1, "fresh");
  std::vector<sql::Row> again;
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "log", all, sql::Dest(again, &m)).has_value());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_FALSE(store.ArchiveLogsTx(ctx_, project_, again).has_value());
  EXPECT_EQ(Count("log", {{"type", "表修改"}}), 2);
  EXPECT_EQ(Count("log_archive", {{"type", "表修改"}}), 1001);

  // DeleteMany takes only names in "$in" and a task type.
  ASSERT_FALSE(Create("cleancycle", With(kDaily, {{"name", "d1"}, {"type", "d1"}})).empty()) << last_.body;
  for (const Json& f : {Json{{"name", "d1"}, {"task_type", "cycle"}}, Json{{"name", {{"$in", {"d1"}}}}},
                        Json{{"name", {{"$in", {"d1", 3}}}}, {"task_type", "cycle"}},
                        Json{{"name", {{"$in", {"d1"}}}}, {"task_type", ""}}}) {
    sql::QueryOption q;
    q.filter = f;
    auto st = store.DeleteMany(ctx_, project_, q);
    ASSERT_FALSE(st.has_value()) << f.dump();
    EXPECT_EQ(st.error().Text(), "删除参数错误");
  }
  sql::QueryOption q;
  q.filter = Json{{"name", {{"$in", {"d1"}}}}, {"task_type", "cycle"}};
  ASSERT_TRUE(store.DeleteMany(ctx_, project_, q).has_value());
  EXPECT_EQ(store.QueryCron(ctx_, project_, nullptr)->rows.size(), 0u);

  // Creation-time bounds are read as local times; slashes are no date of the system.
  sql::QueryOption t;
  t.filter = Json{{"createTime", {{"$gte", "2024-01-01"}}}};
  EXPECT_TRUE(store.QueryCron(ctx_, project_, &t).has_value());
  t.filter = Json{{"createTime", {{"$gte", "2024/01/01"}}}};
  auto bad = store.QueryCron(ctx_, project_, &t);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, 120050006);
}

TEST_P(CycleTest, HostileInput) {
  const std::string keep = Create("cleancycle", With(kDaily, {{"name", "keep"}, {"type", "k"}}));
  ASSERT_FALSE(keep.empty()) << last_.body;
  EXPECT_TRUE(Create("cleancycle", With(kDaily, {{"name", "x';drop table cron;--"}, {"type", "x"}})).empty());
  EXPECT_EQ(last_.Doc().value("code", 0), 120230012) << last_.body;
  EXPECT_FALSE(Row(keep).id.empty());
  // A selection nested 200 levels deep.
  std::string deep = "\"t\"";
  for (int i = 0; i < 200; ++i) deep = (i % 2 ? "[" + deep + "]" : "{\"$in\":" + deep + "}");
  auto r = Call("POST", "/core/cleancycle",
                R"({"name":"deep","cycle":1,"cycle_type":"day","time_config":{"hms":"01:00:00"},"type":)" + deep + "}");
  EXPECT_EQ(r.status, 400) << r.body;
  // Wrong kinds and broken bodies.
  for (const std::string& body : {std::string(R"({"name":5})"), std::string("{"), std::string(""),
                                  std::string(R"({"name":"n\u0000","cycle":1,"cycle_type":"day"})")}) {
    EXPECT_EQ(Call("POST", "/core/cleancycle", body).status, 400) << body;
  }
  EXPECT_EQ(Call("GET", "/core/cleancycle?query=" + Escape("{\"filter\":")).Doc().value("code", 0), 120230001);
  // A year plan with "10:30" is stored, refused, and the next start schedules the other plans.
  EXPECT_TRUE(Create("cleancycle", {{"name", "short"},
                                    {"cycle", 1},
                                    {"cycle_type", "year"},
                                    {"type", "s"},
                                    {"time_config", {{"month", "JAN"}, {"hms", "10:30"}}}})
                  .empty());
  EXPECT_EQ(last_.Doc().value("code", 0), 120230018) << last_.body;
  stop_();
  Open();
  auto job = module_->Cycles()->JobOf(project_, keep);
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE(job->job.has_value());
  EXPECT_EQ(Call("GET", "/core/cleancycle/" + keep).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CycleTest, ::testing::Values("postgres"), core::testing::DialectLabel);

// The type selection of clean-ups on each dialect's store: the plans it creates run only when called.
class CycleSelectionTest : public CycleTest {
 protected:
  void SetUp() override {
    shared_db_ = true;
    CycleTest::SetUp();
  }
};

TEST_P(CycleSelectionTest, ExclusionsKeepTheirTypesAndEverythingWithoutAnAgeLimitIsCleaned) {
  const auto seed = [&] {
    SeedLogs("表增加", 2, "add");
    SeedLogs("表删除", 3, "del");
    SeedLogs("表修改", 1, "mod");
  };
  struct Case {
    Json type;
    int64_t add, del, mod;  // the entries left
  };
  const Case cases[] = {
      {Json{{"$nin", {"表增加"}}}, 2, 0, 0},
      {Json{{"$ne", "表删除"}}, 0, 3, 0},
      {Json{{"$eq", "表删除"}}, 2, 0, 1},
      {Json{{"$in", {"表删除", "表修改"}}}, 2, 0, 0},
      {Json("表修改"), 2, 3, 0},
      {Json("全部"), 0, 0, 0},  // every type, no age limit: the whole log
  };
  for (const auto& c : cases) {
    seed();
    auto r = Call("POST", "/core/cleancycle/cleanonce",
                  Json{{"actionType", "retained"}, {"type", c.type}, {"clean_archive", false}}.dump());
    ASSERT_EQ(r.status, 200) << c.type.dump() << ": " << r.body;
    EXPECT_EQ(Count("log", {{"type", "表增加"}}), c.add) << c.type.dump();
    EXPECT_EQ(Count("log", {{"type", "表删除"}}), c.del) << c.type.dump();
    EXPECT_EQ(Count("log", {{"type", "表修改"}}), c.mod) << c.type.dump();
    (void)db_->DeleteFilter(ctx_, project_, "log", sql::QueryOption{.filter = Json{{"id", {{"$exists", true}}}}});
  }
  for (const Json& refused : {Json(5), Json(true), Json{{"$gt", "a"}}}) {
    seed();
    auto r = Call("POST", "/core/cleancycle/cleanonce",
                  Json{{"actionType", "retained"}, {"type", refused}, {"clean_archive", false}}.dump());
    EXPECT_EQ(r.status, 400) << refused.dump() << ": " << r.body;
    EXPECT_EQ(Count("log", {{"type", "表增加"}}), 2) << refused.dump();
    EXPECT_EQ(Count("log", {{"type", "表删除"}}), 3) << refused.dump();
    (void)db_->DeleteFilter(ctx_, project_, "log", sql::QueryOption{.filter = Json{{"id", {{"$exists", true}}}}});
  }

  // A plan keeps its exclusion through the store and its run keeps the excluded type; a plan of every type without
  // an age limit runs and empties the log.
  for (const auto& [name, type, add, del] :
       {std::tuple{"not-add", Json{{"$nin", {"表增加"}}}, 2, 0}, std::tuple{"everything", Json("全部"), 0, 0}}) {
    seed();
    const std::string id = Create("cleancycle", With(kDaily, {{"name", name}, {"type", type}}));
    ASSERT_FALSE(id.empty()) << last_.body;
    auto plan = module_->Cycles()->QueryByName(ctx_, project_, id, "cycle");
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(plan->Validate().has_value());
    auto n = module_->Cycles()->clearAllLogs(project_, *plan);
    ASSERT_TRUE(n.has_value()) << name << ": " << n.error().Text();
    EXPECT_EQ(Count("log", {{"type", "表增加"}}), add) << name;
    EXPECT_EQ(Count("log", {{"type", "表删除"}}), del) << name;
    ASSERT_EQ(Call("DELETE", "/core/cleancycle/" + id).status, 200);
    (void)db_->DeleteFilter(ctx_, project_, "log", sql::QueryOption{.filter = Json{{"id", {{"$exists", true}}}}});
  }
  EXPECT_TRUE(Create("cleancycle", With(kDaily, {{"name", "bad"}, {"type", {{"$gt", "a"}}}})).empty());
  EXPECT_EQ(last_.status, 400) << last_.body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, CycleSelectionTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::oplog
