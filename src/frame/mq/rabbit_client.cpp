// AMQP 0-9-1 over rabbitmq-c.
//
// A rabbitmq-c connection must be used by one thread at a time, so the client keeps one connection for publishing
// (behind a mutex, one channel reused for every publication) and one connection per subscription, owned by that
// subscription's thread. Both find out about a broker restart themselves and connect again.
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include "frame/log/log.h"
#include "frame/mq/internal.h"

namespace core::mq::internal {

namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kDialSeconds = 30;
constexpr int kRpcSeconds = 30;
constexpr amqp_channel_t kChannel = 1;
constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr auto kKeeperPeriod = std::chrono::seconds(2);
constexpr auto kMaxBackoff = std::chrono::seconds(30);
constexpr const char* kDefaultExchange = "amq.topic";

amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Str(const amqp_bytes_t& b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

timeval TimeVal(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The text of a failed RPC, in the form "Exception (<code>) Reason: "<text>"" when the broker refused it.
std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "ok";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Str(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Str(m->reply_text));
      }
      return fmt::format("unexpected server method {:#x}", r.reply.id);
  }
  return "unknown AMQP reply";
}

struct Target {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string vhost;
};

// One connection with channel 1 open. Not thread-safe: one owner at a time.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  bool Open() const { return state_ != nullptr && !broken_; }
  amqp_connection_state_t State() const { return state_; }

  Status Dial(const Target& t) {
    Close();
    state_ = amqp_new_connection();
    if (!state_) return Fail(Errorf("out of memory"));
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    if (!socket) return FailClose("cannot create socket");
    auto dial = TimeVal(std::chrono::seconds(kDialSeconds));
    if (int rc = amqp_socket_open_noblock(socket, t.host.c_str(), t.port, &dial); rc != AMQP_STATUS_OK) {
      return FailClose(fmt::format("dial tcp {}:{}: {}", t.host, t.port, amqp_error_string2(rc)));
    }
    auto rpc = TimeVal(std::chrono::seconds(kRpcSeconds));
    amqp_set_rpc_timeout(state_, &rpc);
    auto r = amqp_login(state_, t.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                        AMQP_SASL_METHOD_PLAIN, t.user.c_str(), t.password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return FailClose(ReplyText(r));
    amqp_channel_open(state_, kChannel);
    if (auto st = Check(); !st) {
      Close();
      return st;
    }
    return Ok();
  }

  // The outcome of the last RPC; a refusal closes the channel (or connection), so the connection is then marked
  // broken and dialled again by its owner.
  Status Check() {
    auto r = amqp_get_rpc_reply(state_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return Ok();
    broken_ = true;
    return Fail(Errorf(ReplyText(r)));
  }

  // Reads what the broker sent without waiting: heartbeats are answered and sent by the library here, and a close
  // of the channel or connection (a broker restart, a refused publication) marks the connection broken.
  void Drain() {
    if (!Open()) return;
    for (;;) {
      amqp_frame_t frame;
      auto zero = TimeVal(std::chrono::milliseconds(0));
      int rc = amqp_simple_wait_frame_noblock(state_, &frame, &zero);
      if (rc == AMQP_STATUS_TIMEOUT) return;
      if (rc != AMQP_STATUS_OK) {
        cause_ = amqp_error_string2(rc);
        broken_ = true;
        return;
      }
      if (frame.frame_type == AMQP_FRAME_METHOD) {
        if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
          cause_ = fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Str(m->reply_text));
          amqp_channel_close_ok_t ok{};
          amqp_send_method(state_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          broken_ = true;
          return;
        }
        if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
          cause_ = fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Str(m->reply_text));
          amqp_connection_close_ok_t ok{};
          amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          broken_ = true;
          return;
        }
      }
      amqp_maybe_release_buffers(state_);
    }
  }

  // Closes politely when the connection still works; returns the close's failure text, if any.
  std::string Close() {
    if (!state_) return {};
    std::string failure;
    if (!broken_) {
      amqp_channel_close(state_, kChannel, AMQP_REPLY_SUCCESS);
      auto r = amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) failure = ReplyText(r);
    }
    amqp_destroy_connection(state_);
    state_ = nullptr;
    broken_ = false;
    cause_.clear();
    return failure;
  }

  void MarkBroken() { broken_ = true; }
  // Why the broker closed the connection or channel, as far as Drain learned it.
  const std::string& Cause() const { return cause_; }

 private:
  Status FailClose(std::string text) {
    amqp_destroy_connection(state_);
    state_ = nullptr;
    broken_ = false;
    return Fail(Errorf(std::move(text)));
  }

  amqp_connection_state_t state_ = nullptr;
  bool broken_ = false;
  std::string cause_;
};

// The exchanges of the "amq." family exist on every broker and may not be declared by clients.
bool Reserved(const std::string& exchange) { return exchange.starts_with("amq."); }

Status DeclareExchange(Conn& c, const std::string& exchange) {
  if (exchange.empty() || Reserved(exchange)) return Ok();
  amqp_exchange_declare(c.State(), kChannel, Bytes(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                        amqp_empty_table);
  return c.Check();
}

// What one subscription asks of the broker.
struct Binding {
  std::string exchange;
  std::string queue;
  bool durable = true;
  bool exclusive = false;
  bool auto_delete = true;
  std::string key;  // binding key and consumer tag
};

Status Subscribe(Conn& c, const Binding& b) {
  amqp_queue_declare(c.State(), kChannel, Bytes(b.queue), 0, b.durable, b.exclusive, b.auto_delete,
                     amqp_empty_table);
  if (auto st = c.Check(); !st) return st;
  if (auto st = DeclareExchange(c, b.exchange); !st) return st;
  amqp_queue_bind(c.State(), kChannel, Bytes(b.queue), Bytes(b.exchange), Bytes(b.key), amqp_empty_table);
  if (auto st = c.Check(); !st) return st;
  amqp_basic_qos(c.State(), kChannel, 0, 1, 0);
  if (auto st = c.Check(); !st) return st;
  amqp_basic_consume(c.State(), kChannel, Bytes(b.queue), Bytes(b.key), 0, 1, 0, amqp_empty_table);
  return c.Check();
}

// One subscription: its connection and the thread that reads its deliveries and calls the handler.
class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  Subscription(Target target, Binding binding, int n, Handler handler, std::unique_ptr<Conn> conn)
      : target_(std::move(target)),
        binding_(std::move(binding)),
        n_(n),
        handler_(std::move(handler)),
        conn_(std::move(conn)) {}
  ~Subscription() { Join(); }

  // The client owns every subscription until it has joined its thread, so the thread needs no reference of its own.
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  // Tells the thread to end. From the subscription's own thread (a handler ending its own subscription) the thread
  // ends after the handler returns, and the client joins it later.
  void Stop() {
    stop_.store(true);
    {
      std::lock_guard lk(mu_);
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // Whether the thread is gone (joined or never started).
  bool Joined() const { return !thread_.joinable(); }

  void Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Run() {
    auto backoff = std::chrono::seconds(1);
    while (!stop_.load()) {
      if (!conn_->Open()) {
        auto conn = std::make_unique<Conn>();
        Status st = conn->Dial(target_);
        if (st) st = Subscribe(*conn, binding_);
        if (!st) {
          log::Error("AMQP 订阅 {} 重新连接失败: {}", binding_.key, st.error().Text());
          Sleep(backoff);
          backoff = std::min<std::chrono::seconds>(backoff * 2, kMaxBackoff);
          continue;
        }
        conn_ = std::move(conn);
        backoff = std::chrono::seconds(1);
        log::Info("AMQP 订阅 {} 已经重新连接", binding_.key);
      }
      ReadOnce();
    }
    if (conn_->Open()) {
      amqp_basic_cancel(conn_->State(), kChannel, Bytes(binding_.key));
    }
    conn_->Close();
  }

  void ReadOnce() {
    amqp_envelope_t envelope;
    auto tv = TimeVal(kPoll);
    amqp_maybe_release_buffers(conn_->State());
    auto r = amqp_consume_message(conn_->State(), &envelope, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      std::string topic = Str(envelope.routing_key);
      std::string body = Str(envelope.message.body);
      amqp_destroy_envelope(&envelope);
      try {
        handler_(topic, Split(topic, ".", n_), body);
      } catch (const std::exception& e) {
        log::Error("amqp handler of {} failed: {}", topic, e.what());
      } catch (...) {
        log::Error("amqp handler of {} failed", topic);
      }
      return;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) return;
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // Something other than a delivery: a close of the channel or connection, or the broker cancelling the
      // consumer (its queue was deleted). Each ends this connection; the loop subscribes again.
      amqp_frame_t frame;
      if (amqp_simple_wait_frame(conn_->State(), &frame) != AMQP_STATUS_OK) {
        Lost("connection closed");
        return;
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) return;
      switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD:
          return;
        case AMQP_BASIC_RETURN_METHOD: {
          amqp_message_t message;
          if (amqp_read_message(conn_->State(), frame.channel, &message, 0).reply_type == AMQP_RESPONSE_NORMAL) {
            amqp_destroy_message(&message);
          }
          return;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
          auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
          Lost(fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Str(m->reply_text)));
          return;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
          auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
          Lost(fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Str(m->reply_text)));
          return;
        }
        case AMQP_BASIC_CANCEL_METHOD:
          Lost("consumer cancelled by the broker");
          return;
        default:
          return;
      }
    }
    Lost(ReplyText(r));
  }

  void Lost(const std::string& cause) {
    if (stop_.load()) {
      conn_->MarkBroken();
      return;
    }
    log::Error("AMQP 订阅 {} 连接断开: {}", binding_.key, cause);
    conn_->MarkBroken();
    conn_->Close();
  }

  void Sleep(std::chrono::seconds d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [this] { return stop_.load(); });
  }

  Target target_;
  Binding binding_;
  int n_;
  Handler handler_;
  std::unique_ptr<Conn> conn_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

class RabbitClient final : public MQ {
 public:
  RabbitClient(const config::MQConf& conf, std::string server_name)
      : share_(conf.EnableSubShare), server_name_(std::move(server_name)) {
    const auto& r = conf.RabbitMQ;
    target_ = Target{r.Host, static_cast<int>(r.Port), r.Username, r.Password, r.VHost.empty() ? "/" : r.VHost};
    exchange_ = r.Exchange.empty() ? kDefaultExchange : r.Exchange;
  }
  ~RabbitClient() override { Close(); }

  Status Dial() {
    std::lock_guard lk(pub_mu_);
    if (auto st = pub_.Dial(target_); !st) return Fail(Errorf("创建AMQP客户端错误: " + st.error().Text()));
    keeper_ = std::thread([this] { Keep(); });
    return Ok();
  }

  void Close() {
    std::call_once(closed_, [this] {
      {
        std::lock_guard lk(keeper_mu_);
        stop_.store(true);
      }
      keeper_cv_.notify_all();
      if (keeper_.joinable()) keeper_.join();
      std::vector<std::shared_ptr<Subscription>> subs;
      {
        std::lock_guard lk(subs_mu_);
        for (auto& [key, list] : subs_) {
          for (auto& s : list) subs.push_back(std::move(s));
        }
        subs_.clear();
      }
      for (auto& s : subs) s->Stop();
      std::vector<std::shared_ptr<Subscription>> retired;
      {
        std::lock_guard lk(subs_mu_);
        retired.swap(retired_);
      }
      for (auto& s : retired) s->Join();
      std::lock_guard lk(pub_mu_);
      if (auto failure = pub_.Close(); !failure.empty()) log::Error("rabbitmq close error: {}", failure);
    });
  }

  // Observers are never called over AMQP: each subscription restores itself after a reconnection.
  void Callback(std::shared_ptr<mq::Callback>) override {}

  Status Consume(const Ctx& ctx, const Parts& topic, int n, Handler handler) override {
    Parts parts = topic;
    std::string group;
    // A shared subscription written in the MQTT form ("$share", group, parts...) becomes a queue that the group's
    // consumers share.
    if (parts.size() >= 3 && parts[0] == "$share") {
      group = parts[1];
      parts.erase(parts.begin(), parts.begin() + 2);
    }
    Binding b;
    b.key = Join(parts, ".");
    b.exchange = ctx.Value("exchange").empty() ? exchange_ : ctx.Value("exchange");
    if (auto q = ctx.Value("queue"); !q.empty()) {
      b.queue = q;
    } else if (!group.empty() || share_) {
      b.queue = QueueName(group.empty() ? server_name_ : group, b.key, "");
    } else {
      b.queue = QueueName(server_name_, b.key, NewObjectId());
      b.durable = false;
      b.exclusive = true;
    }
    auto conn = std::make_unique<Conn>();
    if (auto st = conn->Dial(target_); !st) return st;
    if (auto st = Subscribe(*conn, b); !st) return st;
    auto sub = std::make_shared<Subscription>(target_, b, n, std::move(handler), std::move(conn));
    std::lock_guard lk(subs_mu_);
    if (stop_.load()) return Fail(Errorf("rabbitmq client is closed"));
    sub->Start();
    subs_[Join(topic, ".")].push_back(std::move(sub));
    return Ok();
  }

  Status Publish(const Ctx& ctx, const Parts& topic, std::string_view payload) override {
    std::string exchange = ctx.Value("exchange").empty() ? exchange_ : ctx.Value("exchange");
    std::string key = Join(topic, ".");
    std::lock_guard lk(pub_mu_);
    if (auto st = EnsurePublisher(); !st) return st;
    if (!declared_.contains(exchange)) {
      if (auto st = DeclareExchange(pub_, exchange); !st) return st;
      declared_.insert(exchange);
    }
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    amqp_bytes_t body{payload.size(), const_cast<char*>(payload.data())};
    int rc = amqp_basic_publish(pub_.State(), kChannel, Bytes(exchange), Bytes(key), 0, 0, &props, body);
    if (rc != AMQP_STATUS_OK) {
      pub_.MarkBroken();
      return Fail(Errorf(amqp_error_string2(rc)));
    }
    return Ok();
  }

  Status UnSubscription(const Ctx&, const Parts& topic) override {
    std::vector<std::shared_ptr<Subscription>> ended;
    {
      std::lock_guard lk(subs_mu_);
      auto it = subs_.find(Join(topic, "."));
      if (it == subs_.end()) return Ok();
      ended = std::move(it->second);
      subs_.erase(it);
    }
    for (auto& s : ended) s->Stop();  // each cancels its consumer and closes its connection
    // A subscription ended from its own handler is still running; it is kept until its thread can be joined.
    std::lock_guard lk(subs_mu_);
    std::erase_if(retired_, [](const auto& s) { return s->Joined(); });
    for (auto& s : ended) {
      if (!s->Joined()) retired_.push_back(std::move(s));
    }
    return Ok();
  }

 private:
  static std::string QueueName(const std::string& owner, const std::string& key, const std::string& unique) {
    std::string name = owner.empty() ? key : owner + "." + key;
    if (!unique.empty()) name += "." + unique;
    return name;
  }

  // Caller holds pub_mu_. Dials again when the broker closed the publishing connection (for example on a restart).
  Status EnsurePublisher() {
    bool was_open = pub_.Open();
    pub_.Drain();
    if (pub_.Open()) return Ok();
    if (was_open) log::Error("AMQP 连接断开: {}", pub_.Cause());
    declared_.clear();
    if (auto st = pub_.Dial(target_); !st) return st;
    log::Info("AMQP 已经重新连接");
    return Ok();
  }

  // Services the idle publishing connection so that its heartbeats flow and a lost broker is noticed.
  void Keep() {
    for (;;) {
      {
        std::unique_lock lk(keeper_mu_);
        if (keeper_cv_.wait_for(lk, kKeeperPeriod, [this] { return stop_.load(); })) return;
      }
      std::lock_guard lk(pub_mu_);
      bool was_open = pub_.Open();
      pub_.Drain();
      if (was_open && !pub_.Open()) log::Error("AMQP 连接断开: {}", pub_.Cause());
    }
  }

  const bool share_;
  const std::string server_name_;
  Target target_;
  std::string exchange_;

  std::mutex pub_mu_;
  Conn pub_;
  std::set<std::string> declared_;

  std::mutex subs_mu_;
  std::map<std::string, std::vector<std::shared_ptr<Subscription>>> subs_;
  std::vector<std::shared_ptr<Subscription>> retired_;  // stopped from their own thread, not joined yet

  std::mutex keeper_mu_;
  std::condition_variable keeper_cv_;
  std::atomic<bool> stop_{false};
  std::thread keeper_;
  std::once_flag closed_;
};

}  // namespace

Result<Opened> NewRabbitClient(const config::MQConf& conf, const std::string& server_name) {
  auto client = std::make_shared<RabbitClient>(conf, server_name);
  if (auto st = client->Dial(); !st) return Fail(st.error());
  return Opened{client, [client] { client->Close(); }};
}

}  // namespace core::mq::internal
