// The configuration-record list while its servers go away and come back, on a PostgreSQL and a Redis of the test's
// own: an error answer while one is down (never an empty or incomplete list), the same answer again once it is back.
#include <gtest/gtest.h>

#include "frame/auth/auther.h"
#include "record/module.h"
#include "schema/fixture.h"
#include "sql/private_server.h"
#include "sql/sql_fixture.h"
#include "system/endpoint_fixture.h"
#include "tabledata/fixture.h"
#include "tabledata/permission_fixture.h"

namespace core::record {
namespace {

using system::testing::Reply;

// Definitions T1 (functions ["device"]) with assets a, b and their configuration rows, in `project` of `db`.
void Seed(const std::shared_ptr<sql::Client>& db, const std::string& project,
          std::shared_ptr<schema::TableSchemaStore>& tables) {
  Ctx ctx;
  tables = std::make_shared<schema::TableSchemaStore>(
      db, nullptr, std::make_shared<schema::testing::FixedDependencies>(Json::object()),
      std::make_shared<schema::RowTypeCaches>());
  auto def = schema::testing::Definition("T1", Json{{"name", {{"type", "string"}}}},
                                         std::vector<std::string>{"device"});
  ASSERT_TRUE(db->CreateDB(ctx, project));
  ASSERT_TRUE(tables->ChangeTableStructStruct(ctx, project, def));
  Json map = def.ToJson();
  auto row = tables->GetTableStruct(project, map, def);
  ASSERT_TRUE(row) << row.error().Text();
  auto item = row->Item();
  ASSERT_TRUE(tables->CreateWrap(ctx, project, &item, def, schema::DashboardIdsOf(map), {}));
  ASSERT_TRUE(tables->ChangeTableStruct(ctx, project, "T1", def));
  ASSERT_TRUE(tables->ChangeTableRecordStruct(ctx, project, "table_record", def));
  ASSERT_TRUE(db->Save(ctx, project, "T1", sql::Item(std::vector<Json>{Json{{"id", "a"}}, Json{{"id", "b"}}})));
  ASSERT_TRUE(db->Save(ctx, project, "table_record",
                       sql::Item(std::vector<Json>{Json{{"id", "ra"}, {"tableInfo", "T1"}, {"tableData", "a"}},
                                                   Json{{"id", "rb"}, {"tableInfo", "T1"}, {"tableData", "b"}}})));
}

struct Served {
  std::shared_ptr<auth::JWTAuth> auther;
  std::unique_ptr<Module> module;
  std::unique_ptr<http::Engine> engine;
  std::string project;

  Served(std::shared_ptr<auth::JWTAuth> a, std::shared_ptr<sql::Client> db,
         std::shared_ptr<schema::TableSchemaStore> tables, std::shared_ptr<redis::Client> redis, std::string p)
      : auther(std::move(a)), project(std::move(p)) {
    TableRecordDeps r;
    r.tables = std::move(tables);
    r.redis = std::move(redis);
    module = std::make_unique<Module>(auther, std::move(db), "root", std::move(r));
    engine = system::testing::ServeRoutes(*module, auther, {"/core/t/record"});
  }
  Reply List(const std::string& query = R"({"project":{"tableInfo":1,"tableData":1}})") {
    const std::string q = system::testing::Escape(query);
    return system::testing::Serve(*engine, "GET", "/core/t/record?query=" + q,
                                  system::testing::ProjectHeaders(*auther, project, "root"));
  }
};

Reply ListUntil(Served& s, int status) {
  Reply r = s.List();
  for (int i = 0; i < 50 && r.status != status; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = s.List();
  }
  return r;
}

TEST(RecordQueryFaultTest, AStoppedDatabaseAnswersAnErrorAndTheListComesBack) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  const std::string project = "t_" + sql::testing::RandomSuffix();
  std::shared_ptr<schema::TableSchemaStore> tables;
  ASSERT_NO_FATAL_FAILURE(Seed(opened->client, project, tables));
  tabledata::testing::PrivateRedis rd;
  auto redis = rd.Open();
  ASSERT_TRUE(redis.has_value()) << redis.error().Text();
  Served s(system::testing::TestAuther(), opened->client, tables, redis->client, project);
  auto before = s.List();
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_EQ(before.Doc().size(), 2u);

  ASSERT_EQ(pg.Stop(), 0);
  for (int i = 0; i < 3; ++i) {
    auto down = s.List();
    EXPECT_GE(down.status, 400) << down.body;
    EXPECT_TRUE(down.Doc().contains("code")) << down.body;
  }
  ASSERT_EQ(pg.Resume(), 0);
  auto after = ListUntil(s, 200);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.Doc(), before.Doc());
  opened->cleanup();
}

TEST(RecordQueryFaultTest, AStoppedRedisAnswersAnErrorNeverRecordsWithoutTheirOnlineState) {
  auto* shared = sql::testing::SharedClient("postgres");
  ASSERT_NE(shared, nullptr) << "the PostgreSQL of the services is not configured";
  std::shared_ptr<sql::Client> db(shared, [](sql::Client*) {});
  const std::string project = "t_" + sql::testing::RandomSuffix();
  std::shared_ptr<schema::TableSchemaStore> tables;
  ASSERT_NO_FATAL_FAILURE(Seed(db, project, tables));
  tabledata::testing::PrivateRedis rd;
  auto redis = rd.Open();
  ASSERT_TRUE(redis.has_value()) << redis.error().Text();

  // The revocation store on the same Redis: the token step meets the failure first.
  auth::Options o;
  o.signing_key = "record-query-fault-key";
  o.expired = 3600;
  auto guarded = std::make_shared<auth::JWTAuth>(o, std::make_shared<auth::Store>(redis->client, "token:"));
  Served with_store(guarded, db, tables, redis->client, project);
  // The revocation store elsewhere: the online read meets it.
  Served online_only(system::testing::TestAuther(), db, tables, redis->client, project);
  ASSERT_EQ(with_store.List().status, 200);
  auto before = online_only.List();
  ASSERT_EQ(before.status, 200) << before.body;

  rd.Stop();
  auto token = with_store.List();
  EXPECT_EQ(token.status, 401) << token.body;
  EXPECT_EQ(token.Doc().value("code", 0), 100010003) << token.body;
  auto online = online_only.List();
  EXPECT_EQ(online.status, 400) << online.body;
  EXPECT_EQ(online.Doc().value("code", 0), 120220008) << online.body;
  // The live values cannot be read: an error, never the records of an empty filter.
  auto live = online_only.List(R"({"filter":{"param-t1":{"$gte":0}}})");
  EXPECT_EQ(live.status, 400) << live.body;
  EXPECT_EQ(live.Doc().value("code", 0), 120220007) << live.body;
  (void)db->DropDB(Ctx{}, project);
}

}  // namespace
}  // namespace core::record
