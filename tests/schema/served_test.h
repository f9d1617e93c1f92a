// The table definitions module served in process against a real database: a project holding the test users, the
// app's log writer over a setting store that finds no dependency list, and the definitions store; the test builds
// the module it needs and serves its routes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "entity/helpers/store_fixture.h"
#include "entity/log.h"
#include "frame/task/pool.h"
#include "oplog/module.h"
#include "schema/fixture.h"
#include "schema/module.h"
#include "schema/service_fixture.h"
#include "settings/offline_settings.h"
#include "system/endpoint_fixture.h"

namespace core::schema::testing {

class SchemaServedTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db_->CreateDB(ctx_, project_).has_value());
    auto users = PutUsers(ctx_, *db_, project_);
    ASSERT_TRUE(users.has_value()) << users.error().Text();
    auto setting = settings::testing::OfflineSettings(db());
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    oplog::LogStoreDeps log_deps;
    log_deps.db = db();
    log_deps.settings = *setting;
    log_module_ = std::make_unique<oplog::Module>(auther_, core::SystemClock(), log_deps, "root");
    store_ = std::make_shared<TableSchemaStore>(db(), rules_, deps_list_,
                                                std::make_shared<RowTypeCaches>(core::SystemClock()));
  }

  // The module built over the deps, its routes served on a new engine.
  void ServeModule(TableSchemaDeps deps) {
    module_ = std::make_unique<Module>(auther_, std::move(deps));
    engine_ = system::testing::ServeRoutes(*module_, auther_, {"/core/t/schema", "/core/t"});
  }

  std::shared_ptr<sql::Client> db() { return std::shared_ptr<sql::Client>(db_, [](sql::Client*) {}); }

  system::testing::Reply Send(const std::string& user, const std::string& method, const std::string& target,
                              std::string body = "", system::testing::HeaderList extra = {}) {
    return system::testing::Serve(*engine_, method, target,
                                  system::testing::ProjectHeaders(*auther_, project_, user, std::move(extra)),
                                  std::move(body));
  }

  // The change-log rows of the project that match the filter (all of them without one).
  std::vector<entity::Log> LogRows(Json filter = Json()) {
    static const sql::TableModel model = entity::Log::Model();
    std::vector<sql::Row> rows;
    sql::QueryOption q;
    q.filter = std::move(filter);
    auto n = db_->FindFilter(ctx_, project_, "log", q, sql::Dest(rows, &model));
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    std::vector<entity::Log> out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(out[i].FromRow(rows[i]).has_value());
    return out;
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<CountingRules> rules_ = std::make_shared<CountingRules>(Json::array());
  std::shared_ptr<FixedDependencies> deps_list_ = std::make_shared<FixedDependencies>(Json::object());
  std::shared_ptr<RecordingMQ> mq_ = std::make_shared<RecordingMQ>();
  std::shared_ptr<task::Pool> pool_ = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
  std::unique_ptr<oplog::Module> log_module_;
  std::shared_ptr<TableSchemaStore> store_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

}  // namespace core::schema::testing
