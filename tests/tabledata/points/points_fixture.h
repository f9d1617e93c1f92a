// The table-data module as the app wires it for the data points, commands and grouped aggregates: the real
// permission service, the shared Redis for the latest values and the name caches, one dialect's record store.
#pragma once

#include <cstdlib>

#include "frame/redis/redis.h"
#include "tabledata/permission_service.h"
#include "tabledata/reads/reads_fixture.h"
#include "user/user_store.h"

namespace core::tabledata::testing {

class PointsTest : public ReadsTest {
 protected:
  void SetUp() override {
    ReadsTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    const char* addr = std::getenv("CORE_TEST_REDIS_ADDR");
    ASSERT_TRUE(addr != nullptr && *addr) << "CORE_TEST_REDIS_ADDR is not set: run scripts/services.sh start";
    config::RedisConf c;
    c.Addrs = {addr};
    c.PoolSize = 2;
    auto opened = redis::NewRedisDB(c);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    redis_ = *opened;
    Rewire(Redis());
  }
  void TearDown() override {
    if (redis_.client && !keys_.empty()) (void)redis_.client->Del(ctx_, keys_);
    if (redis_.cleanup) redis_.cleanup();
    ReadsTest::TearDown();
  }

  std::shared_ptr<redis::Client> Redis() {
    return std::shared_ptr<redis::Client>(redis_.client.get(), [](redis::Client*) {});
  }

  // The module over the fixture's stores with the given Redis (null: an app without one).
  void Rewire(std::shared_ptr<redis::Client> redis) {
    auto users = std::make_shared<user::UserStore>(Shared(), reader_tables_, nullptr);
    PermissionDeps d;
    d.clock = core::SystemClock();
    d.db = Shared();
    d.redis = Redis();
    d.users = users;
    d.tables = reader_tables_;
    d.records = std::make_shared<StoreRecordReader>(reader_store_, reader_tables_);
    d.root_user = "root";
    service_ = std::make_shared<PermissionService>(std::move(d));
    ModuleDeps deps;
    deps.clock = core::SystemClock();
    deps.db = Shared();
    deps.tables = reader_tables_;
    deps.records = reader_store_;
    deps.permissions = service_;
    deps.permission_service = service_;
    deps.data_interfaces = interfaces_;
    deps.root_user = "root";
    deps.redis = std::move(redis);
    module_ = std::make_unique<Module>(auther_, std::move(deps));
    http::RouteTable table({"/core/t", "/core/t/:table/d"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
  }

  // A definition with extra members of its function columns ("device", "computed"), written as the definition
  // service writes it.
  void CreateWith(const entity::TableSchema& def, const Json& extra) {
    ASSERT_TRUE(db_->CreateDB(ctx_, project_));
    ASSERT_TRUE(tables_->ChangeTableStructStruct(ctx_, project_, def));
    Json map = def.ToJson();
    for (const auto& [k, v] : extra.items()) map[k] = v;
    auto row = tables_->GetTableStruct(project_, map, def);
    ASSERT_TRUE(row) << row.error().Text();
    auto item = row->Item();
    auto st = tables_->CreateWrap(ctx_, project_, &item, def, schema::DashboardIdsOf(map),
                                  schema::TableSchemaStore::GetTableRelations(def));
    ASSERT_TRUE(st) << st.error().Text();
    st = tables_->ChangeTableStruct(ctx_, project_, def.id, def);
    ASSERT_TRUE(st) << st.error().Text();
    st = tables_->ChangeTableRecordStruct(ctx_, project_, "table_record", def);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // The latest value of a point of a record, as the drivers keep it.
  void Latest(const std::string& table, const std::string& record, const std::string& point, const std::string& v) {
    const std::string key = project_ + ":" + table + ":" + record + ":data";
    keys_.push_back(key);
    auto n = redis_.client->HSet(ctx_, key, {{point, v}});
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  void Text(const std::string& key, const std::string& v) {
    keys_.push_back(key);
    ASSERT_TRUE(redis_.client->Set(ctx_, key, v, redis::Expiration(0)).has_value());
  }

  Reply Post(const std::string& user, const std::string& target, const std::string& body) {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_},
                                                       {"Content-Type", "application/json"}};
    if (!user.empty()) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user));
    return system::testing::Serve(*engine_, "POST", target, h, body);
  }

  redis::Opened redis_;
  std::vector<std::string> keys_;
  std::shared_ptr<PermissionService> service_;
};

}  // namespace core::tabledata::testing
