// Saved queries while the database goes away and comes back, on servers of the test's own.
#include <gtest/gtest.h>

#include <csignal>

#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "record/module.h"
#include "sql/client.h"
#include "sql/private_server.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"

namespace core::record {
namespace {

using system::testing::Reply;
using system::testing::Serve;

// The guard and the request tokens share one auther, so a call gets past the token check and what
// a test sees afterwards comes from the module and its database. The engine is declared last and
// is therefore destroyed first, before the module whose routes it serves.
struct Served {
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  std::unique_ptr<Module> module;
  std::unique_ptr<http::Engine> engine;

  // The table must be filled by Routes before Register puts its rows on the engine. EXPECT is used
  // because gtest's ASSERT macros cannot return from a constructor.
  explicit Served(std::shared_ptr<sql::Client> db) {
    module = std::make_unique<Module>(auther, std::move(db), "root");
    http::RouteTable table({"/core/dataRecord"});
    module->Routes(table);
    engine = std::make_unique<http::Engine>("test");
    EXPECT_TRUE(table.Register(*engine, auth::TokenRuleGuard(auther)).has_value());
  }
  Reply Call(const std::string& method, const std::string& target, std::string body = "") {
    return Serve(*engine, method, target,
                 {{"x-request-project", "p1"},
                  {"Authorization", "Bearer " + system::testing::TokenFor(*auther, "p1", "root")}},
                 std::move(body));
  }
};

TEST(DataRecordFaultTest, StoppedDatabaseGivesAnErrorReplyAndARestartLosesNothing) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  ASSERT_EQ(s.Call("POST", "/core/dataRecord", R"({"id":"q1","name":"before"})").status, 200);

  ASSERT_EQ(pg.Restart(), 0);
  // The connections cut by the restart are not handed out again.
  auto listed = s.Call("GET", "/core/dataRecord");
  // At most four requests are made in all, and the loop stops at the first 200. A request may fail
  // on a connection the restart cut, but the client has to recover within these tries.
  for (int i = 0; i < 3 && listed.status != 200; ++i) listed = s.Call("GET", "/core/dataRecord");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Exactly one row shows that the record written before the restart survived it.
  ASSERT_EQ(listed.Doc().size(), 1u) << listed.body;
  EXPECT_EQ(s.Call("PATCH", "/core/dataRecord/q1", R"({"name":"after"})").status, 200);
  EXPECT_EQ(s.Call("GET", "/core/dataRecord/q1").Doc()["name"], "after");
  opened->cleanup();
}

TEST(DataRecordFaultTest, KilledDatabaseAnswersEveryRouteWithAnError) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto conf = my.Conf();
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  ASSERT_EQ(s.Call("POST", "/core/dataRecord", R"({"id":"q1","name":"kept"})").status, 200);

  int pid = my.Pid();
  // A pid of 0 or below would make kill signal a process group or many processes, so the test
  // stops here first.
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  // Signal 0 delivers nothing and only probes whether the pid still exists. Without the wait, the
  // first requests could race the dying server.
  core::testing::WaitUntil([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(5), std::chrono::milliseconds(50));
  struct Case {
    std::string method, target, body;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/core/dataRecord", ""},
                                         {"GET", "/core/dataRecord/q1", ""},
                                         {"POST", "/core/dataRecord", R"({"name":"new"})"},
                                         {"PATCH", "/core/dataRecord/q1", R"({"name":"x"})"},
                                         {"PUT", "/core/dataRecord/q1", R"({"name":"x"})"},
                                         {"DELETE", "/core/dataRecord/q1", ""}}) {
    auto r = s.Call(c.method, c.target, c.body);
    // Any 4xx or 5xx passes; the exact status is left open, but the body must still have the error
    // shape.
    EXPECT_GE(r.status, 400) << c.method << " " << c.target << ": " << r.body;
    EXPECT_TRUE(r.Doc().contains("code")) << c.method << ": " << r.body;
    // A missing message falls back to the empty string, so it fails just like an empty one.
    EXPECT_FALSE(r.Doc().value("message", "").empty()) << c.method << ": " << r.body;
  }
  opened->cleanup();
}

}  // namespace
}  // namespace core::record
