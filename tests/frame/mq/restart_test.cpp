// Broker restarts while subscribed: the clients notice, connect again and their subscriptions work again.
// Restarts the shared test brokers, so this program runs alone (LOCK).
#include <mutex>

#include <gtest/gtest.h>

#include "frame/config/config.h"
#include "frame/mq/mq.h"
#include "mq_env.h"

namespace core::mq {
namespace {

using testing::Log;
using testing::Unique;
using testing::WaitUntil;

// The pointer exists only for its initializer, which registers the environment during static
// initialization, before the tests run. GoogleTest takes ownership of the object, so it must not
// be deleted here.
[[maybe_unused]] const auto* kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnvironment);

std::string ServicesScript() {
  auto s = testing::Env("CORE_SERVICES_SCRIPT");
  return s.empty() ? std::string(CORE_SOURCE_DIR) + "/scripts/services.sh" : s;
}

// ASSERT_EQ needs a void function and leaves only this helper when it fails; the calling test
// carries on.
void Restart(const std::string& service) {
  ASSERT_EQ(testing::Run({ServicesScript(), "restart", service}), 0) << "restart " << service;
}

struct RestartInbox {
  std::mutex mu;
  std::vector<std::string> topics;
  Handler Take() {
    return [this](const std::string& topic, const std::vector<std::string>&, const std::string&) {
      std::lock_guard lk(mu);
      topics.push_back(topic);
    };
  }
  // Asks for presence, not for a count, so a message that arrives more than once does no harm.
  // Topics are compared as delivered: joined with "/" by MQTT and with "." by AMQP.
  bool Has(const std::string& t) {
    std::lock_guard lk(mu);
    return std::find(topics.begin(), topics.end(), t) != topics.end();
  }
};

TEST(BrokerRestart, MqttLogsLossAndReconnectAndObserverSubscribesAgain) {
  Log();
  auto r = NewMQ(testing::MqttConf(Unique("restart")), "core", testing::TestPool());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string word = Unique("rs");
  RestartInbox inbox;
  // Atomic because the observer may run on another thread than the waiting test.
  std::atomic<int> connects{0};
  // Used for the first subscription and again by the observer, so both ask for the same filter. It
  // refers to word and inbox, which must outlive the client's callbacks.
  auto subscribe = [&](MQ& m) { return m.Consume(Ctx(), {word, "#"}, -1, inbox.Take()); };
  ASSERT_TRUE(subscribe(*r->mq).has_value());
  r->mq->Callback(MakeCallback(
      [&](MQ& m) -> Status {
        ++connects;
        return subscribe(m);
      },
      nullptr));
  ASSERT_TRUE(r->mq->Publish(Ctx(), {word, "before"}, "1").has_value());
  ASSERT_TRUE(WaitUntil([&] { return inbox.Has(word + "/before"); }));
  // The log may already hold such lines, so the counts are taken before the restart and only an
  // increase counts afterwards.
  auto lost_before = Log().Count("MQTT Lost错误");
  auto connected_before = Log().Count("MQTT 已经连接");

  Restart("mosquitto");

  ASSERT_TRUE(WaitUntil([&] { return connects.load() >= 1; }, std::chrono::seconds(120)))
      << "no reconnection; log:\n" << Log().Text();
  EXPECT_GE(Log().Count("MQTT Lost错误"), lost_before + 1);
  EXPECT_GE(Log().Count("MQTT 已经连接"), connected_before + 1);
  auto c = testing::MqttConf();
  // A separate mosquitto_pub process sends this message, so its arrival depends on the renewed
  // subscription and not on the client's own publishing.
  ASSERT_EQ(testing::Run({"mosquitto_pub", "-h", c.MQTT.Host, "-p", std::to_string(c.MQTT.Port), "-t",
                          word + "/after", "-m", "2"}),
            0);
  EXPECT_TRUE(WaitUntil([&] { return inbox.Has(word + "/after"); }));
  r->cleanup();
}

TEST(BrokerRestart, RabbitSubscriptionAndPublisherComeBack) {
  Log();
  auto r = NewMQ(testing::RabbitConf(), "core", testing::TestPool());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string word = Unique("rs");
  RestartInbox inbox;
  // No observer is registered in this test, so nothing here subscribes a second time.
  ASSERT_TRUE(r->mq->Consume(Ctx(), {word, "#"}, -1, inbox.Take()).has_value());
  ASSERT_TRUE(r->mq->Publish(Ctx(), {word, "before"}, "1").has_value());
  ASSERT_TRUE(WaitUntil([&] { return inbox.Has(word + ".before"); }));

  Restart("rabbitmq");

  // Publications right after the restart may go to a connection that is not back yet; keep publishing until the
  // subscription, which restores itself, sees one.
  EXPECT_TRUE(WaitUntil(
      [&] {
        (void)r->mq->Publish(Ctx(), {word, "after"}, "2");
        // The pause keeps the loop to at most about five publications a second while the broker is
        // coming up. Their results are dropped because failures are expected in that time.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return inbox.Has(word + ".after");
      },
      std::chrono::seconds(180)))
      << Log().Text();
  r->cleanup();
}

}  // namespace
}  // namespace core::mq
