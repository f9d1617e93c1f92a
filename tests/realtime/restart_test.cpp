// The consumers on a broker of their own that is stopped and started again: after the client reconnects, the
// service's observer subscribes again and messages reach the registries once more.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "frame/mq/mq_env.h"
#include "realtime/websocket_service.h"
#include "support/private_mosquitto.h"

namespace core::realtime {
namespace {

using core::testing::PrivateMosquitto;
using mq::testing::Log;
using mq::testing::Unique;
using mq::testing::WaitUntil;

[[maybe_unused]] const auto* kLogEnv = ::testing::AddGlobalTestEnvironment(new mq::testing::LogEnvironment);

TEST(ConsumerRestart, ConsumersReceiveAgainAfterTheBrokerRestarts) {
  Log();
  PrivateMosquitto broker;
  ASSERT_TRUE(broker.Start(Unique("rt")));
  auto client = mq::NewMQ(broker.Conf(), "core", mq::testing::TestPool());
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto ws = Websocket::New(nullptr, client->mq, SystemClock(), {});
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  auto data = std::make_shared<Queue<DataMessageWebsocket>>(16, core::SystemClock());
  auto node = std::make_shared<Queue<Json>>(16, core::SystemClock());
  (*ws)->registries()->data.Store("p", "k", data);
  (*ws)->registries()->node.Store("p", "k", node);

  ASSERT_TRUE(client->mq->Publish(Ctx(), {"data", "p", "t", "before"}, "{}").has_value());
  auto first = data->Pop(std::chrono::seconds(10));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->id, "before");

  auto resubscribed = Log().Count("连接后订阅实时数据");
  broker.Stop();
  ASSERT_TRUE(broker.Restart());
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
