// Live values of one record to many websocket subscribers of core, beside the broker delivering the same messages
// to as many MQTT subscribers: both counts of lost messages and both 99th-percentile delays, in the same run.
//
//   ws_fanout_bench <core port> <token> <project> <broker port> [subscribers] [messages per second] [seconds]
//
// The publisher sends {"fields":{"s":"<sequence>:<send time in ns>"},"time":1} on data/<project>/T1/r1; core hands
// the text field through unchanged, so each frame carries its own send time. The delays are read on one machine's
// clock.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using Clock = std::chrono::system_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Delays in buckets of 10 µs up to 10 s (the last bucket holds everything longer).
class Histogram {
 public:
  Histogram() : buckets_(kBuckets) {}
  void Add(int64_t delay_ns) {
    int64_t b = delay_ns < 0 ? 0 : delay_ns / 10000;
    if (b >= kBuckets) b = kBuckets - 1;
    buckets_[static_cast<size_t>(b)].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t Count() const { return count_.load(); }
  double PercentileMs(double p) const {
    const uint64_t want = static_cast<uint64_t>(static_cast<double>(Count()) * p);
    uint64_t seen = 0;
    for (int64_t b = 0; b < kBuckets; ++b) {
      seen += buckets_[static_cast<size_t>(b)].load();
      if (seen > want) return static_cast<double>(b + 1) * 0.01;
    }
    return static_cast<double>(kBuckets) * 0.01;
  }

 private:
  static constexpr int64_t kBuckets = 1000000;
  std::vector<std::atomic<uint64_t>> buckets_;
  std::atomic<uint64_t> count_{0};
};

// The send time in a payload or frame: the digits after the ":" that follows the sequence number.
bool SendTime(std::string_view text, int64_t& ns) {
  auto at = text.find("\"s\":\"");
  if (at == std::string_view::npos) return false;
  auto colon = text.find(':', at + 5);
  if (colon == std::string_view::npos) return false;
  int64_t v = 0;
  size_t i = colon + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
  ns = v;
  return i > colon + 1;
}

class WsSubscriber : public std::enable_shared_from_this<WsSubscriber> {
 public:
  WsSubscriber(asio::io_context& ioc, Histogram& h, std::atomic<int>& ready) : ws_(ioc), hist_(h), ready_(ready) {}
  bool Open(int port, const std::string& target) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return false;
    ws_.handshake("127.0.0.1", target, ec);
    if (ec) return false;
    ws_.write(asio::buffer(std::string(R"({"type":"x","data":[{"tableId":"T1","id":"r1","allTag":true}]})")), ec);
    if (ec) return false;
    ready_.fetch_add(1);
    return true;
  }
  void Read() {
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      int64_t sent = 0;
      std::string_view text(static_cast<const char*>(self->buf_.data().data()), self->buf_.size());
      if (SendTime(text, sent)) self->hist_.Add(NowNs() - sent);
      self->buf_.consume(self->buf_.size());
      self->Read();
    });
  }

 private:
  bws::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  Histogram& hist_;
  std::atomic<int>& ready_;
};

// A QoS 0 subscriber speaking the few packets it needs of MQTT 3.1.1.
class MqttSubscriber : public std::enable_shared_from_this<MqttSubscriber> {
 public:
  MqttSubscriber(asio::io_context& ioc, Histogram& h) : sock_(ioc), hist_(h) {}
  bool Open(int port, const std::string& id, const std::string& topic) {
    boost::system::error_code ec;
    sock_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return false;
    sock_.set_option(asio::ip::tcp::no_delay(true), ec);
    std::string body;
    Str(body, "MQTT");
    body += '\x04';  // protocol level 3.1.1
    body += '\x02';  // clean session
    body += '\x00';
    body += '\x3c';  // keep-alive 60 s
    Str(body, id);
    if (!Packet(0x10, body)) return false;
    unsigned char ack[4];
    asio::read(sock_, asio::buffer(ack), ec);
    if (ec || ack[0] != 0x20 || ack[3] != 0) return false;
    std::string sub;
    sub += '\x00';
    sub += '\x01';  // packet id
    Str(sub, topic);
    sub += '\x00';  // QoS 0
    if (!Packet(0x82, sub)) return false;
    unsigned char suback[5];
    asio::read(sock_, asio::buffer(suback), ec);
    return !ec && suback[0] == 0x90;
  }
  // One QoS 0 publication, written at once.
  bool Publish(const std::string& topic, const std::string& payload) {
    std::string body;
    Str(body, topic);
    body += payload;
    return Packet(0x30, body);
  }
  void Read() {
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(chunk_), [self](boost::system::error_code ec, size_t got) {
      if (ec) return;
      self->in_.append(self->chunk_.data(), got);
      self->Parse();
      self->Read();
    });
  }

 private:
  static void Str(std::string& out, const std::string& s) {
    out += static_cast<char>(s.size() >> 8);
    out += static_cast<char>(s.size() & 0xff);
    out += s;
  }
  bool Packet(unsigned char type, const std::string& body) {
    std::string p(1, static_cast<char>(type));
    size_t len = body.size();
    do {
      unsigned char b = len % 128;
      len /= 128;
      if (len > 0) b |= 0x80;
      p += static_cast<char>(b);
    } while (len > 0);
    p += body;
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(p), ec);
    return !ec;
  }
  // Every complete publication in the buffer; a partial one waits for more bytes.
  void Parse() {
    size_t at = 0;
    for (;;) {
      size_t i = at + 1, len = 0, mult = 1;
      bool complete = false;
      while (i < in_.size()) {
        unsigned char b = static_cast<unsigned char>(in_[i++]);
        len += (b & 127) * mult;
        mult *= 128;
        if (!(b & 0x80)) {
          complete = true;
          break;
        }
      }
      if (!complete || in_.size() - i < len) break;
      if ((static_cast<unsigned char>(in_[at]) & 0xf0) == 0x30) {
        int64_t sent = 0;
        if (SendTime(std::string_view(in_).substr(i, len), sent)) hist_.Add(NowNs() - sent);
      }
      at = i + len;
    }
    in_.erase(0, at);
  }

  asio::ip::tcp::socket sock_;
  Histogram& hist_;
  std::array<char, 65536> chunk_{};
  std::string in_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <core port> <token> <project> <broker port> [subscribers] [rate] [seconds]\n",
                 argv[0]);
    return 2;
  }
  const int core_port = std::atoi(argv[1]);
  const std::string token = argv[2];
  const std::string project = argv[3];
  const int broker_port = std::atoi(argv[4]);
  const int n = argc > 5 ? std::atoi(argv[5]) : 1000;
  const int rate = argc > 6 ? std::atoi(argv[6]) : 1000;
  const int seconds = argc > 7 ? std::atoi(argv[7]) : 30;
  const std::string topic = "data/" + project + "/T1/r1";
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(broker_port);

  Histogram ws_hist;
  Histogram mqtt_hist;

  // Websocket subscribers on a few event loops.
  const int loops = 4;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  for (int i = 0; i < loops; ++i) iocs.push_back(std::make_unique<asio::io_context>());
  std::atomic<int> ready{0};
  std::vector<std::shared_ptr<WsSubscriber>> subs;
  std::string enc;
  for (char c : token) {
    if (c == ' ')
      enc += "%20";
    else
      enc += c;
  }
  const std::string target = "/core/ws/data?token=" + enc + "&x-request-project=" + project;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_shared<WsSubscriber>(*iocs[static_cast<size_t>(i % loops)], ws_hist, ready);
    if (!s->Open(core_port, target)) {
      std::fprintf(stderr, "bench: websocket %d did not open\n", i);
      return 1;
    }
    s->Read();
    subs.push_back(std::move(s));
  }
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& ioc : iocs) {
    guards.push_back(asio::make_work_guard(*ioc));
    threads.emplace_back([&ioc] { ioc->run(); });
  }

  // MQTT subscribers of the same topic, on event loops of their own: a few lines of the protocol (connect,
  // subscribe at QoS 0, read publications), so that the client library's one delivery thread is not what is
  // measured.
  std::vector<std::unique_ptr<asio::io_context>> mqtt_iocs;
  for (int i = 0; i < loops; ++i) mqtt_iocs.push_back(std::make_unique<asio::io_context>());
  std::vector<std::shared_ptr<MqttSubscriber>> mqtt_subs;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_shared<MqttSubscriber>(*mqtt_iocs[static_cast<size_t>(i % loops)], mqtt_hist);
    if (!c->Open(broker_port, "fanout-sub-" + std::to_string(i) + "-" + std::to_string(NowNs() % 1000000), topic)) {
      std::fprintf(stderr, "bench: MQTT subscriber %d did not open\n", i);
      return 1;
    }
    c->Read();
    mqtt_subs.push_back(std::move(c));
  }
  for (auto& ioc : mqtt_iocs) {
    guards.push_back(asio::make_work_guard(*ioc));
    threads.emplace_back([&ioc] { ioc->run(); });
  }

  // The publisher writes its packets itself too: the send time is taken as the bytes leave.
  asio::io_context pub_ioc;
  Histogram unused;
  MqttSubscriber pub(pub_ioc, unused);
  if (!pub.Open(broker_port, "fanout-pub-" + std::to_string(NowNs() % 1000000), "fanout/none")) {
    std::fprintf(stderr, "bench: the publisher did not connect\n");
    return 1;
  }
  // The sessions register once their subscription is read: give them a moment.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const int64_t total = static_cast<int64_t>(rate) * seconds;
  int64_t unsent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < total; ++i) {
    auto due = start + std::chrono::nanoseconds(i * 1000000000LL / rate);
    std::this_thread::sleep_until(due);
    std::string payload =
        "{\"fields\":{\"s\":\"" + std::to_string(i) + ":" + std::to_string(NowNs()) + "\"},\"time\":1}";
    if (!pub.Publish(topic, payload)) ++unsent;  // never reached the broker: neither side can receive it
  }
  // Let the last messages arrive.
  std::this_thread::sleep_for(std::chrono::seconds(5));

  const uint64_t expected = static_cast<uint64_t>(total - unsent) * static_cast<uint64_t>(n);
  if (unsent > 0) std::printf("publisher: %lld messages not written\n", static_cast<long long>(unsent));
  const uint64_t ws_got = ws_hist.Count();
  const uint64_t mqtt_got = mqtt_hist.Count();
  const double ws_p99 = ws_hist.PercentileMs(0.99);
  const double mqtt_p99 = mqtt_hist.PercentileMs(0.99);
  std::printf("subscribers %d, messages %lld (%d/s for %d s), frames expected %llu each side\n", n,
              static_cast<long long>(total), rate, seconds, static_cast<unsigned long long>(expected));
  std::printf("core websocket: frames lost %lld, p50 %.2f ms, p99 %.2f ms\n",
              static_cast<long long>(expected) - static_cast<long long>(ws_got), ws_hist.PercentileMs(0.5), ws_p99);
  std::printf("mosquitto MQTT: messages lost %lld, p50 %.2f ms, p99 %.2f ms\n",
              static_cast<long long>(expected) - static_cast<long long>(mqtt_got), mqtt_hist.PercentileMs(0.5),
              mqtt_p99);
  std::printf("p99 ratio core/mosquitto: %.2f (goal at most 3), frames lost goal 0\n",
              mqtt_p99 > 0 ? ws_p99 / mqtt_p99 : 0.0);
  std::fflush(stdout);
  guards.clear();
  for (auto& ioc : iocs) ioc->stop();
  for (auto& ioc : mqtt_iocs) ioc->stop();
  for (auto& t : threads) t.join();
  std::_Exit(0);
}
