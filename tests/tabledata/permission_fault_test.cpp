// The department and warning routes over a PostgreSQL server of the test's own that restarts and then stops under
// them: a restart loses nothing, a stopped database answers a clear error reply, never a crash or an empty success.
#include <gtest/gtest.h>

#include <optional>

#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "sql/private_server.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"
#include "tabledata/fixture.h"
#include "tabledata/permission_api.h"
#include "tabledata/permission_fixture.h"

namespace core::tabledata::testing {
namespace {

using system::testing::Serve;

// Sends HTTP requests through an engine to the permission routes, over stores wired by hand and a
// PostgreSQL server the test controls. The warning filter is fetched from the running server,
// again after a restart, where the answer must be identical, and once more after the server is
// gone, along with two department requests. Redis stays up the whole time, so the failures at the
// end come from the database. The request token is issued by the same auther that guards the
// routes.
TEST(PermissionFault, StoppedDatabaseAnswersAnErrorReply) {
  // Held in an optional so that the server can be destroyed in the middle of the test while the
  // client and the stores over it live on.
  std::optional<sql::testing::PrivatePostgres> pg(std::in_place);
  ASSERT_TRUE(pg->Start());
  auto opened = sql::NewDB(pg->Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::shared_ptr<sql::Client> db = opened->client;
  const char* addr = std::getenv("CORE_TEST_REDIS_ADDR");
  ASSERT_TRUE(addr != nullptr && *addr) << "CORE_TEST_REDIS_ADDR is not set: run scripts/services.sh start";
  config::RedisConf rc;
  rc.Addrs = {addr};
  rc.PoolSize = 1;
  auto redis = redis::NewRedisDB(rc);
  ASSERT_TRUE(redis.has_value()) << redis.error().Text();

  Ctx ctx;
  // The process id keeps the keys of parallel runs apart in the shared Redis.
  const std::string project = "pf_" + std::to_string(::getpid());
  auto deps = std::make_shared<FixedDependencies>(Json::object());
  auto tables = std::make_shared<schema::TableSchemaStore>(
      db, nullptr, deps, std::make_shared<schema::RowTypeCaches>(core::SystemClock()));
  auto store = std::make_shared<TableDataStore>(db, tables, deps, std::make_shared<RecordingWarnings>(std::vector<Json>{}));
  // This takes a plain pointer to the store, so the store has to outlive it.
  auto records = std::make_shared<StoreUserRecords>(store.get());
  PermissionDeps d;
  d.clock = core::SystemClock();
  d.db = db;
  d.redis = redis->client;
  d.users = std::make_shared<user::UserStore>(db, tables, records);
  d.tables = tables;
  d.records = std::make_shared<StoreRecordReader>(store, tables);
  d.root_user = kRoot;
  auto service = std::make_shared<PermissionService>(std::move(d));
  auto auther = system::testing::TestAuther();
  PermissionAPI api(service, auther);
  http::RouteTable table({"/core/t"});
  api.AddRoutes(table);
  http::Engine engine("test");
  ASSERT_TRUE(table.Register(engine, auth::TokenRuleGuard(auther)));
  const std::vector<std::pair<std::string, std::string>> h{
      {"x-request-project", project}, {"Authorization", "Bearer " + system::testing::TokenFor(*auther, project, "u1")}};

  // A table without department property: the computed warning filter grants it whole.
  const entity::TableSchema def = Definition("T", Json{{"name", {{"type", "string"}}}});
  // The database comes first, then the definition table, then the row of T that the computed
  // filter is expected to show.
  ASSERT_TRUE(db->CreateDB(ctx, project));
  ASSERT_TRUE(tables->ChangeTableStructStruct(ctx, project, def));
  Json map = def.ToJson();
  auto row = tables->GetTableStruct(project, map, def);
  ASSERT_TRUE(row);
  auto item = row->Item();
  ASSERT_TRUE(tables->CreateWrap(ctx, project, &item, def, schema::DashboardIdsOf(map),
                                 schema::TableSchemaStore::GetTableRelations(def)));
  auto before = Serve(engine, "GET", "/core/t/warningfilter", h);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.Doc(), Json::array({Json{{"tableId", "T"}, {"data", nullptr}, {"all", true}}}));

  ASSERT_EQ(pg->Restart(), 0);
  auto after = Serve(engine, "GET", "/core/t/warningfilter", h);
  // Connections opened before the restart may be broken, so up to three further requests are
  // allowed before the test insists on success.
  for (int i = 0; i < 3 && after.status != 200; ++i) after = Serve(engine, "GET", "/core/t/warningfilter", h);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.Doc(), before.Doc());

  pg.reset();
  // Three ways into the database: the computed filter, and the department route without and with a
  // table named.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/core/t/warningfilter", ""}, {"POST", "/core/t/dept", R"({"data":["d1"]})"},
           {"POST", "/core/t/dept", R"({"table":"T","data":["d1"]})"}}) {
    auto r = Serve(engine, method, path, h, body);
    // Any status but 200 will do, but the body must still be a JSON object, so an empty list
    // passed off as success fails.
    EXPECT_NE(r.status, 200) << path << ": " << r.body;
    EXPECT_TRUE(r.Doc().is_object()) << path << ": " << r.body;
  }
  (void)redis->client->Del(ctx, {project + ":loginInfo"});
  redis->cleanup();
  opened->cleanup();
}

}  // namespace
}  // namespace core::tabledata::testing
