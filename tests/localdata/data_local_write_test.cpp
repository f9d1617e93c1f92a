// The writes of the local data access on real PostgreSQL, MariaDB and SQLite with the shared Redis: tables created
// with their SQL tables, links and relations; tables deleted with their dashboards, the references to them and the
// role permissions they named; hostile definitions; and the platform's resources posted to fake services.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>

#include "auth/role_service.h"
#include "auth/role_store.h"
#include "cache/caches.h"
#include "dashboard/dashboard_service.h"
#include "dashboard/dashboard_store.h"
#include "entity/dashboard.h"
#include "entity/role.h"
#include "entity/user.h"
#include "frame/redis/redis.h"
#include "frame/redis/redis_env.h"
#include "localdata/data_local_acquire.h"
#include "platform/calls/calls_fixture.h"
#include "schema/cascade.h"
#include "schema/fixture.h"
#include "user/user_store.h"
#include "util/time_util.h"

namespace core::localdata {
namespace {

std::shared_ptr<redis::Client> SharedRedis() {
  static std::shared_ptr<redis::Client> client = [] {
    auto opened = redis::NewRedisDB(redis::testing::SingleConf(redis::testing::Env("CORE_TEST_REDIS_ADDR")));
    return opened ? opened->client : std::shared_ptr<redis::Client>();
  }();
  return client;
}

class NoRecords final : public user::RecordReader {
 public:
  Result<std::vector<Json>> Query(const Ctx&, std::string_view, const std::string&, const Json&,
                                  const entity::TableSchema&, const sql::QueryOption&) const override {
    return std::vector<Json>{};
  }
};

// The dashboard store's single read in its API form, as the wiring hands it in; an id in `vanished` reads as a
// dashboard that was deleted meanwhile (the store's empty row).
class StoreDashboards final : public DashboardReader {
 public:
  explicit StoreDashboards(std::shared_ptr<const dashboard::DashboardStore> store) : store_(std::move(store)) {}
  Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& id) const override {
    ++reads;
    if (vanished.count(id) > 0) return Json::object();
    auto row = store_->Get(ctx, project, id);
    if (!row) return Fail(row.error());
    entity::DashboardSchema form;
    if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
    return form.ToJson();
  }
  std::set<std::string> vanished;
  mutable std::atomic<int> reads{0};

 private:
  std::shared_ptr<const dashboard::DashboardStore> store_;
};

// Generic kind of a column type as each server reports it.
std::string KindOf(const std::string& type) {
  for (const char* f : {"double", "real", "float"})
    if (type.find(f) != std::string::npos) return "float";
  if (type.find("int") != std::string::npos) return "int";
  for (const char* t : {"timestamp", "datetime", "time"})
    if (type.find(t) != std::string::npos) return "time";
  for (const char* s : {"char", "text", "string"})
    if (type.find(s) != std::string::npos) return "string";
  return type;
}

class LocalWriteTest : public schema::testing::SchemaStoreTest {
 protected:
  void SetUp() override {
    SchemaStoreTest::SetUp();
    if (HasFatalFailure()) return;
    redis_ = SharedRedis();
    ASSERT_NE(redis_, nullptr) << "CORE_TEST_REDIS_ADDR";
    caches_ = std::make_shared<cache::Caches>(core::SystemClock());
    tables_ = std::shared_ptr<const schema::TableSchemaStore>(store_.get(), [](const schema::TableSchemaStore*) {});
    users_ = std::make_shared<user::UserStore>(db_shared(), tables_, std::make_shared<NoRecords>());
    auth::RoleServiceDeps rd;
    rd.store = std::make_shared<auth::RoleStore>(db_shared());
    rd.db = db_shared();
    rd.users = users_;
    rd.root_user = "root";
    roles_ = std::make_shared<auth::RoleService>(rd);
    dashboards_store_ = std::make_shared<const dashboard::DashboardStore>(db_shared());
    dashboards_ = std::make_shared<StoreDashboards>(dashboards_store_);
    DataLocalDeps deps;
    deps.tables = tables_;
    deps.users = users_;
    deps.roles = roles_;
    deps.dashboards = dashboards_;
    deps.dashboard_eraser = dashboard::TableDashboardEraserOf(dashboards_store_, caches_, redis_);
    deps.caches = caches_;
    deps.redis = redis_;
    deps.root_user = "root";
    data_ = std::make_unique<DataLocalAcquire>(std::move(deps));
    ASSERT_TRUE(db_->CreateDB(ctx_, project_));
  }
  void TearDown() override {
    if (redis_) (void)redis_->Del(ctx_, {project_ + ":table"});
    SchemaStoreTest::TearDown();
  }

  std::vector<sql::Row> Rows(const std::string& table, Json filter = Json::object()) {
    sql::QueryOption q;
    q.filter = std::move(filter);
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, table, q, sql::Dest(rows));
    EXPECT_TRUE(n) << table << ": " << n.error().Text();
    return rows;
  }
  std::string Text(const sql::Row& r, const char* key) {
    auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  // The "did" of a stored dashboard setting ("<none>" when the row has none).
  std::string Did(const std::string& table, const std::string& id) {
    auto rows = Rows(table, Json{{"id", id}});
    if (rows.empty()) return "<no row>";
    const std::string setting = Text(rows[0], "dashboard");
    if (setting.empty()) return "<none>";
    return Json::parse(setting).value("did", "<none>");
  }
  std::vector<std::string> Permissions(const std::string& role_id) {
    auto rows = Rows("role", Json{{"id", role_id}});
    if (rows.empty()) return {"<no row>"};
    const std::string text = Text(rows[0], "permission");
    if (text.empty()) return {"<null>"};
    return Json::parse(text).get<std::vector<std::string>>();
  }

  Status Post(const Json& def) { return data_->Post(ctx_, "table", project_, def, nullptr); }

  void AddRole(const std::string& id, const std::string& name, std::vector<std::string> permission,
               const std::string& did = "") {
    auth::RoleDoc role;
    role.form.id = id;
    role.form.name = name;
    role.form.permission = std::move(permission);
    if (!did.empty()) role.form.dashboard = Json{{"did", did}};
    auto st = roles_->Create(ctx_, project_, "127.0.0.1", "service", "root", role);
    ASSERT_TRUE(st) << st.error().Text();
  }
  void AddDashboard(const std::string& id, const std::string& table = "") {
    ASSERT_TRUE(dashboards_store_->PrepareDelete(ctx_, project_));
    entity::Dashboard d;
    d.id = id;
    d.name = "page-" + id;
    d.table_id = table;
    d.create_time = util::Now(*SystemClock());
    auto n = db_->Create(ctx_, project_, entity::Dashboard::TableName(), sql::Item(d.ToRow()));
    ASSERT_TRUE(n) << n.error().Text();
  }

  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<cache::Caches> caches_;
  std::shared_ptr<const schema::TableSchemaStore> tables_;
  std::shared_ptr<user::UserStore> users_;
  std::shared_ptr<auth::RoleService> roles_;
  std::shared_ptr<const dashboard::DashboardStore> dashboards_store_;
  std::shared_ptr<StoreDashboards> dashboards_;
  std::unique_ptr<DataLocalAcquire> data_;
};

TEST_P(LocalWriteTest, PostedTableGetsItsIdRowAndRecordTable) {
  const Json props = {
      {"dbl", {{"type", "number"}, {"dbType", "Double"}, {"title", "双"}}},
      {"num", {{"type", "number"}}},
      {"day", {{"type", "string"}, {"format", "date"}}},
      {"skip", {{"type", "string"}, {"dbType", "x"}}},
      {"name", {{"type", "string"}}},
      {"up", {{"type", "object"}, {"relate", {{"id", "parentA"}}}}},
      {"ups", {{"type", "array"}, {"relate", {{"id", "parentB"}}}}},
  };
  // A creator the caller names is replaced by the root user.
  Json def = {{"title", "posted"}, {"schema", {{"properties", props}}}, {"creator", {{"id", "someone"}}}};
  Json result = {{"kept", true}};
  auto st = data_->Post(ctx_, "table", project_, def, &result);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(result, Json({{"kept", true}}));  // a table's creation answers nothing

  auto rows = Rows("table", Json{{"title", "posted"}});
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = Text(rows[0], "id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  EXPECT_EQ(Text(rows[0], "creator"), "root");

  auto cols = Columns(id);
  EXPECT_EQ(KindOf(cols["dbl"].first), "float") << cols["dbl"].first;
  EXPECT_EQ(KindOf(cols["num"].first), "int") << cols["num"].first;
  EXPECT_EQ(KindOf(cols["day"].first), "time") << cols["day"].first;
  EXPECT_EQ(KindOf(cols["name"].first), "string") << cols["name"].first;
  EXPECT_EQ(cols.count("skip"), 0u);
  for (const char* fixed : {"id", "creator", "connectTime", "createTime_default"})
    EXPECT_EQ(cols.count(fixed), 1u) << fixed;
  EXPECT_EQ(KindOf(cols["connectTime"].first), "time");

  auto relations = Rows("table_relations", Json{{"tableId", id}});
  std::set<std::string> pairs;
  for (const auto& r : relations) pairs.insert(Text(r, "relateKey") + ">" + Text(r, "parentTableId"));
  EXPECT_EQ(pairs, (std::set<std::string>{"up>parentA", "ups>parentB"}));
  // No function list: the configuration table is not migrated (the link step may make its fixed form).
  EXPECT_EQ(Columns("table_record").count("modifyUser"), 0u);
  EXPECT_TRUE(Rows("table_dashboard").empty());

  // Properties that define creator and connectTime themselves take their place.
  st = Post(Json{{"id", "own"},
                 {"title", "own"},
                 {"schema",
                  {{"properties",
                    {{"creator", {{"type", "string"}}}, {"connectTime", {{"type", "string"}, {"format", "date"}}}}}}}});
  ASSERT_TRUE(st) << st.error().Text();
  cols = Columns("own");
  EXPECT_EQ(KindOf(cols["creator"].first), "string");
  EXPECT_EQ(KindOf(cols["connectTime"].first), "time");
  EXPECT_EQ(cols.count("createTime_default"), 1u);
}

TEST_P(LocalWriteTest, FunctionsMigrateTheConfigurationTableOnlyWhenCarried) {
  // No list (or a null one): no migration of the configuration table.
  auto st = Post(Json{{"id", "nofn"}, {"title", "nofn"}, {"function", nullptr}, {"dashboard", Json::array()}});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Columns("table_record").count("modifyUser"), 0u);
  // An empty list counts as carried.
  st = Post(Json{{"id", "empty"}, {"title", "empty"}, {"function", Json::array()}});
  ASSERT_TRUE(st) << st.error().Text();
  auto cols = Columns("table_record");
  for (const char* c : {"id", "tableInfo", "tableData", "creator", "modifyUser", "modifyTime", "createTime"}) {
    EXPECT_EQ(cols.count(c), 1u) << c;
  }
  EXPECT_EQ(KindOf(cols["modifyTime"].first), "time");
  st = Post(Json{{"id", "dev"}, {"title", "dev"}, {"function", {"device", "driver"}}, {"device", {{"a", 1}}}});
  ASSERT_TRUE(st) << st.error().Text();
  cols = Columns("table_record");
  EXPECT_EQ(cols.count("device"), 1u);
  EXPECT_EQ(cols.count("driver"), 1u);
  // The definition row keeps the function columns the document carries.
  auto row = Rows("table", Json{{"id", "dev"}});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(Json::parse(Text(row[0], "function")), Json({"device", "driver"}));
  EXPECT_EQ(Json::parse(Text(row[0], "device")), Json({{"a", 1}}));
  // The definition reads back through the data client's own read.
  auto bytes = data_->Get(ctx_, "table", project_, "dev");
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(Json::parse(*bytes)["creator"], "root") << *bytes;
}

TEST_P(LocalWriteTest, DashboardListsReplaceLinksOnlyWhenCarried) {
  // Links left over under two ids, as an earlier definition of the same id would have left them.
  const auto model = entity::TableDashboard::Model();
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, "table_dashboard", &model));
  for (const auto& [t, d] : std::vector<std::pair<std::string, std::string>>{{"P", "old1"}, {"Q", "old2"}}) {
    entity::TableDashboard link;
    link.table_id = t;
    link.dashboard_id = d;
    ASSERT_TRUE(db_->Create(ctx_, project_, "table_dashboard", sql::Item(link.ToRow(), &model)));
  }
  ASSERT_TRUE(Post(Json{{"id", "P"}, {"title", "P"}, {"dashboard", Json::array()}}));
  EXPECT_TRUE(Rows("table_dashboard", Json{{"tableId", "P"}}).empty());
  ASSERT_TRUE(Post(Json{{"id", "Q"}, {"title", "Q"}}));
  EXPECT_EQ(Rows("table_dashboard", Json{{"tableId", "Q"}}).size(), 1u);
  ASSERT_TRUE(Post(Json{{"id", "R"}, {"title", "R"}, {"dashboard", {{{"id", "d1"}}, {{"id", "d2"}}}}}));
  std::set<std::string> linked;
  for (const auto& r : Rows("table_dashboard", Json{{"tableId", "R"}})) linked.insert(Text(r, "dashboardId"));
  EXPECT_EQ(linked, (std::set<std::string>{"d1", "d2"}));

  // A dashboard without id refuses the whole transaction: no row, no links.
  auto st = Post(Json{{"id", "S"}, {"title", "S"}, {"dashboard", {{{"id", "d1"}}, {{"name", "no id"}}}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120020016);
  EXPECT_NE(st.error().Text().find("画面id为空"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(Rows("table", Json{{"id", "S"}}).empty());
  EXPECT_TRUE(Rows("table_dashboard", Json{{"tableId", "S"}}).empty());
  // The same id twice: the second row fails inside the transaction.
  st = Post(Json{{"id", "P"}, {"title", "P2"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120020016);
  EXPECT_EQ(Text(Rows("table", Json{{"id", "P"}}).at(0), "title"), "P");
}

TEST_P(LocalWriteTest, UnservedNamesSucceedAndChangeNothing) {
  for (const char* name : {"Table", "tables", "dashboard", ""}) {
    SCOPED_TRACE(name);
    Json result = {{"kept", true}};
    EXPECT_TRUE(data_->Post(ctx_, name, project_, Json{{"id", "ignored"}, {"title", "x"}}, &result));
    EXPECT_EQ(result, Json({{"kept", true}}));
  }
  EXPECT_TRUE(Rows("table").empty());
  ASSERT_TRUE(Post(Json{{"id", "T"}, {"title", "T"}}));
  for (const char* name : {"dashboard", "Table", "user"}) {
    EXPECT_TRUE(data_->Delete(ctx_, name, project_, "T", nullptr)) << name;
  }
  EXPECT_EQ(Rows("table", Json{{"id", "T"}}).size(), 1u);
  // A table that is not there answers the shared not-found error.
  auto gone = data_->Delete(ctx_, "table", project_, "nope", nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, 100030002);
}

TEST_P(LocalWriteTest, HostileDefinitionsAreDataOrRefused) {
  ASSERT_TRUE(
      Post(Json{{"id", "x"}, {"title", "sentinel"}, {"schema", {{"properties", {{"v", {{"type", "string"}}}}}}}}));
  const std::string evil_key = "a\"; drop table x; --";
  const std::vector<Json> hostile = {
      Json{{"id", "q\"uote"}, {"title", "t1"}},
      Json{{"id", "cr\r\nlf"}, {"title", "t2"}},
      Json{{"id", "k1"}, {"title", "t3"}, {"schema", {{"properties", {{evil_key, {{"type", "string"}}}}}}}},
      Json{{"id", "k2"}, {"title", "t4"}, {"function", {evil_key}}, {evil_key, "v"}},
  };
  for (const auto& def : hostile) {
    SCOPED_TRACE(def.dump());
    auto st = Post(def);
    const std::string id = def["id"];
    if (st) {
      auto rows = Rows("table", Json{{"id", id}});
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(Text(rows[0], "id"), id);
    } else {
      EXPECT_FALSE(st.error().Text().empty());
      EXPECT_TRUE(Rows("table", Json{{"id", id}}).empty());
    }
  }
  // A key that is no identifier cannot name a column: both migrations refuse it before any statement.
  EXPECT_TRUE(Rows("table", Json{{"id", "k1"}}).empty());
  EXPECT_TRUE(Rows("table", Json{{"id", "k2"}}).empty());
  // The sentinel table and its definition are untouched.
  EXPECT_EQ(Columns("x").count("v"), 1u);
  EXPECT_EQ(Rows("table", Json{{"id", "x"}}).size(), 1u);

  Json deep = "leaf";
  for (int i = 0; i < 5000; ++i) deep = Json{{"n", std::move(deep)}};
  auto st = Post(Json{{"id", "deep"}, {"title", "deep"}, {"schema", std::move(deep)}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Rows("table", Json{{"id", "deep"}}).empty());
  EXPECT_TRUE(Columns("deep").empty());
  // Values of the wrong kind are refused before anything is written.
  for (const Json& bad : {Json("text"), Json::array(), Json{{"id", 5}}, Json{{"id", "w"}, {"title", Json::array()}}}) {
    EXPECT_FALSE(Post(bad)) << bad.dump();
  }
  EXPECT_TRUE(Rows("table", Json{{"id", "w"}}).empty());
}

// The deletion's world: T with two dashboards and two relations, a dashboard d3 of another table, roles and a user
// pointing to T's dashboards, a table N whose records point to one of them, and configuration rows of T and Tx.
class LocalDeleteTest : public LocalWriteTest {
 protected:
  void Seed() {
    ASSERT_TRUE(
        Post(Json{{"id", "N"},
                  {"title", "N"},
                  {"schema", {{"properties", {{"dashboard", {{"type", "object"}}}, {"v", {{"type", "string"}}}}}}}}));
    ASSERT_TRUE(Post(Json{{"id", "T"},
                          {"title", "T"},
                          {"function", {"device"}},
                          {"dashboard", {{{"id", "d1"}}, {{"id", "d2"}}}},
                          {"schema",
                           {{"properties",
                             {{"up", {{"type", "object"}, {"relate", {{"id", "N"}}}}},
                              {"ups", {{"type", "array"}, {"relate", {{"id", "N"}}}}}}}}}}));
    ASSERT_TRUE(Post(Json{{"id", "Tx"}, {"title", "Tx"}, {"dashboard", {{{"id", "d3"}}}}}));
    AddDashboard("d1", "N");
    AddDashboard("d2");
    AddDashboard("d3");
    AddRole("r1", "holder", {"T", "T.view", "Tx.view"}, "d1");
    AddRole("r2", "only", {"T"});
    AddRole("r3", "prefix", {"T.view", "Tx"}, "d3");
    entity::User u;
    u.id = "u1";
    u.name = "u1";
    u.dashboard = Json{{"did", "d2"}}.dump();
    ASSERT_TRUE(users_->CreateWrap(ctx_, project_, &u, {}, {}));
    for (const auto& [rid, did] : std::vector<std::pair<std::string, std::string>>{{"n1", "d1"}, {"n2", "d9"}}) {
      ASSERT_TRUE(db_->Save(ctx_, project_, "N",
                            sql::Item(std::vector<Json>{{{"id", rid}, {"dashboard", Json{{"did", did}}.dump()}}})));
    }
    for (const auto& [rid, table] : std::vector<std::pair<std::string, std::string>>{{"c1", "T"}, {"c2", "Tx"}}) {
      ASSERT_TRUE(
          db_->Save(ctx_, project_, "table_record", sql::Item(std::vector<Json>{{{"id", rid}, {"tableInfo", table}}})));
    }
    // The caches hold T: the process cache of definitions and the Redis hash of the entity cache.
    auto cached = store_->CachedDefinition(ctx_, project_, "T");
    ASSERT_TRUE(cached && *cached);
    ASSERT_TRUE(redis_->HSet(ctx_, project_ + ":table",
                             redis::FieldValues{{"T", "{\"id\":\"T\"}"}, {"Tx", "{\"id\":\"Tx\"}"}}));
  }

  // Everything the deletion touches, as one comparable picture.
  Json Picture() {
    Json p;
    p["table"] = Rows("table", Json{{"id", "T"}}).size();
    p["links"] = Rows("table_dashboard", Json{{"tableId", "T"}}).size();
    p["relations"] = Rows("table_relations", Json{{"tableId", "T"}}).size();
    p["records"] = Rows("table_record", Json{{"tableInfo", "T"}}).size();
    p["other_records"] = Rows("table_record", Json{{"tableInfo", "Tx"}}).size();
    for (const char* d : {"d1", "d2", "d3"}) p["dashboards"][d] = Rows("dashboard", Json{{"id", d}}).size();
    p["r1"] = {Permissions("r1"), Did("role", "r1")};
    p["r2"] = Permissions("r2");
    p["r3"] = {Permissions("r3"), Did("role", "r3")};
    p["u1"] = Did("user", "u1");
    p["n1"] = Did("N", "n1");
    p["n2"] = Did("N", "n2");
    return p;
  }
};

TEST_P(LocalDeleteTest, DeletionRemovesEverythingUnderTheTable) {
  Seed();
  if (HasFatalFailure()) return;
  const Json before = Picture();
  EXPECT_EQ(before["links"], 2);
  EXPECT_EQ(before["relations"], 2);
  EXPECT_EQ(before["r1"][1], "d1");

  const auto start = std::chrono::steady_clock::now();
  Json result = {{"kept", true}};
  auto st = data_->Delete(ctx_, "table", project_, "T", &result);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st) << st.error().Text();
  // A role that names a deleted dashboard and holds the table's keys is changed once the deletion has let go of
  // its row: nothing waits on a lock.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(result, Json({{"kept", true}}));

  const Json after = Picture();
  EXPECT_EQ(after["table"], 0);
  EXPECT_EQ(after["links"], 0);
  EXPECT_EQ(after["relations"], 0);
  EXPECT_EQ(after["records"], 0);
  EXPECT_EQ(after["other_records"], 1);
  EXPECT_EQ(after["dashboards"], Json({{"d1", 0}, {"d2", 0}, {"d3", 1}}));
  EXPECT_EQ(after["r1"], Json({Json({"Tx.view"}), ""}));
  EXPECT_EQ(after["r2"], Json::array());  // nothing left: an empty list, not null
  EXPECT_EQ(after["r3"], before["r3"]);   // keys of T without T itself: not this deletion's role
  EXPECT_EQ(after["u1"], "");
  EXPECT_EQ(after["n1"], "");
  EXPECT_EQ(after["n2"], "d9");
  EXPECT_EQ(Rows("table_dashboard", Json{{"tableId", "Tx"}}).size(), 1u);
  // The record table itself stays.
  EXPECT_FALSE(Columns("T").empty());
  // Both caches let go of T, and only of T.
  auto cached = store_->CachedDefinition(ctx_, project_, "T");
  ASSERT_TRUE(cached);
  EXPECT_FALSE(*cached);
  auto hash = redis_->HGetAll(ctx_, project_ + ":table");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->count("T"), 0u);
  EXPECT_EQ(hash->count("Tx"), 1u);

  // Deleted once: a second deletion finds nothing.
  auto again = data_->Delete(ctx_, "table", project_, "T", nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, 100030002);
}

TEST_P(LocalDeleteTest, AFailureInsideTheTransactionChangesNothing) {
  Seed();
  if (HasFatalFailure()) return;
  const Json before = Picture();
  dashboards_->vanished = {"d2"};
  auto st = data_->Delete(ctx_, "table", project_, "T", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120020016);
  EXPECT_EQ(Picture(), before);
  auto cached = store_->CachedDefinition(ctx_, project_, "T");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(*cached);

  // The super-administrator role is refused before anything changes.
  dashboards_->vanished.clear();
  AddRole("r-admin", "超级管理员", {"T"});
  const Json with_admin = Picture();
  st = data_->Delete(ctx_, "table", project_, "T", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120020016);
  EXPECT_NE(st.error().Text().find("超级管理员"), std::string::npos) << st.error().Text();
  EXPECT_EQ(Picture(), with_admin);
  EXPECT_EQ(Permissions("r-admin"), std::vector<std::string>{"T"});
}

// The dashboard removal of the deletion, with a change of a role's permission list committed beside it: a change
// that lands while the deletion runs.
class ChangingRoleEraser final : public schema::TableDashboardEraser {
 public:
  ChangingRoleEraser(std::shared_ptr<const schema::TableDashboardEraser> inner, std::string role, std::string keys)
      : inner_(std::move(inner)), role_(std::move(role)), keys_(std::move(keys)) {}
  Status DeleteDashboard(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, const std::string& user_id,
                         const std::string& dashboard_id) const override {
    if (auto st = inner_->DeleteDashboard(ctx, tx, project, user_id, dashboard_id); !st) return st;
    if (auto n = tx.Update(ctx, project, "role", Json(role_), sql::Item(Json{{"permission", keys_}})); !n) {
      return Fail(n.error());
    }
    return Ok();
  }
  Status PrepareTables(const Ctx& ctx, std::string_view project) const override {
    return inner_->PrepareTables(ctx, project);
  }

 private:
  std::shared_ptr<const schema::TableDashboardEraser> inner_;
  std::string role_, keys_;
};

TEST_P(LocalDeleteTest, APermissionGrantedWhileTheTableIsDeletedIsKept) {
  Seed();
  if (HasFatalFailure()) return;
  // r2 holds T when the deletion reads the roles; meanwhile it is granted "N.view" as well.
  DataLocalDeps deps;
  deps.tables = tables_;
  deps.users = users_;
  deps.roles = roles_;
  deps.dashboards = dashboards_;
  deps.dashboard_eraser = std::make_shared<ChangingRoleEraser>(
      dashboard::TableDashboardEraserOf(dashboards_store_, caches_, redis_), "r2", R"(["T","N.view"])");
  deps.caches = caches_;
  deps.redis = redis_;
  deps.root_user = "root";
  DataLocalAcquire data(std::move(deps));
  auto st = data.Delete(ctx_, "table", project_, "T", nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Permissions("r2"), std::vector<std::string>{"N.view"});
  EXPECT_EQ(Permissions("r1"), std::vector<std::string>{"Tx.view"});
}

// A table that lists dashboards is refused before anything changes when no dashboard removal is wired in.
TEST_P(LocalDeleteTest, NoDashboardRemovalRefusesBeforeAnyChange) {
  Seed();
  if (HasFatalFailure()) return;
  const Json before = Picture();
  DataLocalDeps deps;
  deps.tables = tables_;
  deps.roles = roles_;
  deps.root_user = "root";
  DataLocalAcquire bare(std::move(deps));
  auto st = bare.Delete(ctx_, "table", project_, "T", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrorKind::kUnavailable)) << st.error().Text();
  EXPECT_EQ(Picture(), before);
  // Without dashboards the same client deletes: the record-only project has no link tables yet.
  ASSERT_TRUE(bare.Post(ctx_, "table", project_, Json{{"id", "lone"}, {"title", "lone"}}, nullptr));
  ASSERT_TRUE(bare.Delete(ctx_, "table", project_, "lone", nullptr));
  EXPECT_TRUE(Rows("table", Json{{"id", "lone"}}).empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, LocalWriteTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Dialects, LocalDeleteTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         [](const auto& info) { return info.param; });

// Reports, warnings, flow tasks and flow trigger records go to the platform's services (fakes here).
class LocalPostPlatformTest : public platform::testing::CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    report_ = Start<fakes::ReportPeer>();
    flow_ = Start<fakes::FlowPeer>();
    DataLocalDeps deps;
    deps.api = std::shared_ptr<platform::Client>(&C(), [](platform::Client*) {});
    data_ = std::make_unique<DataLocalAcquire>(std::move(deps));
  }
  std::unique_ptr<fakes::ReportPeer> report_;
  std::unique_ptr<fakes::FlowPeer> flow_;
  std::unique_ptr<DataLocalAcquire> data_;
};

TEST_F(LocalPostPlatformTest, ReportsReachTheServiceWithTheCallersData) {
  report_->Reply("/report.ReportService/Create", fakes::OkResponse(R"({"id":"rep1"})"));
  Json result;
  const Json data = {{"name", "daily-报表"}, {"table", "T1"}};
  auto st = data_->Post(Ctx(), "report", "p1", data, &result);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(result, Json({{"id", "rep1"}}));
  auto call = report_->Last("/report.ReportService/Create");
  ASSERT_EQ(call.messages.size(), 1u);
  EXPECT_NE(call.messages[0].find("daily-报表"), std::string::npos);
  EXPECT_EQ(call.Metadata("x-request-project"), "p1");

  report_->Reply("/report.ReportService/BatchCreate", fakes::OkResponse("[]"));
  auto batch = data_->Post(Ctx(), "reportBatch", "p1", Json::array({data}), nullptr);
  ASSERT_TRUE(batch) << batch.error().Text();
  EXPECT_EQ(report_->Last("/report.ReportService/BatchCreate").messages.size(), 1u);

  report_->FailWith("/report.ReportService/Create", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  st = data_->Post(Ctx(), "report", "p1", data, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("调用报表存储grpc错误,", 0), 0u) << st.error().Text();
  EXPECT_GT(st.error().Text().size(), std::string("调用报表存储grpc错误,").size());

  flow_->FailWith("/flow.FlowTriggerRecordService/Create", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  st = data_->Post(Ctx(), "flowTriggerRecord", "p1", Json{{"flow", "f1"}}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, kDataClientCode);
  // No warning service runs in this test: the warning's own text.
  st = data_->Post(Ctx(), "warning", "p1", Json{{"a", 1}}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("调用报警存储grpc错误,", 0), 0u) << st.error().Text();
  // A name in another case is not served: nothing is sent.
  ASSERT_TRUE(data_->Post(Ctx(), "Report", "p1", data, nullptr));
}

}  // namespace
}  // namespace core::localdata
