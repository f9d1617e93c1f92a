// One table-data module on a database of the test's own, with one table T1 ("name") in project p1 and the routes
// served in process as the root user: the fixture of the tests that stop or restart that database.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "schema/fixture.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"
#include "tabledata/module.h"

namespace core::tabledata::testing {

using system::testing::Reply;

struct ServedModule {
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  std::shared_ptr<schema::TableSchemaStore> tables;
  std::shared_ptr<TableDataStore> records;
  std::unique_ptr<Module> module;
  std::unique_ptr<http::Engine> engine;
  std::shared_ptr<sql::Client> db;
  Ctx ctx;

  explicit ServedModule(std::shared_ptr<sql::Client> client) : db(std::move(client)) {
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
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "") {
    return system::testing::Serve(*engine, method, target,
                                  {{"x-request-project", "p1"},
                                   {"Content-Type", "application/json"},
                                   {"Authorization", "Bearer " + system::testing::TokenFor(*auther, "p1", "root")}},
                                  body);
  }
  int64_t Count() {
    auto n = db->Count(ctx, "p1", "T1", sql::QueryOption(), nullptr);
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  }
};

}  // namespace core::tabledata::testing
