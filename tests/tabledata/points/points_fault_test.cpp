// The data points, commands and grouped reads while the database goes away, on a server of the test's own: a clear
// error on every route, never an empty answer passed off as success.
#include <gtest/gtest.h>

#include <csignal>

#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "schema/fixture.h"
#include "sql/client.h"
#include "sql/private_server.h"
#include "system/endpoint_fixture.h"
#include "tabledata/module.h"
#include "tabledata/permission_service.h"
#include "user/user_store.h"

namespace core::tabledata {
namespace {

using system::testing::Reply;

TEST(TabledataPointsFault, KilledDatabaseAnswersEveryRouteWithAnError) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::shared_ptr<sql::Client> db = opened->client;
  Ctx ctx;
  auto auther = system::testing::TestAuther();
  auto deps = std::make_shared<schema::testing::FixedDependencies>(Json::object());
  auto tables =
      std::make_shared<schema::TableSchemaStore>(db, nullptr, deps, std::make_shared<schema::RowTypeCaches>());
  auto records = std::make_shared<TableDataStore>(db, tables, deps, nullptr);
  PermissionDeps pd;
  pd.db = db;
  pd.users = std::make_shared<user::UserStore>(db, tables, nullptr);
  pd.tables = tables;
  pd.records = std::make_shared<StoreRecordReader>(records, tables);
  pd.root_user = "root";
  auto permissions = std::make_shared<PermissionService>(std::move(pd));
  ModuleDeps m;
  m.db = db;
  m.tables = tables;
  m.records = records;
  m.permissions = permissions;
  m.permission_service = permissions;
  m.root_user = "root";
  Module module(auther, std::move(m));
  http::RouteTable table({"/core/t", "/core/t/:table/d"});
  module.Routes(table);
  http::Engine engine("test");
  ASSERT_TRUE(table.Register(engine, auth::TokenRuleGuard(auther)).has_value());

  auto def =
      schema::testing::Definition("T1", Json{{"site", {{"type", "string"}}}}, std::vector<std::string>{"device"});
  ASSERT_TRUE(db->CreateDB(ctx, "p1"));
  ASSERT_TRUE(tables->ChangeTableStructStruct(ctx, "p1", def));
  Json map = def.ToJson();
  auto row = tables->GetTableStruct("p1", map, def);
  ASSERT_TRUE(row) << row.error().Text();
  auto item = row->Item();
  ASSERT_TRUE(tables->CreateWrap(ctx, "p1", &item, def, schema::DashboardIdsOf(map), {}));
  ASSERT_TRUE(tables->ChangeTableStruct(ctx, "p1", "T1", def));
  ASSERT_TRUE(db->Save(ctx, "p1", "T1", sql::Item(Json{{"id", "r1"}, {"site", "A"}})));

  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return system::testing::Serve(engine, method, target,
                                  {{"x-request-project", "p1"},
                                   {"Authorization", "Bearer " + system::testing::TokenFor(*auther, "p1", "root")}},
                                  body);
  };
  const Json group{{"groupBy", {{"site", "$site"}}}, {"groupFields", {{"n", {{"$count", "$id"}}}}}};
  const std::string grouped = "/core/t/T1/d?query=" + system::testing::Escape(group.dump());
  ASSERT_EQ(call("GET", "/core/t/T1/d/tag/r1").status, 200);
  ASSERT_EQ(call("GET", grouped).status, 200);

  int pid = my.Pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/core/t/T1/d/tag/r1", ""},
                                         {"POST", "/core/t/T1/d/tags", R"(["r1"])"},
                                         {"GET", "/core/t/T1/d/command/r1", ""},
                                         {"GET", grouped, ""}}) {
    Reply r = call(c.method, c.target, c.body);
    EXPECT_GE(r.status, 400) << c.target << ": " << r.body;
    EXPECT_TRUE(r.Doc().contains("code")) << c.target << ": " << r.body;
    EXPECT_FALSE(r.Doc().value("message", "").empty()) << c.target << ": " << r.body;
  }
  opened->cleanup();
}

}  // namespace
}  // namespace core::tabledata
