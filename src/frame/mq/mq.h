// The process-wide message broker client: MQTT (3.1 / 3.1.1) or AMQP 0-9-1 behind one interface.
//
// Callers name a topic as a list of parts; the client joins them with its protocol's separator ("/" for MQTT, "."
// for AMQP) and adds nothing else, so the same caller code works over both. "#" as the last part is the multi-level
// wildcard of both protocols. No broker library type appears here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::config {
struct MQConf;
struct MQTTConf;
struct RabbitMQConf;
}  // namespace core::config

namespace core::task {
class Pool;
}

namespace core::mq {

// A topic as a list of parts, for example {"data", project, table, record}.
using Parts = std::vector<std::string>;

// The consumer callback: the received topic, that topic split by the subscription's split count, the payload bytes.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload)>;

class MQ;

// A connection observer. MQTT calls `Connect` after every successful connection (the first included) and `Lost`
// after every loss, in registration order, on a thread of the client's own (never the delivery thread, so an
// observer may subscribe from `Connect`). Subscriptions do not survive a reconnection: an observer that consumes
// subscribes again in `Connect`. An observer that returns an error ends the process with status 1.
// AMQP never calls observers (its subscriptions restore themselves).
class Callback {
 public:
  virtual ~Callback() = default;
  virtual Status Connect(MQ& mq) = 0;
  virtual Status Lost(MQ& mq) = 0;
};

// An observer made of two functions; an empty function does nothing and succeeds.
std::shared_ptr<mq::Callback> MakeCallback(std::function<Status(MQ&)> connect, std::function<Status(MQ&)> lost);

class MQ {
 public:
  virtual ~MQ() = default;

  // Registers a connection observer. Observers registered after the first connection are first called at the next
  // reconnection. Must not be called from inside an observer.
  virtual void Callback(std::shared_ptr<mq::Callback> callback) = 0;

  // Subscribes and hands every received message to the handler, with the received topic split by `n` (see Split).
  // MQTT: QoS 0, waits for the acknowledgement; a second subscription of the same topic replaces the handler. Every
  // message is handled as a task of the task pool; with `Order` the subscription's messages run one after another in
  // arrival order (a lane of the pool), otherwise in parallel. A full pool holds the delivery thread (nothing is
  // dropped); once the pool shuts down, messages still arriving are not handled. AMQP: one thread per subscription
  // handles its deliveries one at a time (prefetch 1, automatic acknowledgement); the exchange and queue come from
  // the context values "exchange" and "queue" when given, otherwise from the client's defaults.
  virtual Status Consume(const Ctx& ctx, const Parts& topic, int n, Handler handler) = 0;

  // Sends one message (MQTT QoS 0 not retained; AMQP not persistent, "text/plain") and waits only for the send.
  virtual Status Publish(const Ctx& ctx, const Parts& topic, std::string_view payload) = 0;

  // Ends the subscription(s) made with these parts.
  virtual Status UnSubscription(const Ctx& ctx, const Parts& topic) = 0;
};

// A client and its clean-up action (never empty; disconnects and logs its own failures).
struct Opened {
  std::shared_ptr<MQ> mq;
  std::function<void()> cleanup;
};

// Builds the client the section names: `MQType` "MQTT" or "RABBIT" in any case, any other value the error
// "未知mq类型". `server_name` (`ServerName`) names the AMQP queues of this service. `pool` runs the MQTT deliveries;
// it must outlive the client's clean-up (the clean-up chain shuts the pool down first, then releases the client). A
// broker that cannot be reached fails the call (MQTT: the library's error; AMQP: "创建AMQP客户端错误: <cause>").
Result<Opened> NewMQ(const config::MQConf& conf, const std::string& server_name, std::shared_ptr<task::Pool> pool);

// ---- helpers shared with the tests ----------------------------------------------------------------------------------

// The parts joined with the separator.
std::string Join(const Parts& parts, std::string_view sep);

// Splits like a split with a limit: n > 0 gives at most n parts, the last holding the unsplit rest; n == 0 gives no
// parts; n < 0 gives all parts.
std::vector<std::string> Split(std::string_view topic, std::string_view sep, int n);

// Whether an MQTT topic filter ("+" one level, "#" the rest, "$share/<group>/" and "$queue/" stripped) covers the
// topic. "a/#" also covers "a".
bool TopicMatches(std::string_view filter, std::string_view topic);

// The MQTT broker address "tcp://<host>:<port>".
std::string DNS(const config::MQTTConf& conf);
// The AMQP URL "amqp://<user>:<password>@<host>:<port>/<vhost>" with user, password and vhost percent-encoded.
// Carries the password: never log it.
std::string DNS(const config::RabbitMQConf& conf);

// The MQTT client id for the prefix: "<prefix>_<24 lower-case hex digits of a fresh object id>", empty for an empty
// prefix.
std::string ClientId(const std::string& prefix);

}  // namespace core::mq
