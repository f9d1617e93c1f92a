// One fake clock drives every timer: the scheduler's runs, the service token's validity, the entity caches' item
// lifetimes and sweep, and the time helpers' "now".
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "fixture.h"
#include "frame/base/clock.h"
#include "cache/caches.h"
#include "frame/cron/cron.h"
#include "frame/task/pool.h"
#include "util/time_util.h"

namespace core::platform::testing {
namespace {

using namespace std::chrono_literals;

class OneClock : public PlatformTest {};

TEST_F(OneClock, SchedulerTokenCachesAndTimeHelpersFollowTheSameFakeClock) {
  auto clock = std::make_shared<FakeClock>(TimePoint(std::chrono::seconds(2'000'000'000)));
  const int64_t t0 = clock->Seconds();
  clock_ = clock;
  token_expires_at_ = t0 + 10;
  EXPECT_EQ(util::Now(*clock).UnixSeconds(), t0);

  auto core = CorePeer();
  Client& client = OpenClient();
  ASSERT_EQ(client.GetToken().value_or(""), "tok-1");  // valid until second 10
  token_expires_at_ = t0 + 3600;                       // the next one for an hour
  cache::Caches caches(clock, 30s);
  auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
  cron::Scheduler scheduler(clock, pool);

  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> runs;  // (second of the run, token seen)
  ASSERT_TRUE(scheduler.Add("@every 5s", [&] {
    auto token = client.GetToken();
    std::lock_guard lk(mu);
    runs.emplace_back(clock->Seconds() - t0, token.value_or("<none>"));
  }));
  auto run_count = [&] {
    std::lock_guard lk(mu);
    return runs.size();
  };
  caches.tables.Set("p1:t1", std::make_shared<const cache::TargetItem>(cache::TargetItem{nullptr, typeid(int), "{}"}));

  for (int s = 1; s <= 60; ++s) {
    size_t want = run_count() + (s % 5 == 0 ? 1 : 0);
    clock->Advance(1s);
    if (s % 5 == 0) ASSERT_TRUE(WaitUntil([&] { return run_count() == want; }, 2s, 1ms)) << "no run at second " << s;
    if (s == 30) {
      // The sweep runs on the same clock: the item is still live, so it stays.
      EXPECT_NE(caches.tables.Get("p1:t1"), nullptr);
    }
  }
  EXPECT_EQ(caches.tables.Get("p1:t1"), nullptr) << "60 seconds on the fake clock end the item's life";
  EXPECT_TRUE(WaitUntil(
      [&] {
        clock->Advance(1s);
        return caches.tables.Len() == 0;
      },
      2s, 1ms))
      << "the sweeper, on the fake clock, drops the expired item";
  EXPECT_GE(util::Now(*clock).UnixSeconds(), t0 + 60);
  scheduler.Stop();
  pool->Shutdown();

  std::lock_guard lk(mu);
  ASSERT_GE(runs.size(), 12u);
  // The token issued at 0 expires at 10 by the same clock: the runs at 5 see it, the run at 10 gets a new one.
  EXPECT_EQ(runs[0], (std::pair<int64_t, std::string>{5, "tok-1"}));
  EXPECT_EQ(runs[1].first, 10);
  EXPECT_EQ(runs[1].second, "tok-2");
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i].second, "tok-2") << "run at " << runs[i].first;
  EXPECT_EQ(tokens_issued_.load(), 2);
}

}  // namespace
}  // namespace core::platform::testing
