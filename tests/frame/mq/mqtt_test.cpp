// The broker client's topic helpers, NewMQ's choice of protocol and the MQTT client against the test broker.
#include <atomic>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "frame/config/config.h"
#include "frame/mq/mq.h"
#include "mq_env.h"

namespace core::mq {
namespace {

using namespace std::chrono_literals;
using testing::BrokerLogPath;
using testing::Child;
using testing::Log;
using testing::MqttConf;
using testing::Unique;
using testing::WaitUntil;

[[maybe_unused]] const auto* kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnvironment);

// ---- topic helpers ---------------------------------------------------------------------------------------------------

TEST(TopicHelpers, SplitKeepsTheRestInTheLastPart) {
  struct Case {
    std::string topic;
    std::string sep;
    int n;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"data/p1/t1/r1/extra", "/", 4, {"data", "p1", "t1", "r1/extra"}},
      {"data/p1/t1/r1", "/", 4, {"data", "p1", "t1", "r1"}},
      {"data/p1", "/", 4, {"data", "p1"}},
      {"data/p1/t1", "/", 1, {"data/p1/t1"}},
      {"data/p1/t1", "/", 0, {}},
      {"data/p1/t1", "/", -1, {"data", "p1", "t1"}},
      {"logHandle.p1.x.y", ".", 3, {"logHandle", "p1", "x.y"}},
      {"", "/", 2, {""}},
      {"a//b", "/", -1, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.topic, c.sep, c.n), c.want) << c.topic << " n=" << c.n;
  }
}

TEST(TopicHelpers, JoinUsesTheProtocolSeparatorAndAddsNothing) {
  EXPECT_EQ(Join({"data", "p1", "t1", "r1"}, "/"), "data/p1/t1/r1");
  EXPECT_EQ(Join({"logHandle", "p1", "#"}, "."), "logHandle.p1.#");
  EXPECT_EQ(Join({"$share", "core", "data", "#"}, "/"), "$share/core/data/#");
  EXPECT_EQ(Join({}, "/"), "");
}

TEST(TopicHelpers, FilterMatching) {
  struct Case {
    std::string filter, topic;
    bool want;
  };
  std::vector<Case> cases = {
      {"data/#", "data/p1/t1/r1", true},
      {"data/#", "data", true},
      {"data/#", "datax/p1", false},
      {"data/+/t1", "data/p1/t1", true},
      {"data/+/t1", "data/p1/t2", false},
      {"data/+", "data/p1/t1", false},
      {"data/p1", "data/p1", true},
      {"data/p1", "data/p1/t1", false},
      {"$share/core/data/#", "data/p1/t1", true},
      {"$share/core/data/#", "other/p1", false},
      {"$queue/data/+", "data/p1", true},
      {"#", "anything/at/all", true},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " ~ " << c.topic;
}

TEST(TopicHelpers, AddressesAndEscapedCredentials) {
  config::MQTTConf m;
  m.Host = "127.0.0.1";
  m.Port = 1883;
  EXPECT_EQ(DNS(m), "tcp://127.0.0.1:1883");

  config::RabbitMQConf r;
  r.Host = "mq.local";
  r.Port = 5672;
  r.Username = "svc@core";
  r.Password = "p:/w@d%";
  r.VHost = "/";
  // Escaped, a credential cannot be taken for the host or the path.
  EXPECT_EQ(DNS(r), "amqp://svc%40core:p%3A%2Fw%40d%25@mq.local:5672/%2F");
  r.Username = "core";
  r.Password = "core";
  r.VHost = "prod";
  EXPECT_EQ(DNS(r), "amqp://core:core@mq.local:5672/prod");
}

TEST(TopicHelpers, ClientIdIsThePrefixAndAFreshObjectId) {
  std::regex form("core_[0-9a-f]{24}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = ClientId("core");
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(ClientId(""), "");
}

// ---- NewMQ -------------------------------------------------------------------------------------------------------------

TEST(NewMQ, UnknownTypeIsRefused) {
  for (std::string type : {"foo", "", "KAFKA", "mqtt5"}) {
    config::MQConf c = MqttConf();
    c.MQType = type;
    auto r = NewMQ(c, "core", testing::TestPool());
    ASSERT_FALSE(r.has_value()) << type;
    EXPECT_EQ(r.error().Text(), "未知mq类型") << type;
  }
}

TEST(NewMQ, MqttInAnyCaseConnects) {
  for (std::string type : {"mqtt", "Mqtt", "MQTT"}) {
    config::MQConf c = MqttConf(Unique("case"));
    c.MQType = type;
    auto r = NewMQ(c, "core", testing::TestPool());
    ASSERT_TRUE(r.has_value()) << type << ": " << r.error().Text();
    ASSERT_TRUE(r->mq);
    r->cleanup();
  }
}

TEST(NewMQ, UnreachableMqttBrokerStopsTheStart) {
  config::MQConf c = MqttConf();
  c.MQTT.Port = 1;  // nothing listens there
  c.MQTT.ConnectTimeout = 2;
  auto r = NewMQ(c, "core", testing::TestPool());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Text().empty());
}

// ---- the MQTT client ---------------------------------------------------------------------------------------------------

// The client id the broker logged for a client of this prefix.
std::string BrokerClientId(const std::string& prefix) {
  std::regex line("as (" + prefix + "_[0-9a-f]{24}) \\((p[0-9]+), c1, k([0-9]+)");
  std::string id;
  WaitUntil([&] {
    auto text = testing::ReadFile(BrokerLogPath());
    std::smatch m;
    if (std::regex_search(text, m, line)) id = m[1];
    return !id.empty();
  });
  return id;
}

// Connects another client with the same id: the broker drops ours, which then reconnects by itself.
void Kick(const std::string& client_id) {
  auto c = MqttConf();
  EXPECT_EQ(testing::Run({"mosquitto_pub", "-h", c.MQTT.Host, "-p", std::to_string(c.MQTT.Port), "-i", client_id, "-t",
                          "core-test/kick", "-m", "x"}),
            0);
}

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log();
    prefix_ = Unique("mqtest");
    auto r = NewMQ(MqttConf(prefix_), "core", testing::TestPool());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    opened_ = *r;
  }
  void TearDown() override {
    if (opened_.cleanup) opened_.cleanup();
  }
  MQ& mq() { return *opened_.mq; }

  std::string prefix_;
  Opened opened_;
};

struct Inbox {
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
  size_t Size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  bool Has(const std::string& topic) {
    std::lock_guard lk(mu);
    for (auto& g : got) {
      if (g.first == topic) return true;
    }
    return false;
  }
};

TEST_F(MqttTest, PublishedPartsArriveAsSlashTopicAtAnotherSubscriber) {
  auto c = MqttConf();
  std::string p1 = Unique("p");
  Child sub({"stdbuf", "-oL", "mosquitto_sub", "-d", "-v", "-h", c.MQTT.Host, "-p", std::to_string(c.MQTT.Port), "-t", "data/#"});
  ASSERT_FALSE(sub.WaitLine("SUBACK").empty()) << sub.Seen();
  ASSERT_TRUE(mq().Publish(Ctx(), {"data", p1, "t1", "r1"}, "{\"v\":1}").has_value());
  auto line = sub.WaitLine("data/" + p1 + "/t1/r1 ");
  EXPECT_EQ(line, "data/" + p1 + "/t1/r1 {\"v\":1}") << sub.Seen();
}

TEST_F(MqttTest, BrokerSeesPrefixedClientIdAndTheDefaults) {
  // Keep-alive 0 means 60 seconds and protocol version 0 means 4 (MQTT 3.1.1, logged by the broker as p2).
  std::regex line("as " + prefix_ + "_[0-9a-f]{24} \\(p2, c1, k60");
  EXPECT_TRUE(WaitUntil([&] { return std::regex_search(testing::ReadFile(BrokerLogPath()), line); }))
      << "no connection of " << prefix_ << " in " << BrokerLogPath();
}

TEST(MqttOptions, KeepAliveAndProtocolVersionReachTheBroker) {
  Log();
  struct Case {
    uint64_t keep_alive, version;
    std::string logged;  // what the broker logs: p1 = MQTT 3.1, p2 = MQTT 3.1.1
  };
  std::vector<Case> cases = {
      {15, 3, "(p1, c1, k15"},
      {0, 4, "(p2, c1, k60"},
      {30, 132, "(p2, c1, k30"},  // the bridge flag cannot be sent: the level below it is used
      {0, 7, "(p2, c1, k60"},     // the library's choice: 3.1.1 first
  };
  for (const auto& c : cases) {
    auto prefix = Unique("opt");
    auto conf = MqttConf(prefix);
    conf.MQTT.KeepAlive = c.keep_alive;
    conf.MQTT.ProtocolVersion = c.version;
    auto r = NewMQ(conf, "core", testing::TestPool());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    std::regex line("as " + prefix + "_[0-9a-f]{24} (\\(p[0-9], c1, k[0-9]+)");
    std::string seen;
    EXPECT_TRUE(WaitUntil([&] {
      std::smatch m;
      auto text = testing::ReadFile(BrokerLogPath());
      if (std::regex_search(text, m, line)) seen = m[1];
      return !seen.empty();
    }));
    EXPECT_EQ(seen, c.logged) << "KeepAlive " << c.keep_alive << " ProtocolVersion " << c.version;
    r->cleanup();
  }
}

TEST(MqttOptions, EmptyPrefixLeavesTheIdToTheBroker) {
  auto r = NewMQ(MqttConf(""), "core", testing::TestPool());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string word = Unique("anon");
  std::atomic<int> got{0};
  ASSERT_TRUE(r->mq->Consume(Ctx(), {word}, -1, [&](auto&, auto&, auto&) { ++got; }).has_value());
  ASSERT_TRUE(r->mq->Publish(Ctx(), {word}, "x").has_value());
  EXPECT_TRUE(WaitUntil([&] { return got.load() == 1; }));
  r->cleanup();
}

TEST_F(MqttTest, ReceivedTopicsAreSplitBySubscriptionCount) {
  auto c = MqttConf();
  std::string word = Unique("split");
  struct Case {
    std::string first;
    int n;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {word + "a", 4, {word + "a", "p1", "t1", "r1/extra"}},
      {word + "b", 0, {}},
      {word + "c", -1, {word + "c", "p1", "t1", "r1", "extra"}},
  };
  std::vector<std::unique_ptr<Inbox>> inboxes;
  for (auto& cs : cases) {
    inboxes.push_back(std::make_unique<Inbox>());
    ASSERT_TRUE(mq().Consume(Ctx(), {cs.first, "#"}, cs.n, inboxes.back()->Take()).has_value());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string topic = cases[i].first + "/p1/t1/r1/extra";
    ASSERT_EQ(testing::Run({"mosquitto_pub", "-h", c.MQTT.Host, "-p", std::to_string(c.MQTT.Port), "-t", topic, "-m",
                            "payload-" + std::to_string(i)}),
              0);
    ASSERT_TRUE(WaitUntil([&] { return inboxes[i]->Size() == 1; })) << topic;
    std::lock_guard lk(inboxes[i]->mu);
    EXPECT_EQ(inboxes[i]->got[0].first, topic);
    EXPECT_EQ(inboxes[i]->got[0].second, cases[i].want) << "n=" << cases[i].n;
    EXPECT_EQ(inboxes[i]->payloads[0], "payload-" + std::to_string(i));
  }
}

TEST_F(MqttTest, UnSubscriptionEndsDelivery) {
  std::string word = Unique("unsub");
  Inbox gone, kept;
  ASSERT_TRUE(mq().Consume(Ctx(), {word, "gone"}, -1, gone.Take()).has_value());
  ASSERT_TRUE(mq().Consume(Ctx(), {word, "kept"}, -1, kept.Take()).has_value());
  ASSERT_TRUE(mq().Publish(Ctx(), {word, "gone"}, "1").has_value());
  ASSERT_TRUE(WaitUntil([&] { return gone.Size() == 1; }));

  ASSERT_TRUE(mq().UnSubscription(Ctx(), {word, "gone"}).has_value());
  ASSERT_TRUE(mq().Publish(Ctx(), {word, "gone"}, "2").has_value());
  ASSERT_TRUE(mq().Publish(Ctx(), {word, "kept"}, "marker").has_value());
  // The broker delivers one client's messages in order: once the marker is in, the other would have been too.
  ASSERT_TRUE(WaitUntil([&] { return kept.Size() == 1; }));
  EXPECT_EQ(gone.Size(), 1u);
}

TEST_F(MqttTest, ReconnectionRunsObserversInOrderAndTheirSubscriptionsWork) {
  std::string word = Unique("recon");
  std::mutex mu;
  std::vector<std::string> calls;
  Inbox inbox;
  // The first observer subscribes again on every connection, as the real-time push does.
  mq().Callback(MakeCallback(
      [&](MQ& m) -> Status {
        {
          std::lock_guard lk(mu);
          calls.push_back("A.connect");
        }
        return m.Consume(Ctx(), {word, "#"}, -1, inbox.Take());
      },
      [&](MQ&) -> Status {
        std::lock_guard lk(mu);
        calls.push_back("A.lost");
        return Ok();
      }));
  mq().Callback(MakeCallback(
      [&](MQ&) -> Status {
        std::lock_guard lk(mu);
        calls.push_back("B.connect");
        return Ok();
      },
      [&](MQ&) -> Status {
        std::lock_guard lk(mu);
        calls.push_back("B.lost");
        return Ok();
      }));
  {
    // Registered after the first connection: not called until the next one.
    std::lock_guard lk(mu);
    EXPECT_TRUE(calls.empty());
  }
  auto connected_before = Log().Count("MQTT 已经连接");
  auto lost_before = Log().Count("MQTT Lost错误");

  Kick(BrokerClientId(prefix_));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return calls.size() == 4;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, (std::vector<std::string>{"A.lost", "B.lost", "A.connect", "B.connect"}));
  }
  EXPECT_EQ(Log().Count("MQTT Lost错误"), lost_before + 1);
  EXPECT_EQ(Log().Count("MQTT 已经连接"), connected_before + 1);

  ASSERT_TRUE(mq().Publish(Ctx(), {word, "after"}, "again").has_value());
  EXPECT_TRUE(WaitUntil([&] { return inbox.Has(word + "/after"); }));
}

// ---- delivery order ------------------------------------------------------------------------------------------------------

TEST(MqttDelivery, OrderHandsMessagesOverOneAfterAnotherOtherwiseConcurrently) {
  Log();
  for (bool order : {true, false}) {
    SCOPED_TRACE(order ? "Order" : "no Order");
    auto conf = MqttConf(Unique("order"));
    conf.MQTT.Order = order;
    auto r = NewMQ(conf, "core", testing::TestPool());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    std::string word = Unique("seq");
    constexpr int kMessages = 6;
    constexpr int kOverlap = 3;

    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0;
    int max_in_flight = 0;
    std::vector<int> arrival;
    std::set<std::thread::id> threads;
    ASSERT_TRUE(r->mq->Consume(Ctx(), {word, "#"}, -1,
                               [&](const std::string&, const std::vector<std::string>&, const std::string& payload) {
                                 std::unique_lock lk(mu);
                                 ++in_flight;
                                 max_in_flight = std::max(max_in_flight, in_flight);
                                 threads.insert(std::this_thread::get_id());
                                 arrival.push_back(std::stoi(payload));
                                 cv.notify_all();
                                 if (order) {
                                   // Would let a concurrent delivery overlap this one, if there were one.
                                   cv.wait_for(lk, 30ms);
                                 } else {
                                   // Messages run in parallel on the pool: several are in the handler at once.
                                   cv.wait_for(lk, 30s, [&] { return max_in_flight >= kOverlap; });
                                 }
                                 --in_flight;
                               })
                    .has_value());
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(r->mq->Publish(Ctx(), {word, "m"}, std::to_string(i)).has_value());
    }
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lk(mu);
      return static_cast<int>(arrival.size()) == kMessages && in_flight == 0;
    }));
    {
      std::lock_guard lk(mu);
      if (order) {
        EXPECT_EQ(max_in_flight, 1);
        EXPECT_EQ(arrival, (std::vector<int>{0, 1, 2, 3, 4, 5}));
      } else {
        EXPECT_GE(max_in_flight, kOverlap);
        EXPECT_GE(threads.size(), static_cast<size_t>(kOverlap));
      }
    }
    r->cleanup();
  }
}

int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Ten thousand messages published at once to one subscription: every one is handled (a full pool holds the
// delivery thread instead of dropping), in arrival order with `Order`, and the process never has more threads than
// the pool's and the clients' own.
TEST(MqttDelivery, TenThousandMessagesAtOnceAreAllHandledOnAFixedNumberOfThreads) {
  Log();
  for (bool order : {true, false}) {
    SCOPED_TRACE(order ? "Order" : "no Order");
    auto conf = MqttConf(Unique("load"));
    conf.MQTT.Order = order;
    // A small queue, so that the publishing burst meets back-pressure.
    auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 4, .queue = 64});
    auto sub = NewMQ(conf, "core", pool);
    ASSERT_TRUE(sub.has_value()) << sub.error().Text();
    auto pub = NewMQ(MqttConf(Unique("loadpub")), "core", testing::TestPool(1));
    ASSERT_TRUE(pub.has_value()) << pub.error().Text();
    std::string word = Unique("burst");
    constexpr int kMessages = 10000;

    std::mutex mu;
    std::vector<int> seen;
    seen.reserve(kMessages);
    ASSERT_TRUE(sub->mq->Consume(Ctx(), {word, "#"}, -1,
                                 [&](const std::string&, const std::vector<std::string>&, const std::string& payload) {
                                   std::this_thread::sleep_for(20us);
                                   std::lock_guard lk(mu);
                                   seen.push_back(std::stoi(payload));
                                 })
                    .has_value());
    const int before = ProcessThreads();
    std::atomic<bool> sampling{true};
    std::atomic<int> most{before};
    std::thread sampler([&] {
      while (sampling.load()) {
        int n = ProcessThreads() - 1;  // not counting the sampler
        if (n > most.load()) most.store(n);
        std::this_thread::sleep_for(2ms);
      }
    });
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(pub->mq->Publish(Ctx(), {word, "m"}, std::to_string(i)).has_value());
    }
    bool all = WaitUntil(
        [&] {
          std::lock_guard lk(mu);
          return static_cast<int>(seen.size()) == kMessages;
        },
        std::chrono::seconds(120));
    sampling = false;
    sampler.join();
    pool->Shutdown();
    std::lock_guard lk(mu);
    ASSERT_TRUE(all) << "handled " << seen.size() << " of " << kMessages;
    if (order) {
      for (int i = 0; i < kMessages; ++i) ASSERT_EQ(seen[i], i);
    } else {
      std::set<int> distinct(seen.begin(), seen.end());
      EXPECT_EQ(distinct.size(), static_cast<size_t>(kMessages));
    }
    EXPECT_LE(most.load(), before) << "deliveries must not start threads of their own";
    pub->cleanup();
    sub->cleanup();
  }
}

// ---- failing observers -------------------------------------------------------------------------------------------------

TEST(MqttObserverDeathTest, FailingObserverEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool fail_connect;
    std::string message;
  };
  for (const auto& c : {Case{true, "connect callback err, boom"}, Case{false, "lost callback err, boom"}}) {
    EXPECT_EXIT(
        {
          // The child ends without running destructors: drop its capture file now and log to stderr.
          std::remove(Log().path().c_str());
          log::Options o;
          o.output = "stderr";
          (void)log::InitLogger(o);
          auto prefix = Unique("death");
          auto r = NewMQ(MqttConf(prefix), "core", testing::TestPool());
          if (!r) std::_Exit(2);
          bool fail_connect = c.fail_connect;
          r->mq->Callback(MakeCallback(
              [=](MQ&) -> Status { return fail_connect ? Status(Fail(Errorf("boom"))) : Ok(); },
              [=](MQ&) -> Status { return fail_connect ? Ok() : Status(Fail(Errorf("boom"))); }));
          Kick(BrokerClientId(prefix));
          std::this_thread::sleep_for(60s);
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

}  // namespace
}  // namespace core::mq
