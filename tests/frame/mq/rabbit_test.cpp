// The AMQP client against the test broker.
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "frame/config/config.h"
#include "frame/mq/mq.h"
#include "mq_env.h"

namespace core::mq {
namespace {

using testing::Log;
using testing::RabbitConf;
using testing::Unique;
using testing::WaitUntil;

// CORE_SERVICES_SCRIPT takes precedence; when Env gives an empty string, the path is built from
// CORE_SOURCE_DIR, which the build has to define.
std::string ServicesScript() {
  auto s = testing::Env("CORE_SERVICES_SCRIPT");
  return s.empty() ? std::string(CORE_SOURCE_DIR) + "/scripts/services.sh" : s;
}

// The broker's own view: "name<TAB>consumers" lines of every queue.
std::string Queues() { return testing::Output({ServicesScript(), "rabbitmqctl", "list_queues", "-q", "name", "consumers"}); }

// got and payloads run in parallel: both are appended under one lock, so index i in each belongs
// to the same delivery. The handler from Take keeps a bare pointer to the inbox, so the inbox has
// to stay alive for as long as deliveries can arrive.
struct RabbitInbox {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  std::vector<std::string> payloads;
  Handler Take() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
      std::lock_guard lk(mu);
      got.emplace_back(topic, parts);
      payloads.push_back(payload);
    };
  }
  // Takes mu itself, and std::mutex is not recursive, so a test that already holds the lock must
  // read got.size() directly instead.
  size_t Size() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// ASSERT macros need a void function, so a failed start is recorded with EXPECT and an empty
// Opened is returned. Callers therefore check o.mq before they use it.
Opened Open(const config::MQConf& c, const std::string& server = "core") {
  auto r = NewMQ(c, server, testing::TestPool());
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.has_value() ? *r : Opened{};
}

TEST(RabbitClient, PublishReachesWildcardSubscriberWithDottedParts) {
  Log();
  auto conf = RabbitConf();
  conf.MQType = "rabbit";  // any case
  auto o = Open(conf);
  ASSERT_TRUE(o.mq);
  std::string p1 = Unique("p");
  RabbitInbox inbox;
  // The parts become the binding key logHandle.<p1>.#, and in a topic exchange # stands for zero
  // or more words. Both the x and the x.y publication match, while the one starting with "other"
  // does not.
  ASSERT_TRUE(o.mq->Consume(Ctx(), {"logHandle", p1, "#"}, 3, inbox.Take()).has_value());
  ASSERT_TRUE(o.mq->Publish(Ctx(), {"logHandle", p1, "x"}, "hello").has_value());
  ASSERT_TRUE(o.mq->Publish(Ctx(), {"logHandle", p1, "x", "y"}, "deeper").has_value());
  ASSERT_TRUE(o.mq->Publish(Ctx(), {"other", p1, "x"}, "not for us").has_value());
  ASSERT_TRUE(WaitUntil([&] { return inbox.Size() >= 2; }));
  std::lock_guard lk(inbox.mu);
  ASSERT_EQ(inbox.got.size(), 2u);
  // One subscription's deliveries come in order.
  EXPECT_EQ(inbox.got[0].first, "logHandle." + p1 + ".x");
  EXPECT_EQ(inbox.got[0].second, (std::vector<std::string>{"logHandle", p1, "x"}));
  EXPECT_EQ(inbox.payloads[0], "hello");
  // The 3 given to Consume caps the number of parts: logHandle.<p1>.x.y is cut at its first two
  // dots and the last part keeps the rest, "x.y".
  EXPECT_EQ(inbox.got[1].second, (std::vector<std::string>{"logHandle", p1, "x.y"}));
  o.cleanup();
}

TEST(RabbitClient, DialFailuresStopTheStart) {
  struct Case {
    std::string what;
    std::function<void(config::MQConf&)> change;
  };
  // Each case spoils one setting of an otherwise working configuration, so a failure can be put
  // down to that setting alone.
  std::vector<Case> cases = {
      {"nothing listens", [](config::MQConf& c) { c.RabbitMQ.Port = 1; }},
      {"wrong password", [](config::MQConf& c) { c.RabbitMQ.Password = "not-the-password"; }},
      {"unknown vhost", [](config::MQConf& c) { c.RabbitMQ.VHost = "no-such-vhost"; }},
  };
  for (auto& c : cases) {
    auto conf = RabbitConf();
    c.change(conf);
    auto r = NewMQ(conf, "core", testing::TestPool());
    // The error has to come out of NewMQ itself; a client that was handed out and kept dialling in
    // the background would fail here.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().Text().starts_with("创建AMQP客户端错误: ")) << c.what << ": " << r.error().Text();
    // The second case is the one that puts this text into the configuration, so an error that
    // echoed the connection settings would show up there.
    EXPECT_EQ(r.error().Text().find("not-the-password"), std::string::npos) << "the password must not be shown";
  }
}

TEST(RabbitClient, ContextValuesNameTheExchangeAndQueue) {
  auto o = Open(RabbitConf());
  ASSERT_TRUE(o.mq);
  std::string word = Unique("ctx");
  // The same ctx serves Consume and the second Publish, so both sides agree on the exchange; a
  // plain Ctx() falls back to the default one.
  Ctx ctx = Ctx().WithValue("exchange", "core-test-ex-" + word).WithValue("queue", "core-test-q-" + word);
  RabbitInbox inbox;
  ASSERT_TRUE(o.mq->Consume(ctx, {word, "#"}, -1, inbox.Take()).has_value());
  ASSERT_NE(Queues().find("core-test-q-" + word + "\t1"), std::string::npos) << Queues();
  auto exchanges =
      testing::Output({ServicesScript(), "rabbitmqctl", "list_exchanges", "-q", "name", "type", "durable"});
  EXPECT_NE(exchanges.find("core-test-ex-" + word + "\ttopic\ttrue"), std::string::npos) << exchanges;

  // The same parts on the default exchange do not reach a queue bound to another exchange; on the named one they do.
  ASSERT_TRUE(o.mq->Publish(Ctx(), {word, "a"}, "default").has_value());
  ASSERT_TRUE(o.mq->Publish(ctx, {word, "a"}, "named").has_value());
  ASSERT_TRUE(WaitUntil([&] { return inbox.Size() == 1; }));
  {
    std::lock_guard lk(inbox.mu);
    // Both publications carry the same parts, so the payload is the only thing that tells which of
    // them arrived.
    EXPECT_EQ(inbox.payloads[0], "named");
  }
  o.cleanup();
}

TEST(RabbitClient, QueuesAreSharedByTheServiceOnlyWithSubShare) {
  std::string server = Unique("svc");
  std::string word = Unique("share");
  std::string key = word + ".#";
  for (bool share : {true, false}) {
    SCOPED_TRACE(share ? "shared" : "exclusive");
    auto conf = RabbitConf();
    conf.EnableSubShare = share;
    // Both clients get the same server name, as two instances of one service would, so
    // EnableSubShare alone decides whether they meet on one queue.
    auto a = Open(conf, server);
    auto b = Open(conf, server);
    ASSERT_TRUE(a.mq && b.mq);
    RabbitInbox ia, ib;
    ASSERT_TRUE(a.mq->Consume(Ctx(), {word, "#"}, -1, ia.Take()).has_value());
    ASSERT_TRUE(b.mq->Consume(Ctx(), {word, "#"}, -1, ib.Take()).has_value());
    auto queues = Queues();
    if (share) {
      // One queue, both instances consuming from it: each message goes to one of them.
      EXPECT_NE(queues.find(server + "." + key + "\t2"), std::string::npos) << queues;
    } else {
      // An exclusive queue is named server, key and 24 hex digits, which keeps the instances
      // apart. The shared name of the first round has no such suffix and cannot match. Dots in
      // word are escaped so that they match only dots.
      std::regex own(server + "\\." + std::regex_replace(word, std::regex("[.]"), "\\.") +
                     "\\.#\\.[0-9a-f]{24}\t1");
      auto begin = std::sregex_iterator(queues.begin(), queues.end(), own);
      // A default-constructed sregex_iterator is the end mark, so the distance is the number of
      // matches: one queue per instance.
      EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << queues;
      ASSERT_TRUE(a.mq->Publish(Ctx(), {word, "x"}, "to both").has_value());
      EXPECT_TRUE(WaitUntil([&] { return ia.Size() == 1 && ib.Size() == 1; }));
    }
    // The next round uses the same server and word again, so both clients are closed before it
    // starts.
    a.cleanup();
    b.cleanup();
  }
}

TEST(RabbitClient, ShareGroupPartsBecomeASharedQueue) {
  auto o = Open(RabbitConf(), "core");
  ASSERT_TRUE(o.mq);
  std::string group = Unique("grp");
  std::string word = Unique("w");
  RabbitInbox inbox;
  // "$share" and the group are taken off before binding. With group g and word w the queue is
  // g.w.#, without the server name, and the binding key is w.#, which is why a plain publication
  // to w.x reaches it.
  ASSERT_TRUE(o.mq->Consume(Ctx(), {"$share", group, word, "#"}, -1, inbox.Take()).has_value());
  EXPECT_NE(Queues().find(group + "." + word + ".#\t1"), std::string::npos) << Queues();
  ASSERT_TRUE(o.mq->Publish(Ctx(), {word, "x"}, "m").has_value());
  ASSERT_TRUE(WaitUntil([&] { return inbox.Size() == 1; }));
  std::lock_guard lk(inbox.mu);
  EXPECT_EQ(inbox.got[0].first, word + ".x");  // the routing key, without the group
  o.cleanup();
}

TEST(RabbitClient, UnSubscriptionRemovesTheConsumer) {
  auto o = Open(RabbitConf(), "core");
  ASSERT_TRUE(o.mq);
  std::string word = Unique("unsub");
  RabbitInbox inbox;
  ASSERT_TRUE(o.mq->Consume(Ctx(), {word, "#"}, -1, inbox.Take()).has_value());
  // The closing dot belongs to the per-instance suffix, so this looks for the client's own queue
  // and not for a shared one.
  ASSERT_NE(Queues().find("core." + word + ".#."), std::string::npos);
  ASSERT_TRUE(o.mq->UnSubscription(Ctx(), {word, "#"}).has_value());
  // The broker's listing may lag behind the call, so it is asked again until the queue is gone.
  EXPECT_TRUE(WaitUntil([&] { return Queues().find("core." + word + ".#.") == std::string::npos; })) << Queues();
  // Unknown parts are no failure.
  EXPECT_TRUE(o.mq->UnSubscription(Ctx(), {word, "never"}).has_value());
  o.cleanup();
}

TEST(RabbitClient, LongRunOfPublicationsDoesNotUseUpChannels) {
  auto o = Open(RabbitConf(), "core");
  ASSERT_TRUE(o.mq);
  std::string word = Unique("many");
  RabbitInbox inbox;
  ASSERT_TRUE(o.mq->Consume(Ctx(), {word, "#"}, -1, inbox.Take()).has_value());
  // More than the broker's default channel limit per connection (2047).
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) {
    auto st = o.mq->Publish(Ctx(), {word, "n"}, std::to_string(i));
    // A client that opened a channel for each publication and kept it would run into the limit
    // well before number 3000; the index in the message shows where.
    ASSERT_TRUE(st.has_value()) << i << ": " << st.error().Text();
  }
  ASSERT_TRUE(WaitUntil([&] { return inbox.Size() == kCount; }, std::chrono::seconds(120))) << inbox.Size();
  std::lock_guard lk(inbox.mu);
  // Exactly 3000 deliveries with "2999" as the last one: the run arrived in full and its end was
  // not overtaken.
  EXPECT_EQ(inbox.payloads.back(), std::to_string(kCount - 1));
  o.cleanup();
}

TEST(RabbitClient, ObserversAreNeverCalled) {
  auto o = Open(RabbitConf(), "core");
  ASSERT_TRUE(o.mq);
  int calls = 0;
  o.mq->Callback(MakeCallback([&](MQ&) -> Status { ++calls; return Ok(); }, [&](MQ&) -> Status { ++calls; return Ok(); }));
  // No queue is bound to this key, and the publication still has to succeed.
  ASSERT_TRUE(o.mq->Publish(Ctx(), {Unique("obs")}, "x").has_value());
  o.cleanup();
  // Both observers raise the same counter, and it is read after the clean-up so that a call made
  // while closing would count too.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace core::mq
