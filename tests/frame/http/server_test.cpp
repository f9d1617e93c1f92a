// The HTTP side end to end: a real server on an ephemeral port with the whole chain, a libcurl client, and Redis
// (CORE_TEST_REDIS_ADDR) for the rate limit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "client.h"
#include "frame/config/config.h"
#include "frame/http/http_server.h"
#include "frame/http/middleware.h"
#include "frame/http/reply.h"
#include "frame/http/websocket.h"
#include "frame/ratelimit/limiter.h"
#include "frame/redis/redis.h"

namespace core::http {
namespace {

using testing::Client;

std::string RedisAddr() {
  const char* v = std::getenv("CORE_TEST_REDIS_ADDR");
  return v && *v ? v : "127.0.0.1:56379";
}

// Unpacks one whole gzip body in a single call. The output is capped at 1 MiB: a larger result,
// like a damaged or truncated input, does not end with Z_STREAM_END and comes back as the marker
// text, which then fails the comparison with the expected body.
std::string Inflate(const std::string& gz) {
  z_stream zs{};
  // 15 selects the largest window, and adding 16 makes zlib accept gzip framing alone, so a zlib
  // or raw deflate stream fails here.
  inflateInit2(&zs, 15 + 16);
  std::string out(size_t{1} << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

// Each request gets a project of its own unless it names one, so the shared rate limit never interferes.
std::string FreshProject() {
  // The process id and the time separate runs that share one Redis; the counter separates calls
  // within the same second.
  static std::atomic<int> n{0};
  return "httptest-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr)) + "-" +
         std::to_string(n.fetch_add(1));
}

class TestRouter : public IRouter {
 public:
  std::string Prefixes() const override { return "/core"; }
  Status Register(Engine& e) override {
    auto core = e.Group("/core");
    core.GET("/hello", [](Context& c) {
      // Both strings are in stored form: the client has to receive "itu+0027s" as "it's" and,
      // because this is a GET, "__project_id__" as the project of its request.
      ResJSON(c, 200, Json{{"hello", "__project_id__"}, {"s", "itu+0027s"}});
    }, RouteDoc{.summary = "问候", .tags = {"test"}});
    core.POST("/echo", [this](Context& c) {
      Json body;
      if (auto st = ParseJSON(c, body); !st) return ResError(c, st.error());
      {
        // The handler runs on a server thread while the test reads last_body from its own, so both
        // sides take the lock.
        std::lock_guard lk(mu);
        last_body = body;
      }
      ResJSON(c, 200, body);
    });
    core.GET("/throw", [](Context&) -> void { throw std::runtime_error("kaboom"); });
    // The JSON is 5011 bytes long: 5000 letters and 11 for {"text":""}. One letter repeated packs
    // to a tiny fraction of that, which the gzip test relies on.
    core.GET("/big", [](Context& c) { ResJSON(c, 200, Json{{"text", std::string(5000, 'a')}}); });
    core.GET("/nozip/big", [](Context& c) { ResJSON(c, 200, Json{{"text", std::string(5000, 'a')}}); });
    core.GET("/img.png", [](Context& c) { c.Write(200, "image/png", std::string(5000, 'p')); });
    core.GET("/t/:table/d/:id", [](Context& c) {
      ResJSON(c, 200, Json{{"table", c.Param("table")}, {"id", c.Param("id")}});
    }, RouteDoc{.summary = "记录", .tags = {"data"}});
    core.GET("/ws", [](Context& c) {
      auto ws = c.UpgradeWebSocket();
      if (!ws) return ResError(c, ws.error());
      (*ws)->OnMessage([w = std::weak_ptr<WebSocket>(*ws)](const std::string& m, bool) {
        // The callback holds the socket weakly: a strong pointer stored inside the socket's own
        // callback would keep it alive for good. Once the socket is gone, lock() yields null and
        // the message is dropped.
        if (auto s = w.lock()) (void)s->Send("echo:" + m);
      });
      (void)(*ws)->Send("hello");
    });
    e.GET("/other", [](Context& c) { ResOK(c); });
    return Ok();
  }
  std::mutex mu;
  Json last_body;
};

// A full configuration that the server accepts; tests vary the request count or change one field.
// The CORS methods and headers are in lower case here, and the preflight test expects them back as
// "GET,POST" and "Authorization,X-Request-Project".
config::AppConfig TestConfig(int64_t count) {
  config::AppConfig conf;
  conf.RunMode = "test";
  conf.Swagger = true;
  conf.LocaleDir = std::string(CORE_SOURCE_DIR) + "/configs/locales";
  conf.Server.HTTP.Host = "127.0.0.1";
  // With port 0 the system picks a free port, so the number is known only after Start, through
  // Port().
  conf.Server.HTTP.Port = 0;
  conf.Server.HTTP.Timeout = 30;
  conf.CORS.Enable = true;
  conf.CORS.AllowOrigins = {"http://allowed.example"};
  conf.CORS.AllowMethods = {"get", "post"};
  conf.CORS.AllowHeaders = {"authorization", "x-request-project"};
  conf.CORS.MaxAge = 600;
  conf.GZIP.Enable = true;
  conf.GZIP.ExcludedExtentions = {".png"};
  conf.GZIP.ExcludedPaths = {"/core/nozip"};
  conf.RateLimiter.Enable = true;
  conf.RateLimiter.Count = count;
  return conf;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Opens the rate-limit ring and a separate Redis client, then builds and starts the server.
  // SetUp calls it, and so does a test that needs a smaller count, after stopping the running
  // server.
  void StartWith(int64_t count) {
    config::RateLimiterConf rl;
    rl.Enable = true;
    config::RedisConf rc;
    rc.Addrs = {RedisAddr()};
    ring_ = redis::NewRing(rl, rc);
    ASSERT_TRUE(ring_.ring) << "no rate-limit ring";
    redis_ = redis::NewRedisDB(rc);
    ASSERT_TRUE(redis_.has_value()) << "Redis at " << RedisAddr() << " is required: " << redis_.error().Text();
    // The token step's slot: counts what reaches it and refuses one marked token.
    Handler token = [this](Context& c) {
      // Counts before it judges the token, so refused requests are included; a count that stays
      // put proves that a request was answered by an earlier step or passed no step.
      token_calls_.fetch_add(1);
      if (c.Header("Authorization") == "Bearer bad") ResError(c, errs::AuthInvalidToken());
    };
    auto server = InitHttpServer(router_, {token}, ratelimit::Limiter::OverRing(ring_.ring), TestConfig(count));
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Start().has_value());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void SetUp() override { StartWith(1000); }
  // The server stops first, because its handlers use the fixture and its limiter uses the ring.
  // The checks cover a start that gave up halfway.
  void TearDown() override {
    if (server_) server_->Stop();
    if (redis_) redis_->cleanup();
    if (ring_.cleanup) ring_.cleanup();
  }

  // Adds a project header unless the caller names one. The comparison is with a lower-case prefix,
  // so a test that wants its own project has to write "x-request-project" exactly like that, or a
  // second header is sent beside it.
  testing::Reply Get(const std::string& path, std::vector<std::string> headers = {}, const std::string& method = "GET",
                     const std::string& body = "") {
    bool named = false;
    for (const auto& h : headers) named = named || h.rfind("x-request-project", 0) == 0;
    if (!named) headers.push_back("x-request-project: " + FreshProject());
    return client_.Do(method, base_ + path, headers, body);
  }

  TestRouter router_;
  redis::OpenedRing ring_;
  // Starts as a failure so that TearDown has nothing to clean up if StartWith stops before Redis
  // is opened.
  Result<redis::Opened> redis_ = Fail(Errorf("not opened"));
  std::unique_ptr<Server> server_;
  std::string base_;
  Client client_;
  std::atomic<int> token_calls_{0};
};

TEST_F(HttpServerTest, MissingRouteAnswers404ThroughTheWholeChain) {
  auto r = Get("/core/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(r.headers.Has("X-Trace-Id"));
  EXPECT_TRUE(r.headers.Has("X-RateLimit-Remaining"));
  EXPECT_EQ(token_calls_.load(), 1);
  EXPECT_EQ(r.body, R"({"code":100030003,"detail":"未找到请求路由","field":"","message":"未找到请求路由"})");
  // A known path with another method is no route either, and never 405.
  EXPECT_EQ(Get("/core/hello", {}, "DELETE").status, 404);
  // Outside "/core" no trace header; profiling passes no step at all.
  auto other = Get("/other");
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.headers.Has("X-Trace-Id"));
  int before = token_calls_.load();
  // Gzip is requested here so that the missing Content-Encoding below means something: the
  // compression step was passed over as well.
  auto pprof = Get("/core/pprof/vars", {"Accept-Encoding: gzip"});
  EXPECT_EQ(pprof.status, 200);
  EXPECT_FALSE(pprof.headers.Has("X-Trace-Id"));
  EXPECT_FALSE(pprof.headers.Has("X-RateLimit-Remaining"));
  EXPECT_FALSE(pprof.headers.Has("Content-Encoding"));
  EXPECT_EQ(token_calls_.load(), before);
  EXPECT_TRUE(Json::parse(pprof.body)["threads"].get<int>() > 0);
  // The transport's loop counters are there too.
  EXPECT_TRUE(Json::parse(pprof.body)["transport"].contains("lent")) << pprof.body;
  EXPECT_NE(Get("/core/pprof/transport").body.find("starved: "), std::string::npos);
  EXPECT_EQ(Get("/core/pprof/").status, 200);
}

TEST_F(HttpServerTest, LanguageChoiceAndFallBack) {
  struct Case {
    std::vector<std::string> headers;
    std::string query;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "?lang=en", "Route not found"},
      {{}, "?lang=fr", "未找到请求路由"},                                  // no bundle: Chinese
      {{"x-request-locale: en"}, "", "Route not found"},
      {{"Accept-Language: fr-FR"}, "", "Route not found"},                // no match: the first bundle, en
      {{"Accept-Language: zh-CN,zh;q=0.9,en;q=0.8"}, "", "未找到请求路由"},
      {{"Accept-Language: en-US,en;q=0.9"}, "", "Route not found"},
      {{}, "", "未找到请求路由"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.headers.empty() ? "" : c.headers[0]));
    auto r = Get("/core/nope" + c.query, c.headers);
    ASSERT_EQ(r.status, 404);
    EXPECT_EQ(Json::parse(r.body)["message"], c.message);
    EXPECT_EQ(Json::parse(r.body)["detail"], "未找到请求路由");
  }
}

TEST_F(HttpServerTest, CorsPreflightAndRefusal) {
  // Carries the token that would otherwise earn a 401, so the 204 shows that this preflight did
  // not get as far as the token step.
  auto pre = Get("/core/hello", {"Origin: http://allowed.example", "Access-Control-Request-Method: GET",
                                 "Authorization: Bearer bad"},
                 "OPTIONS");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "http://allowed.example");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET,POST");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "Authorization,X-Request-Project");
  EXPECT_EQ(pre.headers.Get("Access-Control-Max-Age"), "600");
  EXPECT_EQ(token_calls_.load(), 0);  // answered before the token step

  auto refused = Get("/core/hello", {"Origin: http://evil.example"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(token_calls_.load(), 0);

  auto normal = Get("/core/hello", {"Origin: http://allowed.example"});
  EXPECT_EQ(normal.status, 200);
  EXPECT_EQ(normal.headers.Get("Access-Control-Allow-Origin"), "http://allowed.example");
  EXPECT_EQ(normal.headers.Get("Vary"), "Origin");
  // The same origin as the host is no cross-origin request.
  auto same = Get("/core/hello", {"Origin: http://127.0.0.1:" + std::to_string(server_->Port())});
  EXPECT_EQ(same.status, 200);
  EXPECT_FALSE(same.headers.Has("Access-Control-Allow-Origin"));
  // The token step answers its own refusals after CORS.
  auto bad = Get("/core/hello", {"Authorization: Bearer bad"});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(Json::parse(bad.body)["code"], 100010002);
}

TEST_F(HttpServerTest, GzipWhenAskedAndAllowed) {
  auto z = Get("/core/big", {"Accept-Encoding: gzip"});
  ASSERT_EQ(z.status, 200);
  EXPECT_EQ(z.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(z.headers.Get("Vary"), "Accept-Encoding");
  // Content-Length has to state the packed size, not the 5011 bytes of JSON. The client hands the
  // body over still packed, so the test inflates it itself.
  EXPECT_EQ(z.headers.Get("Content-Length"), std::to_string(z.body.size()));
  EXPECT_LT(z.body.size(), 200u);
  EXPECT_EQ(Inflate(z.body), R"({"text":")" + std::string(5000, 'a') + "\"}");

  struct Case {
    std::string path;
    std::vector<std::string> headers;
  };
  // Each row keeps gzip from being applied for one reason. The two upgrade rows differ in the case
  // of one letter, since the Connection value has to be compared without regard to case.
  const std::vector<Case> plain = {
      {"/core/big", {}},                                                     // not asked
      {"/core/big", {"Accept-Encoding: gzip", "Connection: Upgrade", "Upgrade: something"}},
      {"/core/big", {"Accept-Encoding: gzip", "Connection: upgrade", "Upgrade: something"}},
      {"/core/big", {"Accept-Encoding: gzip", "Accept: text/event-stream"}},
      {"/core/img.png", {"Accept-Encoding: gzip"}},                         // excluded extension
      {"/core/nozip/big", {"Accept-Encoding: gzip"}},                       // excluded path
  };
  for (const auto& c : plain) {
    SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers.back()));
    auto r = Get(c.path, c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.headers.Has("Content-Encoding"));
    EXPECT_EQ(r.body.size(), c.path == "/core/img.png" ? 5000u : 5011u);
  }
}

TEST_F(HttpServerTest, StrayExceptionAnswers500AndServingGoesOn) {
  // Repeated, since an exception that ended a worker or broke the connection might not show in the
  // first reply.
  for (int i = 0; i < 3; ++i) {
    auto r = Get("/core/throw");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"code":500,"detail":"服务器发生错误","field":"","message":"服务器发生错误"})");
  }
  auto ok = Get("/core/hello");
  EXPECT_EQ(ok.status, 200);
}

TEST_F(HttpServerTest, BodyRewritingAndReplyRestoring) {
  // The request names project p42, so the handler must see "O'Neil" as "Ou+0027Neil" and
  // "/files/p42/a.png" as "/files/__project_id__/a.png". The fixed name also means that runs
  // sharing a Redis count against the same project, which the fixture's limit of 1000 leaves room
  // for.
  auto r = Get("/core/echo", {"x-request-project: p42", "Content-Type: application/json"}, "POST",
               R"({"name":"O'Neil","path":"/files/p42/a.png"})");
  ASSERT_EQ(r.status, 200) << r.body;
  {
    std::lock_guard lk(router_.mu);
    EXPECT_EQ(router_.last_body, (Json{{"name", "Ou+0027Neil"}, {"path", "/files/__project_id__/a.png"}}));
  }
  // The POST's reply restores apostrophes but keeps the placeholder.
  EXPECT_EQ(r.body, R"({"name":"O'Neil","path":"/files/__project_id__/a.png"})");
  // A GET reply holding the placeholder reaches the client with the project id.
  auto g = Get("/core/hello", {"x-request-project: p42"});
  EXPECT_EQ(g.body, R"({"hello":"p42","s":"it's"})");
  // A body that does not parse: 400 with the parse code.
  auto bad = Get("/core/echo", {}, "POST", "{oops");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body)["code"], 100020001);
}

TEST_F(HttpServerTest, KeepAliveParamsAndSwagger) {
  auto a = Get("/core/t/x/d/r1");
  auto b = Get("/core/t/y/d/r2");
  EXPECT_EQ(a.body, R"({"id":"r1","table":"x"})");
  EXPECT_EQ(b.body, R"({"id":"r2","table":"y"})");
  EXPECT_EQ(b.new_connections, 0);  // the same connection served both
  auto head = Get("/core/hello/", {}, "GET");
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.headers.Get("Location"), "/core/hello");

  auto doc = Get("/core/swagger/doc.json");
  ASSERT_EQ(doc.status, 200);
  Json d = Json::parse(doc.body);
  EXPECT_EQ(d["swagger"], "2.0");
  EXPECT_EQ(d["basePath"], "/core");
  EXPECT_EQ(d["info"]["title"], "核心服务");
  EXPECT_EQ(d["info"]["description"], "云平台核心服务接口文档");
  EXPECT_EQ(d["securityDefinitions"]["ApiKeyAuth"]["in"], "header");
  EXPECT_EQ(d["paths"]["/hello"]["get"]["summary"], "问候");
  // Both parameters come from the path, whose ":table" and ":id" are written as "{table}" and
  // "{id}". Paths are listed without "/core", which basePath supplies.
  EXPECT_EQ(d["paths"]["/t/{table}/d/{id}"]["get"]["parameters"].size(), 2u);
  EXPECT_FALSE(d["paths"].contains("/echo"));  // no summary, no tags
  EXPECT_EQ(Get("/core/swagger/index.html").status, 200);
  EXPECT_EQ(Get("/core/swagger/").status, 301);
}

TEST_F(HttpServerTest, StartFailsWhenThePortIsTaken) {
  auto engine = std::make_shared<Engine>("test");
  ServerOptions o;
  o.port = server_->Port();
  Server second(engine, o);
  // Constructing the server does not claim the port; the conflict with the fixture's running
  // server surfaces here, as an error value that names the bind step.
  auto st = second.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("bind"), std::string::npos) << st.error().Text();
}

TEST_F(HttpServerTest, WebSocketUpgrade) {
  namespace asio = boost::asio;
  namespace bws = boost::beast::websocket;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->Port())});
  bws::stream<asio::ip::tcp::socket> ws(std::move(sock));
  // Get is bypassed here, so the handshake needs its own project header. It also offers gzip,
  // which must not disturb the upgrade.
  ws.set_option(bws::stream_base::decorator([](bws::request_type& req) {
    req.set("Accept-Encoding", "gzip");
    req.set("x-request-project", FreshProject());
  }));
  ws.handshake("127.0.0.1", "/core/ws");
  boost::beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "hello");  // queued before the handshake finished
  // read appends to the buffer; without this, the next check would see "helloecho:hi".
  buf.consume(buf.size());
  ws.write(asio::buffer(std::string("hi")));
  ws.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "echo:hi");
  ws.close(bws::close_code::normal);
  // A plain GET of the websocket route is refused through the error reply.
  auto r = Get("/core/ws");
  EXPECT_EQ(r.status, 400);
}

TEST_F(HttpServerTest, RateLimitPerProject) {
  server_->Stop();
  server_.reset();
  StartWith(2);
  std::string project = FreshProject();
  std::string h = "x-request-project: " + project;
  // All three name one project and follow each other closely: 2 are allowed, leaving 1 and then 0,
  // and the third is refused. A long pause between them would free room again and the third could
  // succeed.
  auto first = Get("/core/hello", {h});
  auto second = Get("/core/hello", {h});
  auto third = Get("/core/hello", {h});
  auto other = Get("/core/hello");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.Get("X-RateLimit-Remaining"), "1");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.headers.Get("X-RateLimit-Remaining"), "0");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.headers.Get("X-RateLimit-Remaining"), "0");
  EXPECT_EQ(third.headers.Get("X-RateLimit-Limit"), "2");
  int delay = std::stoi(third.headers.Get("X-RateLimit-Delay"));
  EXPECT_GT(delay, 0);
  EXPECT_LE(delay, 500);
  EXPECT_EQ(Json::parse(third.body)["code"], 429);
  EXPECT_EQ(other.status, 200);  // another project at the same moment

  Ctx ctx;
  // The limiter's state for the project, read through the separate client. Redis answers a
  // negative number for a missing key or one without expiry, so a positive value shows that the
  // state of an idle project vanishes by itself.
  std::string key = "rate:" + project + ":rate";
  auto ttl = redis_->client->TTL(ctx, key);
  ASSERT_TRUE(ttl.has_value()) << ttl.error().Text();
  EXPECT_GT(*ttl, 0);
  EXPECT_LE(*ttl, 2);
}

TEST_F(HttpServerTest, RateLimitRedisFailureAnswers400) {
  server_->Stop();
  server_.reset();
  // Replaces the limiter's call to Redis with one that fails at once, so the test controls the
  // error text and needs no broken server.
  auto failing = std::make_shared<ratelimit::Limiter>(
      [](const Ctx&, const redis::Script&, const std::vector<std::string>&, const std::vector<std::string>&)
          -> Result<redis::Reply> { return Fail(Errorf("dial tcp: connection refused")); });
  auto server = InitHttpServer(router_, {}, failing, TestConfig(10));
  ASSERT_TRUE(server.has_value());
  server_ = std::move(*server);
  ASSERT_TRUE(server_->Start().has_value());
  base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  auto r = Get("/core/hello");
  // A failing limiter refuses the request instead of letting it through, and the cause is passed
  // on in the detail field.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            R"({"code":100030006,"detail":"dial tcp: connection refused","field":"","message":"查询 Rate Limit 错误"})");
}

// Builds servers without starting them, so neither Redis nor a port is needed.
TEST(HttpServerSetup, RefusesBadSettings) {
  TestRouter router;
  struct Case {
    std::string name;
    std::function<void(config::AppConfig&)> change;
  };
  const std::vector<Case> cases = {
      {"mode", [](config::AppConfig& c) { c.RunMode = "fast"; }},
      {"no origin", [](config::AppConfig& c) { c.CORS.AllowOrigins.clear(); }},
      {"bad origin", [](config::AppConfig& c) { c.CORS.AllowOrigins = {"allowed.example"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with settings that are accepted and changes one of them, so the refusal can
    // have no other cause.
    auto conf = TestConfig(10);
    c.change(conf);
    EXPECT_FALSE(InitHttpServer(router, {}, nullptr, conf).has_value());
  }
  auto conf = TestConfig(10);
  // An empty mode is accepted although an unknown one is not. The null limiter passes too, even
  // with rate limiting enabled in the settings.
  conf.RunMode = "";
  EXPECT_TRUE(InitHttpServer(router, {}, nullptr, conf).has_value());
}

}  // namespace
}  // namespace core::http
