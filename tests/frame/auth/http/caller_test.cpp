// The verified caller of a request: the token step verifies a presented token once and the readers take the caller
// from the request context; routes that require a token refuse a request without one before their handler runs.
// Over the real authenticator and the test Redis; the revocation lookups are counted with MONITOR.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <string>

#include "frame/auth/auth_env.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/http/token_step.h"
#include "frame/http/engine.h"
#include "frame/http/http_server.h"
#include "frame/http/reply.h"
#include "frame/http/route_table.h"

namespace core::auth {
namespace {

using http::TokenRule;
using testing::AuthFixture;

struct Served {
  int status = 0;
  Json body;
  int handler_runs = 0;
};

class CallerTest : public AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    if (HasFatalFailure()) return;
    auther_ = NewAuther();
    auto m = TokenMiddleware::New(auther_, "root");
    ASSERT_TRUE(m.has_value());
    engine_.NoRoute(http::NoRouteHandler());
    engine_.Use(HttpTokenMiddleware(*m));
    // Each handler reads its caller the way real handlers do, more than once, and answers what it saw.
    auto reads_caller = [this](http::Context& c) {
      ++runs_;
      auto first = ParseUserID(c, *auther_);
      auto again = RequireToken(c, *auther_);
      if (!again) return http::ResError(c, again.error());
      Json seen{{"user", again->user_id}, {"project", again->project_id}, {"same", first.has_value()}};
      http::ResJSON(c, 200, seen);
    };
    auto reads_nothing = [this](http::Context& c) {
      ++runs_;
      http::ResOK(c);
    };
    http::RouteTable table({"/core/user", "/core/catalog", "/core/t/:table/d"});
    table.Add({
        {"GET", "/core/user", reads_caller, "UserAPI.Query", "list users", TokenRule::kRequired, Who::kAnyCaller},
        {"POST", "/core/user/check", reads_nothing, "UserAPI.CheckUser", "check a user", TokenRule::kOptional,
         Who::kAnyCaller},
        {"GET", "/core/catalog", reads_caller, "CatalogAPI.Query", "list catalog entries", TokenRule::kNone,
         Who::kAnyCaller},
        {"GET", "/core/t/:table/d/:id", reads_caller, "TableDataAPI.Get", "read a record", TokenRule::kRequired,
         Who::kAnyCaller},
    });
    ASSERT_TRUE(table.Register(engine_, TokenRuleGuard(auther_)).has_value());
  }

  Served Serve(const std::string& method, const std::string& path, const std::string& authorization = "",
               const std::string& project = "p1") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.raw_path = path;
    if (!authorization.empty()) r.headers.Add("Authorization", authorization);
    r.headers.Add("x-request-project", project);
    http::Context c(std::move(r));
    runs_ = 0;
    engine_.Serve(c);
    return Served{c.Status(), Json::parse(c.Res().body, nullptr, false), runs_};
  }

  std::shared_ptr<Auther> auther_;
  http::Engine engine_;
  int runs_ = 0;
};

TEST_F(CallerTest, EachRuleDecidesBeforeTheHandler) {
  const std::string valid = "Bearer " + Issue(*auther_, "project", "p1", "u1");
  const std::string elsewhere = "Bearer " + Issue(*auther_, "project", "p2", "u1");
  const std::string service = "Bearer " + Issue(*auther_, "project", "default", "root", true);
  struct Case {
    const char* method;
    const char* path;
    std::string authorization;
    int status;
    int runs;
    const char* message;  // of a refusal
  };
  const Case cases[] = {
      // Required: refused before the handler without a token (a header without "Bearer " carries none).
      {"GET", "/core/user", "", 401, 0, "未找到令牌"},
      {"GET", "/core/user", "u1", 401, 0, "未找到令牌"},
      {"GET", "/core/user", "Bearer garbage", 401, 0, "token contains an invalid number of segments"},
      {"GET", "/core/user", valid, 200, 1, ""},
      // A path the skip lists cover by its ending: the token step passes it, the route's rule still holds.
      {"GET", "/core/t/x/d/a.json", "", 401, 0, "未找到令牌"},
      {"GET", "/core/t/x/d/a.json", valid, 200, 1, ""},
      // Optional: a request without a token reaches the handler; a presented one must be valid.
      {"POST", "/core/user/check", "", 200, 1, ""},
      {"POST", "/core/user/check", "Bearer garbage", 401, 0, "token contains an invalid number of segments"},
      // None: the token step looks at nothing; the handler itself asks for the caller.
      {"GET", "/core/catalog", "Bearer garbage", 401, 1, "token contains an invalid number of segments"},
      {"GET", "/core/catalog", "", 401, 1, "未找到令牌"},
      {"GET", "/core/catalog", valid, 200, 1, ""},
      // A token of another project, whether the token step or a reader verifies it; the service token reaches all.
      {"GET", "/core/user", elsewhere, 401, 0, "请求中项目id与认证中项目id不一致"},
      {"GET", "/core/catalog", elsewhere, 401, 1, "请求中项目id与认证中项目id不一致"},
      {"GET", "/core/t/x/d/a.json", elsewhere, 401, 0, "请求中项目id与认证中项目id不一致"},
      {"GET", "/core/catalog", service, 200, 1, ""},
      // Hostile tokens are refused plainly: huge, with NUL bytes, with CR/LF inside.
      {"GET", "/core/user", "Bearer " + std::string(1 << 20, 'a'), 401, 0, ""},
      {"GET", "/core/user", std::string("Bearer a.b\0.c", 13), 401, 0, ""},
      {"GET", "/core/user", "Bearer a.b.c\r\nX-Evil: 1", 401, 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path + " [" + k.authorization.substr(0, 14) + "]");
    auto s = Serve(k.method, k.path, k.authorization);
    EXPECT_EQ(s.status, k.status);
    EXPECT_EQ(s.handler_runs, k.runs);
    if (k.status == 401 && *k.message) {
      EXPECT_EQ(s.body.value("detail", ""), k.message) << s.body.dump();
    }
    if (k.status == 401) {
      EXPECT_TRUE(s.body.is_object());
    }
    if (k.status == 200 && k.runs && std::string(k.method) == "GET" && k.authorization == valid) {
      EXPECT_EQ(s.body["user"], "u1");
      EXPECT_EQ(s.body["same"], true);
    }
  }
}

TEST_F(CallerTest, ReadersKeepTheAuthenticatorsErrors) {
  http::Context c;
  // No token: ParseUserID answers as the authenticator does, RequireToken with "未找到令牌".
  auto parsed = ParseUserID(c, *auther_);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().code, kCodeTokenRefused);
  auto required = RequireToken(c, *auther_);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().status, 401);
  EXPECT_EQ(required.error().code, kCodeTokenRefused);
  EXPECT_EQ(required.error().message, "未找到令牌");

  // A revoked token is refused by the reader too, and nothing is kept for it.
  const std::string tok = Issue(*auther_, "project", "p1", "u1");
  ASSERT_TRUE(auther_->DestroyToken(ctx_, tok).has_value());
  c.SetRequestHeader("Authorization", "Bearer " + tok);
  auto revoked = RequireToken(c, *auther_);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().code, kCodeTokenRefused);
  EXPECT_EQ(FindCaller(c), nullptr);

  // A kept caller belongs to its token: once the header holds another one, it no longer counts.
  KeepCaller(c, TokenUser{Custom{"project"}, "p1", "u9"}, "other-token");
  EXPECT_EQ(FindCaller(c), nullptr);
}

// Reads what MONITOR prints on its own connection: the commands other clients send to the test Redis.
class Monitor {
 public:
  explicit Monitor(const std::string& addr) {
    auto colon = addr.rfind(':');
    c_ = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
    if (!c_ || c_->err) return;
    timeval tv{5, 0};
    redisSetTimeout(c_, tv);
    auto* r = static_cast<redisReply*>(redisCommand(c_, "MONITOR"));
    ok_ = r && r->type == REDIS_REPLY_STATUS;
    if (r) freeReplyObject(r);
  }
  ~Monitor() {
    if (c_) redisFree(c_);
  }
  bool ok() const { return ok_; }

  // The lines that hold `needle`, up to the line that holds `marker` (sent by the test after the request).
  int CountUntil(const std::string& needle, const std::string& marker) {
    int n = 0;
    for (;;) {
      void* raw = nullptr;
      if (redisGetReply(c_, &raw) != REDIS_OK || !raw) {
        ADD_FAILURE() << "MONITOR ended before the marker";
        return n;
      }
      auto* r = static_cast<redisReply*>(raw);
      std::string line = r->str ? std::string(r->str, r->len) : std::string();
      freeReplyObject(r);
      if (line.find(marker) != std::string::npos) return n;
      if (line.find(needle) != std::string::npos) ++n;
    }
  }

 private:
  redisContext* c_ = nullptr;
  bool ok_ = false;
};

TEST_F(CallerTest, AValidTokenCostsOneRevocationLookup) {
  Monitor monitor(testing::Env("CORE_TEST_REDIS_ADDR"));
  ASSERT_TRUE(monitor.ok());
  int marks = 0;
  auto lookups = [&](const std::string& token, const std::string& method, const std::string& path, int status) {
    auto s = Serve(method, path, "Bearer " + token);
    EXPECT_EQ(s.status, status) << s.body.dump();
    const std::string marker = prefix_ + "marker-" + std::to_string(++marks);
    EXPECT_TRUE(Cli().Do(ctx_, {"ECHO", marker}).has_value());
    return monitor.CountUntil(prefix_ + token, marker);
  };
  const std::string tok = Issue(*auther_, "project", "p1", "u1");
  // Checked by the token step, then by the route's rule and twice by the handler: Redis is asked once.
  EXPECT_EQ(lookups(tok, "GET", "/core/user", 200), 1);
  // Skipped by the token step: the route's rule verifies it, the handler reuses that.
  EXPECT_EQ(lookups(tok, "GET", "/core/t/x/d/a.json", 200), 1);
  // A route the token step never looks at: the handler's first read verifies, the second reuses.
  EXPECT_EQ(lookups(tok, "GET", "/core/catalog", 200), 1);
  // An exchanged platform token: the platform token is looked up once, the project token issued for it never.
  const std::string spm = Issue(*auther_, "spm", "", "someone");
  EXPECT_EQ(lookups(spm, "GET", "/core/user", 200), 1);
}

}  // namespace
}  // namespace core::auth
