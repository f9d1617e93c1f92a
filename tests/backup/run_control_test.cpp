// The one-run gate, the run's context and its hour, and which run a cancel reaches.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backup/run_control.h"
#include "frame/task/pool.h"
#include "support/wait.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
using ::core::testing::WaitUntil;

// A one-shot signal between the test and a run's task.
class Latch {
 public:
  // The flag is set under the mutex, so a waiter cannot miss it between its check and its sleep.
  // It never goes back to false, so a `Wait` that starts after `Open` returns true at once.
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // False when it did not open within the bound (a broken run, not a timing requirement).
  bool Wait(std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu_);
    // The predicate is tested before any blocking, so a limit of zero turns this into a plain poll
    // of the flag; `LaunchWaiting` uses it that way.
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Each test gets its own pool, fake clock and `RunControl`. `runs_` is declared last because its
// initializer uses the other two.
class RunControlTest : public ::testing::Test {
 protected:
  // More than one worker is needed: a test holds one run in its closing step while a newer run
  // does its work.
  std::shared_ptr<task::Pool> pool_ = std::make_shared<task::Pool>(task::PoolOptions{.workers = 4});
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<RunControl> runs_ = std::make_shared<RunControl>(pool_, clock_);

  void TearDown() override { pool_->Shutdown(5s); }

  // Launches a run whose work waits for `release` (or its stop), telling `started` once it holds its context.
  void LaunchWaiting(const std::string& id, Latch& started, Latch& release, RunControl::Work closing = {},
                     std::atomic<bool>* stopped = nullptr) {
    auto gate = runs_->TryTake();
    ASSERT_TRUE(gate.has_value()) << "gate taken before " << id;
    // The task outlives this function, so `stopped`, a by-value parameter, is captured by copy.
    // `started` and `release` refer to the caller's latches, which must live until the run has
    // ended.
    auto st = runs_->Launch(
        std::move(*gate), Ctx{}, id,
        [&, stopped](RunControl::Run& run) {
          started.Open();
          while (!run.ShouldStop()) {
            // A release returns from the work here and leaves `*stopped` untouched; only a loop
            // ended by `ShouldStop` sets it. That is how a test tells a cancelled run from one
            // that finished.
            if (release.Wait(std::chrono::seconds(0))) return;
            std::this_thread::sleep_for(2ms);
          }
          if (stopped) stopped->store(true);
        },
        std::move(closing));
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
};

TEST_F(RunControlTest, GateAdmitsOneRunAtATimeAndOpensWhenTheWorkReturns) {
  Latch started, release, in_closing, closing_done;
  // Starts as true, the opposite of what is expected, so the check below cannot pass unless the
  // closing step really stored its reading.
  std::atomic<bool> busy_in_closing{true};
  LaunchWaiting("r1", started, release, [&](const RunControl::Run&) {
    busy_in_closing = runs_->Busy();
    in_closing.Open();
    // Holds the closing step open, so that the 20ms `WaitIdle` below has a run to time out on.
    closing_done.Wait();
  });
  ASSERT_TRUE(started.Wait());
  EXPECT_TRUE(runs_->Busy());
  EXPECT_FALSE(runs_->TryTake().has_value()) << "a second start while the first runs";
  EXPECT_EQ(runs_->CurrentRun(), "r1");

  release.Open();
  ASSERT_TRUE(in_closing.Wait());
  // The gate opens when the work returns, before the closing entry is written.
  EXPECT_FALSE(busy_in_closing.load());
  auto next = runs_->TryTake();
  EXPECT_TRUE(next.has_value()) << "admitted once the first run's work returned";
  // The run is still in flight while it writes its closing entry: whoever owns what it uses must wait.
  EXPECT_FALSE(runs_->WaitIdle(20ms));
  closing_done.Open();
  // `next` still holds the gate here, so a gate that was taken but not launched does not count as
  // a run in flight.
  EXPECT_TRUE(runs_->WaitIdle(30s));
  ASSERT_TRUE(WaitUntil([&] { return runs_->CurrentRun().empty(); }));
}

TEST_F(RunControlTest, ARefusedOrFailedLaunchGivesTheGateBack) {
  {
    auto gate = runs_->TryTake();
    ASSERT_TRUE(gate.has_value());
    EXPECT_FALSE(runs_->TryTake().has_value());
  }
  EXPECT_FALSE(runs_->Busy()) << "a start that gave up drops its gate";

  auto gate = runs_->TryTake();
  ASSERT_TRUE(gate.has_value());
  // An empty id is refused. The gate was moved into the call, so the `Busy` check that follows
  // shows that the failed launch released it, not the end of a scope.
  EXPECT_FALSE(runs_->Launch(std::move(*gate), Ctx{}, "", [](RunControl::Run&) {}).has_value());
  EXPECT_FALSE(runs_->Busy());

  auto no_pool = std::make_shared<RunControl>(nullptr, clock_);
  auto g2 = no_pool->TryTake();
  ASSERT_TRUE(g2.has_value());
  EXPECT_FALSE(no_pool->Launch(std::move(*g2), Ctx{}, "r1", [](RunControl::Run&) {}).has_value());
  EXPECT_FALSE(no_pool->Busy());

  // Comes last because the shared pool accepts nothing afterwards; `TearDown` then shuts it down a
  // second time.
  pool_->Shutdown(1s);
  auto g3 = runs_->TryTake();
  ASSERT_TRUE(g3.has_value());
  EXPECT_FALSE(runs_->Launch(std::move(*g3), Ctx{}, "r1", [](RunControl::Run&) {}).has_value());
  EXPECT_FALSE(runs_->Busy()) << "a pool that takes no more work gives the gate back";
  EXPECT_TRUE(runs_->WaitIdle(0ms)) << "a refused run is not in flight";
}

TEST_F(RunControlTest, CancelReachesOnlyTheRunOfThatId) {
  EXPECT_FALSE(runs_->Cancel("r1")) << "nothing runs yet";
  Latch started, release;
  std::atomic<bool> stopped{false};
  LaunchWaiting("r1", started, release, {}, &stopped);
  ASSERT_TRUE(started.Wait());

  EXPECT_FALSE(runs_->Cancel("old-record"));
  EXPECT_FALSE(runs_->Cancel(""));
  // The work polls its stop test about every 2ms, so 20ms gives a wrongly delivered cancel several
  // chances to show.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped.load()) << "a pause of another record leaves the run going";
  EXPECT_EQ(runs_->CurrentRun(), "r1");

  EXPECT_TRUE(runs_->Cancel("r1"));
  ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return runs_->CurrentRun().empty(); }));
  EXPECT_FALSE(runs_->Cancel("r1")) << "a finished run is gone from the holder";
}

TEST_F(RunControlTest, AnOldRunsEndNeitherCancelsNorForgetsTheNewerRun) {
  Latch a_started, a_release, a_closing, a_finish;
  Ctx a_ctx;
  LaunchWaiting("a", a_started, a_release, [&](const RunControl::Run& run) {
    // A copy is kept because `run` belongs to the closing call. The copy still sees the later
    // cancellation, which the test waits for after `a_finish` opens.
    a_ctx = run.ctx();
    a_closing.Open();
    a_finish.Wait();  // the newer run starts while this one writes its closing entry
  });
  ASSERT_TRUE(a_started.Wait());
  a_release.Open();
  ASSERT_TRUE(a_closing.Wait());

  Latch b_started, b_release;
  std::atomic<bool> b_stopped{false};
  // This launch can take the gate only because run "a" has returned from its work, although its
  // closing step is still blocked.
  LaunchWaiting("b", b_started, b_release, {}, &b_stopped);
  ASSERT_TRUE(b_started.Wait());
  EXPECT_EQ(runs_->CurrentRun(), "b");

  a_finish.Open();
  ASSERT_TRUE(WaitUntil([&] { return a_ctx.Cancelled(); })) << "the old run ends its own context";
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(b_stopped.load());
  EXPECT_EQ(runs_->CurrentRun(), "b") << "the old run left the newer run in the holder";
  EXPECT_TRUE(runs_->Cancel("b"));
  ASSERT_TRUE(WaitUntil([&] { return b_stopped.load(); }));
}

TEST_F(RunControlTest, TheStopTestTurnsTrueWhenTheHourIsOver) {
  // The latches make the test and the work take turns: the clock moves only while the work waits,
  // so each `ShouldStop` reads a known time.
  Latch started, almost, almost_checked, hour, hour_checked;
  std::atomic<bool> before{true}, at{false}, ctx_done{false};
  auto gate = runs_->TryTake();
  ASSERT_TRUE(gate.has_value());
  ASSERT_TRUE(runs_
                  ->Launch(std::move(*gate), Ctx{}, "r1",
                           [&](RunControl::Run& run) {
                             started.Open();
                             if (!almost.Wait()) return;
                             before = run.ShouldStop();
                             almost_checked.Open();
                             if (!hour.Wait()) return;
                             at = run.ShouldStop();
                             // The fake clock does not move the context's own deadline, which is
                             // on the steady clock, so `Done` cannot be true here merely because
                             // that deadline passed.
                             ctx_done = run.ctx().Done();
                             hour_checked.Open();
                           })
                  .has_value());
  ASSERT_TRUE(started.Wait());
  clock_->Advance(kRunLimit - 1s);
  almost.Open();
  ASSERT_TRUE(almost_checked.Wait());
  // The two advances add up to exactly `kRunLimit` (limit - 1s, then 1s), so the limit itself
  // already counts as over.
  clock_->Advance(1s);
  hour.Open();
  ASSERT_TRUE(hour_checked.Wait());
  EXPECT_FALSE(before.load()) << "one second before the hour";
  EXPECT_TRUE(at.load()) << "at the hour";
  EXPECT_TRUE(ctx_done.load()) << "the run's calls stop with it";
}

TEST_F(RunControlTest, TheRunContextIsFreshAndCarriesTheProject) {
  Ctx request;
  request.project_id = "p1";
  request.deadline = std::chrono::steady_clock::now() + 1ms;  // a request that is soon over
  Latch done;
  Ctx seen;
  bool cancelled_then = true;
  auto gate = runs_->TryTake();
  ASSERT_TRUE(gate.has_value());
  ASSERT_TRUE(runs_
                  ->Launch(std::move(*gate), request, "r1",
                           [&](RunControl::Run& run) {
                             // Sleeps past the request's 1ms deadline, so a run that had inherited
                             // it would see itself cancelled below.
                             std::this_thread::sleep_for(10ms);
                             seen = run.ctx();
                             cancelled_then = run.ctx().Cancelled();
                             done.Open();
                           })
                  .has_value());
  request.Cancel();
  // The latch also orders the memory: `seen` and `cancelled_then` are plain variables, written
  // before `Open` and read only after this wait.
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(seen.project_id, "p1");
  EXPECT_FALSE(cancelled_then) << "the request's end does not reach the run";
  ASSERT_TRUE(seen.deadline.has_value());
  auto left = *seen.deadline - std::chrono::steady_clock::now();
  // A range, not an equality, because real time passes between the launch and this reading.
  EXPECT_GT(left, std::chrono::minutes(59));
  EXPECT_LE(left, kRunLimit);
}

}  // namespace
}  // namespace core::backup
