// The first registration and the own profile while the Redis server of the test's own is stopped: a clear error,
// the database rows as the failure leaves them, no crash.
#include <gtest/gtest.h>

#include "auth/entry_module.h"
#include "auth/role_store.h"
#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "settings/setting_store.h"
#include "system/endpoint_fixture.h"
#include "tabledata/permission_fixture.h"

namespace core::auth {
namespace {

using namespace std::chrono_literals;
using sql::testing::DialectName;
using system::testing::Reply;
using tabledata::testing::kRoot;

// The fixture runs the registration and profile routes of an EntryModule against a Redis server of
// its own, so a test can stop that server without disturbing others. SetUp wires the module while
// Redis is up, and each test then calls Stop and sends its requests through Send. UserRows reads
// the users straight from the database, which shows what a failed request left behind. The
// database and the stores come from PermissionTest.
class EntryFaultTest : public tabledata::testing::PermissionTest {
 protected:
  void SetUp() override {
    PermissionTest::SetUp();
    // db_ can be null without a fatal failure, and then there is nothing to build the module on.
    if (HasFatalFailure() || db_ == nullptr) return;
    auto opened = private_redis_.Open();
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    private_ = *opened;
    // private_ keeps the ownership of the client; this pointer only lends it to the module, hence
    // the empty deleter.
    auto redis = std::shared_ptr<redis::Client>(private_.client.get(), [](redis::Client*) {});
    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";
    o.timeout = 1s;
    auto setting = settings::SettingStore::New(nullptr, Shared(), nullptr, o);
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    EntryDeps d;
    d.clock = core::SystemClock();
    d.auther = auther_;
    d.db = Shared();
    d.redis = redis;
    d.users = users_;
    d.roles = std::make_shared<RoleStore>(Shared());
    d.settings = *setting;
    d.tables = tables_;
    // The permissions use the same private client, so stopping the server cuts them off together
    // with the module.
    d.permissions = Make(redis);
    d.root_user = kRoot;
    module_ = std::make_unique<EntryModule>(std::move(d));
    http::RouteTable table({"/core/register", "/core/auth"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, TokenRuleGuard(auther_)).has_value());
  }
  // The engine goes before the module that its routes lead into, and the base, which owns the
  // database, goes last. The tests have already stopped the server, so Stop runs a second time
  // here. The cleanup function is empty if SetUp ended before the client was opened.
  void TearDown() override {
    engine_.reset();
    module_.reset();
    private_redis_.Stop();
    if (private_.cleanup) private_.cleanup();
    PermissionTest::TearDown();
  }
  Reply Send(const std::string& method, const std::string& target, const std::string& body,
             const std::string& user = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"x-request-project", project_},
                                                          {"Content-Type", "application/json"}};
    if (!user.empty()) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user));
    return system::testing::Serve(*engine_, method, target, h, body);
  }
  std::vector<entity::User> UserRows() {
    static const sql::TableModel model = entity::User::Model();
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, "user", sql::QueryOption{}, sql::Dest(rows, &model));
    EXPECT_TRUE(n.has_value());
    std::vector<entity::User> out;
    for (const auto& r : rows) {
      entity::User u;
      EXPECT_TRUE(u.FromRow(r).has_value());
      out.push_back(u);
    }
    return out;
  }

  std::shared_ptr<JWTAuth> auther_ = system::testing::TestAuther();
  tabledata::testing::PrivateRedis private_redis_;
  redis::Opened private_;
  std::unique_ptr<EntryModule> module_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_P(EntryFaultTest, RegistrationWithRedisStopped) {
  // Stopped only now, because SetUp needs a running server to open the client.
  private_redis_.Stop();
  // The login record cannot be written: the request fails, the project is registered nonetheless.
  Reply r = Send("POST", "/core/register/admin", R"({"password":"x"})");
  EXPECT_GE(r.status, 400) << r.body;
  EXPECT_NE(r.Doc().value("code", 0), 0);
  // The administrator's row is committed before the login record fails, so it survives the error
  // reply. That is why the second attempt is refused as a repeated registration instead of
  // completing the first.
  EXPECT_EQ(UserRows().size(), 1u);
  Reply again = Send("POST", "/core/register/admin", R"({"password":"x"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Doc().value("code", int64_t{0}), 120190012);
}

TEST_P(EntryFaultTest, ProfileChangeWithRedisStopped) {
  auto plain = UserRow("plain");
  plain.phone = "1";
  Put<entity::User>({plain});
  private_redis_.Stop();
  // The context cannot be stored: nothing of the change reaches the row.
  Reply r = Send("PUT", "/core/auth/user", R"({"phone":"2"})", "plain");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Doc().value("code", int64_t{0}), 120210028);
  auto rows = UserRows();
  ASSERT_EQ(rows.size(), 1u);
  // Together with the error this shows the order of the change: the context in Redis comes first,
  // and the row is not touched when that step fails.
  EXPECT_EQ(rows[0].phone, "1");
  // The read still answers, from the database or with an error.
  Reply info = Send("GET", "/core/auth/user", "", "plain");
  EXPECT_GE(info.status, 200);
}

CORE_SQL_DIALECTS(EntryFaultTest);

}  // namespace
}  // namespace core::auth
