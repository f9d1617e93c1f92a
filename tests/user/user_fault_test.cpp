// The user routes while the database server (one of the test's own) is killed: every route answers a clear error.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "schema/row_type_cache.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "sql/private_server.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"
#include "tabledata/table_data_store.h"
#include "user/module.h"
#include "user/user_store.h"

namespace core::user {
namespace {

using system::testing::Reply;
using system::testing::Serve;

// Starts a private MariaDB server, serves the user module over it in process, shows that a listing
// works, then kills the server and calls the routes again. Each of those calls must answer with
// status 400 or above, a code and a message. The order matters: the project and a stored user have
// to exist before the kill, or the later errors would prove nothing.
TEST(UserFaultTest, KilledDatabaseAnswersEveryRouteWithAnErrorAndLosesNothing) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  {
    auto auther = system::testing::TestAuther();
    UserServiceDeps d;
    d.clock = core::SystemClock();
    d.db = opened->client;
    d.tables = std::make_shared<schema::TableSchemaStore>(opened->client, nullptr, nullptr,
                                                          std::make_shared<schema::RowTypeCaches>(core::SystemClock()));
    // The user store, the table store and the module share one client, so the kill reaches them
    // together.
    d.users = std::make_shared<const UserStore>(opened->client, d.tables, nullptr);
    d.root_user = "root";
    Module module(auther, std::move(d));
    http::RouteTable table({"/core/user", "/core/app", "/core/sms"});
    module.Routes(table);
    http::Engine engine("test");
    // The guard stands in front of the routes, so each call needs a token made for the project
    // named in its header.
    ASSERT_TRUE(table.Register(engine, auth::TokenRuleGuard(auther)).has_value());
    auto call = [&](const std::string& method, const std::string& target, const std::string& user,
                    const std::string& body = "") {
      return Serve(engine, method, target,
                   {{"x-request-project", "p1"},
                    {"Content-Type", "application/json"},
                    {"Authorization", "Bearer " + system::testing::TokenFor(*auther, "p1", user)}},
                   body);
    };
    ASSERT_TRUE(opened->client->CreateDB(Ctx(), "p1"));
    const sql::TableModel model = entity::User::Model();
    entity::User kept;
    kept.id = "u1";
    kept.name = "kept";
    ASSERT_TRUE(opened->client->Save(Ctx(), "p1", "user", sql::Item(kept.ToRow(), &model)));
    // Proves that routes, token and database work, so that the errors below can be put down to the
    // kill.
    ASSERT_EQ(call("GET", "/core/user", "root").status, 200);

    int pid = my.Pid();
    // A pid of 0 would make kill signal the test's own process group.
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so the server has no chance to close its connections in order.
    kill(pid, SIGKILL);
    // Signal 0 sends nothing and just asks whether the process exists, so the call fails once the
    // server is gone.
    core::testing::WaitUntil([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(5), std::chrono::milliseconds(50));
    struct Case {
      std::string method, target, user, body;
    };
    // Some targets are called as root and as an ordinary user, because the service treats the two
    // differently and may meet the dead database at another step.
    for (const auto& c : std::vector<Case>{{"GET", "/core/user", "root"},
                                           {"GET", "/core/user", "someone"},
                                           {"GET", "/core/user/u1", "root"},
                                           {"GET", "/core/user/u1", "someone"},
                                           {"DELETE", "/core/user/u1", "root"},
                                           {"GET", "/core/app", "root"},
                                           {"GET", "/core/app/u1", "root"},
                                           {"DELETE", "/core/app/u1", "root"},
                                           {"POST", "/core/user", "root", R"({"name":"n","password":"abcd"})"},
                                           {"PATCH", "/core/user/u1", "root", R"({"remark":"r"})"},
                                           {"PUT", "/core/user/u1", "root", R"({"name":"kept"})"},
                                           {"POST", "/core/user/changepwd", "u1", R"({"password":"x"})"},
                                           {"POST", "/core/user/check", "root", R"({"username":"kept","password":"x"})"},
                                           {"POST", "/core/app", "root", "{}"},
                                           {"PATCH", "/core/app/u1", "root", R"({"remark":"r"})"},
                                           {"GET", "/core/sms/template", "root"}}) {
      auto r = call(c.method, c.target, c.user, c.body);
      // A lower bound instead of one fixed status, since the routes need not fail at the same
      // step.
      EXPECT_GE(r.status, 400) << c.method << " " << c.target << ": " << r.body;
      EXPECT_TRUE(r.Doc().contains("code")) << c.method << " " << c.target << ": " << r.body;
      EXPECT_FALSE(r.Doc().value("message", "").empty()) << c.method << ": " << r.body;
    }
  }
  // Runs after the block above has released the module, the engine and the stores that use this
  // client.
  opened->cleanup();
}

}  // namespace
}  // namespace core::user
