// The permission service over one dialect and the shared Redis, in a project of its own: users, roles, departments
// and links written as rows, user tables created as the definition service creates them, and the login hash of the
// project removed afterwards.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cache/user.h"
#include "entity/dept.h"
#include "entity/role.h"
#include "entity/setting.h"
#include "frame/config/config.h"
#include "frame/redis/redis.h"
#include "sql/private_server.h"
#include "support/private_redis.h"
#include "support/wait.h"
#include "tabledata/fixture.h"
#include "tabledata/permission_service.h"
#include "user/user_store.h"

namespace core::tabledata::testing {

inline constexpr const char* kRoot = "root";

// The department records a user is linked to, read through the record store.
class StoreUserRecords final : public user::RecordReader {
 public:
  // The pointer is borrowed: the store has to outlive this reader.
  explicit StoreUserRecords(const TableDataStore* store) : store_(store) {}
  // The plain filter argument is ignored and the selection is taken from the option alone.
  // Relations are not expanded, because the mapping passed on is empty. A store error is handed
  // back as it came.
  Result<std::vector<Json>> Query(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                  const Json&, const entity::TableSchema& def,
                                  const sql::QueryOption& option) const override {
    std::vector<Json> out;
    auto n = store_->Query(ctx, project, table_id, option, RelateMapping{}, def, out);
    if (!n) return Fail(n.error());
    return out;
  }

 private:
  const TableDataStore* store_;
};

// Answers dashboard ids from two lists that a test fills in. A null filter yields the first list,
// and a filter of whatever content yields the second; both start empty.
class FixedDashboards final : public DashboardIdSource {
 public:
  Result<std::vector<std::string>> QueryIds(const Ctx&, std::string_view, const Json& filter) const override {
    if (filter.is_null()) return all;
    return own;
  }
  std::vector<std::string> all;
  std::vector<std::string> own;
};

// A Redis server of the test's own on a free port, so that stopping it touches nobody else's tests, with a client
// of its own.
class PrivateRedis : public core::testing::PrivateRedis {
 public:
  // A client once the server answers; an error when it never came up.
  Result<redis::Opened> Open() {
    config::RedisConf c;
    c.Addrs = {"127.0.0.1:" + std::to_string(port())};
    c.PoolSize = 1;
    // Holds an error from the start, and each failed attempt replaces it, so after the time is up
    // the caller sees the last connection error.
    Result<redis::Opened> last = Fail(Errorf("redis-server did not start"));
    // The server process needs a moment before it accepts connections, so opening is retried every
    // 50 ms for up to 5 seconds. The caller must run the returned cleanup itself.
    core::testing::WaitUntil([&] { return (last = redis::NewRedisDB(c)).has_value(); }, std::chrono::seconds(5),
                             std::chrono::milliseconds(50));
    return last;
  }
};

// Base for tests of the permission service. Derived fixtures call SetUp first and check db_ before
// they write rows. Redis is shared with other tests, so entries must stay under LoginKey, which
// TearDown deletes.
class PermissionTest : public TableDataTest {
 protected:
  void SetUp() override {
    TableDataTest::SetUp();
    if (db_ == nullptr) return;
    const char* addr = std::getenv("CORE_TEST_REDIS_ADDR");
    // A missing address is a failure rather than a skip, so a run without Redis cannot pass
    // unnoticed.
    ASSERT_TRUE(addr != nullptr && *addr) << "CORE_TEST_REDIS_ADDR is not set: run scripts/services.sh start";
    config::RedisConf c;
    c.Addrs = {addr};
    c.PoolSize = 2;
    auto opened = redis::NewRedisDB(c);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    redis_ = *opened;
    clock_ = std::make_shared<FakeClock>();
    dashboards_ = std::make_shared<FixedDashboards>();
    ASSERT_TRUE(db_->CreateDB(ctx_, project_));
    // The deleter does nothing because redis_ keeps the client. The service may therefore not be
    // used after TearDown has run the cleanup.
    service_ = Make(std::shared_ptr<redis::Client>(redis_.client.get(), [](redis::Client*) {}));
  }

  // The order matters: deleting the login hash needs a live client, and the cleanup ends it. Both
  // members are tested first because SetUp may have returned before Redis was opened.
  void TearDown() override {
    if (redis_.client) (void)redis_.client->Del(ctx_, {LoginKey()});
    if (redis_.cleanup) redis_.cleanup();
    TableDataTest::TearDown();
  }

  // Wires a new service to the given client, which lets a test use a Redis other than the shared
  // one. It also replaces user_records_ and users_, so a service and a user store obtained earlier
  // no longer match these members.
  std::shared_ptr<PermissionService> Make(std::shared_ptr<redis::Client> redis) {
    user_records_ = std::make_shared<StoreUserRecords>(store_.get());
    users_ = std::make_shared<user::UserStore>(Shared(), tables_, user_records_);
    PermissionDeps d;
    d.db = Shared();
    d.redis = std::move(redis);
    d.users = users_;
    d.tables = tables_;
    // The reader borrows store_ through another empty deleter. store_ stays the owner and must
    // outlive the service.
    d.records = std::make_shared<StoreRecordReader>(
        std::shared_ptr<const TableDataStore>(store_.get(), [](const TableDataStore*) {}), tables_);
    d.dashboards = dashboards_;
    d.clock = clock_;
    d.root_user = kRoot;
    return std::make_shared<PermissionService>(std::move(d));
  }

  // The project comes first in the key, so a project "p1" uses "p1:loginInfo" and cannot overwrite
  // the contexts of another.
  std::string LoginKey() const { return project_ + ":loginInfo"; }

  // The user id is the hash field and the JSON text its value. Seeding the same user again
  // replaces the whole context, which is how a test removes a key from it. Writing straight to
  // Redis bypasses the building of a context from rows.
  void SeedContext(const std::string& user_id, const Json& doc) {
    auto n = redis_.client->HSet(ctx_, LoginKey(), {{user_id, doc.dump()}});
    ASSERT_TRUE(n) << n.error().Text();
  }
  // A failed command is recorded as a test failure and answers false, so a caller expecting no
  // context still fails.
  bool HasContext(const std::string& user_id) {
    auto v = redis_.client->Do(ctx_, {"HEXISTS", LoginKey(), user_id});
    EXPECT_TRUE(v) << v.error().Text();
    return v && v->Integer().value_or(0) == 1;
  }

  // Copies just the keys named here and ignores others; a column whose key is absent keeps the
  // entity's default. The settings, the warning filter and the permission are stored as JSON text.
  // A wrong type for "isSuper", "type" or "onlyNode" throws.
  entity::User UserRow(const std::string& id, Json extra = Json::object()) {
    entity::User u;
    u.id = id;
    u.name = id;
    if (extra.contains("isSuper")) u.is_super = extra["isSuper"].get<bool>();
    if (extra.contains("type")) u.type = extra["type"].get<std::string>();
    if (extra.contains("onlyNode")) u.only_node = extra["onlyNode"].get<bool>();
    if (extra.contains("tableSetting")) u.table_setting = extra["tableSetting"].dump();
    if (extra.contains("tableDataSetting")) u.table_data_setting = extra["tableDataSetting"].dump();
    if (extra.contains("warningFilter")) u.warning_filter = extra["warningFilter"].dump();
    if (extra.contains("permission")) u.permission = extra["permission"].dump();
    return u;
  }
  void Users(const std::vector<entity::User>& rows) { Put<entity::User>(rows); }
  // The second value of a pair has two uses: a text becomes the role's name, a list becomes its
  // permission. With a list the name falls back to the id, and an empty list is stored as "[]",
  // not left unset.
  void Roles(const std::vector<std::pair<std::string, Json>>& roles) {
    std::vector<entity::Role> rows;
    for (const auto& [id, perms] : roles) {
      entity::Role r;
      r.id = id;
      r.name = perms.is_string() ? perms.get<std::string>() : id;
      if (perms.is_array()) r.permission = perms.dump();
      rows.push_back(r);
    }
    Put<entity::Role>(rows);
  }
  void UserRoles(const std::vector<std::pair<std::string, std::string>>& links) {
    std::vector<entity::UserRole> rows;
    // The counter is shared with UserDepts, so link ids keep rising across both tables and
    // repeated calls do not collide.
    for (const auto& [u, r] : links) rows.push_back(entity::UserRole{++link_id_, u, r});
    Put<entity::UserRole>(rows);
  }
  // Each link is user id, department id and the id of the table that holds the department, in that
  // order.
  void UserDepts(const std::vector<std::tuple<std::string, std::string, std::string>>& links) {
    std::vector<entity::UserDept> rows;
    for (const auto& [u, d, t] : links) rows.push_back(entity::UserDept{++link_id_, u, d, t});
    Put<entity::UserDept>(rows);
  }

  // A department-type table "DT" with a parent self-relation and management scopes.
  void DeptTable() {
    // "dataAuth" marks the table as holding departments. Call this before writing rows to DT.
    CreateDefinition(Definition("DT",
                                Json{{"name", {{"type", "string"}}},
                                     {"parent", {{"type", "object"}, {"relateTo", "DT"}}},
                                     {"tableSetting", {{"type", "array"}}},
                                     {"tableDataSetting", {{"type", "array"}}}},
                                std::vector<std::string>{"dataAuth"}));
  }

  // Returns a value, so it cannot use ASSERT; a failed load is recorded and an empty user comes
  // back for the test to go on with.
  entity::User Loaded(const std::string& id) {
    auto u = users_->Get(ctx_, project_, id);
    EXPECT_TRUE(u) << u.error().Text();
    return u ? *u : entity::User{};
  }

  redis::Opened redis_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<FixedDashboards> dashboards_;
  std::shared_ptr<StoreUserRecords> user_records_;
  std::shared_ptr<user::UserStore> users_;
  std::shared_ptr<PermissionService> service_;
  uint64_t link_id_ = 0;
};

// The ids of the records of `table` that a filter document selects.
inline std::vector<std::string> Ids(const std::map<std::string, Json>& by_id) {
  // The map sorts its keys, so the result is in byte order whatever order the database used.
  // Expected lists must follow it: "r1" comes before "rA" because digits sort before letters.
  std::vector<std::string> out;
  for (const auto& [k, v] : by_id) out.push_back(k);
  return out;
}

}  // namespace core::tabledata::testing
