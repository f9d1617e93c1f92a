// The token checks of the HTTP and gRPC edges and their skip lists, over a real authenticator and Redis.
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth_env.h"
#include "frame/auth/skip.h"
#include "frame/auth/token_middleware.h"
#include "frame/grpc/token_check.h"

namespace core::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::AuthFixture;
using testing::Segment;

TEST(SkipListTest, HttpPathsAndPatterns) {
  auto rules = DefaultHttpSkipRules();
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();
  const std::pair<const char*, bool> cases[] = {
      {"/core/auth/login", true},
      {"/core/auth/loginByPhone", true},  // prefixes compare as plain text
      {"/core/site/1", true},
      {"/core/setting/part/x", true},
      {"/core/time", true},
      {"/core/time/ws", true},
      {"/core/systemVariable", true},
      {"/core/media/systemDefaultIcon/a", true},
      {"/core/pprof/heap", true},
      {"/a/b/pprof", true},
      {"/core/t/x/d/config.json", true},
      {"/core/t/x/d/confjson", true},  // no dot needed before the ending
      {"/core/IMAGE.PNG", true},
      {"/static/app.Js", true},
      {"/core/user", false},
      {"/core/user/me", false},
      {"/core/auth", false},
      {"/core/media", false},
      {"/core/crypto/decrypt", false},
      {"/pprof", false},
      {"/core/t/schema/json/x", false},  // the ending must close the path
      {"", false},
  };
  for (const auto& [path, skipped] : cases) {
    EXPECT_EQ(SkipHandler(path, *rules), skipped) << path;
  }
  EXPECT_FALSE(SkipHandler("/core/site", std::vector<SkipRule>{}));
  EXPECT_FALSE(AllowMatchRegexpSkipper({"(unclosed"}).has_value());
}

TEST(SkipListTest, GrpcOperation) {
  auto rules = DefaultGrpcSkipRules();
  EXPECT_TRUE(SkipHandler("/core.AppService/GetToken", rules));
  EXPECT_TRUE(SkipHandler("/core.AppService/GetTokenByUser", rules));
  EXPECT_FALSE(SkipHandler("/core.AppService/Other", rules));
  EXPECT_FALSE(SkipHandler("", rules));
}

class TokenMiddlewareTest : public AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    if (HasFatalFailure()) return;
    auther_ = NewAuther();
    auto m = TokenMiddleware::New(auther_, "root-admin");
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    m_ = *m;
  }

  Ctx GrpcCtx(std::map<std::string, std::string> md) {
    Ctx c;
    c.metadata = std::move(md);
    c.project_id = grpcserver::MetadataValue(c.metadata, "x-request-project");
    c.token = grpcserver::MetadataValue(c.metadata, "authorization");
    return c;
  }

  std::shared_ptr<Auther> auther_;
  std::shared_ptr<const TokenMiddleware> m_;
};

TEST_F(TokenMiddlewareTest, HttpDecisions) {
  const std::string p1 = Issue(*auther_, "project", "p1", "u1");
  const std::string user = Issue(*auther_, "user", "p9", "u1");
  const std::string service = Issue(*auther_, "project", "default", "root-admin", true);
  const std::string root_login = Issue(*auther_, "project", "default", "root-admin");
  const std::string default_user = Issue(*auther_, "project", "default", "u1");
  struct Case {
    const char* name;
    std::string path;
    std::string project;
    std::string token;
    bool refused;
    int64_t code;
  };
  const Case cases[] = {
      {"no token passes to the handler", "/core/user", "p1", "", false, 0},
      {"garbage is refused", "/core/user", "p1", "garbage", true, kCodeTokenInvalid},
      {"garbage on a skipped path passes", "/core/auth/login", "p1", "garbage", false, 0},
      {"own project", "/core/user", "p1", p1, false, 0},
      {"another project", "/core/user", "p2", p1, true, kCodeTokenProjectMismatch},
      {"another project on a skipped path", "/core/setting", "p2", p1, false, 0},
      {"default project with a p1 token", "/core/user", "default", p1, true, kCodeTokenProjectMismatch},
      {"another type in its own project", "/core/user", "p9", user, false, 0},
      {"another type in another project", "/core/user", "p2", user, true, kCodeTokenProjectMismatch},
      {"the service token acts in any project", "/core/user", "p2", service, false, 0},
      {"root's own token of the default project does not", "/core/user", "p2", root_login, true,
       kCodeTokenProjectMismatch},
      {"another user's token of the default project does not", "/core/user", "p2", default_user, true,
       kCodeTokenProjectMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = m_->CheckHttp(ctx_, c.path, c.project, c.token);
    EXPECT_EQ(out.refused, c.refused);
    EXPECT_FALSE(out.authorization.has_value());
    if (c.refused) {
      EXPECT_EQ(out.error.status, 401);
      EXPECT_EQ(out.error.code, c.code);
    }
  }
}

TEST_F(TokenMiddlewareTest, HttpExchangesSpmTokenForAProjectTokenOfTheRoot) {
  const std::string spm = Issue(*auther_, "spm", "somewhere", "platform-user");
  auto out = m_->CheckHttp(ctx_, "/core/user", "p7", spm);
  ASSERT_FALSE(out.refused) << out.error.Text();
  ASSERT_TRUE(out.authorization.has_value());
  ASSERT_TRUE(out.authorization->starts_with("Bearer "));
  const std::string fresh = out.authorization->substr(7);
  auto claims = auther_->ParseUserID(ctx_, fresh);
  ASSERT_TRUE(claims.has_value()) << claims.error().Text();
  EXPECT_EQ(claims->custom.token_type, "project");
  EXPECT_EQ(claims->project_id, "p7");
  EXPECT_EQ(claims->user_id, "root-admin");
  // A revoked spm token is refused rather than exchanged.
  ASSERT_TRUE(auther_->DestroyToken(ctx_, spm).has_value());
  auto again = m_->CheckHttp(ctx_, "/core/user", "p7", spm);
  EXPECT_TRUE(again.refused);
  EXPECT_EQ(again.error.code, kCodeTokenRefused);
}

TEST_F(TokenMiddlewareTest, GrpcDecisions) {
  const std::string p1 = Issue(*auther_, "project", "p1", "u1");
  const std::string user = Issue(*auther_, "user", "p1", "u1");
  const std::string revoked = Issue(*auther_, "project", "p1", "u2");
  ASSERT_TRUE(auther_->DestroyToken(ctx_, revoked).has_value());
  struct Case {
    const char* name;
    std::string method;
    std::map<std::string, std::string> md;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"GetToken needs no token", "/core.AppService/GetToken", {}, ""},
      {"no token", "/core.UserService/Get", {{"x-request-project", "p1"}}, kGrpcNoToken},
      {"own project", "/core.UserService/Get", {{"x-request-project", "p1"}, {"authorization", p1}}, ""},
      {"another project", "/core.UserService/Get", {{"x-request-project", "p2"}, {"authorization", p1}},
       kGrpcProjectMismatch},
      {"no project", "/core.UserService/Get", {{"authorization", p1}}, kGrpcNoProject},
      {"a user's token", "/core.UserService/Get", {{"x-request-project", "p1"}, {"authorization", user}},
       kGrpcUnknownTokenType},
      {"garbage", "/core.UserService/Get", {{"x-request-project", "p1"}, {"authorization", "garbage"}},
       "token contains an invalid number of segments"},
      {"the Bearer prefix is not stripped here", "/core.UserService/Get",
       {{"x-request-project", "p1"}, {"authorization", "Bearer " + p1}}, "token is malformed: header is not base64url text"},
      {"revoked", "/core.UserService/Get", {{"x-request-project", "p1"}, {"authorization", revoked}},
       "无效令牌或者签名方法"},
  };
  // Through the server's caller-check slot, as the wiring installs it.
  grpcserver::GrpcTokenCheck check = [m = m_](Ctx& ctx, std::string_view method) { return m->CheckGrpc(ctx, method); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx call = GrpcCtx(c.md);
    auto st = check(call, c.method);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_EQ(call.metadata, c.md);  // passed unchanged
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST_F(TokenMiddlewareTest, GrpcSpmTokenLeavesExactlyProjectAndNewToken) {
  const std::string spm = Issue(*auther_, "spm", "", "platform-user");
  Ctx call = GrpcCtx({{"x-request-project", "p3"}, {"authorization", spm}, {"lang", "en"}, {"x-other", "1"}});
  auto st = m_->CheckGrpc(call, "/core.TableDataService/Query");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ASSERT_EQ(call.metadata.size(), 2u);
  EXPECT_EQ(call.metadata.at("x-request-project"), "p3");
  const std::string fresh = call.metadata.at("authorization");
  EXPECT_FALSE(fresh.starts_with("Bearer "));
  EXPECT_EQ(call.token, fresh);
  EXPECT_EQ(call.project_id, "p3");
  auto claims = auther_->ParseUserID(ctx_, fresh);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->custom.token_type, "project");
  EXPECT_EQ(claims->project_id, "p3");
  EXPECT_EQ(claims->user_id, "root-admin");
  // The new token passes the check of the next hop for the same project.
  Ctx next = GrpcCtx(call.metadata);
  EXPECT_TRUE(m_->CheckGrpc(next, "/core.TableDataService/Query").has_value());
}

TEST(MaskTokenTest, NeverShowsTheText) {
  EXPECT_EQ(MaskToken(""), "");
  const std::string masked = MaskToken("eyJhbGciOiJIUzUxMiJ9.payload.sig");
  EXPECT_EQ(masked.find("eyJ"), std::string::npos);
  EXPECT_EQ(masked.find("sig"), std::string::npos);
}

}  // namespace
}  // namespace core::auth
