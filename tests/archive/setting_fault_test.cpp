// The settings while their PostgreSQL server is stopped and started again: every request is answered with an error
// reply that carries a code, in bounded time, and the same creation succeeds once the server is back.
#include <gtest/gtest.h>

#include <chrono>

#include "entity/helpers/store_fixture.h"
#include "setting_fixture.h"
#include "sql/private_server.h"

namespace core::archive {
namespace {

using testing::Code;

TEST(TableDataSettingFaultTest, AStoppedDatabaseIsAnsweredWithAnErrorAndTheRoutesComeBackWithIt) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 4;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  testing::SettingServer s;
  s.Build(opened->client);
  const std::string p = core::testing::RandomName("t_");
  ASSERT_NO_FATAL_FAILURE(testing::PutUsers(*opened->client, p));
  auto first = s.Call(p, testing::kAdmin, "POST", "/core/tabledataarchive", R"({"name":"a0","table":"t1"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.Doc().value("InsertedID", "");

  ASSERT_EQ(pg.Stop(), 0);
  const std::string post = R"({"name":"a1","table":"t1","interval":3})";
  struct Case {
    std::string user;
    std::string method;
    std::string target;
    std::string body;
  };
  // An ordinary user's write asks the database who he is; the administrator's answer may be kept.
  const std::vector<Case> cases = {
      {testing::kAdmin, "POST", "/core/tabledataarchive", post},
      {testing::kPlain, "POST", "/core/tabledataarchive", post},
      {testing::kRoot, "POST", "/core/tabledataclean", post},
      {testing::kPlain, "GET", "/core/tabledataarchive", ""},
      {testing::kPlain, "GET", "/core/tabledataarchive/" + id, ""},
      {testing::kRoot, "PATCH", "/core/tabledataarchive/" + id, R"({"interval":5})"},
      {testing::kRoot, "DELETE", "/core/tabledataarchive/" + id, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.method + " " + c.target);
    auto start = std::chrono::steady_clock::now();
    auto r = s.Call(p, c.user, c.method, c.target, c.body);
    // A bound that only a hang exceeds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_NE(r.status, 401) << r.body;
    EXPECT_GT(Code(r), 0) << r.body;
  }

  ASSERT_EQ(pg.Resume(), 0);
  auto again = s.Call(p, testing::kAdmin, "POST", "/core/tabledataarchive", post);
  ASSERT_EQ(again.status, 200) << again.body;
  auto list = s.Call(p, testing::kPlain, "GET", "/core/tabledataarchive?query=%7B%22withCount%22%3Atrue%7D");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.headers.Get("Count"), "2");
  (void)opened->client->DropDB(Ctx{}, p);
  opened->cleanup();
}

}  // namespace
}  // namespace core::archive
