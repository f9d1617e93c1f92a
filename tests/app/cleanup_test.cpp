// The clean-up chain with the task pool in it: queued broker deliveries never run after their clients are released.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "app/injector.h"
#include "frame/mq/mq_env.h"
#include "frame/task/pool.h"
#include "support/wait.h"

namespace core::app {
namespace {

using namespace std::chrono_literals;

// Stands in for a client the tasks use (the SQL store, Redis): it records every call made after its release.
struct RecordingClient {
  std::atomic<bool> released{false};
  std::atomic<int> calls{0};
  std::atomic<int> after_release{0};
  void Use() {
    ++calls;
    if (released.load()) ++after_release;
  }
};

// The chain in the order the wiring builds it: the clients, the broker, then the pool, which is released first.
TEST(CleanupChainTest, QueuedDeliveriesNeverRunAfterTheirClientsAreReleased) {
  mq::testing::Log();
  for (bool order : {false, true}) {
    SCOPED_TRACE(order ? "Order" : "no Order");
    constexpr auto kShutdown = 1s;
    auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2, .queue = 10000, .shutdown_seconds = 1});
    RecordingClient db;
    CleanupChain chain;
    chain.Add("sql", [&] { db.released = true; });
    auto conf = mq::testing::MqttConf(mq::testing::Unique("release"));
    conf.MQTT.Order = order;
    auto sub = mq::NewMQ(conf, "core", pool);
    ASSERT_TRUE(sub.has_value()) << sub.error().Text();
    chain.Add("mq", sub->cleanup);
    chain.Add("task", [&] { pool->Shutdown(); });

    auto pub = mq::NewMQ(mq::testing::MqttConf(mq::testing::Unique("releasepub")), "core", mq::testing::TestPool(1));
    ASSERT_TRUE(pub.has_value());
    std::string word = mq::testing::Unique("queued");
    std::atomic<int> received{0};
    // The deliveries wait until every message is published: however slowly a loaded machine publishes, most of the
    // thousand are still queued in the pool when the shutdown begins.
    std::atomic<bool> published{false};
    ASSERT_TRUE(sub->mq->Consume(Ctx(), {word, "#"}, -1, [&](const auto&, const auto&, const auto&) {
                      ++received;
                      core::testing::WaitUntil([&] { return published.load(); }, std::chrono::seconds(10), 1ms);
                      std::this_thread::sleep_for(5ms);
                      db.Use();
                    })
                    .has_value());
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pub->mq->Publish(Ctx(), {word, "m"}, std::to_string(i)).has_value());
    ASSERT_TRUE(mq::testing::WaitUntil([&] { return received.load() > 0; }));
    published = true;
    std::this_thread::sleep_for(100ms);

    auto start = std::chrono::steady_clock::now();
    chain.RunReverse();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kShutdown + 2s);
    EXPECT_EQ(db.after_release.load(), 0) << "a task used a released client";
    EXPECT_GT(db.calls.load(), 0);
    EXPECT_LT(db.calls.load(), 1000) << "the shutdown should have given up on queued deliveries";
    // Nothing runs later either.
    int calls = db.calls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(db.calls.load(), calls);
    pub->cleanup();
  }
}

}  // namespace
}  // namespace core::app
