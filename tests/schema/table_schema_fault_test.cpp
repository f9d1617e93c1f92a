// The table definitions with their servers gone: a broker of the test's own stopped under a creation, and a
// database of the test's own killed under reads and writes. Each answers a clear error or stands, and nothing hangs.
#include <gtest/gtest.h>

#include <signal.h>

#include "entity/helpers/store_fixture.h"
#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "oplog/module.h"
#include "schema/fixture.h"
#include "schema/module.h"
#include "schema/service_fixture.h"
#include "settings/setting_store.h"
#include "sql/private_server.h"
#include "support/private_mosquitto.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"

namespace core::schema {
namespace {

using namespace std::chrono_literals;
using system::testing::Reply;
using system::testing::Serve;

// The service over one database and broker, served in process.
struct Rig {
  // The checks here are EXPECT because the fatal ASSERT macros return from the function, which a
  // constructor does not allow. A setting store that fails to open therefore leaves a null
  // settings pointer, marks the test failed, and construction goes on.
  Rig(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> broker) {
    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";
    // A short timeout keeps a call to the setting store's address from eating into the
    // elapsed-time limits the tests measure.
    o.timeout = 1s;
    auto setting = settings::SettingStore::New(nullptr, db, nullptr, o);
    EXPECT_TRUE(setting.has_value());
    oplog::LogStoreDeps log_deps;
    log_deps.db = db;
    log_deps.settings = setting ? *setting : nullptr;
    log_module = std::make_unique<oplog::Module>(auther, core::SystemClock(), log_deps, "root");
    TableSchemaDeps deps;
    deps.clock = core::SystemClock();
    deps.store = std::make_shared<TableSchemaStore>(db, std::make_shared<testing::CountingRules>(Json::array()),
                                                    std::make_shared<testing::FixedDependencies>(Json::object()),
                                                    std::make_shared<RowTypeCaches>(core::SystemClock()));
    deps.login = std::make_shared<testing::FixedLogin>();
    deps.log = log_module->LogWriter();
    deps.mq = std::move(broker);
    deps.pool = pool;
    deps.root_user = "root";
    module = std::make_unique<Module>(auther, std::move(deps));
    // The module first lists its routes in the table, and only then does Register put them on the
    // engine. The guard checks tokens with the same auther that Call signs them with; another one
    // would turn every request away.
    http::RouteTable table({"/core/t/schema", "/core/t"});
    module->Routes(table);
    EXPECT_TRUE(table.Register(engine, auth::TokenRuleGuard(auther)).has_value());
  }
  // Each request is sent as "admin", whom PutUsers stores with the super flag, so visibility rules
  // do not get in the way of what the fault tests look at.
  Reply Call(const std::string& project, const std::string& method, const std::string& target,
             std::string body = "") {
    return Serve(engine, method, target,
                 {{"x-request-project", project},
                  {"Authorization", "Bearer " + system::testing::TokenFor(*auther, project, "admin")}},
                 std::move(body));
  }

  // Members are destroyed in reverse order: the engine and its handlers go first, then the module
  // and the log module, and the pool and auther they were built with are released last. Keep this
  // order when adding a member.
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  std::shared_ptr<task::Pool> pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
  std::unique_ptr<oplog::Module> log_module;
  std::unique_ptr<Module> module;
  http::Engine engine{"test"};
};

TEST(TableSchemaFault, AStoppedBrokerDoesNotUndoOrHoldACreation) {
  ASSERT_FALSE(core::testing::Env("CORE_TEST_SQLITE_DIR").empty()) << "source <(scripts/services.sh env)";
  core::testing::PrivateMosquitto broker;
  ASSERT_TRUE(broker.Start("schema-fault"));
  auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
  auto opened = mq::NewMQ(broker.Conf(), "core-test", pool);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  sql::Client* db = core::testing::SharedStore("sqlite3");
  ASSERT_NE(db, nullptr);
  const std::string project = core::testing::RandomName("t_");
  Ctx ctx;
  ASSERT_TRUE(db->CreateDB(ctx, project).has_value());
  ASSERT_TRUE(testing::PutUsers(ctx, *db, project).has_value());
  {
    // The empty deleter leaves the shared client alive when the rig ends, since DropDB below still
    // needs it. The enclosing block ends the rig, and with it the module's hold on the broker,
    // before the broker's cleanup runs.
    Rig rig(std::shared_ptr<sql::Client>(db, [](sql::Client*) {}), opened->mq);
    // The broker stops after the client was opened and before the first request, so the creation
    // meets a connection whose server has gone, not one that never opened.
    broker.Stop();
    // The lookup property gives the creation an add notice to publish; a definition without one
    // would have less reason to touch the broker.
    const Json lookup{{"config", "查找引用"}, {"key", "ref"}};
    auto started = std::chrono::steady_clock::now();
    auto r = rig.Call(project, "POST", "/core/t/schema",
                      Json{{"id", "quiet"}, {"title", "quiet"}, {"schema", {{"properties", {{"ref", lookup}}}}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // Reading the definition back shows that the row was really stored, which the 200 alone would
    // not prove.
    auto got = rig.Call(project, "GET", "/core/t/schema/quiet");
    EXPECT_EQ(got.Doc().value("title", ""), "quiet") << got.body;
  }
  opened->cleanup();
  (void)db->DropDB(ctx, project);
}

TEST(TableSchemaFault, AKilledDatabaseAnswersAClearError) {
  // The server is private to this test because SIGKILL would take a shared one away from the other
  // tests.
  sql::testing::PrivateMariaDB server;
  ASSERT_TRUE(server.Start());
  auto opened = sql::NewDB(server.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::shared_ptr<sql::Client> db = opened->client;
  const std::string project = core::testing::RandomName("t_");
  Ctx ctx;
  ASSERT_TRUE(db->CreateDB(ctx, project).has_value());
  ASSERT_TRUE(testing::PutUsers(ctx, *db, project).has_value());
  auto recording = std::make_shared<testing::RecordingMQ>();
  Rig rig(db, recording);
  // This creation shows that the rig works while the server lives, so the errors below come from
  // the kill. It also leaves the row "before" that the later requests name.
  ASSERT_EQ(rig.Call(project, "POST", "/core/t/schema", R"({"id":"before","title":"before"})").status, 200);

  ::kill(server.Pid(), SIGKILL);
  // Signal 0 delivers nothing and only asks whether the process still exists. The requests start
  // once it is gone.
  core::testing::WaitUntil([&] { return ::kill(server.Pid(), 0) != 0; }, std::chrono::seconds(5), 50ms);
  auto started = std::chrono::steady_clock::now();
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/core/t/schema", R"({"id":"after","title":"after"})"},
           {"GET", "/core/t/schema?query=" + system::testing::Escape(R"({"withCount":true})"), ""},
           {"GET", "/core/t/schema/before", ""},
           {"PATCH", "/core/t/schema/before", R"({"title":"x"})"},
           {"PUT", "/core/t/schema/before", R"({"title":"x"})"},
           {"PATCH", "/core/t/schema/change/before", R"({"id":"moved"})"},
           {"DELETE", "/core/t/schema/before", ""},
           {"GET", "/core/t/schema/tag/before", ""},
           {"GET", "/core/t/schema/command/before", ""},
           {"GET", "/core/t/schema/child/before", ""},
           {"GET", "/core/t/status/stats?query=" + system::testing::Escape(R"({"tableIds":["before"]})"), ""}}) {
    SCOPED_TRACE(method + " " + target);
    auto r = rig.Call(project, method, target, body);
    // Any 4xx or 5xx status will do, but the body must still be a JSON object with a message, so
    // an empty or cut-off answer fails.
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_TRUE(r.Doc().is_object()) << r.body;
    EXPECT_FALSE(r.Doc().value("message", "").empty()) << r.body;
  }
  // The limit covers all eleven requests together, about five seconds each on average, so a single
  // long stall is enough to break it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // Nothing was announced for the creation that failed.
  EXPECT_TRUE(recording->Sent("searchRelate/add/" + project + "/after").empty());
}

}  // namespace
}  // namespace core::schema
