// Record creation while the database goes away, on a server of the test's own: a clear error, no crash, and the
// route writes again once the server is back.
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
  }
  Reply Send(const std::string& method, const std::string& target, const std::string& body) {
    return system::testing::Serve(*engine, method, target,
                                  {{"x-request-project", "p1"},
                                   {"Content-Type", "application/json"},
                                   {"Authorization", "Bearer " + system::testing::TokenFor(*auther, "p1", "root")}},
                                  body);
  }
  Reply Post(const std::string& body) {
    return system::testing::Serve(*engine, "POST", "/core/t/T1/d",
                                  {{"x-request-project", "p1"},
                                   {"Content-Type", "application/json"},
                                   {"Authorization", "Bearer " + system::testing::TokenFor(*auther, "p1", "root")}},
                                  body);
  }
};

TEST(TabledataCreateFault, KilledDatabaseAnswersAnError) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(s.Post(R"({"name":"a"})").status, 200);
  int pid = my.Pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto r = s.Post(R"({"name":"b"})");
  EXPECT_GE(r.status, 400) << r.body;
  EXPECT_TRUE(r.Doc().contains("code")) << r.body;
  EXPECT_FALSE(r.Doc().value("message", "").empty()) << r.body;
  opened->cleanup();
}

TEST(TabledataCreateFault, RestartedDatabaseTakesWritesAgain) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(s.Post(R"({"id":"r1","name":"a"})").status, 200);
  ASSERT_EQ(pg.Restart(), 0);
  // Connections cut by the restart are not handed out again.
  auto r = s.Post(R"({"id":"r2","name":"b"})");
  for (int i = 0; i < 3 && r.status != 200; ++i) r = s.Post(R"({"id":"r2","name":"b"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Nothing was lost and nothing written twice.
  sql::QueryOption q;
  auto n = s.db->Count(s.ctx, "p1", "T1", q, nullptr);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  opened->cleanup();
}

// Updates and deletions against a database that went away answer an error; nothing claims success.
TEST(TabledataCreateFault, ChangesOfAKilledDatabaseAnswerAnError) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(s.Post(R"({"id":"r1","name":"a"})").status, 200);
  ASSERT_EQ(s.Send("PATCH", "/core/t/T1/d/r1", R"({"name":"b"})").status, 200);
  int pid = my.Pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", R"({"name":"c"})"}, {"PUT", R"({"name":"c"})"}, {"DELETE", ""}}) {
    auto r = s.Send(method, "/core/t/T1/d/r1", body);
    EXPECT_GE(r.status, 400) << method << " " << r.body;
    EXPECT_TRUE(r.Doc().contains("code")) << method << " " << r.body;
  }
  opened->cleanup();
}

}  // namespace
}  // namespace core::tabledata
