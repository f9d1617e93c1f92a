#include "frame/task/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

namespace core::task {
namespace {

using namespace std::chrono_literals;

// A gate the tasks wait on until the test opens it.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void Open() { p.set_value(); }
  void Wait() const { f.wait(); }
};

TEST(Pool, FullQueueMakesTheSubmitterWaitAndLosesNothing) {
  Pool pool(PoolOptions{.workers = 1, .queue = 2});
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit({}, [&](const Ctx&) { gate.Wait(); ++ran; }));
  // Give the worker time to take the first task, then fill the queue.
  while (pool.Pending() != 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pool.Submit({}, [&](const Ctx&) { ++ran; }));
  ASSERT_TRUE(pool.Submit({}, [&](const Ctx&) { ++ran; }));
  auto third = std::async(std::launch::async, [&] { return pool.Submit({}, [&](const Ctx&) { ++ran; }); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "a full queue must hold the submitter";
  gate.Open();
  EXPECT_TRUE(third.get());
  EXPECT_EQ(pool.Shutdown(5s), 0u);
  EXPECT_EQ(ran.load(), 4);
}

TEST(Pool, TaskGetsAFreshContextWithItsOwnDeadline) {
  Pool pool(PoolOptions{.workers = 2});
  Ctx request;
  request.project_id = "p1";
  request.module = "mq";
  request.token = "secret";
  request.Cancel();
  std::promise<Ctx> seen;
  ASSERT_TRUE(pool.Submit(request, [&](const Ctx& c) { seen.set_value(c); }, 30s));
  Ctx c = seen.get_future().get();
  EXPECT_EQ(c.project_id, "p1");
  EXPECT_EQ(c.module, "mq");
  EXPECT_TRUE(c.token.empty());
  EXPECT_FALSE(c.Cancelled()) << "the request's cancellation must not reach detached work";
  ASSERT_TRUE(c.deadline.has_value());
  EXPECT_NE(c.cancelled, request.cancelled);
}

TEST(Pool, SubmitFromInsideAFullPoolDoesNotDeadlock) {
  Pool pool(PoolOptions{.workers = 2, .queue = 1});
  std::atomic<int> ran{0};
  std::latch done(20);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit({}, [&](const Ctx&) {
      ++ran;
      done.count_down();
      (void)pool.Submit({}, [&](const Ctx&) {
        ++ran;
        done.count_down();
      });
    }));
  }
  done.wait();
  EXPECT_EQ(ran.load(), 20);
}

TEST(Pool, SerialLanesKeepOrderAndRunBesideEachOther) {
  Pool pool(PoolOptions{.workers = 4, .queue = 16});
  auto a = pool.NewSerial();
  auto b = pool.NewSerial();
  std::mutex mu;
  std::vector<int> seen_a, seen_b;
  std::atomic<int> in_a{0};
  bool overlap = false;
  constexpr int kN = 2000;
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(a->Submit({}, [&, i](const Ctx&) {
      if (in_a.fetch_add(1) != 0) overlap = true;
      {
        std::lock_guard lk(mu);
        seen_a.push_back(i);
      }
      in_a.fetch_sub(1);
    }));
    ASSERT_TRUE(b->Submit({}, [&, i](const Ctx&) {
      std::lock_guard lk(mu);
      seen_b.push_back(i);
    }));
  }
  EXPECT_EQ(pool.Shutdown(10s), 0u);
  ASSERT_EQ(seen_a.size(), size_t(kN));
  ASSERT_EQ(seen_b.size(), size_t(kN));
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(seen_a[i], i);
    ASSERT_EQ(seen_b[i], i);
  }
  EXPECT_FALSE(overlap) << "two tasks of one lane ran at the same time";
}

TEST(Pool, ShutdownDrainsWithinItsTimeThenCancelsAndCounts) {
  Pool pool(PoolOptions{.workers = 1, .queue = 100});
  std::atomic<bool> saw_cancel{false};
  std::atomic<int> ran{0};
  // The running task loops until its context says stop.
  ASSERT_TRUE(pool.Submit({}, [&](const Ctx& c) {
    while (!c.Done()) std::this_thread::sleep_for(1ms);
    saw_cancel = c.Cancelled();
  }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit({}, [&](const Ctx&) { ++ran; }));
  // The task only ends when cancelled: a shutdown that returns, after its drain time, has cancelled it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.Shutdown(200ms), 10u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "the queue had its drain time";
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(ran.load(), 0);

  auto late = pool.Submit({}, [&](const Ctx&) { ++ran; });
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrorKind::kCancelled));
  EXPECT_EQ(pool.Shutdown(), 0u);
}

TEST(Pool, ShutdownRunsQueuedWorkOfLanesWhenThereIsTime) {
  Pool pool(PoolOptions{.workers = 2});
  auto lane = pool.NewSerial();
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(lane->Submit({}, [&](const Ctx&) {
      std::this_thread::sleep_for(100us);
      ++ran;
    }));
  }
  EXPECT_EQ(pool.Shutdown(10s), 0u);
  EXPECT_EQ(ran.load(), 200);
  EXPECT_FALSE(lane->Submit({}, [](const Ctx&) {}));
}

}  // namespace
}  // namespace core::task
