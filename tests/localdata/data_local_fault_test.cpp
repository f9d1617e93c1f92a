// The local data access over a database of the test's own that is killed under it: every read answers an error
// (never an empty success), and nothing crashes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "auth/role_service.h"
#include "auth/role_store.h"
#include "dashboard/dashboard_service.h"
#include "dashboard/dashboard_store.h"
#include "entity/dashboard.h"
#include "entity/helpers/store_fixture.h"
#include "localdata/data_local_acquire.h"
#include "record/catalog_store.h"
#include "schema/fixture.h"
#include "schema/row_type_cache.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "sql/private_server.h"
#include "support/wait.h"
#include "tabledata/table_data_store.h"
#include "tabledata/table_record_store.h"
#include "user/user_store.h"
#include "util/time_util.h"

namespace core::localdata {
namespace {

// Stands in for the record lookup of the user store and answers every query with an empty success.
// It never touches the database, so an error seen in these tests cannot come from here.
class NoRecords final : public user::RecordReader {
 public:
  Result<std::vector<Json>> Query(const Ctx&, std::string_view, const std::string&, const Json&,
                                  const entity::TableSchema&, const sql::QueryOption&) const override {
    return std::vector<Json>{};
  }
};

// Each read is made once against the running server and must succeed there. That shows the setup
// is complete, so the failures after the kill come from the lost server and not from a missing
// table or dependency.
TEST(LocalDataFault, AKilledDatabaseAnswersErrors) {
  // The server belongs to this test alone, which is what allows it to be killed without disturbing
  // other tests.
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto db = opened->client;
  auto tables =
      std::make_shared<schema::TableSchemaStore>(db, std::make_shared<schema::testing::CountingRules>(Json::array()),
                                                 std::make_shared<schema::testing::FixedDependencies>(Json::object()),
                                                 std::make_shared<schema::RowTypeCaches>(core::SystemClock()));
  auto users = std::make_shared<user::UserStore>(db, tables, std::make_shared<NoRecords>());
  auto deps_list = std::make_shared<schema::testing::FixedDependencies>(Json::object());
  DataLocalDeps deps;
  deps.tables = tables;
  deps.users = users;
  deps.catalogs = std::make_shared<record::CatalogStore>(db);
  deps.records = std::make_shared<tabledata::TableDataStore>(db, tables, deps_list, nullptr);
  deps.table_records = std::make_shared<tabledata::TableRecordStore>(db, tables);
  // The dependencies are moved in, so `deps` must not be used after this line; the test keeps its
  // own pointers to the stores it still needs.
  DataLocalAcquire data(std::move(deps));

  const Ctx ctx;
  const std::string p = core::testing::RandomName("t_");
  entity::User u;
  u.id = "u1";
  u.name = "n1";
  u.password = "hash";
  ASSERT_TRUE(users->CreateWrap(ctx, p, &u, {}, {}));
  auto before = data.Get(ctx, "user", p, "u1");
  ASSERT_TRUE(before) << before.error().Text();
  // A user table with one record, read by id and by query while the server runs.
  auto def = schema::testing::Definition("T1", Json{{"name", {{"type", "string"}}}}, std::vector<std::string>{"driver"});
  ASSERT_TRUE(tables->ChangeTableStructStruct(ctx, p, def));
  Json map = def.ToJson();
  auto row = tables->GetTableStruct(p, map, def);
  ASSERT_TRUE(row) << row.error().Text();
  auto item = row->Item();
  ASSERT_TRUE(tables->CreateWrap(ctx, p, &item, def, schema::DashboardIdsOf(map), schema::TableSchemaStore::GetTableRelations(def)));
  ASSERT_TRUE(tables->ChangeTableStruct(ctx, p, "T1", def));
  ASSERT_TRUE(tables->ChangeTableRecordStruct(ctx, p, "table_record", def));
  // Saved straight through the client and not through the record stores, so that the reads below
  // have exactly one row to find.
  ASSERT_TRUE(db->Save(ctx, p, "T1", sql::Item(std::vector<Json>{Json{{"id", "r1"}, {"name", "n"}}})));
  auto one = data.GetData(ctx, p, "T1", Json("r1"));
  ASSERT_TRUE(one) << one.error().Text();
  auto list = data.QueryData(ctx, p, "T1", Json{{"project", {{"_settings", 1}}}});
  ASSERT_TRUE(list) << list.error().Text();
  // Exactly one row is expected, since an empty list would also count as a success and would prove
  // nothing about the read.
  ASSERT_EQ(list->size(), 1u);

  // SIGKILL cannot be caught, so the server gets no chance to close its connections in order. The
  // pool is left holding connections whose other end is gone.
  kill(my.Pid(), SIGKILL);
  for (const char* name : {"user", "table", "catalog"}) {
    auto r = data.Get(ctx, name, p, "u1");
    // The value is printed only when the check fails, and then shows what a read answered although
    // there was no server. The test on r comes first because an error holds no value to print.
    EXPECT_FALSE(r) << name << ": " << (r ? *r : "");
  }
  sql::QueryOption q;
  q.filter = {{"departmentId", "d1"}};
  for (const char* name : {"user", "table"}) {
    auto r = data.Query(ctx, name, p, q);
    EXPECT_FALSE(r) << name << ": " << (r ? r->data.dump() : "");
  }
  // The same record and table as read above, so the only thing that has changed is the server.
  auto gone = data.GetData(ctx, p, "T1", Json("r1"));
  EXPECT_FALSE(gone) << (gone ? *gone : "");
  auto gone_list = data.QueryData(ctx, p, "T1", Json{{"filter", {{"creatorId", "u1"}}}});
  EXPECT_FALSE(gone_list) << (gone_list ? gone_list->dump() : "");
  opened->cleanup();
}

// The dashboard read of a deletion, which stops the server under the deletion's open transaction.
class StoppingDashboards final : public DashboardReader {
 public:
  // The server pointer is not owned and has to outlive this reader. The test declares the server
  // first, so it is destroyed last.
  StoppingDashboards(std::shared_ptr<const dashboard::DashboardStore> store, sql::testing::PrivatePostgres* pg)
      : store_(std::move(store)), pg_(pg) {}
  Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& id) const override {
    // Works once: the flag is cleared before the server is stopped, so the repeated deletion at
    // the end of the test reads normally. The stop comes ahead of the store's read, which then
    // meets a server that is already down.
    if (stop) {
      stop = false;
      pg_->Stop();
    }
    auto row = store_->Get(ctx, project, id);
    if (!row) return Fail(row.error());
    // The callers expect the dashboard in its form as JSON, so the stored row is converted, and a
    // failed conversion is passed on as an error.
    entity::DashboardSchema form;
    if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
    return form.ToJson();
  }
  // Mutable because Get is const in the interface but has to clear the flag.
  mutable bool stop = false;

 private:
  std::shared_ptr<const dashboard::DashboardStore> store_;
  sql::testing::PrivatePostgres* pg_;
};

// A deletion touches five tables: the table's own row, its dashboard links, its relations, the
// dashboard and the roles that refer to them. The server goes down in the middle, and after the
// restart either all of it must still be there or the transaction was not one unit.
TEST(LocalDataFault, AServerStoppedDuringADeletionLosesNothing) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto db = opened->client;
  auto tables =
      std::make_shared<schema::TableSchemaStore>(db, std::make_shared<schema::testing::CountingRules>(Json::array()),
                                                 std::make_shared<schema::testing::FixedDependencies>(Json::object()),
                                                 std::make_shared<schema::RowTypeCaches>(core::SystemClock()));
  auto users = std::make_shared<user::UserStore>(db, tables, std::make_shared<NoRecords>());
  auth::RoleServiceDeps rd;
  rd.store = std::make_shared<auth::RoleStore>(db);
  rd.db = db;
  rd.users = users;
  rd.root_user = "root";
  auto roles = std::make_shared<auth::RoleService>(rd);
  auto dashboards = std::make_shared<const dashboard::DashboardStore>(db);
  auto reader = std::make_shared<StoppingDashboards>(dashboards, &pg);
  DataLocalDeps deps;
  deps.tables = tables;
  deps.users = users;
  deps.roles = roles;
  deps.dashboards = reader;
  deps.dashboard_eraser = dashboard::TableDashboardEraserOf(dashboards, nullptr, nullptr);
  deps.root_user = "root";
  DataLocalAcquire data(std::move(deps));

  const Ctx ctx;
  const std::string p = core::testing::RandomName("t_");
  ASSERT_TRUE(db->CreateDB(ctx, p));
  // One call creates three of the rows counted later: the table, its link to dashboard d1 and its
  // relation to N through the property `up`. The dashboard and the role are added separately
  // below.
  auto st = data.Post(ctx, "table", p,
                      Json{{"id", "T"},
                           {"title", "T"},
                           {"function", {"device"}},
                           {"dashboard", {{{"id", "d1"}}}},
                           {"schema", {{"properties", {{"up", {{"type", "object"}, {"relate", {{"id", "N"}}}}}}}}}},
                      nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(dashboards->PrepareDelete(ctx, p));
  entity::Dashboard d;
  d.id = "d1";
  d.name = "d1";
  d.create_time = util::Now(*SystemClock());
  ASSERT_TRUE(db->Create(ctx, p, entity::Dashboard::TableName(), sql::Item(d.ToRow())));
  auth::RoleDoc role;
  role.form.id = "r1";
  role.form.name = "holder";
  // The role refers both to the table, through its permissions, and to the dashboard, so the
  // deletion has to clean up both references.
  role.form.permission = std::vector<std::string>{"T", "T.view"};
  role.form.dashboard = Json{{"did", "d1"}};
  ASSERT_TRUE(roles->Create(ctx, p, "127.0.0.1", "service", "root", role));

  // Answers -1 when the query fails, so that an unreachable server is not mistaken for a table
  // with no matching rows. The polling after the restart depends on this.
  auto count = [&](const char* table, Json filter) -> int64_t {
    sql::QueryOption q;
    q.filter = std::move(filter);
    std::vector<sql::Row> rows;
    auto n = db->FindFilter(ctx, p, table, q, sql::Dest(rows));
    return n ? static_cast<int64_t>(rows.size()) : -1;
  };
  // A snapshot of everything the deletion touches, as one JSON value that can be compared whole.
  // The role entry counts roles that still mention both T.view and d1, so it drops to 0 once the
  // references are removed, even if the role itself stays.
  auto picture = [&] {
    return Json{{"table", count("table", Json{{"id", "T"}})},
                {"links", count("table_dashboard", Json{{"tableId", "T"}})},
                {"relations", count("table_relations", Json{{"tableId", "T"}})},
                {"dashboard", count("dashboard", Json{{"id", "d1"}})},
                {"role", count("role", Json{{"permission", Json{{"$regex", "T.view"}}},
                                            {"dashboard", Json{{"$regex", "d1"}}}})}};
  };
  const Json before = picture();
  // All five start at 1, so each of them can show a loss after the stop as well as a completed
  // deletion at the end.
  ASSERT_EQ(before, Json({{"table", 1}, {"links", 1}, {"relations", 1}, {"dashboard", 1}, {"role", 1}}));

  // Set only now, because an earlier dashboard read would already have stopped the server during
  // the setup.
  reader->stop = true;
  auto gone = data.Delete(ctx, "table", p, "T", nullptr);
  EXPECT_FALSE(gone);
  ASSERT_EQ(pg.Resume(), 0);
  // The pool's connections died with the server: the first reads may still meet one of them.
  Json after;
  // A snapshot that meets a dead connection contains -1 and so differs from `before`, which makes
  // the loop try again every 100 ms for up to 5 seconds. The last snapshot stays in `after`, so a
  // failing comparison below prints what was really found.
  core::testing::WaitUntil([&] { return (after = picture()) == before; }, std::chrono::seconds(5),
                           std::chrono::milliseconds(100));
  EXPECT_EQ(after, before);
  // Once the server is back the same deletion goes through.
  auto again = data.Delete(ctx, "table", p, "T", nullptr);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(picture(), Json({{"table", 0}, {"links", 0}, {"relations", 0}, {"dashboard", 0}, {"role", 0}}));
  opened->cleanup();
}

}  // namespace
}  // namespace core::localdata
