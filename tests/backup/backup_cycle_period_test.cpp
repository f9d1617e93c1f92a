// The period of a backup plan and the bookkeeping of a plan's job while its row is being written: no server.
#include <gtest/gtest.h>

#include "backup/backup_cycle_jobs.h"
#include "frame/task/pool.h"

namespace core::backup {
namespace {

constexpr TimePoint kNow = TimePoint(std::chrono::seconds(1778752800));  // 2026-05-14

TEST(BackupCyclePeriodTest, PeriodsInHoursAndTheirRefusals) {
  struct Case {
    std::optional<entity::Cycle> cycle;
    int64_t hours;      // 0: refused
    std::string error;  // the refusal
  };
  const int64_t largest = std::chrono::duration_cast<std::chrono::hours>(TimePoint::max() - kNow).count() - 1;
  const std::vector<Case> cases = {
      {entity::Cycle{2, "d"}, 48, ""},
      {entity::Cycle{5, "h"}, 5, ""},
      {entity::Cycle{largest, "h"}, largest, ""},
      {std::nullopt, 0, "创建的BackupCycle的周期字段不存在或者类型不对!"},
      {entity::Cycle{1, "H"}, 0, "创建的BackupCycle的周期的时间单位[H]不是小时h或者天d!"},
      {entity::Cycle{1, "hh"}, 0, "创建的BackupCycle的周期的时间单位[hh]不是小时h或者天d!"},
      {entity::Cycle{1, ""}, 0, "创建的BackupCycle的周期的时间单位[]不是小时h或者天d!"},
      {entity::Cycle{0, "h"}, 0, "创建的BackupCycle的周期的数值[0]不能小于等于0"},
      {entity::Cycle{-2, "d"}, 0, "创建的BackupCycle的周期的数值[-48]不能小于等于0"},
      {entity::Cycle{largest + 1, "h"}, 0,
       fmt::format("创建的BackupCycle的周期[{}h]超过可表示的最大小时数[{}]", largest + 1, largest)},
      {entity::Cycle{4611686018427387904, "d"}, 0,
       fmt::format("创建的BackupCycle的周期[4611686018427387904d]超过可表示的最大小时数[{}]", largest)},
      {entity::Cycle{INT64_MIN, "d"}, 0,
       fmt::format("创建的BackupCycle的周期[{}d]超过可表示的最大小时数[{}]", INT64_MIN, largest)},
  };
  for (const auto& c : cases) {
    auto got = PeriodHours(c.cycle, kCreateWords, kNow);
    const std::string what = c.cycle ? fmt::format("{}{}", c.cycle->count, c.cycle->unit) : "none";
    if (c.hours > 0) {
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().Text();
      EXPECT_EQ(*got, c.hours) << what;
    } else {
      ASSERT_FALSE(got.has_value()) << what;
      EXPECT_EQ(got.error().Text(), c.error) << what;
    }
  }
  EXPECT_EQ(EverySpec(48), "@every 48h");
  // The other uses word their refusals their own way.
  EXPECT_EQ(PeriodHours(entity::Cycle{0, "d"}, kUpdateWords, kNow).error().Text(),
            "修改BackupCycle的周期的数值[0]不能小于等于0");
  EXPECT_EQ(PeriodHours(entity::Cycle{1, "w"}, kStartupWords, kNow).error().Text(),
            "BackupCycle的周期的时间单位[w]不是小时h或者天d！");
}

// A plan's job while its row is written: the outcome of the write decides which job the plan keeps.
TEST(BackupCyclePeriodTest, ASettledClaimLeavesThePlanOneJob) {
  auto clock = std::make_shared<FakeClock>(kNow);
  auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
  auto scheduler = std::make_shared<cron::Scheduler>(clock, pool);
  auto jobs = std::make_shared<BackupCycleJobs>(CycleJobsDeps{.scheduler = scheduler, .clock = clock});
  const BackupCycleJobs::Key key{"p", "a"};
  const CycleRun run{"p", "a", "f", std::nullopt, {}};

  // Written: the new job is the plan's; a job the plan had before (made by a change of an id without a row) goes.
  ASSERT_TRUE(jobs->Replace(key, 1, run).has_value());
  const auto before = jobs->EntryOf(key);
  auto claim = jobs->Add(key, 2, run);
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->previous, before);
  jobs->Settle(*claim, true);
  EXPECT_EQ(jobs->EntryOf(key), claim->added);
  EXPECT_EQ(scheduler->Size(), 1u);

  // Not written (a used id): the plan keeps the job it had.
  auto refused = jobs->Add(key, 3, run);
  ASSERT_TRUE(refused.has_value());
  jobs->Settle(*refused, false);
  EXPECT_EQ(jobs->EntryOf(key), claim->added);
  EXPECT_EQ(scheduler->Size(), 1u);

  // Two creations at once, the later one written: its job stays alone.
  auto first = jobs->Add(key, 4, run);
  auto second = jobs->Add(key, 5, run);
  ASSERT_TRUE(first && second);
  jobs->Settle(*first, false);
  jobs->Settle(*second, true);
  EXPECT_EQ(jobs->EntryOf(key), second->added);
  EXPECT_EQ(scheduler->Size(), 1u);

  // A deletion while the row is written: a failed write leaves nothing, not the job it displaced.
  auto racing = jobs->Add(key, 6, run);
  ASSERT_TRUE(racing.has_value());
  jobs->Remove(key);
  jobs->Settle(*racing, false);
  EXPECT_FALSE(jobs->EntryOf(key).has_value());
  EXPECT_EQ(scheduler->Size(), 0u);

  // No earlier job and no row: nothing is left.
  auto lone = jobs->Add({"p", "b"}, 1, run);
  ASSERT_TRUE(lone.has_value());
  jobs->Settle(*lone, false);
  EXPECT_EQ(jobs->Describe(), "map[]");
  EXPECT_EQ(scheduler->Size(), 0u);

  // Without a scheduler every job is refused.
  auto bare = std::make_shared<BackupCycleJobs>(CycleJobsDeps{.clock = clock});
  auto none = bare->Add(key, 1, run);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "创建定时任务[@every 1h]失败！");
  scheduler->Stop();
  pool->Shutdown();
}

}  // namespace
}  // namespace core::backup
