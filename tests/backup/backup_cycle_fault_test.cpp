// The backup plans while a PostgreSQL server of the test's own is stopped and started again: a plan that cannot be
// stored leaves no job behind, the reads answer their errors, and everything works again once the server is back.
#include <gtest/gtest.h>

#include "backup/backup_cycle_fixture.h"
#include "entity/helpers/store_fixture.h"
#include "sql/private_server.h"

namespace core::backup {
namespace {

using testing::CycleServed;
using testing::LocalAt;
using testing::LogFile;

TEST(BackupCycleFaultTest, AStoppedDatabaseRefusesThePlanAndLeavesNoJobBehind) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 4;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  const std::string project = core::testing::RandomName("t_");
  auto served = std::make_unique<CycleServed>(opened->client, project, LocalAt(2026, 5, 14, 10, 0, 0));
  const auto plan = [](const std::string& name) {
    return Json{
        {"name", name}, {"fileName", "f"}, {"cycle", {{"count", 1}, {"unit", "h"}}}, {"item", {{"mongodb", true}}}}
        .dump();
  };
  ASSERT_EQ(served->Call("POST", "/core/backupCycle", plan("p0")).status, 200);
  ASSERT_EQ(served->Call("DELETE", "/core/backupCycle/" + served->IdOf("p0")).status, 200);
  ASSERT_EQ(served->scheduler->Size(), 0u);

  ASSERT_EQ(pg.Stop(), 0);
  auto made = served->Call("POST", "/core/backupCycle", plan("p1"));
  EXPECT_EQ(made.status, 400) << made.body;
  EXPECT_EQ(made.Doc().value("code", 0), 120250001) << made.body;
  EXPECT_EQ(served->scheduler->Size(), 0u) << "no job without its row";
  auto list = served->Call("GET", "/core/backupCycle");
  EXPECT_EQ(list.status, 400) << list.body;
  EXPECT_EQ(list.Doc().value("code", 0), 120250005) << list.body;
  auto got = served->Call("GET", "/core/backupCycle/x");
  EXPECT_EQ(got.Doc().value("code", 0), 120250004) << got.body;
  auto changed = served->Call("PATCH", "/core/backupCycle/x", plan("p1"));
  EXPECT_EQ(changed.Doc().value("code", 0), 120250003) << changed.body;
  auto deleted = served->Call("DELETE", "/core/backupCycle/x");
  EXPECT_EQ(deleted.Doc().value("code", 0), 120250002) << deleted.body;

  // An hour later nothing starts an export for the refused plan.
  const size_t fired = LogFile::Get().Count("执行周期备份任务[");
  served->Advance(std::chrono::hours(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(served->module->run_control()->Busy());
  EXPECT_EQ(LogFile::Get().Count("执行周期备份任务["), fired);
  EXPECT_EQ(served->scheduler->Size(), 0u);

  ASSERT_EQ(pg.Resume(), 0);
  // The first call after the start may meet a connection the stop cut.
  auto again = served->Call("GET", "/core/backupCycle");
  for (int i = 0; i < 3 && again.status != 200; ++i) again = served->Call("GET", "/core/backupCycle");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Doc(), Json::array()) << again.body;
  auto back = served->Call("POST", "/core/backupCycle", plan("p1"));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(served->scheduler->Size(), 1u);
  served.reset();
  opened->cleanup();
}

}  // namespace
}  // namespace core::backup
