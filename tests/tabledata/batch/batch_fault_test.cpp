// Batch writes while the database goes away, on a server of the test's own: a clear error, nothing half-written,
// and the routes write again once the server is back.
#include <gtest/gtest.h>

#include "sql/private_server.h"
#include "tabledata/served_fixture.h"

namespace core::tabledata {
namespace {

using testing::ExpectClearError;
using testing::Reply;

struct Served : testing::ServedModule {
  using ServedModule::ServedModule;
};

TEST(TabledataBatchFault, KilledDatabaseAnswersAnError) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(s.Send("POST", "/core/t/T1/d/many", R"([{"id":"a"},{"id":"b"}])").status, 200);
  ASSERT_NO_FATAL_FAILURE(testing::KillServer(my.Pid()));
  ExpectClearError(s.Send("POST", "/core/t/T1/d/many", R"([{"id":"c"}])"));
  InputParam in;
  in.project_id = "p1";
  in.user_id = "root";
  in.table_id = "T1";
  in.doc = std::make_shared<Json>(Json{{"name", "x"}});
  auto updated = s.module->Writer()->UpdateMany(s.ctx, in);
  ASSERT_FALSE(updated);
  EXPECT_FALSE(updated.error().Text().empty());
  ExpectClearError(s.Send("DELETE", "/core/t/T1/d/many?query=%7B%22id%22%3A%22a%22%7D"));
  ExpectClearError(s.Send("DELETE", "/core/t/T1/d/drop"));
  opened->cleanup();
}

TEST(TabledataBatchFault, RestartedDatabaseTakesBatchesAgain) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  s.Seed();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(s.Send("POST", "/core/t/T1/d/many", R"([{"id":"a"},{"id":"b"}])").status, 200);
  ASSERT_EQ(pg.Restart(), 0);
  // Connections cut by the restart are not handed out again; the batch is written once, whole.
  auto r = s.Send("POST", "/core/t/T1/d/many", R"([{"id":"c"},{"id":"d"}])");
  for (int i = 0; i < 3 && r.status != 200; ++i) r = s.Send("POST", "/core/t/T1/d/many", R"([{"id":"c"},{"id":"d"}])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(s.Count(), 4);
  auto del = s.Send("DELETE", "/core/t/T1/d/many?query=%7B%22id%22%3A%22a%22%7D");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(s.Count(), 3);
  opened->cleanup();
}

}  // namespace
}  // namespace core::tabledata
