// The changes of table definitions served in process on the engine against real databases: update and replace,
// id change and delete with their cascades, the data-point and command lookups, statistics and relations, and
// hostile input on their routes.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "auth/role_service.h"
#include "auth/role_store.h"
#include "entity/dashboard.h"
#include "entity/helpers/store_fixture.h"
#include "entity/log.h"
#include "entity/role.h"
#include "entity/table.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/http/route_table.h"
#include "frame/redis/redis.h"
#include "frame/task/pool.h"
#include "oplog/module.h"
#include "schema/fixture.h"
#include "schema/module.h"
#include "schema/served_test.h"
#include "schema/service_fixture.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"
#include "tabledata/module.h"
#include "tabledata/table_data_store.h"
#include "user/user_store.h"

namespace core::schema {
namespace {

using namespace std::chrono_literals;
using system::testing::Escape;
using system::testing::Reply;
using system::testing::Serve;
using testing::FixedLogin;
using testing::RecordingMQ;

// Builds the model of R on the first call and keeps it for the life of the process. The reference
// therefore stays valid, and Put can hand its address to sql::Item without anyone owning it.
template <class R>
const sql::TableModel& ModelOf() {
  static const sql::TableModel m = R::Model();
  return m;
}

// The record removal of a deletion over SQL: the table's rows and their per-asset configuration rows.
class SqlEraser final : public TableRecordEraser {
 public:
  // The client is borrowed, not owned, so it has to outlive the eraser. The fixture passes its own
  // db_.
  explicit SqlEraser(sql::Client* db) : db_(db) {}
  Status DeleteAllRecords(const Ctx& ctx, std::string_view project, const std::string& table_id) const override {
    // Counted before the first statement, so an attempt that fails part-way counts too. Tests of
    // refused deletions compare this number to show that the cascade never got as far as the
    // records.
    ++calls;
    sql::QueryOption all;
    all.filter = Json{{"id", {{"$ne", ""}}}};
    // A definition may have no data table left, which is as good as an empty one here, so a
    // missing table is passed over. Any other error ends the removal before the configuration rows
    // are touched.
    if (auto n = db_->DeleteFilter(ctx, project, table_id, all); !n && !Is(n.error(), ErrorKind::kMissingTable)) {
      return Fail(n.error());
    }
    sql::QueryOption links;
    links.filter = Json{{"tableInfo", table_id}};
    // The configuration rows of all tables share "table_record" and are told apart by "tableInfo".
    // No error is excused here, not even a missing table.
    if (auto n = db_->DeleteFilter(ctx, project, "table_record", links); !n) return Fail(n.error());
    return Ok();
  }
  // Mutable because the interface makes the removal const. Atomic so that a call from another
  // thread than the test's own still counts correctly.
  mutable std::atomic<int> calls{0};

 private:
  sql::Client* db_;
};

// The dashboard removal on the clean-up's own transaction handle.
class SqlDashboards final : public TableDashboardEraser {
 public:
  // Both deletions run on tx, so a rollback by the caller undoes them together. The unnamed
  // argument is ignored: links are matched by dashboard id alone, so links from other tables to
  // the same page go as well. Matching no row is a success.
  Status DeleteDashboard(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, const std::string&,
                         const std::string& dashboard_id) const override {
    sql::QueryOption by_id;
    by_id.filter = Json{{"id", dashboard_id}};
    if (auto n = tx.DeleteFilter(ctx, project, "dashboard", by_id); !n) return Fail(n.error());
    sql::QueryOption links;
    links.filter = Json{{"dashboardId", dashboard_id}};
    if (auto n = tx.DeleteFilter(ctx, project, "table_dashboard", links); !n) return Fail(n.error());
    return Ok();
  }
};

// The connection is tried once per process, on the first call, and the outcome is kept. If opening
// failed, later calls return the same null pointer, so a caller has to check before using it.
std::shared_ptr<redis::Client> SharedRedis() {
  static std::shared_ptr<redis::Client> client = [] {
    config::RedisConf c;
    c.Addrs = {core::testing::Env("CORE_TEST_REDIS_ADDR")};
    auto opened = redis::NewRedisDB(c);
    return opened ? opened->client : nullptr;
  }();
  return client;
}

// SetUp prepares the services a definition write cascades into, and Build then serves the schema
// module on top of them. These services are members rather than locals so that a test can call
// Build again with other options over the same database, and can inspect the eraser and the roles
// directly.
class SchemaWriteTest : public testing::SchemaServedTest {
 protected:
  void SetUp() override {
    SchemaServedTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // code below would go on with a fixture that is only half set up.
    if (HasFatalFailure()) return;
    // The record store comes first because the table-data module takes it, and that module has to
    // exist before Build asks it for its Service(). The same store_ goes to the schema module as
    // well, so both work on one view of the definitions.
    records_ = std::make_shared<tabledata::TableDataStore>(db(), store_, deps_list_, nullptr);
    tabledata::ModuleDeps td;
    td.clock = core::SystemClock();
    td.db = db();
    td.tables = store_;
    td.records = records_;
    td.root_user = "root";
    tabledata_ = std::make_unique<tabledata::Module>(auther_, std::move(td));
    auth::RoleServiceDeps rd;
    rd.store = std::make_shared<auth::RoleStore>(db());
    rd.db = db();
    rd.users = std::make_shared<user::UserStore>(db(), store_, nullptr);
    // The same name goes to the table-data, role and schema modules, and Permissions reads roles
    // under it. Changing it in one place would make the modules disagree about who is root.
    rd.root_user = "root";
    roles_ = std::make_shared<auth::RoleService>(rd);
    // Held by the fixture, so the call count carries on when a test builds the module a second
    // time.
    eraser_ = std::make_shared<SqlEraser>(db_);
    Build();
  }

  void TearDown() override {
    // Redis outlives the single test, so keys registered in redis_keys_ are removed here. The
    // result is dropped on purpose: a failed clean-up does not fail a test that passed. An empty
    // list sends no command.
    if (auto r = SharedRedis(); r && !redis_keys_.empty()) (void)r->Del(ctx_, redis_keys_);
    StoreTest::TearDown();
  }

  // Can be called again in the middle of a test: the served module is replaced, while the
  // database, the message recorder and the eraser's count stay as they were. A false flag leaves
  // that dependency unset, which is how the tests reach the refusals of a module that lacks it.
  void Build(bool with_eraser = true, bool with_dashboards = true) {
    TableSchemaDeps deps;
    deps.clock = core::SystemClock();
    deps.store = store_;
    deps.login = std::make_shared<FixedLogin>();
    deps.log = log_module_->LogWriter();
    deps.mq = mq_;
    deps.pool = pool_;
    deps.rules = rules_;
    deps.dependencies = deps_list_;
    deps.root_user = "root";
    deps.roles = roles_;
    deps.record_service = tabledata_->Service();
    deps.records = records_;
    if (with_eraser) deps.eraser = eraser_;
    if (with_dashboards) deps.dashboards = std::make_shared<SqlDashboards>();
    deps.redis = SharedRedis();
    ServeModule(std::move(deps));
  }

  // Puts the user last and defaults it to "admin", so a test names a user just where rights
  // matter. An empty user is a request that the write routes answer with 401.
  Reply Call(const std::string& method, const std::string& target, std::string body = "",
             const std::string& user = "admin") {
    return Send(user, method, target, std::move(body));
  }

  // Goes through the route, so the steps the module attaches to a creation happen as well, unlike
  // with Put. The ASSERT leaves this helper but not the calling test, which runs on after a failed
  // creation.
  void Create(const Json& doc) {
    auto r = Call("POST", "/core/t/schema", doc.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Reads the definition as a client gets it, while Row reads it from the store. Use this one for
  // parts such as the completed start times, which are compared in their JSON form.
  Json Doc(const std::string& id) {
    auto r = Call("GET", "/core/t/schema/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc();
  }

  std::optional<entity::Table> Row(const std::string& id) {
    auto t = store_->Get(ctx_, project_, id);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    // The store answers an absent definition with success and an empty id, so that case becomes
    // nullopt. A store error gives nullopt too, but has already failed the expectation above, so
    // EXPECT_FALSE(Row(...)) cannot pass quietly on a broken database.
    if (!t || t->id.empty()) return std::nullopt;
    return *t;
  }

  // This overload hides the base function of the same name, hence the qualified call. A test that
  // wants another filter has to qualify the call in the same way.
  std::vector<entity::Log> LogRows(const std::string& type) { return SchemaServedTest::LogRows(Json{{"type", type}}); }

  // Writes rows straight to the database, past the routes: no check, log entry or message comes
  // with them. Tests use it for states the routes would refuse or do not offer, such as a stored
  // definition with a system table's id.
  template <class R>
  void Put(const std::string& table, const std::vector<R>& rows) {
    std::vector<sql::Row> out;
    for (const auto& r : rows) out.push_back(r.ToRow());
    auto n = db_->Save(ctx_, project_, table, sql::Item(out, &ModelOf<R>()));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }

  // Plain rows (every key a column) of a table's data table.
  void PutRecords(const std::string& table, const std::vector<Json>& records) {
    std::vector<sql::Row> rows(records.begin(), records.end());
    auto n = db_->Save(ctx_, project_, table, sql::Item(rows));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }

  int64_t CountRows(const std::string& table, Json filter) {
    sql::QueryOption q;
    q.filter = std::move(filter);
    auto n = db_->FindCount(ctx_, project_, table, q);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    // An error gives -1, which no real count equals, so a comparison with 0 cannot mistake a
    // failed query for an empty table.
    return n ? *n : -1;
  }

  // A data table that was dropped answers a missing table, unlike one that is merely empty.
  bool TableGone(const std::string& table) {
    sql::QueryOption q;
    auto n = db_->FindCount(ctx_, project_, table, q);
    // Any other error answers false, so a failing query does not pass for a dropped table.
    return !n && Is(n.error(), ErrorKind::kMissingTable);
  }

  std::vector<std::string> Permissions(const std::string& role_id) {
    auto role = roles_->Get(ctx_, project_, "root", role_id);
    EXPECT_TRUE(role.has_value()) << role.error().Text();
    // A role without a permission list gives an empty vector. So does a failed read, but that one
    // has already been recorded as a failure.
    return role ? role->permission.value_or(std::vector<std::string>{}) : std::vector<std::string>{};
  }

  void PutRole(const std::string& id, const std::string& name, std::vector<std::string> permission) {
    entity::Role role;
    role.id = id;
    role.name = name;
    // The column holds the list as JSON text, so it is dumped here. Permissions gets it back as a
    // list through the role service.
    role.permission = Json(permission).dump();
    Put<entity::Role>("role", {role});
  }

  std::shared_ptr<SqlEraser> eraser_;
  std::shared_ptr<tabledata::TableDataStore> records_;
  std::unique_ptr<tabledata::Module> tabledata_;
  std::shared_ptr<auth::RoleService> roles_;
  std::vector<std::string> redis_keys_;
};

// The lookup property several tests put into a schema. The search messages refer to it in two
// ways: a removal carries its key, {"delete":["ref"]}, while the announcement of a new id carries
// the whole object in an array.
const Json kLookup{{"config", "查找引用"}, {"title", "关联"}, {"key", "ref"}, {"type", "string"}};

TEST_P(SchemaWriteTest, PatchMergesIntoTheStoredDefinitionAndLogsTheChange) {
  Create({{"id", "T"},
          {"title", "旧"},
          {"icon", "i.png"},
          {"function", {"device"}},
          {"defaultProperties", {{"name", {{"title", "名称"}, {"type", "string"}}}}}});
  // Holds the title that the third update below tries to take.
  Create({{"id", "B"}, {"title", "其他"}});

  auto r = Call("PATCH", "/core/t/schema/T", R"({"title":"N"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json({{"status", "OK"}}));
  auto row = Row("T");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "N");
  EXPECT_EQ(row->icon.value_or(""), "i.png");
  const Json doc = Doc("T");
  EXPECT_EQ(doc["function"], Json::array({"device"}));
  EXPECT_EQ(doc["defaultProperties"]["name"]["title"], "名称");
  auto logs = LogRows("表修改");
  // Exactly one entry: the two creations above are not logged under this type, and the update logs
  // once, with the title it replaced.
  ASSERT_EQ(logs.size(), 1u);
  auto old_data = entity::ParseJsonText(logs[0].old_data.value_or("null"));
  ASSERT_TRUE(old_data.has_value());
  EXPECT_EQ((*old_data)["title"], "旧");

  // An explicit null clears a field, while a key left out keeps its value: the first update left
  // the icon alone, and this one leaves the title "N".
  r = Call("PATCH", "/core/t/schema/T", R"({"icon":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  row = Row("T");
  ASSERT_TRUE(row);
  // The streamed value is evaluated only when the expectation fails, that is when the icon does
  // hold something, so the dereference never meets an empty optional.
  EXPECT_FALSE(row->icon.has_value()) << *row->icon;
  EXPECT_EQ(row->title, "N");

  // A title another table of the catalog holds: nothing is written.
  r = Call("PATCH", "/core/t/schema/T", R"({"title":"其他","icon":"x"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Doc().value("code", 0), 120010003) << r.body;
  EXPECT_EQ(Row("T")->title, "N");
  EXPECT_FALSE(Row("T")->icon.has_value());
  // Two entries for the two accepted updates. The refused one added none, and its icon "x" was not
  // written either, so the title check comes before any part of the write.
  EXPECT_EQ(LogRows("表修改").size(), 2u);

  // A null id may not orphan the row.
  r = Call("PATCH", "/core/t/schema/T", R"({"id":null,"dashboard":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Row("T"));
}

TEST_P(SchemaWriteTest, WritesOfAMissingDefinitionAreRefusedBeforeAnything) {
  Create({{"id", "other"}, {"title", "other"}});
  for (const char* method : {"PATCH", "PUT"}) {
    SCOPED_TRACE(method);
    auto r = Call(method, "/core/t/schema/ghost", R"({"title":"ghost","function":[]})");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), kCodeTableMissing) << r.body;
  }
  // The new id is already in use here, yet the answer is the missing table: the source is looked
  // up before the target is judged.
  auto r = Call("PATCH", "/core/t/schema/change/ghost", R"({"id":"other"})");
  EXPECT_EQ(r.Doc().value("code", 0), kCodeTableMissing) << r.body;
  r = Call("DELETE", "/core/t/schema/ghost");
  EXPECT_EQ(r.Doc().value("code", 0), kCodeTableMissing) << r.body;
  // A refusal has to leave no trace in any place a write reaches: no row, no data table, no log
  // entry, no search message and no call of the eraser.
  EXPECT_FALSE(Row("ghost"));
  EXPECT_TRUE(TableGone("ghost"));
  EXPECT_TRUE(LogRows("表修改").empty());
  EXPECT_TRUE(mq_->Sent("searchRelate/").empty());
  EXPECT_EQ(eraser_->calls.load(), 0);
}

TEST_P(SchemaWriteTest, ReplaceWritesTheWholeDefinition) {
  Create({{"id", "T"}, {"title", "T"}, {"icon", "i"}, {"schema", {{"properties", {{"ref", kLookup}}}}}});
  // The body leaves out the icon and the lookup property. Unlike a PATCH, a whole write drops what
  // it does not name.
  auto r = Call("PUT", "/core/t/schema/T", R"({"title":"R","schema":{"properties":{"a":{"type":"string"}}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto row = Row("T");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "R");
  // Null and the empty string both count as a cleared icon.
  EXPECT_FALSE(row->icon.has_value() && !row->icon->empty()) << *row->icon;
  // The whole write replaced the row; it made no second one.
  EXPECT_EQ(CountRows("table", Json::object()), 1);
  auto change = mq_->Sent("searchRelate/change/" + project_ + "/T");
  ASSERT_EQ(change.size(), 1u);
  // The new property "a" is plain text and no lookup, so the message has a "delete" part for "ref"
  // and nothing for "a".
  EXPECT_EQ(Json::parse(change[0].second), Json({{"delete", {"ref"}}}));
  // A schema "id" property must be text in a whole write.
  r = Call("PUT", "/core/t/schema/T", R"({"title":"R","schema":{"properties":{"id":{"type":"number"}}}})");
  EXPECT_EQ(r.Doc().value("code", 0), kCodeIdPropertyType) << r.body;
}

TEST_P(SchemaWriteTest, ScheduledComputedPointsAreCompletedAndAnnounced) {
  Create({{"id", "D"}, {"title", "D"}, {"function", {"device", "computed"}}});
  // The points give their start as "hms" text alone. The write has to add the split parts:
  // "8:30:15" becomes hour 8, minute 30 and second 15, as numbers.
  const Json a{{"id", "a"}, {"name", "A"}, {"startTime", {{"hms", "8:30:15"}}}};
  const Json b{{"id", "b"}, {"name", "B"}, {"startTime", {{"hms", "9:00:00"}}}};
  auto r = Call("PATCH", "/core/t/schema/D", Json{{"computed", {{"tags", {a, b}}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json start = Doc("D")["computed"]["tags"][0]["startTime"];
  // A missing part reads as null here, which is not equal to 8, so an uncompleted start time fails
  // the comparison.
  EXPECT_EQ(start.value("hour", Json()), Json(8)) << start.dump();
  EXPECT_EQ(start.value("minute", Json()), Json(30)) << start.dump();
  EXPECT_EQ(start.value("second", Json()), Json(15)) << start.dump();
  const size_t before = mq_->Sent("cronTask/" + project_ + "/all").size();
  // The first set of points has announced the schedule once. The later counts are measured against
  // this one.
  EXPECT_EQ(before, 1u);

  // The same points in the other order are a change of the schedule.
  r = Call("PATCH", "/core/t/schema/D", Json{{"computed", {{"tags", {b, a}}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto cron = mq_->Sent("cronTask/" + project_ + "/all");
  ASSERT_EQ(cron.size(), before + 1);
  // The message carries no body; the topic alone says that the project's schedule changed.
  EXPECT_TRUE(cron.back().second.empty());
  // Unchanged points send nothing.
  r = Call("PATCH", "/core/t/schema/D", Json{{"computed", {{"tags", {b, a}}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(mq_->Sent("cronTask/" + project_ + "/all").size(), before + 1);

  // The two ids differ, so it is the shared name "A" that gets the definition refused.
  r = Call("PATCH", "/core/t/schema/D",
           R"({"device":{"tags":[{"id":"x","name":"A"},{"id":"y","name":"A"}]}})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("数据点名称[A]重复"), std::string::npos) << r.body;
}

TEST_P(SchemaWriteTest, DeleteCascadesOverEverythingUnderTheId) {
  // The table that "p" of T relates to. It has to exist for the relation and must survive the
  // deletion of T, which the last line of the test checks.
  Create({{"id", "P"}, {"title", "P"}});
  Create({{"id", "T"},
          {"title", "T"},
          {"function", {"device"}},
          {"schema", {{"properties", {{"ref", kLookup}, {"p", {{"type", "object"}, {"relate", {{"id", "P"}}}}}}}}}});
  PutRecords("T", {{{"id", "r1"}}});
  entity::TableRecord config;
  config.id = "c1";
  config.table_info_id = "T";
  config.table_data_id = "r1";
  Put<entity::TableRecord>("table_record", {config});
  entity::Dashboard page;
  page.id = "dash1";
  page.name = "page";
  Put<entity::Dashboard>("dashboard", {page});
  entity::TableDashboard link;
  link.table_id = "T";
  link.dashboard_id = "dash1";
  Put<entity::TableDashboard>("table_dashboard", {link});
  // "T" and "T.view" belong to the table. "Tx" merely starts with the same letter, so a removal by
  // plain prefix would wrongly take it as well.
  PutRole("r-keys", "keys", {"T", "T.view", "Tx"});
  // Checked before the deletion, so that the zero found afterwards shows a removal and not a
  // relation that never existed.
  ASSERT_EQ(CountRows("table_relations", {{"tableId", "T"}}), 1);

  auto r = Call("DELETE", "/core/t/schema/T");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json({{"status", "OK"}}));
  EXPECT_FALSE(Row("T"));
  // The data table itself has to be dropped, not just emptied; a count of zero would not tell the
  // two apart.
  EXPECT_TRUE(TableGone("T"));
  EXPECT_EQ(CountRows("table_relations", {{"tableId", "T"}}), 0);
  EXPECT_EQ(CountRows("table_dashboard", {{"tableId", "T"}}), 0);
  EXPECT_EQ(CountRows("table_record", {{"tableInfo", "T"}}), 0);
  EXPECT_EQ(CountRows("dashboard", {{"id", "dash1"}}), 0);
  EXPECT_EQ(Permissions("r-keys"), std::vector<std::string>{"Tx"});
  auto gone = mq_->Sent("searchRelate/delete/" + project_ + "/T");
  ASSERT_EQ(gone.size(), 1u);
  // For a deleted table the id in the topic is enough, so the body is empty.
  EXPECT_TRUE(gone[0].second.empty());
  EXPECT_EQ(LogRows("表删除").size(), 1u);
  EXPECT_TRUE(Row("P"));
}

// A share-link user writes no definition; another user's definition is changed by administrators and its creator,
// and a table that still holds records is deleted by administrators alone.
TEST_P(SchemaWriteTest, DefinitionsAreWrittenByAdministratorsAndTheirCreators) {
  Create({{"id", "A"}, {"title", "A"}});
  PutRecords("A", {{{"id", "a1"}}, {{"id", "a2"}}});
  ASSERT_EQ(Call("POST", "/core/t/schema", Json{{"id", "U"}, {"title", "U"}}.dump(), "u1").status, 200);
  ASSERT_EQ(Row("U")->creator_id, "u1");

  struct Write {
    const char* method;
    std::string target;
    std::string body;
  };
  // The four ways to change a stored definition, built per id so that one list serves each pairing
  // of user and table.
  auto writes = [](const std::string& id) {
    return std::vector<Write>{{"PATCH", "/core/t/schema/" + id, R"({"title":"changed"})"},
                              {"PUT", "/core/t/schema/" + id, R"({"title":"changed"})"},
                              {"PATCH", "/core/t/schema/change/" + id, R"({"id":"moved"})"},
                              {"DELETE", "/core/t/schema/" + id, ""}};
  };
  // The trace names user, method and target; without it a failure in the loop would not show which
  // of the pairings got through.
  auto refused = [&](const std::string& user, const std::string& id) {
    for (const auto& w : writes(id)) {
      SCOPED_TRACE(user + " " + w.method + " " + w.target);
      auto r = Call(w.method, w.target, w.body, user);
      EXPECT_EQ(r.status, 401) << r.body;
    }
  };
  // A baseline taken before the refusals; the count must not move while they run.
  const int64_t erased = eraser_->calls.load();
  refused("s1", "A");
  refused("s1", "U");
  // "u2" is an ordinary user who did not create U, and in the next line "u1" meets a table that is
  // not his. Being a creator gives rights over one's own table alone.
  refused("u2", "U");
  refused("u1", "A");
  // A share-link user's and an unknown user's creation are refused by the route guard, before the service (the
  // rights table over every route states it).
  EXPECT_FALSE(Row("moved"));
  EXPECT_EQ(Row("A")->title, "A");
  EXPECT_EQ(Row("U")->title, "U");
  // The refused deletions must not have reached the records either, so both "a1" and "a2" are
  // still there.
  EXPECT_EQ(CountRows("A", Json::object()), 2);
  EXPECT_EQ(eraser_->calls.load(), erased);

  // The creator changes his own table, and deletes it only while it holds nothing.
  auto own = Call("PATCH", "/core/t/schema/U", R"({"title":"mine"})", "u1");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Row("U")->title, "mine");
  PutRecords("U", {{{"id", "u1r"}}});
  auto held = Call("DELETE", "/core/t/schema/U", "", "u1");
  EXPECT_EQ(held.status, 401) << held.body;
  // The refusal says why, not only that he may not.
  EXPECT_NE(held.body.find("仍有 1 条数据"), std::string::npos) << held.body;
  EXPECT_TRUE(Row("U"));
  EXPECT_EQ(CountRows("U", Json::object()), 1);
  // The record is removed directly. The same request by the same user then succeeds, which shows
  // that the one record was what held it back.
  ASSERT_TRUE(db_->DeleteByID(ctx_, project_, "U", "u1r").has_value());
  auto emptied = Call("DELETE", "/core/t/schema/U", "", "u1");
  EXPECT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_FALSE(Row("U"));

  // An administrator (by flag or by role) deletes a table with its records.
  auto by_role = Call("DELETE", "/core/t/schema/A", "", "boss");
  // Table A still holds its two records here, so the rule that stopped its creator in the case of
  // U does not bind an administrator.
  EXPECT_EQ(by_role.status, 200) << by_role.body;
  EXPECT_FALSE(Row("A"));
}

TEST_P(SchemaWriteTest, DeleteChecksEveryCascadeBeforeTheFirstDeletion) {
  Create({{"id", "T"}, {"title", "T"}});
  PutRecords("T", {{{"id", "r1"}}});
  // The project's super-administrator role holds the table.
  const sql::Row grant{{"permission", R"(["T"])"}};
  // Written past the role service, straight into the seeded role. Taking "T" out of this role is
  // the step the deletion has to refuse.
  ASSERT_TRUE(db_->UpdateByID(ctx_, project_, "role", "r-admin", sql::Item(grant)).has_value());
  auto r = Call("DELETE", "/core/t/schema/T");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Doc().value("code", 0), kCodeTxFailed) << r.body;
  // Definition and record both survive, so the role was examined before the records were erased.
  // Had the eraser run first, the count would be 0.
  EXPECT_TRUE(Row("T"));
  EXPECT_EQ(CountRows("T", Json::object()), 1);

  Build(/*with_eraser=*/false);
  r = Call("DELETE", "/core/t/schema/T");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(Row("T"));
  EXPECT_EQ(CountRows("T", Json::object()), 1);

  // Without a dashboard service only a table that lists dashboards is refused.
  const sql::Row none{{"permission", "[]"}};
  // Takes the grant back; otherwise T could not be deleted at the end of the test.
  ASSERT_TRUE(db_->UpdateByID(ctx_, project_, "role", "r-admin", sql::Item(none)).has_value());
  Create({{"id", "W"}, {"title", "W"}});
  // The link row is enough to make W a table that lists dashboards; no "dash9" page is stored.
  entity::TableDashboard link;
  link.table_id = "W";
  link.dashboard_id = "dash9";
  Put<entity::TableDashboard>("table_dashboard", {link});
  Build(true, /*with_dashboards=*/false);
  r = Call("DELETE", "/core/t/schema/W");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(Row("W"));
  // T has no links, so the same module without a dashboard service deletes it.
  r = Call("DELETE", "/core/t/schema/T");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Row("T"));
}

TEST_P(SchemaWriteTest, IdChangeMovesTheRowAndDropsWhatHungOnTheOldId) {
  Create({{"id", "T"}, {"title", "T"}, {"schema", {{"properties", {{"ref", kLookup}}}}}});
  Create({{"id", "taken"}, {"title", "taken"}});
  PutRecords("T", {{{"id", "r1"}}});
  PutRole("r-keys", "keys", {"T", "T.edit", "Tx"});

  auto r = Call("PATCH", "/core/t/schema/change/T", R"({"id":"taken"})");
  // An id in use is refused with the same code as a system table's id in the test below. An id
  // that is not text gets a code of its own.
  EXPECT_EQ(r.Doc().value("code", 0), 120200028) << r.body;
  EXPECT_TRUE(Row("T"));
  r = Call("PATCH", "/core/t/schema/change/T", R"({"id":5})");
  EXPECT_EQ(r.Doc().value("code", 0), kCodeIdPropertyType) << r.body;

  r = Call("PATCH", "/core/t/schema/change/T", R"({"id":"N"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Row("T"));
  auto moved = Row("N");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->title, "T");
  // The data table under the old id has to go as well; if it stayed, a later table named "T" would
  // find it there.
  EXPECT_TRUE(TableGone("T"));
  // The rights on the old id are dropped, not carried over to "N", so a role has to be granted the
  // renamed table anew.
  EXPECT_EQ(Permissions("r-keys"), std::vector<std::string>{"Tx"});
  // To the search side a rename is a deletion and a creation: the old id goes with an empty body,
  // and the new one is announced with its lookup properties.
  auto del = mq_->Sent("searchRelate/delete/" + project_ + "/T");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_TRUE(del[0].second.empty());
  auto add = mq_->Sent("searchRelate/add/" + project_ + "/N");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(Json::parse(add[0].second), Json::array({kLookup}));
}

// A definition under the id of one of the project's own tables would migrate that table (its properties become
// columns of "user_role", say) and drop it with the definition: such ids are refused at create, rename and update,
// and the delete of one stored before never touches the system table.
TEST_P(SchemaWriteTest, SystemTableIdsAreRefusedAndTheSystemTablesStayAsTheyWere) {
  // Collects the column names from the rows themselves, not from the catalog, so a table without
  // rows gives an empty set.
  auto columns = [&](const std::string& table) {
    std::vector<sql::Row> rows;
    sql::QueryOption all;
    auto n = db_->FindMany(ctx_, project_, table, all, sql::Dest(rows));
    EXPECT_TRUE(n.has_value()) << table << ": " << n.error().Text();
    std::set<std::string> keys;
    for (const auto& r : rows) {
      for (const auto& [k, _] : r.items()) keys.insert(k);
    }
    return keys;
  };
  const auto user_before = columns("user");
  const auto link_before = columns("user_role");
  // Two empty sets would compare equal and prove nothing, so the table must hold a row before the
  // comparisons below mean anything.
  ASSERT_FALSE(link_before.empty());
  // If one of these definitions were accepted and migrated, "intruder" would turn up as a new
  // column in the system table.
  const Json props{{"properties", {{"intruder", {{"type", "string"}, {"title", "x"}}}}}};
  // Ids that merely resemble one are still free.
  Create({{"id", "user_roles"}, {"title", "ur"}});
  EXPECT_TRUE(Row("user_roles"));
  // The last two entries show that the check is more than an exact match: "User_Role" differs in
  // case, and "user_@archive" is a system name with a suffix.
  for (const std::string id : {"user", "user_role", "setting", "oauth_app", "log", "backup", "role", "dept", "message",
                               "log_archive", "safezone", "table_record_archive", "User_Role", "user_@archive"}) {
    SCOPED_TRACE(id);
    auto r = Call("POST", "/core/t/schema", Json{{"id", id}, {"title", "t-" + id}, {"schema", props}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), 120200028) << r.body;
    // The code is shared with ids already in use, so the text is checked too: it has to name the
    // system table as the reason.
    EXPECT_NE(r.body.find("系统表"), std::string::npos) << r.body;
    EXPECT_FALSE(Row(id));
  }

  Create({{"id", "T"}, {"title", "T"}, {"schema", props}});
  auto r = Call("PATCH", "/core/t/schema/change/T", R"({"id":"user_role"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Doc().value("code", 0), 120200028) << r.body;
  EXPECT_TRUE(Row("T"));
  EXPECT_FALSE(Row("user_role"));
  EXPECT_EQ(columns("user"), user_before);
  EXPECT_EQ(columns("user_role"), link_before);

  // A definition stored under "user_role" before such ids were refused: no update migrates the table, and its
  // delete takes the definition alone.
  entity::Table legacy;
  legacy.id = "user_role";
  legacy.title = "legacy";
  // Stored directly, because the create route would refuse this id.
  Put<entity::Table>("table", {legacy});
  for (const std::string method : {"PUT", "PATCH"}) {
    r = Call(method, "/core/t/schema/user_role", Json{{"title", "legacy"}, {"schema", props}}.dump());
    EXPECT_EQ(r.status, 400) << method << " " << r.body;
  }
  EXPECT_EQ(columns("user_role"), link_before);
  r = Call("DELETE", "/core/t/schema/user_role");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Row("user_role"));
  // Dropping the data table is the usual end of a deletion. Here the table and the link row of
  // "boss" have to remain, or the project would lose its role assignments.
  EXPECT_FALSE(TableGone("user_role"));
  EXPECT_EQ(CountRows("user_role", {{"userId", "boss"}}), 1);
  EXPECT_EQ(columns("user_role"), link_before);
}

TEST_P(SchemaWriteTest, TheDefinitionCacheFollowsThisProcesssDefinitionWrites) {
  Create({{"id", "T"}, {"title", "T"}, {"schema", {{"properties", {{"a", {{"type", "string"}}}}}}}});
  auto cached = [&](const std::string& id) {
    // An unknown id is a success with an empty definition, which is why the checks after a rename
    // or deletion can be plain EXPECT_FALSE. An error fails the expectation and gives an empty
    // definition as well.
    auto def = store_->CachedDefinition(ctx_, project_, id);
    EXPECT_TRUE(def) << def.error().Text();
    return def ? *def : schema::DefinitionCache::Definition();
  };
  auto depts = [&] {
    auto list = store_->GetDeptTypeTable(ctx_, project_);
    EXPECT_TRUE(list) << list.error().Text();
    std::vector<std::string> ids;
    if (list) {
      for (const auto& d : *list) ids.push_back(d.id);
    }
    return ids;
  };
  auto first = cached("T");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "T");
  EXPECT_EQ(cached("T"), first);  // the second read is the kept item itself
  // Asked for while there is no such table, so that an empty list kept from this call would show
  // up as stale once "D" is created.
  EXPECT_TRUE(depts().empty());

  auto r = Call("PATCH", "/core/t/schema/T", R"({"title":"N","schema":{"properties":{"b":{"type":"string"}}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // "T" was read into the cache above, so a write that forgot to drop the kept item would still
  // answer the title "T" here.
  auto updated = cached("T");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->title, "N");
  EXPECT_TRUE(updated->schema["properties"].contains("b")) << updated->schema.dump();

  Create({{"id", "D"}, {"title", "D"}, {"function", {"dataAuth"}}});
  EXPECT_EQ(depts(), std::vector<std::string>{"D"});

  r = Call("PATCH", "/core/t/schema/change/T", R"({"id":"M"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Both ids matter after a rename: the old one must no longer be answered from the cache, and the
  // new one must be found with the title of the last update.
  EXPECT_FALSE(cached("T"));
  ASSERT_TRUE(cached("M"));
  EXPECT_EQ(cached("M")->title, "N");

  for (const char* id : {"M", "D"}) {
    r = Call("DELETE", std::string("/core/t/schema/") + id);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  EXPECT_FALSE(cached("M"));
  EXPECT_TRUE(depts().empty());
}

TEST_P(SchemaWriteTest, DataPointsCarryTheDeviceTimeOut) {
  struct Case {
    const char* id;
    Json settings;
    int64_t timeout;
  };
  // Without a "network" object the interval is ignored and the time-out is 600. With an empty one,
  // interval 5 gives 15. A stated time-out wins over the interval and loses its fraction: 12.9
  // becomes 12.
  const std::vector<Case> cases = {
      {"nonet", {{"interval", 5}}, 600},
      {"interval", {{"network", Json::object()}, {"interval", 5}}, 15},
      {"timeout", {{"network", {{"timeout", 12.9}}}, {"interval", 5}}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Create({{"id", c.id},
            {"title", c.id},
            {"function", {"device", "computed"}},
            {"device", {{"settings", c.settings}, {"tags", {{{"id", "p"}, {"name", "P"}}}}}},
            {"computed", {{"tags", {{{"id", "q"}, {"name", "Q"}}, {{"id", "p"}, {"name", "dup"}}}}}},
            {"schema", {{"properties", {{"m", {{"metricStore", true}, {"title", "M"}}}}}}}});
    auto r = Call("GET", std::string("/core/t/schema/tag/") + c.id);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json tags = r.Doc()["tags"];
    // Four points are declared but three are answered: the computed point "p" has the id of a
    // device point and is left out, so the device's entry, with its time-out, stands.
    ASSERT_EQ(tags.size(), 3u) << tags.dump();
    EXPECT_EQ(tags[0]["id"], "p");
    EXPECT_EQ(tags[0]["timeout"], c.timeout);
    EXPECT_EQ(tags[1]["id"], "q");
    // The time-out belongs to device points alone; the computed point and the stored property come
    // without one.
    EXPECT_FALSE(tags[1].contains("timeout"));
    EXPECT_EQ(tags[2], Json({{"id", "m"}, {"name", "M"}}));
  }
}

TEST_P(SchemaWriteTest, CommandsAreNamedFromTheirSources) {
  auto redis = SharedRedis();
  ASSERT_TRUE(redis) << "source <(scripts/services.sh env)";
  // The Redis instance can be shared with other runs, so a random id keeps their cache entries
  // apart from this one.
  const std::string child = core::testing::RandomName("child");
  redis_keys_.push_back(child + "_Cache");
  // The name in this entry is what the child's command is titled with below: "子表" and "close" give
  // "子表-close".
  ASSERT_TRUE(redis->Set(ctx_, child + "_Cache", R"({"name":"子表"})", redis::Expiration{}).has_value());
  Create({{"id", "T"},
          {"title", "T"},
          {"function", {"device", "computed"}},
          {"device", {{"commands", {{{"name", "open"}}}}}},
          {"computed", {{"auto", true}, {"tags", Json::array()}}}});
  // The child relates to T through "up", and that relation is what brings its commands into T's
  // list.
  Create({{"id", child},
          {"title", "child"},
          {"function", {"device"}},
          {"device", {{"commands", {{{"name", "close"}}}}}},
          {"schema", {{"properties", {{"up", {{"type", "object"}, {"relate", {{"id", "T"}}}}}}}}}});

  auto r = Call("GET", "/core/t/schema/command/T");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json list = r.Doc();
  // T's own command comes first under its plain name. The child's has the table id added, "close-"
  // plus the id, so commands of the same name from different tables stay distinct.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["id"], "open");
  EXPECT_EQ(list[0]["title"], "open");
  EXPECT_EQ(list[1]["id"], "close-" + child);
  EXPECT_EQ(list[1]["title"], "子表-close");
  EXPECT_EQ(list[1]["tableId"], child);

  r = Call("POST", "/core/t/schema/commands", Json::array({"T", "missing"}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The unknown id is left out of the answer and does not fail the request.
  EXPECT_EQ(r.Doc().size(), 1u) << r.body;
  EXPECT_EQ(r.Doc()["T"].size(), 2u) << r.body;
}

TEST_P(SchemaWriteTest, StatisticsCountTheAssetsTheCallerSees) {
  Create({{"id", "S"},
          {"title", "S"},
          {"function", {"device"}},
          {"schema", {{"properties", {{"online", {{"type", "boolean"}}}, {"off", {{"type", "boolean"}}}}}}}});
  // "a" and "b" are online and "c" is not, which gives 3 counted, 2 online and 1 offline. "b" has
  // no "off" value at all, and that must not be counted as true.
  PutRecords("S", {{{"id", "a"}, {"online", true}, {"off", false}},
                   {{"id", "b"}, {"online", true}},
                   {{"id", "c"}, {"online", false}, {"off", false}}});
  auto r = Call("GET", "/core/t/status/stats?query=" + Escape(R"({"tableIds":["S"]})"));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json list = r.Doc();
  ASSERT_EQ(list.size(), 1u) << r.body;
  EXPECT_EQ(list[0]["count"], 3);
  EXPECT_EQ(list[0]["online"], 2);
  EXPECT_EQ(list[0]["off"], 0);
  EXPECT_EQ(list[0]["offline"], 1);
  EXPECT_DOUBLE_EQ(list[0]["onlineRate"].get<double>(), 0.6667);
  // The rate is 2 / 3 rounded to four places. The raw text is checked as well, because a number
  // written with a longer tail could still pass the comparison of doubles.
  EXPECT_NE(r.body.find("\"onlineRate\":0.6667"), std::string::npos) << r.body;

  r = Call("GET", "/core/t/count");
  ASSERT_EQ(r.status, 200) << r.body;
  // The header counts the tables listed, here 1, while the entry's own "count" is the 3 records.
  EXPECT_EQ(r.headers.Get("Count"), "1");
  EXPECT_EQ(r.Doc()[0]["count"], 3);
  // No table list, or one that is no list: nothing to count.
  for (const char* q : {"{}", R"({"tableIds":"S"})"}) {
    r = Call("GET", std::string("/core/t/status/stats?query=") + Escape(q));
    EXPECT_EQ(r.Doc(), Json::array()) << r.body;
  }
}

TEST_P(SchemaWriteTest, RelationsAnswerChildrenParentsAndDepartmentMappings) {
  // A department-type table of the user's own ("dept" itself is the built-in department table).
  Create({{"id", "D"}, {"title", "D"}, {"function", {"dataAuth"}}});
  Create({{"id", "P"}, {"title", "P"}});
  Create({{"id", "C"},
          {"title", "C"},
          {"schema",
           {{"properties",
             {{"a", {{"type", "object"}, {"relate", {{"id", "P"}}}}},
              {"b", {{"type", "array"}, {"relate", {{"id", "P"}}}}},
              {"d", {{"type", "array"}, {"relate", {{"id", "D"}}}}}}}}}});
  auto r = Call("GET", "/core/t/schema/child/P");
  ASSERT_EQ(r.status, 200) << r.body;
  // C points to P twice, through "a" and "b", yet is answered as one child.
  ASSERT_EQ(r.Doc().size(), 1u) << r.body;
  EXPECT_EQ(r.Doc()[0]["id"], "C");
  r = Call("GET", "/core/t/schema/parent/C");
  ASSERT_EQ(r.status, 200) << r.body;
  // Three properties relate to two tables, so P appears once next to D.
  EXPECT_EQ(r.Doc().size(), 2u) << r.body;
  r = Call("GET", "/core/t/schema/child/none");
  EXPECT_EQ(r.Doc(), Json::array()) << r.body;
  r = Call("POST", "/core/t/schema/batch/relations", "[]");
  EXPECT_EQ(r.Doc(), Json::array()) << r.body;
  r = Call("POST", "/core/t/schema/batch/deptmapping", R"(["C","C","P","none"])");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json map = r.Doc();
  // Four ids are sent and two entries come back: the repeated "C" is answered once, and "none" is
  // skipped.
  ASSERT_EQ(map.size(), 2u) << r.body;
  for (const auto& e : map) {
    // The mapping leads from the department table's id to the property that refers to it. P has no
    // such property and still gets an entry, with an empty object.
    if (e["table"] == "C") EXPECT_EQ(e["data"], Json({{"D", "d"}}));
    if (e["table"] == "P") EXPECT_EQ(e["data"], Json::object());
  }
}

TEST_P(SchemaWriteTest, HostileInputIsAnsweredWithAClearError) {
  Create({{"id", "T"}, {"title", "T"}});
  // Five thousand nested arrays. Brackets match, so it is the depth that has to be refused, before
  // any recursion over the value exhausts the stack.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"PATCH", "/core/t/schema/T", R"({"title":)" + deep + "}"},
      {"PUT", "/core/t/schema/T", R"({"schema":)" + deep + "}"},
      {"PATCH", "/core/t/schema/T", std::string("{\"title\":\"a\0b\"}", 14)},
      {"PATCH", "/core/t/schema/T", R"({"title":5})"},
      {"PATCH", "/core/t/schema/T", "[1,2]"},
      {"PATCH", "/core/t/schema/T", R"({"device":{"tags":"x"}})"},
      {"PUT", "/core/t/schema/T", "{"},
      {"PATCH", "/core/t/schema/change/T", R"({"id":"a\r\nb"})"},
      {"PATCH", "/core/t/schema/change/T", R"({"id":"a/b"})"},
      {"PATCH", "/core/t/schema/T%0D%0Ax", R"({"title":"x"})"},
      {"DELETE", "/core/t/schema/T%0D%0A", ""},
      {"POST", "/core/t/schema/commands", R"({"ids":1})"},
      {"POST", "/core/t/schema/commands", "[1]"},
      {"POST", "/core/t/schema/batch/relations", deep},
      {"POST", "/core/t/schema/batch/deptmapping", "\"T\""},
      {"GET", "/core/t/status/stats?query=" + Escape(deep), ""},
      {"GET", "/core/t/status/stats?query=%7B", ""},
  };
  for (const auto& c : cases) {
    // Cut short because a body can be over ten thousand characters long, which would bury the
    // failure message.
    SCOPED_TRACE(std::string(c.method) + " " + c.target.substr(0, 60) + " " + c.body.substr(0, 40));
    auto r = Call(c.method, c.target, c.body);
    // A status below 400 would mean the input was accepted, and 500 or more that it broke
    // something in the server. The body must also be a JSON object, so that a client can read the
    // error.
    EXPECT_GE(r.status, 400) << r.body.substr(0, 200);
    EXPECT_LT(r.status, 500) << r.body.substr(0, 200);
    EXPECT_TRUE(r.Doc().is_object()) << r.body.substr(0, 200);
  }
  auto row = Row("T");
  ASSERT_TRUE(row);
  // The title is looked at after the whole list, so none of the refused updates was written in
  // part.
  EXPECT_EQ(row->title, "T");
  // A valid body without a user: the answer has to be 401, not the 400 of a bad request.
  EXPECT_EQ(Call("PATCH", "/core/t/schema/T", R"({"title":"x"})", "").status, 401);
  EXPECT_EQ(Call("DELETE", "/core/t/schema/T", "", "").status, 401);
  EXPECT_TRUE(Row("T"));
}

TEST_P(SchemaWriteTest, AStoppedBrokerLeavesTheWritesStanding) {
  Create({{"id", "T"}, {"title", "T"}, {"schema", {{"properties", {{"ref", kLookup}}}}}});
  // Set after the creation, so the broker fails just for the two writes under test. Both have
  // something to announce: the update removes the lookup "ref", and the deletion reports the table
  // gone.
  mq_->fail = true;
  auto r = Call("PATCH", "/core/t/schema/T", R"({"title":"N","schema":{"properties":{}}})");
  // The database write decides the answer; a message that could not be sent neither turns it into
  // an error nor undoes it.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Row("T")->title, "N");
  r = Call("DELETE", "/core/t/schema/T");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Row("T"));
}

// Runs each test above once per database. The expectations are written without regard to the
// dialect, so a difference between the three shows up as a failure under that label.
INSTANTIATE_TEST_SUITE_P(Db, SchemaWriteTest, ::testing::Values("sqlite3", "postgres", "mysql"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::schema
