// The websocket endpoint of the running process while its Redis and its broker fail: a Redis and a mosquitto of
// the test's own, stopped and started again under the open sessions.
#include <gtest/gtest.h>

#include <thread>

#include "app/seeded_core.h"
#include "frame/mq/mq_env.h"
#include "realtime/ws_client.h"
#include "support/private_mosquitto.h"
#include "support/private_redis.h"

namespace core::realtime {
namespace {

using core::testing::PortOpen;
using core::testing::PrivateMosquitto;
using core::testing::PrivateRedis;
using core::testing::SeededCore;
using core::testing::SeededProject;
using mq::testing::WaitUntil;
using testing::Client;
using testing::UrlEncode;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The servers, the seeded process and the project are static and shared by both tests. A test that
// stops Redis or the broker must therefore start it again before it ends, or the next test begins
// with a dead server.
class WebsocketRestart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis = new PrivateRedis();
    broker = new PrivateMosquitto();
    // A failed assertion in a suite set-up would not keep the tests from running, so the reason
    // goes into failure and SetUp reports it for each test.
    if (!PortOpen(redis->port()) || !broker->Start()) {
      failure = "the private redis-server or mosquitto did not start";
      return;
    }
    // The seeded process reads its Redis and broker from the environment, set here before any thread starts.
    const std::string redis_addr = "127.0.0.1:" + std::to_string(redis->port());
    const std::string mqtt_port = std::to_string(broker->port());
    // The final 1 replaces a value already in the environment. setenv copies its strings, so the
    // locals may go out of scope afterwards.
    setenv("CORE_TEST_REDIS_ADDR", redis_addr.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    setenv("CORE_TEST_MQTT_HOST", "127.0.0.1", 1);          // NOLINT(concurrency-mt-unsafe)
    setenv("CORE_TEST_MQTT_PORT", mqtt_port.c_str(), 1);    // NOLINT(concurrency-mt-unsafe)
    std::string why;
    server = SeededCore::Get(&why);
    if (!server) {
      failure = why;
      return;
    }
    // The port becomes part of the seed name: port 8080 gives "ws_restart8080".
    auto p = server->Seed("ws_restart" + std::to_string(server->HttpPort()), &why);
    if (!p) {
      failure = why;
      return;
    }
    project = *p;
  }
  static void TearDownTestSuite() {
    // The id is empty when the set-up stopped before seeding, and then there is nothing to drop.
    // The project goes while Redis and the broker still run.
    if (!project.id.empty()) SeededCore::DropProject(project.id);
    delete broker;
    delete redis;
  }
  void SetUp() override {
    // A fatal failure here skips the test body, which would otherwise dereference a null server.
    if (!failure.empty()) GTEST_FAIL() << failure;
  }

  std::unique_ptr<Client> Open() {
    return std::make_unique<Client>(server->HttpPort(), "/core/ws/data?token=" + UrlEncode(project.root_token) +
                                                            "&x-request-project=" + project.id);
  }
  std::unique_ptr<Client> Subscribe() {
    auto c = Open();
    // Nothing waits for the subscription to take effect, so a message published right after this
    // may be missed. Receives covers that by publishing repeatedly.
    c->Send(R"({"type":"x","data":[{"tableId":"T1","id":"r1","allTag":true}]})");
    return c;
  }
  static bool Publish(const std::string& text) {
    // Doubled braces are literal ones for fmt: the text "first" is sent as
    // {"fields":{"s":"first"},"time":1}. The text lands unescaped inside JSON and a single-quoted
    // shell argument, so it must contain no quotes or backslashes.
    const std::string cmd = fmt::format(
        "mosquitto_pub -h 127.0.0.1 -p {} -t 'data/{}/T1/r1' -m '{{\"fields\":{{\"s\":\"{}\"}},\"time\":1}}'",
        broker->port(), project.id, text);
    return std::system(cmd.c_str()) == 0;
  }
  // Publishes until the client receives the text (a subscription registers, a consumer re-subscribes).
  static bool Receives(Client& c, const std::string& text, std::chrono::seconds limit) {
    // One text may arrive several times, since each round publishes it again. Each phase of a test
    // needs a text of its own, or a late copy from before an outage would pass for a new message.
    return WaitUntil(
        [&] {
          if (!Publish(text)) return false;
          // Waits up to 300 ms for the first frame, then drains what follows until 50 ms pass in
          // silence. Frames with another text are skipped.
          for (auto f = c.Next(300ms); f; f = c.Next(50ms)) {
            if (Json::parse(*f, nullptr, false)["data"]["fields"]["s"] == text) return true;
          }
          return false;
        },
        limit);
  }

  static inline PrivateRedis* redis = nullptr;
  static inline PrivateMosquitto* broker = nullptr;
  static inline SeededCore* server = nullptr;
  static inline SeededProject project;
  static inline std::string failure;
};

TEST_F(WebsocketRestart, ARedisOutageRefusesNewSessionsWhileOpenOnesKeepReceiving) {
  auto open = Subscribe();
  // Proves that the subscription is registered before Redis goes away. Without it a later silence
  // could not be told from a subscription that was never made.
  ASSERT_TRUE(Receives(*open, "before", 10s));

  redis->Stop();
  auto refused = Open();
  Json f = refused->NextJson(15s);
  EXPECT_EQ(f["error"], "user") << f.dump();
  EXPECT_TRUE(f.value("message", "").starts_with("获取当前用户ID失败:")) << f.dump();
  EXPECT_TRUE(refused->WaitClosed(5s));
  EXPECT_TRUE(Receives(*open, "during", 10s)) << "the open session keeps receiving";

  ASSERT_TRUE(redis->Restart());
  std::unique_ptr<Client> again;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A refused session sends an error frame, so half a second of silence on a connection
        // still open counts as accepted. Otherwise the next round replaces the client with a new
        // one.
        again = Subscribe();
        return !again->Next(500ms).has_value() && !again->closed();
      },
      30s))
      << "new sessions open once Redis is back";
  EXPECT_TRUE(Receives(*again, "redis back", 10s));
}

TEST_F(WebsocketRestart, OpenSessionsReceiveAgainAfterTheBrokerRestarts) {
  auto open = Subscribe();
  ASSERT_TRUE(Receives(*open, "first", 10s));
  broker->Stop();
  ASSERT_TRUE(broker->Restart());
  // Publishing fails while the broker is not reachable, and Receives simply tries again, so the
  // limit covers both the broker's start and the new subscription.
  EXPECT_TRUE(Receives(*open, "after restart", 120s)) << "the consumers subscribed again";
  // The same session has to survive; a client that had to reconnect would not meet this.
  EXPECT_FALSE(open->closed());
}

}  // namespace
}  // namespace core::realtime
