// The record reads with the real permission service behind them, as the app wires them: the caller's stored login
// context (seeded in the shared Redis) decides what the list and the read by id show, and the department-scope
// route is served by the same module.
#include "entity/user.h"
#include "frame/redis/redis.h"
#include "reads_fixture.h"
#include "tabledata/permission_service.h"
#include "user/user_store.h"

namespace core::tabledata::testing {
namespace {

class TabledataPermissionReads : public ReadsTest {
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

    auto def = Definition("T1", Json{{"name", {{"type", "string"}}}});
    CreateDefinition(def);
    PutRows("T1", {Json{{"id", "a"}, {"name", "甲"}, {"creator", "u1"}},
                   Json{{"id", "b"}, {"name", "乙"}, {"creator", "u2"}}});
    entity::User u1;
    u1.id = "u1";
    u1.name = "用户一";
    Put(std::vector{u1});

    auto users = std::make_shared<user::UserStore>(Shared(), reader_tables_, nullptr);
    PermissionDeps d;
    d.clock = core::SystemClock();
    d.db = Shared();
    d.redis = std::shared_ptr<redis::Client>(redis_.client.get(), [](redis::Client*) {});
    d.users = users;
    d.tables = reader_tables_;
    d.records = std::make_shared<StoreRecordReader>(reader_store_, reader_tables_);
    d.root_user = "root";
    service_ = std::make_shared<PermissionService>(std::move(d));
    BuildModule(service_);
  }
  void TearDown() override {
    if (redis_.client) (void)redis_.client->Del(ctx_, {project_ + ":loginInfo"});
    if (redis_.cleanup) redis_.cleanup();
    ReadsTest::TearDown();
  }
  void Seed(const std::string& user, const Json& context) {
    auto n = redis_.client->HSet(ctx_, project_ + ":loginInfo", {{user, context.dump()}});
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }

  redis::Opened redis_;
  std::shared_ptr<PermissionService> service_;
};

TEST_P(TabledataPermissionReads, TheStoredContextDecidesWhatTheCallerSees) {
  Seed("u1", Json{{"roles", Json::array()},
                  {"nodeInUser", Json::array({Json{{"tableId", "T1"}, {"data", {"a"}}, {"all", false}}})}});
  auto list = List("u1", "T1", Json{{"withCount", true}});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.headers.Get("Count"), "1");
  ASSERT_EQ(list.Doc().size(), 1u) << list.body;
  EXPECT_EQ(list.Doc()[0].value("id", ""), "a");
  EXPECT_EQ(Call("u1", "/core/t/T1/d/b").body, "{}");
  EXPECT_EQ(Call("u1", "/core/t/T1/d/a").Doc().value("id", ""), "a");

  // A table the context does not name shows nothing, without an error.
  auto other = Definition("T9", Json{{"name", {{"type", "string"}}}});
  CreateDefinition(other);
  PutRows("T9", {Json{{"id", "z"}, {"name", "丙"}}});
  auto none = List("u1", "T9", Json());
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");

  // On a table with a permission object the view entry narrows the grant: "self" keeps the caller's own records.
  auto guarded = Definition("T2", Json{{"name", {{"type", "string"}}}});
  guarded.permission = Json{{"view", {{"permissionLimit", {"self"}}}}};
  CreateDefinition(guarded);
  PutRows("T2", {Json{{"id", "m"}, {"creator", "u1"}}, Json{{"id", "o"}, {"creator", "u2"}}});
  Seed("u1", Json{{"id", "u1"},
                  {"roles", Json::array()},
                  {"nodeInUser", Json::array({Json{{"tableId", "T2"}, {"data", nullptr}, {"all", true}}})}});
  auto own = List("u1", "T2", Json());
  ASSERT_EQ(own.status, 200) << own.body;
  ASSERT_EQ(own.Doc().size(), 1u) << own.body;
  EXPECT_EQ(own.Doc()[0].value("id", ""), "m");
  // A stored context without roles cannot be matched against the entry: refused by its code.
  Seed("u1", Json{{"id", "u1"}, {"nodeInUser", Json::array({Json{{"tableId", "T2"}, {"data", nullptr}, {"all", true}}})}});
  auto refused = List("u1", "T2", Json());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.Doc().value("code", 0), 120210017) << refused.body;
}

TEST_P(TabledataPermissionReads, DepartmentScopeRouteIsServedByTheModule) {
  auto r = system::testing::Serve(*engine_, "POST", "/core/t/dept",
                                  system::testing::ProjectHeaders(*auther_, project_, "u1"), R"({"data":"x"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("未传入需要过滤的部门ID"), std::string::npos) << r.body;
}

TABLEDATA_DIALECTS(TabledataPermissionReads);

}  // namespace
}  // namespace core::tabledata::testing
