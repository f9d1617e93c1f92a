// Live values of one record to many websocket subscribers of core, beside the broker delivering the same messages
// to as many MQTT subscribers: both counts of lost messages and both 99th-percentile delays, in the same run.
//
//   ws_fanout_bench <core port> <token> <project> <broker port> [subscribers] [messages per second] [seconds]
//                   [client processes per side] [event loops per client process] [core's broker port]
//
// With core's broker port given (and not the same), core reads from a broker of its own and the publisher writes
// every message to both brokers (each copy stamped as it leaves): the reference broker's fan-out to its own
// subscribers then does not delay core's input. Without it, core is one more subscriber of the reference broker.
//
// The subscribers of each side are spread over several client processes (forked before any thread starts), so
// that one client's CPU is not what is measured; both sides are spread alike. This process is the publisher only:
// it sends {"fields":{"s":"<sequence>:<send time in ns>"},"time":1} on data/<project>/T1/r1, and core hands the text
// field through unchanged, so each frame carries its own send time. Send and receive times are read on
// CLOCK_MONOTONIC, which every process of one machine shares. Each client keeps a histogram per event loop and hands
// it back through a pipe when told to stop; the histograms are summed here.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Delays in buckets of 10 µs up to 10 s (the last bucket holds everything longer). One per event loop: no sharing.
class Histogram {
 public:
  static constexpr int64_t kBuckets = 1000000;
  Histogram() : buckets_(kBuckets) {}
  void Add(int64_t delay_ns) {
    int64_t b = delay_ns < 0 ? 0 : delay_ns / 10000;
    if (b >= kBuckets) b = kBuckets - 1;
    ++buckets_[static_cast<size_t>(b)];
    ++count_;
  }
  void AddBucket(int64_t b, uint64_t n) {
    if (b < 0 || b >= kBuckets) return;
    buckets_[static_cast<size_t>(b)] += n;
    count_ += n;
  }
  void Merge(const Histogram& o) {
    for (int64_t b = 0; b < kBuckets; ++b) buckets_[static_cast<size_t>(b)] += o.buckets_[static_cast<size_t>(b)];
    count_ += o.count_;
  }
  uint64_t Count() const { return count_; }
  uint64_t Bucket(int64_t b) const { return buckets_[static_cast<size_t>(b)]; }
  double PercentileMs(double p) const {
    const uint64_t want = static_cast<uint64_t>(static_cast<double>(Count()) * p);
    uint64_t seen = 0;
    for (int64_t b = 0; b < kBuckets; ++b) {
      seen += buckets_[static_cast<size_t>(b)];
      if (seen > want) return static_cast<double>(b + 1) * 0.01;
    }
    return static_cast<double>(kBuckets) * 0.01;
  }

 private:
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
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

// The handshake and the subscription go through beast; after them the frames are read straight off the socket, 64
// KiB at a time, and parsed here, as the MQTT subscriber parses its packets: beast reads a socket in pieces of
// about a frame and a half and checks every text for UTF-8, which made the websocket clients the bottleneck of a
// full-size run (their socket buffers and core's full, core waiting).
class WsSubscriber : public std::enable_shared_from_this<WsSubscriber> {
 public:
  WsSubscriber(asio::io_context& ioc, Histogram& h) : ws_(ioc), hist_(h) {}
  bool Open(int port, const std::string& target) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return false;
    ws_.handshake("127.0.0.1", target, ec);
    if (ec) return false;
    // Nothing is sent to a session before its subscription: beast holds no frame bytes past the handshake.
    ws_.write(asio::buffer(std::string(R"({"type":"x","data":[{"tableId":"T1","id":"r1","allTag":true}]})")), ec);
    return !ec;
  }
  void Read() {
    auto self = shared_from_this();
    beast::get_lowest_layer(ws_).socket().async_read_some(
        asio::buffer(chunk_), [self](boost::system::error_code ec, size_t got) {
          if (ec) return;
          self->in_.append(self->chunk_.data(), got);
          if (!self->Parse()) return;
          self->Read();
        });
  }

 private:
  // Every complete frame in the buffer (a server's: unmasked); a partial one waits for more bytes. False on a close
  // frame.
  bool Parse() {
    size_t at = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(in_.data());
    for (;;) {
      if (in_.size() - at < 2) break;
      const unsigned opcode = b[at] & 0x0f;
      uint64_t len = b[at + 1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (in_.size() - at < 4) break;
        len = (uint64_t{b[at + 2]} << 8) | b[at + 3];
        head = 4;
      } else if (len == 127) {
        if (in_.size() - at < 10) break;
        len = 0;
        for (size_t i = 0; i < 8; ++i) len = (len << 8) | b[at + 2 + i];
        head = 10;
      }
      if (in_.size() - at - head < len) break;
      if (opcode == 0x8) return false;
      if (opcode == 0x1) {
        int64_t sent = 0;
        if (SendTime(std::string_view(in_).substr(at + head, len), sent)) hist_.Add(NowNs() - sent);
      }
      at += head + len;
    }
    in_.erase(0, at);
    return true;
  }

  bws::stream<beast::tcp_stream> ws_;
  Histogram& hist_;
  std::array<char, 65536> chunk_{};
  std::string in_;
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


bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct Setup {
  int core_port = 0;
  std::string target;  // the websocket request's path and query
  int broker_port = 0;
  std::string topic;
  int loops = 2;
};

enum class Side { kWebsocket, kMqtt };

// A client process: opens its share of one side's subscribers, reports 'R' (or 'F' on a failure), reads until the
// publisher writes a byte on `stop_fd`, then writes its summed histogram as (bucket, count) pairs ended by (-1, 0).
[[noreturn]] void RunClient(const Setup& setup, Side side, int first, int count, int report_fd, int stop_fd) {
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<std::unique_ptr<Histogram>> hists;
  for (int i = 0; i < setup.loops; ++i) {
    iocs.push_back(std::make_unique<asio::io_context>(1));
    hists.push_back(std::make_unique<Histogram>());
  }
  std::vector<std::shared_ptr<void>> keep;
  for (int i = 0; i < count; ++i) {
    const size_t loop = static_cast<size_t>(i % setup.loops);
    bool ok = false;
    if (side == Side::kWebsocket) {
      auto s = std::make_shared<WsSubscriber>(*iocs[loop], *hists[loop]);
      ok = s->Open(setup.core_port, setup.target);
      if (ok) s->Read();
      keep.push_back(s);
    } else {
      auto c = std::make_shared<MqttSubscriber>(*iocs[loop], *hists[loop]);
      ok = c->Open(setup.broker_port, "fanout-sub-" + std::to_string(first + i) + "-" + std::to_string(getpid()),
                   setup.topic);
      if (ok) c->Read();
      keep.push_back(c);
    }
    if (!ok) {
      std::fprintf(stderr, "bench: %s subscriber %d did not open\n", side == Side::kWebsocket ? "websocket" : "MQTT",
                   first + i);
      WriteAll(report_fd, "F", 1);
      std::_Exit(1);
    }
  }
  std::vector<std::thread> threads;
  for (auto& ioc : iocs) threads.emplace_back([&ioc] {
    auto guard = asio::make_work_guard(*ioc);
    ioc->run();
  });
  WriteAll(report_fd, "R", 1);
  char stop = 0;
  ReadAll(stop_fd, &stop, 1);
  for (auto& ioc : iocs) ioc->stop();
  for (auto& t : threads) t.join();
  for (size_t i = 1; i < hists.size(); ++i) hists[0]->Merge(*hists[i]);
  std::vector<int64_t> out;
  for (int64_t b = 0; b < Histogram::kBuckets; ++b) {
    if (uint64_t n = hists[0]->Bucket(b)) {
      out.push_back(b);
      out.push_back(static_cast<int64_t>(n));
    }
  }
  out.push_back(-1);
  out.push_back(0);
  WriteAll(report_fd, out.data(), out.size() * sizeof(int64_t));
  std::_Exit(0);
}

struct Client {
  pid_t pid = -1;
  Side side = Side::kWebsocket;
  int report_fd = -1;  // read end: 'R'/'F', then the histogram
  int stop_fd = -1;    // write end: one byte stops the client
};

std::vector<Client> clients;

void KillClients() {
  for (auto& c : clients) {
    if (c.pid > 0) ::kill(c.pid, SIGKILL);
  }
  for (auto& c : clients) {
    if (c.pid > 0) ::waitpid(c.pid, nullptr, 0);
  }
}

bool StartClient(const Setup& setup, Side side, int first, int count) {
  int report[2], stop[2];
  if (::pipe(report) != 0 || ::pipe(stop) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(report[0]);
    ::close(stop[1]);
    for (auto& c : clients) {
      ::close(c.report_fd);
      ::close(c.stop_fd);
    }
    RunClient(setup, side, first, count, report[1], stop[0]);
  }
  ::close(report[1]);
  ::close(stop[0]);
  clients.push_back({pid, side, report[0], stop[1]});
  return true;
}

// Waits for every client's 'R' (up to `limit`).
bool AllReady(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (auto& c : clients) {
    pollfd p{c.report_fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char r = 0;
    if (!ReadAll(c.report_fd, &r, 1) || r != 'R') return false;
  }
  return true;
}

bool Collect(const Client& c, Histogram& into) {
  for (;;) {
    int64_t pair[2];
    if (!ReadAll(c.report_fd, pair, sizeof pair)) return false;
    if (pair[0] < 0) return true;
    into.AddBucket(pair[0], static_cast<uint64_t>(pair[1]));
  }
}

// A percentile as printed: the last bucket holds every delay of 10 s or more.
std::string Ms(const Histogram& h, double p) {
  const double ms = h.PercentileMs(p);
  char out[32];
  std::snprintf(out, sizeof out, "%s%.2f ms", ms >= static_cast<double>(Histogram::kBuckets) * 0.01 ? ">= " : "", ms);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s <core port> <token> <project> <broker port> [subscribers] [rate] [seconds] "
                 "[processes per side] [loops per process]\n",
                 argv[0]);
    return 2;
  }
  Setup setup;
  setup.core_port = std::atoi(argv[1]);
  const std::string token = argv[2];
  const std::string project = argv[3];
  setup.broker_port = std::atoi(argv[4]);
  const int n = argc > 5 ? std::atoi(argv[5]) : 1000;
  const int rate = argc > 6 ? std::atoi(argv[6]) : 1000;
  const int seconds = argc > 7 ? std::atoi(argv[7]) : 30;
  int procs = argc > 8 ? std::atoi(argv[8]) : 4;
  setup.loops = argc > 9 ? std::max(1, std::atoi(argv[9])) : 2;
  const int core_broker = argc > 10 ? std::atoi(argv[10]) : 0;
  const bool split = core_broker > 0 && core_broker != setup.broker_port;
  if (n <= 0 || rate <= 0 || seconds <= 0) {
    std::fprintf(stderr, "bench: subscribers, rate and seconds must be positive\n");
    return 2;
  }
  procs = std::max(1, std::min(procs, n));
  setup.topic = "data/" + project + "/T1/r1";
  std::string enc;
  for (char c : token) {
    if (c == ' ')
      enc += "%20";
    else
      enc += c;
  }
  setup.target = "/core/ws/data?token=" + enc + "&x-request-project=" + project;
  ::signal(SIGPIPE, SIG_IGN);

  // Both sides spread alike: `procs` processes each, the subscribers dealt out evenly.
  for (Side side : {Side::kWebsocket, Side::kMqtt}) {
    for (int p = 0, first = 0; p < procs; ++p) {
      const int count = n / procs + (p < n % procs ? 1 : 0);
      if (!StartClient(setup, side, first, count)) {
        std::fprintf(stderr, "bench: could not start a client process\n");
        KillClients();
        return 1;
      }
      first += count;
    }
  }
  if (!AllReady(std::chrono::seconds(300))) {
    std::fprintf(stderr, "bench: the subscribers did not all open\n");
    KillClients();
    return 1;
  }

  // The publisher writes its packets itself: the send time is taken as the bytes leave.
  asio::io_context pub_ioc;
  Histogram unused;
  MqttSubscriber pub(pub_ioc, unused);
  if (!pub.Open(setup.broker_port, "fanout-pub-" + std::to_string(getpid()), "fanout/none")) {
    std::fprintf(stderr, "bench: the publisher did not connect\n");
    KillClients();
    return 1;
  }
  MqttSubscriber core_pub(pub_ioc, unused);
  if (split && !core_pub.Open(core_broker, "fanout-pub-core-" + std::to_string(getpid()), "fanout/none")) {
    std::fprintf(stderr, "bench: the publisher did not connect to core's broker\n");
    KillClients();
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
    auto payload = [i] {
      return "{\"fields\":{\"s\":\"" + std::to_string(i) + ":" + std::to_string(NowNs()) + "\"},\"time\":1}";
    };
    if (!split) {
      if (!pub.Publish(setup.topic, payload())) ++unsent;  // never reached the broker: neither side can receive it
      continue;
    }
    // Two copies, the broker written first taking turns; a copy that did not leave counts as unsent for both.
    MqttSubscriber* order[2] = {&pub, &core_pub};
    if (i % 2) std::swap(order[0], order[1]);
    bool a = order[0]->Publish(setup.topic, payload());
    bool b = order[1]->Publish(setup.topic, payload());
    if (!a || !b) ++unsent;
  }
  const double publish_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Let the last messages arrive.
  std::this_thread::sleep_for(std::chrono::seconds(5));

  for (auto& c : clients) WriteAll(c.stop_fd, "S", 1);
  Histogram ws_hist, mqtt_hist;
  for (auto& c : clients) {
    if (!Collect(c, c.side == Side::kWebsocket ? ws_hist : mqtt_hist)) {
      std::fprintf(stderr, "bench: a client process did not report\n");
      KillClients();
      return 1;
    }
  }
  for (auto& c : clients) ::waitpid(c.pid, nullptr, 0);

  const uint64_t expected = static_cast<uint64_t>(total - unsent) * static_cast<uint64_t>(n);
  if (unsent > 0) std::printf("publisher: %lld messages not written\n", static_cast<long long>(unsent));
  const double ws_p99 = ws_hist.PercentileMs(0.99);
  const double mqtt_p99 = mqtt_hist.PercentileMs(0.99);
  std::printf("subscribers %d, messages %lld (%d/s for %d s, published in %.2f s), frames expected %llu each side\n",
              n, static_cast<long long>(total), rate, seconds, publish_s, static_cast<unsigned long long>(expected));
  std::printf("clients: %d processes of %d event loops per side, publisher apart; core %s\n", procs, setup.loops,
              split ? "on a broker of its own" : "a subscriber of the reference broker");
  std::printf("core websocket: frames lost %lld, p50 %s, p99 %s, p99.9 %s\n",
              static_cast<long long>(expected) - static_cast<long long>(ws_hist.Count()), Ms(ws_hist, 0.5).c_str(),
              Ms(ws_hist, 0.99).c_str(), Ms(ws_hist, 0.999).c_str());
  std::printf("mosquitto MQTT: messages lost %lld, p50 %s, p99 %s, p99.9 %s\n",
              static_cast<long long>(expected) - static_cast<long long>(mqtt_hist.Count()),
              Ms(mqtt_hist, 0.5).c_str(), Ms(mqtt_hist, 0.99).c_str(), Ms(mqtt_hist, 0.999).c_str());
  std::printf("p99 ratio core/mosquitto: %.2f (goal at most 3), frames lost goal 0\n",
              mqtt_p99 > 0 ? ws_p99 / mqtt_p99 : 0.0);
  std::fflush(stdout);
  return 0;
}
