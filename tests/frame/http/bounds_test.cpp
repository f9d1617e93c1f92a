// What one caller may make the transport hold: the token of a route that requires one is checked before any of the
// body is read, bodies read into memory share a ceiling, a websocket client that does not read is closed, and a
// handler that throws (out of memory) still has its request answered.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <filesystem>
#include <thread>
#include <tuple>
#include <variant>

#include "frame/config/config.h"
#include "frame/http/engine.h"
#include "frame/http/http_server.h"
#include "frame/http/reply.h"
#include "frame/http/server.h"
#include "frame/http/websocket.h"
#include "support/wait.h"
#include "util/memory_budget.h"

namespace core::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A raw connection: sends a head and then as much body as the server takes, from another thread, and reads the
// reply head meanwhile, so that an answer given before the body is read is seen at once.
struct BoundsReply {
  std::string head;
  size_t sent = 0;
};

BoundsReply BoundsSend(int port, const std::string& head, size_t body_bytes, const std::string& fill = "") {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  timeval tv{10, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  asio::write(sock, asio::buffer(head));
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    std::string chunk = fill.empty() ? std::string(1 << 20, 'z') : fill;
    while (sent < body_bytes) {
      size_t n = std::min(chunk.size(), body_bytes - sent);
      ssize_t k = ::send(sock.native_handle(), chunk.data(), n, MSG_NOSIGNAL);
      if (k <= 0) break;
      sent += static_cast<size_t>(k);
    }
  });
  BoundsReply out;
  boost::system::error_code ec;
  asio::read_until(sock, asio::dynamic_buffer(out.head), "\r\n\r\n", ec);
  ::shutdown(sock.native_handle(), SHUT_RDWR);
  sender.join();
  out.sent = sent;
  return out;
}

std::string BoundsHead(const std::string& path, size_t length, const std::string& extra = "",
                       const std::string& type = "multipart/form-data; boundary=XyZ") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type + "\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

size_t BoundsFilesIn(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(HttpTransport, ARequiredTokenIsCheckedBeforeTheBody) {
  const std::string up = ::testing::TempDir() + "bounds-up-" + std::to_string(::getpid());
  std::filesystem::create_directories(up);
  std::atomic<int> served{0};
  auto engine = std::make_shared<Engine>("test");
  BodyOptions form{BodyMode::kMultipart, size_t{4} << 30, true};
  BodyOptions open_form{BodyMode::kMultipart, size_t{4} << 30, false};
  engine->Handle(
      "POST", "/upload",
      [&](Context& c) {
        ++served;
        c.Write(200, "text/plain", "ok");
      },
      {}, form);
  engine->Handle(
      "POST", "/open",
      [&](Context& c) {
        ++served;
        c.Write(200, "text/plain", "ok");
      },
      {}, open_form);
  ServerOptions o;
  o.upload_dir = up;
  int checks = 0;
  o.head_token_check = [&](Context& c, const BodyOptions&) -> std::optional<Error> {
    ++checks;
    if (GetToken(c).empty()) return NewResponse(401, 100010002, Json(), "no token");
    return std::nullopt;
  };
  Server server(engine, o);
  ASSERT_TRUE(server.Start().has_value());

  // A gigabyte declared without a token: answered at once, the connection closed, nothing spooled, the handler
  // never run; the client gets to send a small part of it at most.
  constexpr size_t kGiB = size_t{1} << 30;
  auto r = BoundsSend(server.Port(), BoundsHead("/upload", kGiB), kGiB);
  EXPECT_EQ(r.head.rfind("HTTP/1.1 401", 0), 0u) << r.head;
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("application/json"), std::string::npos) << r.head;
  EXPECT_LT(r.sent, kGiB / 4);
  EXPECT_EQ(served.load(), 0);
  EXPECT_EQ(BoundsFilesIn(up), 0u);

  // The token in the query, or in the header, lets the body through to the route.
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n";
  for (const std::string& head : {BoundsHead("/upload?token=t1", body.size()),
                                  BoundsHead("/upload", body.size(), "Authorization: Bearer t2\r\n")}) {
    auto ok = BoundsSend(server.Port(), head, body.size(), body);
    EXPECT_EQ(ok.head.rfind("HTTP/1.1 200", 0), 0u) << ok.head;
  }
  EXPECT_EQ(served.load(), 2);
  // A route without the rule is not checked.
  const int before = checks;
  auto open = BoundsSend(server.Port(), BoundsHead("/open", body.size()), body.size(), body);
  EXPECT_EQ(open.head.rfind("HTTP/1.1 200", 0), 0u) << open.head;
  EXPECT_EQ(checks, before);
  server.Stop();
  std::filesystem::remove_all(up);
}

TEST(HttpTransport, BodiesInMemoryShareOneCeiling) {
  auto& budget = util::BodyMemoryBudget();
  const size_t saved = budget.Limit();
  budget.SetLimit(size_t{1} << 20);
  auto engine = std::make_shared<Engine>("test");
  engine->POST("/echo", [](Context& c) { c.Write(200, "text/plain", std::to_string(c.Body().size())); });
  Server server(engine, ServerOptions{});
  ASSERT_TRUE(server.Start().has_value());
  {
    // Alone, a body over the ceiling is read; while other bodies hold it, a new one is refused before it is read.
    auto alone = BoundsSend(server.Port(), BoundsHead("/echo", 3 << 20, "", "text/plain"), 3 << 20);
    EXPECT_EQ(alone.head.rfind("HTTP/1.1 200", 0), 0u) << alone.head;
    auto held = budget.Take(900 << 10);
    ASSERT_TRUE(held.has_value());
    auto busy = BoundsSend(server.Port(), BoundsHead("/echo", 200 << 10, "", "text/plain"), 200 << 10);
    EXPECT_EQ(busy.head.rfind("HTTP/1.1 503", 0), 0u) << busy.head;
    EXPECT_NE(busy.head.find("Connection: close"), std::string::npos) << busy.head;
    auto small = BoundsSend(server.Port(), BoundsHead("/echo", 1000, "", "text/plain"), 1000);
    EXPECT_EQ(small.head.rfind("HTTP/1.1 200", 0), 0u) << small.head;
  }
  // Every answered request gave its share back.
  EXPECT_EQ(budget.Held(), 0u);
  budget.SetLimit(saved);
  server.Stop();
}

TEST(HttpTransport, AHandlerThatRunsOutOfMemoryIsAnswered) {
  auto engine = std::make_shared<Engine>("test");
  engine->POST("/oom", [](Context&) { throw std::bad_alloc(); });
  engine->GET("/fine", [](Context& c) { c.Write(200, "text/plain", "fine"); });
  for (size_t pool : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(pool ? "on the handler pool" : "on the loops");
    ServerOptions o;
    o.handler_pool = pool;
    Server server(engine, o);
    ASSERT_TRUE(server.Start().has_value());
    // No middleware catches it: the transport answers.
    auto r = BoundsSend(server.Port(), BoundsHead("/oom", 2, "", "application/json"), 2, "{}");
    EXPECT_EQ(r.head.rfind("HTTP/1.1 500", 0), 0u) << r.head;
    auto fine = BoundsSend(server.Port(), "GET /fine HTTP/1.1\r\nHost: x\r\n\r\n", 0);
    EXPECT_EQ(fine.head.rfind("HTTP/1.1 200", 0), 0u) << fine.head;
    server.Stop();
  }
}

TEST(HttpTransport, AWebsocketClientThatDoesNotReadIsClosed) {
  std::atomic<int> refused{0};
  std::atomic<bool> closed{false};
  auto engine = std::make_shared<Engine>("test");
  // Every message is answered with a large echo, as a document-lock reply echoes its document id.
  engine->GET("/ws", [&](Context& c) {
    auto ws = c.UpgradeWebSocket();
    if (!ws) return c.Write(400, "text/plain", "no websocket");
    (*ws)->SetReadLimit(size_t{1} << 20);
    (*ws)->OnMessage([&, w = std::weak_ptr<WebSocket>(*ws)](const std::string& m, bool) {
      if (auto s = w.lock(); s && !s->Send(m + m)) ++refused;
    });
    (*ws)->OnClose([&closed, owner = *ws](const std::string&) { closed = true; });
  });
  ServerOptions o;
  o.websocket_send_bytes = size_t{4} << 20;
  Server server(engine, o);
  ASSERT_TRUE(server.Start().has_value());

  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.Port())});
  int small = 4096;
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{10, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  boost::beast::websocket::stream<tcp::socket> client(std::move(sock));
  client.handshake("127.0.0.1", "/ws");
  const std::string message(256 << 10, 'd');
  int written = 0;
  boost::beast::error_code ec;
  for (; written < 150 && !ec; ++written) client.write(asio::buffer(message), ec);
  core::testing::WaitUntil([&] { return closed.load(); }, std::chrono::seconds(5), 10ms);
  EXPECT_TRUE(closed.load()) << written << " messages written";
  EXPECT_GE(refused.load(), 1);
  // Within 150 messages of half a megabyte each reply, against a bound of 4 MiB.
  EXPECT_LT(written, 150) << ec.message();
  server.Stop();
}

// A route whose handler bounds its messages by the "limit" parameter (none: the server's default) and answers each
// with the message itself.
std::shared_ptr<Engine> BoundsEchoEngine() {
  auto engine = std::make_shared<Engine>("test");
  engine->GET("/ws", [](Context& c) {
    const std::string limit = c.Query("limit");
    auto ws = c.UpgradeWebSocket();
    if (!ws) return c.Write(400, "text/plain", "no websocket");
    if (!limit.empty()) (*ws)->SetReadLimit(std::stoul(limit));
    (*ws)->OnMessage([w = std::weak_ptr<WebSocket>(*ws)](const std::string& m, bool) {
      if (auto s = w.lock()) (void)s->SendBinary(m);
    });
  });
  return engine;
}

using BoundsClient = boost::beast::websocket::stream<tcp::socket>;

std::unique_ptr<BoundsClient> BoundsConnect(asio::io_context& ioc, int port, const std::string& target) {
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  timeval tv{10, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  auto ws = std::make_unique<BoundsClient>(std::move(sock));
  ws->binary(true);
  ws->handshake("127.0.0.1", target);
  return ws;
}

// Bytes that tell their places apart, so that a message pieced together wrongly does not compare equal.
std::string BoundsPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// The next message, or the close code the server ended the connection with (negative).
std::variant<std::string, int> BoundsNext(BoundsClient& ws) {
  boost::beast::flat_buffer buf;
  boost::beast::error_code ec;
  ws.read(buf, ec);
  if (ec == boost::beast::websocket::error::closed) return -static_cast<int>(ws.reason().code);
  if (ec) {
    ADD_FAILURE() << "no close: " << ec.message();
    return -1;
  }
  return boost::beast::buffers_to_string(buf.data());
}

TEST(HttpTransport, AWebsocketMessagePastItsBoundClosesWith1009) {
  Server server(BoundsEchoEngine(), ServerOptions{});
  ASSERT_TRUE(server.Start().has_value());
  struct Case {
    const char* name;
    std::string target;
    std::vector<size_t> frames;  // the message's fragments
    bool answered;
  } cases[] = {
      {"the default bound, met", "/ws", {4096}, true},
      {"the default bound, passed", "/ws", {4097}, false},
      {"past the connection's small buffer", "/ws?limit=65536", {1024, 1, 3000}, true},
      {"the route's bound, met in fragments", "/ws?limit=65536", {40000, 25536}, true},
      {"the route's bound, passed in fragments", "/ws?limit=65536", {40000, 25537}, false},
      {"a 15 MiB frame on the default bound", "/ws", {size_t{15} << 20}, false},
  };
  asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = BoundsConnect(ioc, server.Port(), c.target);
    size_t total = 0;
    for (size_t f : c.frames) total += f;
    const std::string message = BoundsPattern(total);
    boost::beast::error_code ec;
    size_t at = 0;
    for (size_t i = 0; i < c.frames.size() && !ec; ++i) {
      ws->write_some(i + 1 == c.frames.size(), asio::buffer(message.data() + at, c.frames[i]), ec);
      at += c.frames[i];
    }
    if (ec) ADD_FAILURE() << "write: " << ec.message();
    auto got = BoundsNext(*ws);
    if (c.answered) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<int>(got);
      EXPECT_TRUE(std::get<std::string>(got) == message) << "the message came back changed";
    } else {
      ASSERT_TRUE(std::holds_alternative<int>(got));
      EXPECT_EQ(std::get<int>(got), -1009);
    }
    // Once the client has gone (a refused one is read until it goes), nothing of its message is held.
    boost::beast::error_code ignored;
    std::ignore = ws->next_layer().close(ignored);
    EXPECT_TRUE(core::testing::WaitUntil([&] { return server.WebsocketReadsHeld() == 0; }))
        << server.WebsocketReadsHeld();
  }
  server.Stop();
}

// Two clients each in the middle of a large message: the one the budget cannot take is closed with 1013, the other's
// message is whole and its buffer goes back once it is handled, and then a third fits again.
TEST(HttpTransport, WebsocketReadsShareOneBudgetAndGiveTheirBuffersBack) {
  ServerOptions o;
  o.websocket_read_total_bytes = size_t{1} << 20;
  Server server(BoundsEchoEngine(), o);
  ASSERT_TRUE(server.Start().has_value());
  asio::io_context ioc;
  // The bound is no sum the growth passes through on its way (a growth from n to 2n holds 3n for a moment: 768 KiB
  // from 256 to 512 KiB), so the wait below sees a's buffer at its end and not in the middle of a growth.
  constexpr size_t kBound = size_t{704} << 10;
  const std::string target = "/ws?limit=" + std::to_string(kBound);
  const std::string message = BoundsPattern(700 << 10);
  const size_t opened = 600 << 10;

  // The buffer grows by doubling up to the bound: once a's bytes are in, it holds the bound and nothing more moves.
  auto a = BoundsConnect(ioc, server.Port(), target);
  a->write_some(false, asio::buffer(message.data(), opened));
  ASSERT_TRUE(core::testing::WaitUntil([&] { return server.WebsocketReadsHeld() == kBound; }))
      << server.WebsocketReadsHeld();

  auto b = BoundsConnect(ioc, server.Port(), target);
  boost::beast::error_code ec;
  b->write_some(false, asio::buffer(message.data(), opened), ec);
  auto refused = BoundsNext(*b);
  ASSERT_TRUE(std::holds_alternative<int>(refused));
  EXPECT_EQ(std::get<int>(refused), -1013);
  EXPECT_EQ(server.Stats().websocket_reads_refused.load(), 1u);
  EXPECT_LE(server.WebsocketReadsHeld(), o.websocket_read_total_bytes);

  a->write_some(true, asio::buffer(message.data() + opened, message.size() - opened));
  auto whole = BoundsNext(*a);
  ASSERT_TRUE(std::holds_alternative<std::string>(whole));
  EXPECT_TRUE(std::get<std::string>(whole) == message);
  // Handled, and the connection still open: what it held for the message is back.
  EXPECT_TRUE(core::testing::WaitUntil([&] { return server.WebsocketReadsHeld() == 0; }))
      << server.WebsocketReadsHeld();

  auto c = BoundsConnect(ioc, server.Port(), target);
  c->write(asio::buffer(message));
  auto third = BoundsNext(*c);
  ASSERT_TRUE(std::holds_alternative<std::string>(third));
  EXPECT_EQ(std::get<std::string>(third).size(), message.size());
  server.Stop();
}

// The set-up takes the streamed-upload limit from App.Server.MaxUploadSize and the head check from the router.
class BoundsRouter : public IRouter {
 public:
  std::string Prefixes() const override { return "/core"; }
  Status Register(Engine& e) override {
    e.Handle(
        "POST", "/core/media", [](Context& c) { c.Write(200, "text/plain", "stored"); }, {},
        BodyOptions{BodyMode::kMultipart, 0, true});
    return Ok();
  }
  std::function<std::optional<Error>(Context&, const BodyOptions&)> HeadTokenCheck() const override {
    return [](Context& c, const BodyOptions&) -> std::optional<Error> {
      if (GetToken(c).empty()) return NewResponse(401, 100010002, Json(), "no token");
      return std::nullopt;
    };
  }
};

TEST(HttpServerSetup, TakesTheUploadLimitFromTheSettingsAndTheHeadCheckFromTheRouter) {
  BoundsRouter router;
  config::AppConfig conf;
  conf.RunMode = "test";
  conf.Server.HTTP.Host = "127.0.0.1";
  conf.Server.MaxUploadSize = 1 << 20;
  auto server = InitHttpServer(router, {}, nullptr, conf);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  ASSERT_TRUE((*server)->Start().has_value());
  const int port = (*server)->Port();
  const std::string token = "Authorization: Bearer t\r\n";
  const std::string small = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" +
                            std::string(4096, 'b') + "\r\n--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string head;
    size_t bytes;
    const std::string* body;
    const char* status;
  };
  const Case cases[] = {
      {"within the setting", BoundsHead("/core/media", small.size(), token), small.size(), &small, "HTTP/1.1 200"},
      {"over the setting", BoundsHead("/core/media", 2 << 20, token), 2 << 20, nullptr, "HTTP/1.1 413"},
      {"no token", BoundsHead("/core/media", small.size()), small.size(), &small, "HTTP/1.1 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BoundsSend(port, c.head, c.bytes, c.body ? *c.body : "");
    EXPECT_EQ(r.head.rfind(c.status, 0), 0u) << r.head;
  }
  (*server)->Stop();
}

}  // namespace
}  // namespace core::http
