// The record reads while the database goes away, on servers of the test's own: a clear error on every face, and
// the reads answer again once the server is back.
#include <gtest/gtest.h>

#include <csignal>

#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "schema/fixture.h"
#include "sql/client.h"
#include "sql/private_server.h"
#include "system/endpoint_fixture.h"
#include "tabledata/module.h"

namespace core::tabledata {
namespace {

using system::testing::Reply;

struct Served {
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  std::shared_ptr<schema::TableSchemaStore> tables;
  std::shared_ptr<TableDataStore> records;
  std::unique_ptr<Module> module;
  std::unique_ptr<http::Engine> engine;
  std::shared_ptr<sql::Client> db;
  Ctx ctx;

  explicit Served(std::shared_ptr<sql::Client> client) : db(std::move(client)) {
    auto deps = std::make_shared<schema::testing::FixedDependencies>(Json::object());
    tables = std::make_shared<schema::TableSchemaStore>(db, nullptr, deps, std::make_shared<schema::RowTypeCaches>());
    records = std::make_shared<TableDataStore>(db, tables, deps, nullptr);
    ModuleDeps m;
    m.db = db;
    m.tables = tables;
    m.records = records;
    m.root_user = "root";
    module = std::make_unique<Module>(auther, std::move(m));
    http::RouteTable table({"/core/t", "/core/t/:table/d"});
    module->Routes(table);
    engine = std::make_unique<http::Engine>("test");
    EXPECT_TRUE(table.Register(*engine, auth::TokenRuleGuard(auther)).has_value());
  }
  void Seed() {
    auto def = schema::testing::Definition("T1", Json{{"name", {{"type", "string"}}}});
    ASSERT_TRUE(db->CreateDB(ctx, "p1"));
    ASSERT_TRUE(tables->ChangeTableStructStruct(ctx, "p1", def));
    Json map = def.ToJson();
    auto row = tables->GetTableStruct("p1", map, def);
    ASSERT_TRUE(row) << row.error().Text();
    auto item = row->Item();
    ASSERT_TRUE(tables->CreateWrap(ctx, "p1", &item, def, schema::DashboardIdsOf(map), {}));
    ASSERT_TRUE(tables->ChangeTableStruct(ctx, "p1", "T1", def));
    ASSERT_TRUE(db->Save(ctx, "p1", "T1", sql::Item(Json{{"id", "r1"}, {"name", "kept"}})));
  }
  Reply Call(const std::string& target) {
    return system::testing::Serve(*engine, "GET", target,
                                  {{"x-request-project", "p1"},
                                   {"Authorization", "Bearer " + system::testing::TokenFor(*auther, "p1", "root")}});
  }
};

TEST(TabledataReadsFault, KilledDatabaseAnswersBothRoutesWithAnError) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(s.Call("/core/t/T1/d?query=%7B%22withCount%22%3Atrue%7D").headers.Get("Count"), "1");

  int pid = my.Pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const char* target : {"/core/t/T1/d", "/core/t/T1/d/r1"}) {
    auto r = s.Call(target);
    EXPECT_GE(r.status, 400) << target << ": " << r.body;
    EXPECT_TRUE(r.Doc().contains("code")) << target << ": " << r.body;
    EXPECT_FALSE(r.Doc().value("message", "").empty()) << target << ": " << r.body;
  }
  opened->cleanup();
}

TEST(TabledataReadsFault, RestartedDatabaseServesTheSameRecordsAgain) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(pg.Restart(), 0);
  // Connections cut by the restart are not handed out again.
  auto listed = s.Call("/core/t/T1/d");
  for (int i = 0; i < 3 && listed.status != 200; ++i) listed = s.Call("/core/t/T1/d");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.Doc().size(), 1u) << listed.body;
  EXPECT_EQ(s.Call("/core/t/T1/d/r1").Doc().value("name", ""), "kept");
  opened->cleanup();
}

}  // namespace
}  // namespace core::tabledata
