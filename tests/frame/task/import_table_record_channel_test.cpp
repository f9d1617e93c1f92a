// The record-configuration queue: order, the full queue's bounded wait, and closing with waiters on both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "frame/task/import_table_record_channel.h"

namespace core::task {
namespace {

using namespace std::chrono_literals;

Json Item(int n) { return Json{{"tableDataID", "r" + std::to_string(n)}}; }

TEST(ImportTableRecordChannel, ItemsComeOutInTheOrderTheyWentIn) {
  ImportTableRecordChannel ch;
  Ctx ctx;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.Send(ctx, Item(i)));
  for (int i = 0; i < 3; ++i) {
    auto got = ch.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["tableDataID"], "r" + std::to_string(i));
  }
  EXPECT_EQ(ch.Size(), 0u);
}

// The 101st sender waits for room and gives up when its deadline passes, or once the consumer makes room goes on.
TEST(ImportTableRecordChannel, AFullQueueHoldsTheSenderUntilItsDeadline) {
  ImportTableRecordChannel ch;
  Ctx ctx;
  ASSERT_EQ(ch.Capacity(), 100u);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.Send(ctx, Item(i)));

  const auto start = std::chrono::steady_clock::now();
  auto st = ch.Send(ctx.WithTimeout(200ms), Item(100));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrorKind::kDeadline)) << st.error().Text();
  EXPECT_NE(st.error().Text().find("设备类型配置队列已满"), std::string::npos) << st.error().Text();
  // Given up at its own deadline, which is shorter than the queue's longest wait.
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, ImportTableRecordChannel::kLongestWait);
  EXPECT_EQ(ch.Size(), 100u);  // the refused item was not queued

  std::thread consumer([&] {
    std::this_thread::sleep_for(100ms);
    (void)ch.Receive();
  });
  EXPECT_TRUE(ch.Send(ctx.WithTimeout(5s), Item(101)));
  consumer.join();
  EXPECT_EQ(ch.Size(), 100u);
}

// Without a deadline of its own a sender still waits only for the queue's longest wait.
TEST(ImportTableRecordChannel, ASenderWithoutDeadlineWaitsTheLongestWaitAtMost) {
  ImportTableRecordChannel ch(1, 150ms);
  Ctx ctx;
  ASSERT_TRUE(ch.Send(ctx, Item(0)));
  auto st = ch.Send(ctx, Item(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrorKind::kDeadline));
}

TEST(ImportTableRecordChannel, ACancelledSenderStopsWaiting) {
  ImportTableRecordChannel ch(1);
  Ctx ctx;
  ASSERT_TRUE(ch.Send(ctx, Item(0)));
  constexpr auto kDeadline = 10s;
  Ctx waiting = ctx.WithTimeout(kDeadline);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    waiting.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = ch.Send(waiting, Item(1));
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrorKind::kCancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline) << "the cancel ended the wait, not the deadline";
}

// Closing wakes a waiting consumer and a waiting sender, drops what is queued and refuses what comes later.
TEST(ImportTableRecordChannel, CloseWakesEveryWaiterAndCountsTheDroppedItems) {
  {
    ImportTableRecordChannel ch;
    std::atomic<bool> woke{false};
    std::thread consumer([&] {
      EXPECT_FALSE(ch.Receive());
      woke = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ch.Close(), 0u);
    consumer.join();
    EXPECT_TRUE(woke);
  }
  ImportTableRecordChannel ch(2);
  Ctx ctx;
  ASSERT_TRUE(ch.Send(ctx, Item(0)));
  ASSERT_TRUE(ch.Send(ctx, Item(1)));
  Status waited = Ok();
  std::thread sender([&] { waited = ch.Send(ctx.WithTimeout(10s), Item(2)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ch.Close(), 2u);
  sender.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrorKind::kUnavailable));
  EXPECT_FALSE(ch.Receive());
  EXPECT_FALSE(ch.Send(ctx, Item(3)));
  EXPECT_EQ(ch.Close(), 0u);
}

}  // namespace
}  // namespace core::task
