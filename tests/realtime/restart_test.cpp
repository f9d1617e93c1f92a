// The consumers on a broker of their own that is stopped and started again: after the client reconnects, the
// service's observer subscribes again and messages reach the registries once more.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "frame/mq/mq_env.h"
#include "realtime/websocket_service.h"
#include "support/process.h"

namespace core::realtime {
namespace {

using core::testing::FreePort;
using mq::testing::Log;
using mq::testing::Unique;
using mq::testing::WaitUntil;

[[maybe_unused]] const auto* kLogEnv = ::testing::AddGlobalTestEnvironment(new mq::testing::LogEnvironment);

// A mosquitto of the test's own on a free port.
class PrivateBroker {
 public:
  PrivateBroker() : port_(FreePort()) {
    dir_ = std::filesystem::temp_directory_path() / Unique("rt-mosquitto-");
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                           << "persistence false\n";
  }
  ~PrivateBroker() {
    child_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool Start() {
    child_ = std::make_unique<mq::testing::Child>(
        std::vector<std::string>{"mosquitto", "-c", (dir_ / "mosquitto.conf").string()});
    return WaitUntil([this] { return core::testing::PortOpen(port_); });
  }
  void Stop() { child_.reset(); }
  int port() const { return port_; }

 private:
  int port_;
  std::filesystem::path dir_;
  std::unique_ptr<mq::testing::Child> child_;
};

TEST(ConsumerRestart, ConsumersReceiveAgainAfterTheBrokerRestarts) {
  Log();
  PrivateBroker broker;
  ASSERT_TRUE(broker.Start());
  config::MQConf conf;
  conf.MQType = "MQTT";
  conf.MQTT.Host = "127.0.0.1";
  conf.MQTT.Port = broker.port();
  conf.MQTT.ClientIdPrefix = Unique("rt");
  auto client = mq::NewMQ(conf, "core", mq::testing::TestPool());
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto ws = Websocket::New(nullptr, client->mq, SystemClock(), {});
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  auto data = std::make_shared<Queue<DataMessageWebsocket>>(16);
  auto node = std::make_shared<Queue<Json>>(16);
  (*ws)->registries()->data.Store("p", "k", data);
  (*ws)->registries()->node.Store("p", "k", node);

  ASSERT_TRUE(client->mq->Publish(Ctx(), {"data", "p", "t", "before"}, "{}").has_value());
  auto first = data->Pop(std::chrono::seconds(10));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->id, "before");

  auto resubscribed = Log().Count("连接后订阅实时数据");
  broker.Stop();
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(WaitUntil([&] { return Log().Count("连接后订阅实时数据") > resubscribed; }, std::chrono::seconds(120)))
      << Log().Text();

  // The log line comes before the subscriptions are acknowledged: publish until they are back. Every topic is
  // subscribed again, not only the first.
  std::optional<Queue<DataMessageWebsocket>::Value> again;
  ASSERT_TRUE(WaitUntil([&] {
    (void)client->mq->Publish(Ctx(), {"data", "p", "t", "after"}, "{}");
    again = data->Pop(std::chrono::milliseconds(200));
    return again.has_value();
  }));
  EXPECT_EQ((*again)->id, "after");
  std::optional<Queue<Json>::Value> record;
  ASSERT_TRUE(WaitUntil([&] {
    (void)client->mq->Publish(Ctx(), {"tabledata", "p", "t", "after"}, R"({"a":1})");
    record = node->Pop(std::chrono::milliseconds(200));
    return record.has_value();
  }));
  EXPECT_EQ((**record)["uid"], "after");
  client->cleanup();
}

}  // namespace
}  // namespace core::realtime
