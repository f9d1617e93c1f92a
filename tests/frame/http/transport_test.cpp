// The transport on its own (no middleware, no Redis): handlers that block, the graceful stop, and the protocol
// edges (100-continue, pipelining, limits, idle connections) over raw sockets.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <sstream>
#include <thread>

#include "client.h"
#include "frame/http/engine.h"
#include "frame/http/server.h"
#include "frame/http/websocket.h"
#include "support/wait.h"

namespace core::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Holds handlers "asleep" until the test opens it (at most `kCap`, so a broken server fails instead of hanging):
// what the test sees then depends on no timing.
class Gate {
 public:
  static constexpr auto kCap = 30s;
  void Wait() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lk, kCap, [this] { return open_; });
    ++left_;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` handlers are inside.
  bool AwaitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kCap, [&] { return entered_ >= n; });
  }
  int Left() {
    std::lock_guard lk(mu_);
    return left_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  int left_ = 0;
};

// Opens the gate and joins the client threads on every way out of a test, so that a failure ends the test instead
// of the process.
struct ReleaseOnExit {
  Gate& gate;
  std::vector<std::thread>& threads;
  ~ReleaseOnExit() {
    gate.Open();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

// The burst's messages: every length class of a frame header (7-bit, 16-bit and 64-bit lengths), text and binary,
// each naming its sender and its place.
bool BurstBinary(int i) { return i % 7 == 3; }
std::string BurstMessage(int sender, int i) {
  static constexpr size_t kSizes[] = {12, 125, 126, 65535, 65536, 200000, 40};
  std::string m = std::to_string(sender) + ":" + std::to_string(i) + ":";
  m.resize(std::max(m.size(), kSizes[static_cast<size_t>(i) % std::size(kSizes)]), static_cast<char>('a' + i % 26));
  return m;
}

std::shared_ptr<Engine> TestEngine(Gate& gate) {
  auto e = std::make_shared<Engine>("test");
  e->GET("/block", [&gate](Context& c) {
    gate.Wait();
    c.Write(200, "text/plain", "slept");
  });
  e->GET("/fast", [](Context& c) { c.Write(200, "text/plain", "fast"); });
  e->GET("/fast2", [](Context& c) { c.Write(200, "text/plain", "fast2"); });
  e->POST("/echo", [](Context& c) { c.Write(200, "text/plain", c.Body()); });
  e->GET("/ws", [&gate](Context& c) {
    auto ws = c.UpgradeWebSocket();
    if (!ws) return c.Write(400, "text/plain", "no websocket");
    (*ws)->OnMessage([&gate, w = std::weak_ptr<WebSocket>(*ws)](const std::string& m, bool) {
      gate.Wait();
      if (auto s = w.lock()) (void)s->Send("woke:" + m);
    });
  });
  // "<senders> <count>[ close]": `count` messages queued at once by as many threads, each in its own order, then
  // "end" (or a close).
  e->GET("/burst", [](Context& c) {
    auto ws = c.UpgradeWebSocket();
    if (!ws) return c.Write(400, "text/plain", "no websocket");
    (*ws)->OnMessage([w = std::weak_ptr<WebSocket>(*ws)](const std::string& m, bool) {
      auto s = w.lock();
      if (!s) return;
      int senders = 0, count = 0;
      std::istringstream in(m);
      in >> senders >> count;
      std::vector<std::thread> threads;
      for (int t = 0; t < senders; ++t) {
        threads.emplace_back([s, t, senders, count] {
          for (int i = t; i < count; i += senders) {
            auto st = BurstBinary(i) ? s->SendBinary(BurstMessage(t, i)) : s->Send(BurstMessage(t, i));
            EXPECT_TRUE(st.has_value());
          }
        });
      }
      for (auto& th : threads) th.join();
      if (m.ends_with("close")) return s->Close();
      (void)s->Send("end");
    });
  });
  return e;
}

// A raw connection with a read cap, for what libcurl hides.
class Raw {
 public:
  explicit Raw(int port) : sock_(ioc_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    timeval tv{static_cast<time_t>(Gate::kCap.count()), 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  void Send(const std::string& s) { asio::write(sock_, asio::buffer(s)); }
  // Everything until the server closes the connection (or the read cap passes: see Closed).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      size_t n = sock_.read_some(asio::buffer(buf), ec_);
      out.append(buf, n);
      if (ec_) return out;
    }
  }
  bool Closed() const { return ec_ == asio::error::eof; }
  // Up to the end of one reply head.
  std::string ReadHead() {
    std::string out;
    boost::system::error_code ec;
    asio::read_until(sock_, asio::dynamic_buffer(out), "\r\n\r\n", ec);
    return out;
  }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  boost::system::error_code ec_;
};

TEST(HttpTransport, BlockingHandlersHoldOnlyTheirOwnConnections) {
  Gate gate;
  ServerOptions o;
  o.io_threads = 2;  // fewer loops than blockers: every loop has one
  o.workers = 8;
  Server server(TestEngine(gate), o);
  ASSERT_TRUE(server.Start().has_value());
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  // Three requests and one websocket message whose handlers block.
  std::vector<testing::Reply> slept(3);
  std::vector<std::thread> blockers;
  ReleaseOnExit release{gate, blockers};
  for (auto& r : slept) {
    blockers.emplace_back([&r, &base] { r = testing::Client().Do("GET", base + "/block"); });
  }
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())});
  boost::beast::websocket::stream<tcp::socket> ws(std::move(sock));
  ws.handshake("127.0.0.1", "/ws");
  ws.write(asio::buffer(std::string("ping")));
  ASSERT_TRUE(gate.AwaitEntered(4));

  // Meanwhile every other connection is served, whichever loop it lands on.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto r = testing::Client().Do("GET", base + "/fast");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "fast");
    EXPECT_EQ(gate.Left(), 0) << "answered only after a blocking handler returned";
  }
  // Both loops had their own thread held, so spares were lent; with 8 spares and 4 blockers none starved.
  EXPECT_GE(server.Stats().lent.load(), 2u);
  EXPECT_EQ(server.Stats().starved.load(), 0u);
  EXPECT_GE(server.Stats().in_flight.load(), 3);  // the blocked requests (the websocket message is none)

  gate.Open();
  for (auto& t : blockers) t.join();
  for (const auto& r : slept) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "slept");
  }
  boost::beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "woke:ping");
  ws.close(boost::beast::websocket::close_code::normal);
  server.Stop();
}

// A client that hangs up while its handler runs sets the request's hang-up flag (work that outlives the request's
// deadline takes it as its cancel flag); one that waits for its reply, or sends its next request, does not.
TEST(HttpTransport, AHangUpIsSeenWhileTheHandlerRuns) {
  auto e = std::make_shared<Engine>("test");
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::vector<bool> seen;
  e->GET("/wait", [&](Context& c) {
    {
      std::lock_guard lk(mu);
      ++entered;
      cv.notify_all();
    }
    const auto flag = c.HangupFlag();
    ASSERT_NE(flag, nullptr);
    core::testing::WaitUntil([&] { return flag->load(); }, 2s, 10ms);
    std::lock_guard lk(mu);
    seen.push_back(flag->load());
    cv.notify_all();
    c.Write(200, "text/plain", flag->load() ? "gone" : "here");
  });
  Server server(e, ServerOptions{});
  ASSERT_TRUE(server.Start().has_value());
  auto await = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return seen.size() >= n; });
  };
  {
    Raw gone(server.Port());
    gone.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered >= 1; }));
    }
  }  // closed while the handler runs
  ASSERT_TRUE(await(1));
  EXPECT_TRUE(seen[0]) << "a closed connection was not seen";
  // A client that stays, with its next request already sent behind the first, is no hang-up.
  Raw stays(server.Port());
  stays.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\nGET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string replies = stays.ReadAll();
  ASSERT_TRUE(await(3));
  EXPECT_FALSE(seen[1]);
  EXPECT_FALSE(seen[2]);
  EXPECT_NE(replies.find("here"), std::string::npos) << replies;
  EXPECT_EQ(replies.find("gone"), std::string::npos) << replies;
  server.Stop();
}

// A loop whose only connection is held by its own handler has nothing else to run: a spare lent to it would only
// take the loop's next completions away from its thread. Another connection on that loop gets one.
TEST(HttpTransport, SparesGoOnlyToLoopsWithOtherConnections) {
  Gate gate;
  ServerOptions o;
  o.io_threads = 2;
  o.workers = 4;
  Server server(TestEngine(gate), o);
  ASSERT_TRUE(server.Start().has_value());
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  // Connections take the loops in turn: the first one the acceptor's loop, the blocking one the other loop.
  Raw first(server.Port());
  std::vector<std::thread> blockers;
  ReleaseOnExit release{gate, blockers};
  testing::Reply slept;
  blockers.emplace_back([&] { slept = testing::Client().Do("GET", base + "/block"); });
  ASSERT_TRUE(gate.AwaitEntered(1));
  std::this_thread::sleep_for(20ms);  // some twenty of the watcher's ticks, below its long hold
  EXPECT_EQ(server.Stats().lent.load(), 0u);

  // A third connection lands on the acceptor's loop, a fourth on the held one, which now has a spare to run it.
  Raw third(server.Port());
  auto r = testing::Client().Do("GET", base + "/fast");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(gate.Left(), 0);
  EXPECT_GE(server.Stats().lent.load(), 1u);
  gate.Open();
  blockers.front().join();
  EXPECT_EQ(slept.status, 200);
  EXPECT_EQ(slept.body, "slept");
  server.Stop();
}

// A held thread that computes (or waits for a processor) keeps its loop: a spare would only take processor time
// from it. One that waits gets a spare for the loop's other connections.
TEST(HttpTransport, OnlyAHandlerThatWaitsBringsASpare) {
  Gate gate;
  std::atomic<bool> spinning{false}, stop_spin{false};
  auto e = TestEngine(gate);
  e->GET("/spin", [&](Context& c) {
    spinning = true;
    const auto cap = std::chrono::steady_clock::now() + Gate::kCap;
    while (!stop_spin.load() && std::chrono::steady_clock::now() < cap) {
    }
    c.Write(200, "text/plain", "spun");
  });
  ServerOptions o;
  o.io_threads = 2;
  o.workers = 4;
  Server server(e, o);
  ASSERT_TRUE(server.Start().has_value());
  // Connections take the loops in turn: `held` and `other` share the second loop.
  Raw first(server.Port()), held(server.Port()), third(server.Port()), other(server.Port());
  const std::string fast = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  other.Send(fast);  // accepted and counted on its loop before the hold begins
  ASSERT_NE(other.ReadHead().find("200 OK"), std::string::npos);
  std::vector<std::thread> none;
  ReleaseOnExit release{gate, none};
  struct StopSpin {
    std::atomic<bool>& stop;
    ~StopSpin() { stop = true; }
  } stop_on_exit{stop_spin};

  held.Send("GET /spin HTTP/1.1\r\nHost: x\r\n\r\n");
  core::testing::WaitUntil([&] { return spinning.load(); }, Gate::kCap, 1ms);
  ASSERT_TRUE(spinning);
  std::this_thread::sleep_for(20ms);  // some twenty of the watcher's ticks, below its long hold
  EXPECT_EQ(server.Stats().lent.load(), 0u) << "a spare was lent to a loop whose thread computes";
  stop_spin = true;
  ASSERT_NE(held.ReadHead().find("200 OK"), std::string::npos);

  held.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.AwaitEntered(1));
  other.Send(fast);
  EXPECT_NE(other.ReadHead().find("200 OK"), std::string::npos);
  EXPECT_EQ(gate.Left(), 0) << "answered only after the waiting handler returned";
  EXPECT_GE(server.Stats().lent.load(), 1u);
  gate.Open();
  EXPECT_NE(held.ReadHead().find("200 OK"), std::string::npos);
  server.Stop();
}

TEST(HttpTransport, StopLetsTheRequestInProgressFinish) {
  Gate gate;
  Server server(TestEngine(gate), ServerOptions{});
  ASSERT_TRUE(server.Start().has_value());
  int port = server.Port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  testing::Reply slept;
  std::thread blocker([&] { slept = testing::Client().Do("GET", base + "/block"); });
  std::thread stopper;
  struct Release {
    Gate& gate;
    std::thread& a;
    std::thread& b;
    ~Release() {
      gate.Open();
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } release{gate, blocker, stopper};
  ASSERT_TRUE(gate.AwaitEntered(1));

  stopper = std::thread([&] { server.Stop(Gate::kCap); });
  // Once the listener is closed the stop is in its grace period; only then is the handler let go.
  bool refused = false;
  for (int i = 0; i < 3000 && !refused; ++i) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    refused = static_cast<bool>(ec);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  gate.Open();
  blocker.join();
  stopper.join();
  EXPECT_EQ(slept.status, 200);
  EXPECT_EQ(slept.body, "slept");
  EXPECT_EQ(slept.headers.Get("Connection"), "close");
}

// A stop leaves nothing owning a websocket. The application's session owns its websocket, and the transport owns
// the session through the close handler until the connection ends: after the stop the handler has been called once
// and both are gone, whether the stop found the connection ending with a write still in its socket (its close
// handler slow, so that the loops stop before the write's completion runs) or its message handler still busy when
// the loops stopped (so that its close never ran on a loop).
TEST(HttpTransport, AStopLetsGoOfEveryWebsocket) {
  for (const char* message : {"big", "hold"}) {
    SCOPED_TRACE(message);
    Gate gate;
    std::atomic<int> closes{0};
    std::weak_ptr<void> session;
    std::weak_ptr<WebSocket> socket;
    auto engine = std::make_shared<Engine>("test");
    engine->GET("/ws", [&](Context& c) {
      auto ws = c.UpgradeWebSocket();
      if (!ws) return c.Write(400, "text/plain", "no websocket");
      auto owner = std::make_shared<std::shared_ptr<WebSocket>>(*ws);
      session = owner;
      socket = *ws;
      (*ws)->OnMessage([&gate, w = std::weak_ptr<WebSocket>(*ws)](const std::string& m, bool) {
        if (m == "hold") return gate.Wait();
        // More than the sockets hold while the client does not read (and within the connection's send bound).
        if (auto s = w.lock()) {
          (void)s->Send(std::string(8u << 20, 'x'));
          (void)s->Send(std::string(8u << 20, 'y'));
        }
      });
      (*ws)->OnClose([owner, &closes](const std::string&) {
        ++closes;
        std::this_thread::sleep_for(500ms);
      });
    });
    ServerOptions opts;
    opts.websocket_send_bytes = size_t{64} << 20;
    Server server(engine, opts);
    engine.reset();
    ASSERT_TRUE(server.Start().has_value());

    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())});
    boost::beast::websocket::stream<tcp::socket> client(std::move(sock));
    client.handshake("127.0.0.1", "/ws");
    client.write(asio::buffer(std::string(message)));
    if (std::string(message) == "big") {
      core::testing::WaitUntil([&] { return client.next_layer().available() != 0; }, 10s, 1ms);
      ASSERT_GT(client.next_layer().available(), 0u) << "the write has begun";
      server.Stop();
    } else {
      ASSERT_TRUE(gate.AwaitEntered(1));
      std::thread stopper([&] { server.Stop(); });
      // Well past the stop's wait for the closes: the loops are stopping when the handler returns.
      std::this_thread::sleep_for(1s);
      gate.Open();
      stopper.join();
    }
    EXPECT_EQ(closes.load(), 1);
    EXPECT_TRUE(session.expired()) << "the session outlived the stop";
    EXPECT_TRUE(socket.expired()) << "the websocket outlived the stop";
  }
}

TEST(HttpTransport, ProtocolEdges) {
  Gate gate;
  ServerOptions o;
  o.body_limit = 64;
  o.header_limit = 1024;
  o.idle_timeout = 1s;
  Server server(TestEngine(gate), o);
  ASSERT_TRUE(server.Start().has_value());
  int port = server.Port();

  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> expected;  // in this order in what comes back
  };
  std::vector<Case> cases = {
      {"pipelined requests answered in order",
       "GET /fast HTTP/1.1\r\nHost: x\r\n\r\nGET /fast2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200", "\r\n\r\nfast", "HTTP/1.1 200", "\r\n\r\nfast2"}},
      {"body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       {"HTTP/1.1 413"}},
      {"head over the limit",
       "GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'h') + "\r\n\r\n",
       {"HTTP/1.1 431"}},
      {"malformed request", "GET /fast HTTP/1.1\r\nHost x\r\n\r\n", {"HTTP/1.1 400"}},
      {"HTTP/1.0 closes after the reply", "GET /fast HTTP/1.0\r\n\r\n", {"HTTP/1.0 200", "fast"}},
  };
  // A long pipeline in one write: every request answered, in order (each is taken on a turn of its own, not
  // nested in the previous one's handling).
  Case pipeline{"a thousand pipelined requests", "", {}};
  for (int i = 0; i < 1000; ++i) {
    pipeline.request += i % 2 ? "GET /fast2 HTTP/1.1\r\nHost: x\r\n\r\n"
                              : "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
    pipeline.expected.push_back(i % 2 ? "\r\n\r\nfast2" : "\r\n\r\nabc");
  }
  pipeline.request += "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  pipeline.expected.push_back("\r\n\r\nfast");
  cases.push_back(std::move(pipeline));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(port);
    raw.Send(c.request);
    std::string got = raw.ReadAll();  // the server closes every one of these
    size_t at = 0;
    for (const auto& e : c.expected) {
      size_t f = got.find(e, at);
      ASSERT_NE(f, std::string::npos) << "missing " << e << " in " << got;
      at = f + e.size();
    }
  }

  {
    SCOPED_TRACE("100-continue");
    Raw raw(port);
    raw.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.ReadHead().rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
    raw.Send("hello");
    std::string got = raw.ReadAll();
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;
  }
  {
    SCOPED_TRACE("idle connection");
    Raw raw(port);
    raw.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = raw.ReadAll();  // answered, then closed once idle
    EXPECT_TRUE(raw.Closed());
    EXPECT_NE(got.find("\r\n\r\nfast"), std::string::npos) << got;
    EXPECT_EQ(got.find("HTTP/1.1 200"), got.rfind("HTTP/1.1 200"));
  }
  server.Stop();
}

// Messages queued at once leave together, framed whole and in their order: the client reads every frame intact,
// each sender's in the order it sent them, with the pongs to its pings in between and the close (when asked) after
// the last one.
TEST(HttpTransport, ABurstOfMessagesArrivesWholeAndInOrder) {
  Gate gate;
  ServerOptions opts;
  opts.websocket_send_bytes = size_t{256} << 20;  // the whole burst may wait at once
  Server server(TestEngine(gate), opts);
  ASSERT_TRUE(server.Start().has_value());
  struct Case {
    int senders;
    int count;
    bool close;
  };
  for (const Case& k : {Case{1, 700, false}, Case{4, 700, false}, Case{1, 300, true}, Case{3, 2000, true}}) {
    SCOPED_TRACE(::testing::Message() << k.senders << " senders, " << k.count << (k.close ? ", close" : ""));
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())});
    boost::beast::websocket::stream<tcp::socket> ws(std::move(sock));
    ws.read_message_max(1u << 20);
    int pongs = 0;
    ws.control_callback([&pongs](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::pong) ++pongs;
    });
    ws.handshake("127.0.0.1", "/burst");
    ws.write(asio::buffer(std::to_string(k.senders) + " " + std::to_string(k.count) + (k.close ? " close" : "")));
    // Read by the server while it writes the burst (many megabytes: more than the sockets hold).
    for (int i = 0; i < 3; ++i) ws.ping({});

    std::vector<int> next(static_cast<size_t>(k.senders));
    for (int t = 0; t < k.senders; ++t) next[static_cast<size_t>(t)] = t;
    int got = 0;
    boost::beast::error_code ec;
    for (;;) {
      boost::beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) break;
      std::string m = boost::beast::buffers_to_string(buf.data());
      if (m == "end") break;
      const int sender = std::stoi(m);
      ASSERT_GE(sender, 0);
      ASSERT_LT(sender, k.senders);
      int& want = next[static_cast<size_t>(sender)];
      ASSERT_EQ(m, BurstMessage(sender, want)) << "message " << got;
      EXPECT_EQ(ws.got_binary(), BurstBinary(want));
      want += k.senders;
      ++got;
    }
    EXPECT_EQ(got, k.count);
    EXPECT_EQ(pongs, 3);
    if (k.close) {
      EXPECT_EQ(ec, boost::beast::websocket::error::closed) << ec.message();
      EXPECT_EQ(ws.reason().code, boost::beast::websocket::close_code::normal);
    } else {
      EXPECT_FALSE(ec) << ec.message();
      ws.close(boost::beast::websocket::close_code::normal);
    }
  }
  server.Stop();
}

}  // namespace
}  // namespace core::http
