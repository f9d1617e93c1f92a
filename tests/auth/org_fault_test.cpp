// Departments and roles while the database server (one of the test's own) goes away and comes back.
#include <gtest/gtest.h>

#include <csignal>

#include "auth/module.h"
#include "entity/dept.h"
#include "entity/role.h"
#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "sql/client.h"
#include "sql/private_server.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"
#include "user/user_store.h"

namespace core::auth {
namespace {

using system::testing::Reply;
using system::testing::Serve;

// Stands the module up on the given client and sends requests to it. auther comes first because
// the constructor hands it on and Call signs with the same object. Members die in reverse order,
// so the engine goes before the module whose routes it carries.
struct Served {
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  std::unique_ptr<Module> module;
  std::unique_ptr<http::Engine> engine;

  explicit Served(std::shared_ptr<sql::Client> db) {
    // The operation log, the department records and the broker stay unset: these tests only need
    // the database.
    ModuleDeps d;
    d.clock = core::SystemClock();
    d.auther = auther;
    d.db = db;
    d.users = std::make_shared<const user::UserStore>(db, nullptr, nullptr);
    d.root_user = "root";
    module = std::make_unique<Module>(std::move(d));
    http::RouteTable table({"/core/role", "/core/department"});
    module->Routes(table);
    engine = std::make_unique<http::Engine>("test");
    // A constructor cannot hold an ASSERT, which returns from the function, so a refused route
    // table is reported by EXPECT.
    EXPECT_TRUE(table.Register(*engine, auth::TokenRuleGuard(auther)).has_value());
  }
  Reply Call(const std::string& method, const std::string& target, std::string body = "",
             const std::string& user = "root") {
    return Serve(
        *engine, method, target,
        {{"x-request-project", "p1"}, {"Authorization", "Bearer " + system::testing::TokenFor(*auther, "p1", user)}},
        std::move(body));
  }
};

struct Case {
  std::string method, target, body, user = "root";
};

// The bodies are well-formed, so an error reply points at the database and not at the request. r1
// and d1 are the rows stored before the kill.
std::vector<Case> EveryRoute() {
  return {{"GET", "/core/role", ""},
          {"GET", "/core/role", "", "someone"},
          {"GET", "/core/role/r1", ""},
          {"GET", "/core/role/admin/check", "", "someone"},
          {"POST", "/core/role", R"({"name":"new"})"},
          {"PATCH", "/core/role/r1", R"({"description":"x"})"},
          {"PUT", "/core/role/r1", R"({"name":"r"})"},
          {"DELETE", "/core/role/r1", ""},
          {"GET", "/core/department", ""},
          {"GET", "/core/department", "", "someone"},
          {"GET", "/core/department/d1", "", "someone"},
          {"POST", "/core/department", R"({"name":"new"})"},
          {"PATCH", "/core/department/d1", R"({"name":"x"})"},
          {"PATCH", "/core/department/change/d1", R"({"id":"d9"})"},
          {"PUT", "/core/department/d1", R"({"name":"x"})"},
          {"DELETE", "/core/department/d1", ""},
          {"POST", "/core/department/recursion", R"(["d1"])"}};
}

TEST(OrgFaultTest, KilledDatabaseAnswersEveryRouteWithAnErrorAndLosesNothing) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  {
    Served s(opened->client);
    // Both writes must succeed first: they show that the routes work and make sure that r1 and d1
    // exist.
    ASSERT_EQ(s.Call("POST", "/core/role", R"({"id":"r1","name":"kept"})").status, 200);
    ASSERT_EQ(s.Call("POST", "/core/department", R"({"id":"d1","name":"kept"})").status, 200);

    int pid = my.Pid();
    // kill() with pid 0 would signal the test's own process group, and with -1 every process it
    // may reach, so a missing pid has to end the test here.
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    // Signal 0 delivers nothing and only asks whether the process exists. It is asked every 50 ms
    // for up to 5 s, so that the requests below do not race with the dying server.
    core::testing::WaitUntil([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(5), std::chrono::milliseconds(50));
    // The root user is an administrator without asking the store: his check needs no database.
    auto own = s.Call("GET", "/core/role/admin/check");
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(own.Doc()["data"], true) << own.body;
    for (const auto& c : EveryRoute()) {
      auto r = s.Call(c.method, c.target, c.body, c.user);
      EXPECT_GE(r.status, 400) << c.method << " " << c.target << ": " << r.body;
      EXPECT_TRUE(r.Doc().contains("code")) << c.method << " " << c.target << ": " << r.body;
      // The default "" makes a missing message fail in the same way as an empty one.
      EXPECT_FALSE(r.Doc().value("message", "").empty()) << c.method << ": " << r.body;
    }
  }
  // Runs after the block has destroyed the engine and module that use this client.
  opened->cleanup();
}

TEST(OrgFaultTest, ARestartedDatabaseServesTheRowsWrittenBefore) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  {
    Served s(opened->client);
    // u1 is only an id here, with no user row written; the link itself is what must survive the
    // restart.
    ASSERT_EQ(s.Call("POST", "/core/role", R"({"id":"r1","name":"kept","users":[{"id":"u1"}]})").status, 200);
    ASSERT_EQ(s.Call("POST", "/core/department", R"({"id":"d1","name":"kept"})").status, 200);
    ASSERT_EQ(pg.Restart(), 0);
    // The connections cut by the restart are not handed out again.
    auto listed = s.Call("GET", "/core/role");
    // Up to three more tries, four requests in all, ending at the first 200: a request may still
    // meet a connection that the restart cut.
    for (int i = 0; i < 3 && listed.status != 200; ++i) listed = s.Call("GET", "/core/role");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.Doc().size(), 1u);
    EXPECT_EQ(s.Call("GET", "/core/role/r1").Doc().value("name", ""), "kept");
    // The membership link came through too.
    auto of_member = s.Call("GET", "/core/role?query=" + system::testing::Escape(R"({"filter":{"usersId":"u1"}})"));
    ASSERT_EQ(of_member.status, 200) << of_member.body;
    ASSERT_EQ(of_member.Doc().size(), 1u) << of_member.body;
    EXPECT_EQ(of_member.Doc()[0].value("id", ""), "r1");
    auto depts = s.Call("GET", "/core/department");
    for (int i = 0; i < 3 && depts.status != 200; ++i) depts = s.Call("GET", "/core/department");
    EXPECT_EQ(depts.Doc().size(), 1u) << depts.body;
  }
  opened->cleanup();
}

}  // namespace
}  // namespace core::auth
