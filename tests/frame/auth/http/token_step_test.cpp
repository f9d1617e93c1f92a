// The HTTP token step inside the engine's chain, over a real authenticator and Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/auth/auth_env.h"
#include "frame/auth/http/token_step.h"
#include "frame/http/engine.h"
#include "frame/http/reply.h"

namespace core::auth {
namespace {

using testing::AuthFixture;

struct StepServed {
  int status = 0;
  Json body;
  bool reached = false;
  std::string authorization;  // as the handler saw it
};

class TokenStepTest : public AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    if (HasFatalFailure()) return;
    auther_ = NewAuther();
    auto m = TokenMiddleware::New(auther_, "root");
    ASSERT_TRUE(m.has_value());
    engine_.NoRoute([](http::Context& c) { c.Write(404, "text/plain", "no-route"); });
    engine_.Use(HttpTokenMiddleware(*m));
    auto handler = [](http::Context& c) {
      c.Set("reached", true);
      c.Set("authorization", c.Header("Authorization"));
      http::ResOK(c);
    };
    auto core = engine_.Group("/core");
    for (const char* p : {"/user", "/auth/login", "/time", "/t/x/d/:id", "/pprof/heap"}) {
      core.GET(p, handler);
      core.POST(p, handler);
    }
  }

  StepServed Serve(const std::string& method, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& query = "") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.raw_path = path;
    r.raw_query = query;
    r.query = http::ParseQuery(query);
    for (const auto& [k, v] : headers) r.headers.Add(k, v);
    http::Context c(std::move(r));
    engine_.Serve(c);
    StepServed s;
    s.status = c.Status();
    s.body = Json::parse(c.Res().body, nullptr, false);
    s.reached = c.Get("reached") != nullptr;
    if (auto* v = c.Get("authorization")) s.authorization = std::any_cast<std::string>(*v);
    return s;
  }

  std::shared_ptr<Auther> auther_;
  http::Engine engine_;
};

TEST_F(TokenStepTest, GarbageTokenOnACheckedRouteIsRefused) {
  auto s = Serve("GET", "/core/user", {{"Authorization", "Bearer garbage"}});
  EXPECT_EQ(s.status, 401);
  EXPECT_FALSE(s.reached);
  EXPECT_EQ(s.body["code"], kCodeTokenInvalid);
  EXPECT_EQ(s.body["detail"], "token contains an invalid number of segments");
}

TEST_F(TokenStepTest, SkipListedRoutesAndMissingTokensReachTheHandler) {
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool reached;
  };
  const Case cases[] = {
      {"POST", "/core/auth/login", {{"Authorization", "Bearer garbage"}}, true},
      {"GET", "/core/time", {{"Authorization", "Bearer garbage"}}, true},
      {"GET", "/core/pprof/heap", {{"Authorization", "Bearer garbage"}}, true},
      {"GET", "/core/t/x/d/a.json", {{"Authorization", "Bearer garbage"}}, true},
      {"GET", "/core/t/x/d/LOGO.PNG", {{"Authorization", "Bearer garbage"}}, true},
      {"GET", "/core/user", {}, true},
      // Without the "Bearer " prefix the header carries no token.
      {"GET", "/core/user", {{"Authorization", "garbage"}}, true},
      {"GET", "/core/t/x/d/a", {{"Authorization", "Bearer garbage"}}, false},
      {"POST", "/core/user", {{"Authorization", "Bearer garbage"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto s = Serve(c.method, c.path, c.headers);
    EXPECT_EQ(s.reached, c.reached);
    EXPECT_EQ(s.status, c.reached ? 200 : 401);
  }
  // The query parameter "token" counts when there is no header.
  auto q = Serve("GET", "/core/user", {}, "token=garbage");
  EXPECT_FALSE(q.reached);
  EXPECT_EQ(q.status, 401);
}

TEST_F(TokenStepTest, ProjectTokenActsOnlyInItsProject) {
  const std::string p1 = Issue(*auther_, "project", "p1", "u1");
  auto own = Serve("GET", "/core/user", {{"Authorization", "Bearer " + p1}, {"x-request-project", "p1"}});
  EXPECT_TRUE(own.reached);
  EXPECT_EQ(own.authorization, "Bearer " + p1);

  auto other = Serve("GET", "/core/user", {{"Authorization", "Bearer " + p1}, {"x-request-project", "p2"}});
  EXPECT_FALSE(other.reached);
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(other.body["code"], kCodeTokenProjectMismatch);
  EXPECT_EQ(other.body["message"], kHttpProjectMismatch);

  // The project may come from the query too; without any, the request's project is "default".
  EXPECT_TRUE(Serve("GET", "/core/user", {{"Authorization", "Bearer " + p1}}, "x-request-project=p1").reached);
  EXPECT_FALSE(Serve("GET", "/core/user", {{"Authorization", "Bearer " + p1}}).reached);
}

TEST_F(TokenStepTest, SpmTokenIsReplacedForTheHandler) {
  const std::string spm = Issue(*auther_, "spm", "", "someone");
  auto s = Serve("GET", "/core/user", {{"Authorization", "Bearer " + spm}, {"x-request-project", "p5"}});
  ASSERT_TRUE(s.reached);
  ASSERT_TRUE(s.authorization.starts_with("Bearer "));
  const std::string fresh = s.authorization.substr(7);
  EXPECT_NE(fresh, spm);
  auto claims = auther_->ParseUserID(ctx_, fresh);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->custom.token_type, "project");
  EXPECT_EQ(claims->project_id, "p5");
  EXPECT_EQ(claims->user_id, "root");
}

TEST_F(TokenStepTest, RevokedTokenIsRefused) {
  const std::string tok = Issue(*auther_, "project", "p1", "u1");
  ASSERT_TRUE(auther_->DestroyToken(ctx_, tok).has_value());
  auto s = Serve("GET", "/core/user", {{"Authorization", "Bearer " + tok}, {"x-request-project", "p1"}});
  EXPECT_FALSE(s.reached);
  EXPECT_EQ(s.status, 401);
  EXPECT_EQ(s.body["code"], kCodeTokenRefused);
}

}  // namespace
}  // namespace core::auth
