// The record reads while the database goes away, on servers of the test's own: a clear error on every face, and
// the reads answer again once the server is back.
#include <gtest/gtest.h>

#include "sql/private_server.h"
#include "tabledata/served_fixture.h"

namespace core::tabledata {
namespace {

using testing::ExpectClearError;
using testing::Reply;

struct Served : testing::ServedModule {
  using ServedModule::ServedModule;
  void Seed() {
    ServedModule::Seed();
    ASSERT_TRUE(db->Save(ctx, "p1", "T1", sql::Item(Json{{"id", "r1"}, {"name", "kept"}})));
  }
  Reply Call(const std::string& target) { return Send("GET", target); }
};

TEST(TabledataReadsFault, KilledDatabaseAnswersBothRoutesWithAnError) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(s.Call("/core/t/T1/d?query=%7B%22withCount%22%3Atrue%7D").headers.Get("Count"), "1");

  ASSERT_NO_FATAL_FAILURE(testing::KillServer(my.Pid()));
  for (const char* target : {"/core/t/T1/d", "/core/t/T1/d/r1"}) {
    ExpectClearError(s.Call(target), target);
  }
  opened->cleanup();
}

TEST(TabledataReadsFault, RestartedDatabaseServesTheSameRecordsAgain) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(pg.Restart(), 0);
  // Connections cut by the restart are not handed out again.
  auto listed = s.Call("/core/t/T1/d");
  for (int i = 0; i < 3 && listed.status != 200; ++i) listed = s.Call("/core/t/T1/d");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.Doc().size(), 1u) << listed.body;
  EXPECT_EQ(s.Call("/core/t/T1/d/r1").Doc().value("name", ""), "kept");
  opened->cleanup();
}

}  // namespace
}  // namespace core::tabledata
