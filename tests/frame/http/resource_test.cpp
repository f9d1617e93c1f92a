// What cheap callers can hold of the transport's shared resources: bodies that trickle hold only what they sent and
// one address only a part of the body budget, connections past the cap are answered 503, an acceptor out of
// descriptors rests instead of spinning, and the websocket queues of one owner and of the whole process share
// ceilings past which the connections with the most waiting are closed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/http/engine.h"
#include "frame/http/server.h"
#include "frame/http/websocket.h"
#include "support/wait.h"
#include "util/memory_budget.h"

namespace core::http {
namespace {

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected client socket with a receive timeout, so that a test never hangs on a server that does not answer.
struct ResClient {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  explicit ResClient(int port) {
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    timeval tv{5, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  void Send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(bytes), ec);
  }
  // The reply's head (status line and fields), or what came before the connection ended.
  std::string Head() {
    std::string out;
    boost::system::error_code ec;
    asio::read_until(sock, asio::dynamic_buffer(out), "\r\n\r\n", ec);
    return out;
  }
};

std::string ResPost(const std::string& path, size_t length, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Sets the body budget's limit for a test's life.
class ResBudgetLimit {
 public:
  explicit ResBudgetLimit(size_t limit) : saved_(util::BodyMemoryBudget().Limit()) {
    util::BodyMemoryBudget().SetLimit(limit);
  }
  ~ResBudgetLimit() { util::BodyMemoryBudget().SetLimit(saved_); }

 private:
  size_t saved_;
};

std::shared_ptr<Engine> ResEchoEngine() {
  auto engine = std::make_shared<Engine>("test");
  engine->POST("/echo", [](Context& c) { c.Write(200, "text/plain", std::to_string(c.Body().size())); });
  engine->GET("/time", [](Context& c) { c.Write(200, "text/plain", "now"); });
  return engine;
}

using ::core::testing::WaitUntil;

TEST(HttpTransport, ASlowBodyHoldsOnlyWhatItSent) {
  ResBudgetLimit limit(size_t{1} << 20);
  ServerOptions o;
  o.body_limit = size_t{8} << 20;
  o.trusted_proxies = {"127.0.0.1"};
  Server server(ResEchoEngine(), o);
  ASSERT_TRUE(server.Start().has_value());
  // Sixteen clients declare 8 MiB each, eight times the whole budget, and send a few bytes.
  std::vector<std::unique_ptr<ResClient>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<ResClient>(server.Port()));
    slow.back()->Send(ResPost("/echo", size_t{8} << 20, "X-Forwarded-For: 10.3.0.1\r\n") + "abc");
  }
  ASSERT_TRUE(WaitUntil([&] { return util::BodyMemoryBudget().Held() > 0; }));
  std::this_thread::sleep_for(50ms);
  // What they hold is what their bytes took (a first small buffer each), not what they declared.
  EXPECT_LE(util::BodyMemoryBudget().Held(), size_t{16} * 4096);
  // Another client's body of half the budget is read and answered meanwhile, and a small one from the same
  // address as the slow ones too.
  for (const char* from : {"10.3.0.2", "10.3.0.1"}) {
    SCOPED_TRACE(from);
    const size_t size = from == std::string("10.3.0.2") ? 512 << 10 : 2000;
    ResClient honest(server.Port());
    honest.Send(ResPost("/echo", size, std::string("X-Forwarded-For: ") + from + "\r\n") + std::string(size, 'h'));
    EXPECT_EQ(honest.Head().rfind("HTTP/1.1 200", 0), 0u);
  }
  // Once the slow ones hang up, every share comes back.
  slow.clear();
  EXPECT_TRUE(WaitUntil([] { return util::BodyMemoryBudget().Held() == 0; }));
  server.Stop();
}

TEST(HttpTransport, OneAddressHoldsABoundedPartOfTheBodyBudget) {
  ResBudgetLimit limit(size_t{4} << 20);
  ServerOptions o;
  o.body_share_per_address = 600 << 10;
  o.trusted_proxies = {"127.0.0.1"};
  Server server(ResEchoEngine(), o);
  ASSERT_TRUE(server.Start().has_value());
  const std::string a = "X-Forwarded-For: 10.1.0.1\r\n", b = "X-Forwarded-For: 10.1.0.2\r\n";
  // Address a sends 500 KiB of a body and stalls before its last byte: that body alone may hold that much.
  ResClient first(server.Port());
  first.Send(ResPost("/echo", (500 << 10) + 1, a) + std::string(500 << 10, 'a'));
  ASSERT_TRUE(WaitUntil([] { return util::BodyMemoryBudget().Held() >= (500u << 10); }));
  // A second body of a is refused once the two pass the address's part; b's body of the same size is read.
  struct Case {
    const char* name;
    const std::string& from;
    const char* status;
  };
  for (const Case& c : {Case{"same address", a, "HTTP/1.1 503"}, Case{"other address", b, "HTTP/1.1 200"}}) {
    SCOPED_TRACE(c.name);
    ResClient next(server.Port());
    next.Send(ResPost("/echo", 500 << 10, c.from) + std::string(500 << 10, 'n'));
    const std::string head = next.Head();
    EXPECT_EQ(head.rfind(c.status, 0), 0u) << head;
  }
  // The stalled body finishes and is served: a's part is free again for a's next body.
  first.Send("!");
  EXPECT_EQ(first.Head().rfind("HTTP/1.1 200", 0), 0u);
  ResClient again(server.Port());
  again.Send(ResPost("/echo", 500 << 10, a) + std::string(500 << 10, 'n'));
  EXPECT_EQ(again.Head().rfind("HTTP/1.1 200", 0), 0u);
  server.Stop();
}

TEST(HttpTransport, AConnectionPastTheCapIsAnswered503) {
  ServerOptions o;
  o.max_connections = 4;
  Server server(ResEchoEngine(), o);
  ASSERT_TRUE(server.Start().has_value());
  std::vector<std::unique_ptr<ResClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<ResClient>(server.Port()));
    idle.back()->Send("GET /time HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle.back()->Head().rfind("HTTP/1.1 200", 0), 0u);  // served, and kept open
  }
  // The fifth is answered at once, without its request being needed, and closed.
  for (int i = 0; i < 3; ++i) {
    ResClient past(server.Port());
    const std::string head = past.Head();
    EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  }
  EXPECT_EQ(server.Stats().refused_connections.load(), 3u);
  // Once one of the four has gone, a new client is served again.
  idle.pop_back();
  EXPECT_TRUE(WaitUntil([&] {
    ResClient next(server.Port());
    next.Send("GET /time HTTP/1.1\r\nHost: x\r\n\r\n");
    return next.Head().rfind("HTTP/1.1 200", 0) == 0;
  }));
  server.Stop();
}

TEST(HttpTransport, AcceptRestsWhileDescriptorsAreOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open files as they go (the type checks read the process's maps); with every
  // descriptor taken they report errors of their own, so the instrumented lanes leave this case out.
  GTEST_SKIP() << "descriptors cannot run out under a sanitizer";
#endif
  ServerOptions o;
  o.max_connections = 100000;  // the cap is taken from the limit in force at the start, before it is lowered here
  Server server(ResEchoEngine(), o);
  ASSERT_TRUE(server.Start().has_value());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for a few more descriptors than this process holds now: the clients' own sockets take them first.
  int open_now = 0;
  for (int fd = 0; fd < 4096; ++fd) open_now += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open_now + 24);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    clients.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil([&] { return server.Stats().accept_failures.load() > 0; })) << clients.size();
  // Out of descriptors for a whole second, the acceptor tries about ten times, not millions.
  const uint64_t before = server.Stats().accept_failures.load();
  std::this_thread::sleep_for(1s);
  const uint64_t in_a_second = server.Stats().accept_failures.load() - before;
  EXPECT_GE(in_a_second, 1u);
  EXPECT_LE(in_a_second, 20u);
  // Once descriptors are back, the waiting connections are taken and a new client is served within a second.
  for (int fd : clients) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto start = std::chrono::steady_clock::now();
  ResClient next(server.Port());
  next.Send("GET /time HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(next.Head().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  server.Stop();
}

// Websocket sessions whose owner is the query's `owner`; every message is answered with `reply` bytes. The server
// side of each session is kept until the test ends, and its close reason noted.
struct ResSockets {
  std::mutex mu;
  std::map<std::string, std::string> closed;  // session name -> reason
  std::vector<std::shared_ptr<WebSocket>> kept;
};

std::shared_ptr<Engine> ResWebsocketEngine(ResSockets& s, size_t reply) {
  auto engine = std::make_shared<Engine>("test");
  engine->GET("/ws", [&s, reply](Context& c) {
    const std::string owner = c.Query("owner"), name = c.Query("name");
    auto ws = c.UpgradeWebSocket();
    if (!ws) return c.Write(400, "text/plain", "no websocket");
    (*ws)->SetOwner(owner);
    (*ws)->OnMessage([w = std::weak_ptr<WebSocket>(*ws), reply](const std::string&, bool) {
      if (auto self = w.lock()) (void)self->Send(std::string(reply, 'r'));
    });
    (*ws)->OnClose([&s, name](const std::string& why) {
      std::lock_guard lk(s.mu);
      s.closed[name] = why;
    });
    std::lock_guard lk(s.mu);
    s.kept.push_back(*ws);
  });
  return engine;
}

// A client that never reads: a small receive buffer, and `messages` messages sent, each answered.
std::unique_ptr<bws::stream<tcp::socket>> ResNeverReading(asio::io_context& ioc, int port, const std::string& target,
                                                          int messages) {
  tcp::socket sock(ioc);
  sock.open(tcp::v4());
  int small = 4096;  // before the connection, so that the window it offers stays small
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  auto ws = std::make_unique<bws::stream<tcp::socket>>(std::move(sock));
  ws->handshake("127.0.0.1", target);
  boost::beast::error_code ec;
  for (int i = 0; i < messages && !ec; ++i) ws->write(asio::buffer(std::string("m")), ec);
  return ws;
}

TEST(HttpTransport, WebsocketQueuesShareCeilingsPerOwnerAndInAll) {
  ResSockets s;
  ServerOptions o;
  o.websocket_send_bytes = size_t{64} << 20;  // the bound of each connection is far off
  o.websocket_send_owner_bytes = size_t{8} << 20;
  o.websocket_send_total_bytes = size_t{20} << 20;
  // Replies of 1 MiB: the kernel takes a few MiB of each connection's before anything waits in the server.
  Server server(ResWebsocketEngine(s, 1 << 20), o);
  ASSERT_TRUE(server.Start().has_value());
  asio::io_context ioc;
  std::vector<std::unique_ptr<bws::stream<tcp::socket>>> clients;
  auto closed = [&](const std::string& name) {
    std::lock_guard lk(s.mu);
    return s.closed.contains(name);
  };
  // Owner b: one session with two replies, under every ceiling. Owner a: a session with six replies, then one that
  // keeps on; past a's 8 MiB the one with the most waiting goes, and the other stays.
  clients.push_back(ResNeverReading(ioc, server.Port(), "/ws?owner=b&name=b0", 2));
  clients.push_back(ResNeverReading(ioc, server.Port(), "/ws?owner=a&name=a0", 6));
  std::this_thread::sleep_for(200ms);
  clients.push_back(ResNeverReading(ioc, server.Port(), "/ws?owner=a&name=a1", 40));
  EXPECT_TRUE(WaitUntil([&] { return closed("a1"); }));
  EXPECT_FALSE(closed("a0"));
  EXPECT_FALSE(closed("b0"));
  EXPECT_EQ(server.Stats().websockets_shed.load(), 1u);
  // Owners c, d, e, f: ten replies each, about their own ceiling, together past the process's 20 MiB.
  for (const char* name : {"c", "d", "e", "f"}) {
    clients.push_back(ResNeverReading(ioc, server.Port(), std::string("/ws?owner=") + name + "&name=" + name, 10));
  }
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(s.mu);
    return s.closed.size() >= 2;
  }));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(s.mu);
    for (const auto& [name, why] : s.closed) EXPECT_EQ(why, "send ceiling passed") << name;
    // The smallest queue, b's, is never the one that goes.
    EXPECT_FALSE(s.closed.contains("b0"));
  }
  // The sessions closed gave back what waited for them: a new owner's session is served under the ceilings.
  clients.push_back(ResNeverReading(ioc, server.Port(), "/ws?owner=g&name=g", 2));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(closed("g"));
  EXPECT_FALSE(closed("b0"));
  {
    std::lock_guard lk(s.mu);
    s.kept.clear();  // the streams go before their loops do
  }
  server.Stop();
}

}  // namespace
}  // namespace core::http
