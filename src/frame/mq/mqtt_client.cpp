// MQTT over paho.mqtt.cpp.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <mqtt/async_client.h>

#include "frame/log/log.h"
#include "frame/mq/internal.h"
#include "frame/task/pool.h"

namespace core::mq::internal {

namespace {

constexpr uint64_t kDefaultKeepAlive = 60;
constexpr uint64_t kDefaultConnectTimeout = 20;
constexpr auto kDisconnectTimeout = std::chrono::milliseconds(250);
constexpr auto kMinRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::minutes(10);
// How often, and how far apart, a failed connect observer is run again before its failure is fatal.
constexpr int kConnectObserverAttempts = 5;
constexpr auto kConnectObserverRetry = std::chrono::milliseconds(200);

// The protocol level asked for: 0 means 3.1.1; 3 and 4 are taken as they are. The library cannot send the bridge
// flag (levels above 128), so those use the level below the flag. Anything else lets the library choose (3.1.1,
// falling back to 3.1).
int ProtocolLevel(uint64_t v) {
  if (v == 0) return MQTTVERSION_3_1_1;
  if (v == 3 || v == 4) return static_cast<int>(v);
  if (v > 128 && (v - 128 == 3 || v - 128 == 4)) return static_cast<int>(v - 128);
  return MQTTVERSION_DEFAULT;
}

Error LibError(const std::exception& e) { return Errorf(e.what()); }

// Waits for a token within the context's deadline (without a deadline, as long as the library takes).
Status Await(const Ctx& ctx, const mqtt::token_ptr& tok) {
  try {
    if (auto left = ctx.Remaining()) {
      if (!tok->wait_for(*left)) return Fail(KindError(ErrorKind::kDeadline, "context deadline exceeded"));
    } else {
      tok->wait();
    }
    return Ok();
  } catch (const std::exception& e) {
    return Fail(LibError(e));
  }
}

class MqttClient final : public MQ {
 public:
  MqttClient(const config::MQTTConf& conf, std::string client_id, std::shared_ptr<task::Pool> pool)
      : order_(conf.Order), pool_(std::move(pool)), client_(DNS(conf), client_id, nullptr) {
    opts_.set_clean_session(true);
    opts_.set_automatic_reconnect(kMinRetry, kMaxRetry);
    if (!conf.Username.empty()) opts_.set_user_name(conf.Username);
    if (!conf.Password.empty()) opts_.set_password(conf.Password);
    opts_.set_keep_alive_interval(
        std::chrono::seconds(conf.KeepAlive == 0 ? kDefaultKeepAlive : static_cast<int64_t>(conf.KeepAlive)));
    opts_.set_connect_timeout(std::chrono::seconds(
        conf.ConnectTimeout == 0 ? kDefaultConnectTimeout : static_cast<int64_t>(conf.ConnectTimeout)));
    opts_.set_mqtt_version(ProtocolLevel(conf.ProtocolVersion));

    // The library calls these on its own threads; observers run on our event thread so that an observer may wait
    // for a subscription (whose acknowledgement the library's thread delivers) and so that connects and losses
    // reach the observers in the order they happened.
    client_.set_connected_handler([this](const std::string&) { Post(Event::kConnected, {}); });
    client_.set_connection_lost_handler([this](const std::string& cause) { Post(Event::kLost, cause); });
    client_.set_message_callback([this](mqtt::const_message_ptr msg) { Deliver(msg); });
    events_thread_ = std::thread([this] { RunEvents(); });
  }

  ~MqttClient() override { Close(); }

  Status Connect() {
    try {
      client_.connect(opts_)->wait();
    } catch (const std::exception& e) {
      return Fail(LibError(e));
    }
    // The first connection's observers run before the client is handed out, so an observer registered afterwards
    // is first called at the next reconnection.
    std::unique_lock lk(events_mu_);
    events_cv_.wait(lk, [this] { return connects_handled_ > 0 || stop_; });
    return Ok();
  }

  void Close() {
    std::call_once(closed_, [this] {
      try {
        if (client_.is_connected()) client_.disconnect(kDisconnectTimeout)->wait_for(kDisconnectTimeout * 4);
      } catch (const std::exception& e) {
        log::Error("mqtt disconnect error: {}", e.what());
      }
      client_.disable_callbacks();
      {
        std::lock_guard lk(events_mu_);
        stop_ = true;
      }
      events_cv_.notify_all();
      // Close runs from the clean-up chain or the constructor's caller, never on the event thread (observers get
      // the client by reference and do not own it).
      if (events_thread_.joinable() && events_thread_.get_id() != std::this_thread::get_id()) events_thread_.join();
    });
  }

  void Callback(std::shared_ptr<mq::Callback> callback) override {
    if (!callback) return;
    std::unique_lock lk(callbacks_mu_);
    callbacks_.push_back(std::move(callback));
  }

  Status Consume(const Ctx& ctx, const Parts& topic, int n, Handler handler) override {
    auto filter = Join(topic, "/");
    std::optional<Route> previous;
    {
      std::lock_guard lk(routes_mu_);
      if (auto it = routes_.find(filter); it != routes_.end()) previous = it->second;
      // With `Order` each subscription is a lane of the pool: its messages are handled one after another, in arrival
      // order, while other subscriptions go on beside it.
      routes_[filter] = Route{n, std::make_shared<Handler>(std::move(handler)), order_ ? pool_->NewSerial() : nullptr};
    }
    Status st;
    try {
      auto tok = client_.subscribe(filter, 0);
      st = Await(ctx, tok);
      if (st) {
        if (auto rsp = tok->get_subscribe_response(); !rsp.get_reason_codes().empty()) {
          auto code = static_cast<int>(rsp.get_reason_codes().front());
          if (code >= 0x80) st = Fail(Errorf(fmt::format("subscribe {} refused: {}", filter, code)));
        }
      }
    } catch (const std::exception& e) {
      st = Fail(LibError(e));
    }
    if (!st) {
      std::lock_guard lk(routes_mu_);
      if (previous) {
        routes_[filter] = *previous;
      } else {
        routes_.erase(filter);
      }
    }
    return st;
  }

  Status Publish(const Ctx& ctx, const Parts& topic, std::string_view payload) override {
    try {
      return Await(ctx, client_.publish(Join(topic, "/"), payload.data(), payload.size(), 0, false));
    } catch (const std::exception& e) {
      return Fail(LibError(e));
    }
  }

  Status UnSubscription(const Ctx& ctx, const Parts& topic) override {
    auto filter = Join(topic, "/");
    {
      std::lock_guard lk(routes_mu_);
      routes_.erase(filter);
    }
    try {
      return Await(ctx, client_.unsubscribe(filter));
    } catch (const std::exception& e) {
      return Fail(LibError(e));
    }
  }

 private:
  struct Route {
    int n = -1;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<task::Serial> lane;  // with `Order`
  };
  struct Event {
    enum Kind { kConnected, kLost } kind;
    std::string cause;
  };

  void Post(Event::Kind kind, std::string cause) {
    {
      std::lock_guard lk(events_mu_);
      if (stop_) return;
      events_.push_back(Event{kind, std::move(cause)});
    }
    events_cv_.notify_all();
  }

  void RunEvents() {
    for (;;) {
      Event ev;
      {
        std::unique_lock lk(events_mu_);
        events_cv_.wait(lk, [this] { return stop_ || !events_.empty(); });
        if (stop_) return;
        ev = std::move(events_.front());
        events_.pop_front();
      }
      if (ev.kind == Event::kConnected) {
        log::Info("MQTT 已经连接");
        RunObservers(true);
        {
          std::lock_guard lk(events_mu_);
          ++connects_handled_;
        }
        events_cv_.notify_all();
      } else {
        log::Error("MQTT Lost错误: {}", ev.cause.empty() ? std::string("connection lost") : ev.cause);
        RunObservers(false);
      }
    }
  }

  // Observers run under the write lock, so none is added while they run. A connect observer (the subscriptions
  // made again) may meet a session the broker is still setting up right after it came back: it is tried a few
  // times before its failure ends the process.
  void RunObservers(bool connect) {
    std::unique_lock lk(callbacks_mu_);
    for (auto& cb : callbacks_) {
      Status st = Ok();
      for (int attempt = 0;; ++attempt) {
        try {
          st = connect ? cb->Connect(*this) : cb->Lost(*this);
        } catch (const std::exception& e) {
          st = Fail(Errorf(e.what()));
        }
        if (st || !connect || attempt + 1 >= kConnectObserverAttempts) break;
        // The connection dropped again before the observer finished: the next connection runs it anew.
        if (!client_.is_connected()) break;
        log::Warn("connect callback err, {}; retrying", st.error().Text());
        std::this_thread::sleep_for(kConnectObserverRetry);
      }
      if (!st && connect && !client_.is_connected()) {
        log::Warn("connect callback err, {}; the connection is gone again, its return runs it anew",
                  st.error().Text());
        continue;
      }
      if (!st) {
        if (connect) {
          log::Fatal("connect callback err, {}", st.error().Text());
        } else {
          log::Fatal("lost callback err, {}", st.error().Text());
        }
      }
    }
  }

  static void Call(const std::shared_ptr<Handler>& handler, const std::string& topic, int n,
                   const std::string& payload) {
    try {
      (*handler)(topic, Split(topic, "/", n), payload);
    } catch (const std::exception& e) {
      log::Error("mqtt handler of {} failed: {}", topic, e.what());
    } catch (...) {
      log::Error("mqtt handler of {} failed", topic);
    }
  }

  void Deliver(const mqtt::const_message_ptr& msg) {
    if (!msg) return;
    const std::string& topic = msg->get_topic();
    std::vector<Route> matched;
    {
      std::lock_guard lk(routes_mu_);
      for (auto& [filter, route] : routes_) {
        if (TopicMatches(filter, topic)) matched.push_back(route);
      }
    }
    if (matched.empty()) return;
    auto payload = std::make_shared<const std::string>(msg->to_string());
    Ctx ctx;
    ctx.module = "mq";
    for (auto& route : matched) {
      auto run = [handler = route.handler, topic, n = route.n, payload](const Ctx&) {
        Call(handler, topic, n, *payload);
      };
      // Both wait while the pool is full: the library's delivery thread stops reading, and the broker's messages
      // wait in the socket instead of being dropped. Only the shutdown refuses them.
      auto st = route.lane ? route.lane->Submit(ctx, std::move(run)) : pool_->Submit(ctx, std::move(run));
      if (!st) log::Warn("mqtt message of {} not handled: {}", topic, st.error().Text());
    }
  }

  const bool order_;
  std::shared_ptr<task::Pool> pool_;
  mqtt::async_client client_;
  mqtt::connect_options opts_;

  std::shared_mutex callbacks_mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::mutex routes_mu_;
  std::map<std::string, Route> routes_;

  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::deque<Event> events_;
  uint64_t connects_handled_ = 0;
  bool stop_ = false;
  std::thread events_thread_;
  std::once_flag closed_;
};

}  // namespace

Result<Opened> NewMQTTClient(const config::MQTTConf& conf, std::shared_ptr<task::Pool> pool) {
  std::shared_ptr<MqttClient> client;
  try {
    client = std::make_shared<MqttClient>(conf, ClientId(conf.ClientIdPrefix), std::move(pool));
  } catch (const std::exception& e) {
    return Fail(LibError(e));
  }
  if (auto st = client->Connect(); !st) {
    client->Close();
    return Fail(st.error());
  }
  return Opened{client, [client] { client->Close(); }};
}

}  // namespace core::mq::internal
