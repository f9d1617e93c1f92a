// Record creation while the database goes away, on a server of the test's own: a clear error, no crash, and the
// route writes again once the server is back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "sql/private_server.h"
#include "support/files.h"
#include "support/log_file.h"
#include "tabledata/served_fixture.h"

namespace core::tabledata {
namespace {

using testing::ExpectClearError;
using testing::Reply;

struct Served : testing::ServedModule {
  using ServedModule::ServedModule;
  Reply Post(const std::string& body) { return Send("POST", "/core/t/T1/d", body); }
};

TEST(TabledataCreateFault, KilledDatabaseAnswersAnError) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(s.Post(R"({"name":"a"})").status, 200);
  ASSERT_NO_FATAL_FAILURE(testing::KillServer(my.Pid()));
  ExpectClearError(s.Post(R"({"name":"b"})"));
  opened->cleanup();
}

// A write that meets a stopped database is the server's fault, not the caller's: an error line that names the
// store, though the reply's status is the store's 400.
TEST(TabledataCreateFault, AStoppedDatabaseIsLoggedAsAnError) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(s.Post(R"({"name":"a"})").status, 200);
  ASSERT_EQ(pg.Stop(), 0);
  const std::string path = ::testing::TempDir() + "create_fault_" + std::to_string(::getpid()) + ".log";
  std::string lines;
  {
    ::core::testing::LogFile log(path);
    ExpectClearError(s.Post(R"({"name":"b"})"));
    lines = log.Finish();
  }
  bool named = false;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.find("level=ERROR") == std::string::npos) continue;
    named = named || line.find("connect") != std::string::npos || line.find("sql") != std::string::npos;
    EXPECT_EQ(line.find("拒绝请求"), std::string::npos) << line;
  }
  EXPECT_TRUE(named) << lines;
  std::remove(path.c_str());
  opened->cleanup();
}

TEST(TabledataCreateFault, RestartedDatabaseTakesWritesAgain) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(s.Post(R"({"id":"r1","name":"a"})").status, 200);
  ASSERT_EQ(pg.Restart(), 0);
  // Connections cut by the restart are not handed out again.
  auto r = s.Post(R"({"id":"r2","name":"b"})");
  for (int i = 0; i < 3 && r.status != 200; ++i) r = s.Post(R"({"id":"r2","name":"b"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Nothing was lost and nothing written twice.
  sql::QueryOption q;
  auto n = s.db->Count(s.ctx, "p1", "T1", q, nullptr);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  opened->cleanup();
}

// Updates and deletions against a database that went away answer an error; nothing claims success.
TEST(TabledataCreateFault, ChangesOfAKilledDatabaseAnswerAnError) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(s.Post(R"({"id":"r1","name":"a"})").status, 200);
  ASSERT_EQ(s.Send("PATCH", "/core/t/T1/d/r1", R"({"name":"b"})").status, 200);
  ASSERT_NO_FATAL_FAILURE(testing::KillServer(my.Pid()));
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", R"({"name":"c"})"}, {"PUT", R"({"name":"c"})"}, {"DELETE", ""}}) {
    auto r = s.Send(method, "/core/t/T1/d/r1", body);
    EXPECT_GE(r.status, 400) << method << " " << r.body;
    EXPECT_TRUE(r.Doc().contains("code")) << method << " " << r.body;
  }
  opened->cleanup();
}

}  // namespace
}  // namespace core::tabledata
