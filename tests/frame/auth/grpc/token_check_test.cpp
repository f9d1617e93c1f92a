// The gRPC token check as a caller sees it: the real authenticator (tokens signed and revoked in the test Redis) in
// the caller-check slot of an in-process server.
#include <gtest/gtest.h>

#include "fixture.h"
#include "frame/auth/auth_env.h"
#include "frame/auth/token_middleware.h"

namespace core::auth {
namespace {

using grpcserver::testing::TestOptions;
using grpcserver::testing::TestServer;
using grpcserver::testing::WithMetadata;

// Puts the real token check in front of an in-process server, so a call made through a client stub
// passes the check before it can reach a provider. The tests issue tokens with the same
// authenticator that the check uses, then judge the outcome by the call's status and by what the
// server recorded in user_seen.
class GrpcTokenCheckTest : public testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    // An ASSERT in the base SetUp returns from that function only; without this line the setup
    // would go on with no Redis client.
    if (HasFatalFailure()) return;
    auther_ = NewAuther();
    auto m = TokenMiddleware::New(auther_, "root");
    ASSERT_TRUE(m.has_value());
    auto opts = TestOptions();
    // The lambda holds its own copy of the middleware handle, since it runs during calls, after
    // this function's locals are gone.
    opts.token_check = [m = *m](Ctx& ctx, std::string_view method) { return m->CheckGrpc(ctx, method); };
    server_ = std::make_unique<TestServer>(std::move(opts));
  }

  // Sends the metadata as given, so a token goes in "authorization" bare, with no "Bearer " before
  // it. The reply body is dropped; callers get the status only.
  grpc::Status GetUser(const std::vector<std::pair<std::string, std::string>>& md) {
    auto users = ::core::UserService::NewStub(server_->Channel());
    auto ctx = WithMetadata(md);
    api::GetOrDeleteRequest req;
    req.set_id("u1");
    api::Response resp;
    return users->Get(ctx.get(), req, &resp);
  }

  std::shared_ptr<Auther> auther_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(GrpcTokenCheckTest, ProjectTokensActOnlyInTheirProject) {
  const std::string p1 = Issue(*auther_, "project", "p1", "u1");
  // Issued for another user on purpose: two tokens with equal claims from the same second have the
  // same text, so revoking one would revoke p1 too.
  const std::string revoked = Issue(*auther_, "project", "p1", "u2");
  ASSERT_TRUE(auther_->DestroyToken(ctx_, revoked).has_value());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> md;
    std::string refusal;  // empty: reaches the provider
  };
  const Case cases[] = {
      {"own project", {{"x-request-project", "p1"}, {"authorization", p1}}, ""},
      {"other project", {{"x-request-project", "p2"}, {"authorization", p1}}, "元数据中项目id与认证中项目id不一致"},
      {"garbage", {{"x-request-project", "p1"}, {"authorization", "garbage"}},
       "token contains an invalid number of segments"},
      {"revoked", {{"x-request-project", "p1"}, {"authorization", revoked}}, "无效令牌或者签名方法"},
      {"no token", {{"x-request-project", "p1"}}, "元数据中无Token认证信息"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server and its count keeps growing, so each case compares against its
    // own starting value.
    const int before = server_->user_seen.calls.load();
    auto st = GetUser(c.md);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(server_->user_seen.calls.load(), before + 1);
    } else {
      // Each refusal has this same code; only the message tells the cases apart.
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(st.error_message(), c.refusal);
      EXPECT_EQ(server_->user_seen.calls.load(), before);
    }
  }
}

TEST_F(GrpcTokenCheckTest, SpmTokenReachesTheMethodAsAProjectTokenOfTheRoot) {
  const std::string spm = Issue(*auther_, "spm", "", "someone");
  // The token names no project, so p4 can come only from the request's metadata.
  auto st = GetUser({{"x-request-project", "p4"}, {"authorization", spm}, {"lang", "en"}});
  ASSERT_TRUE(st.ok()) << st.error_message();
  Ctx seen = server_->user_seen.Last();
  EXPECT_EQ(seen.project_id, "p4");
  EXPECT_EQ(seen.metadata.size(), 2u);
  EXPECT_FALSE(seen.metadata.contains("lang"));
  // The method gets a newly issued token, so its claims are compared, not its text: "someone" went
  // in, "root" comes out.
  auto claims = auther_->ParseUserID(ctx_, seen.token);
  ASSERT_TRUE(claims.has_value()) << claims.error().Text();
  EXPECT_EQ(claims->custom.token_type, "project");
  EXPECT_EQ(claims->project_id, "p4");
  EXPECT_EQ(claims->user_id, "root");
}

TEST_F(GrpcTokenCheckTest, GetTokenNeedsNoToken) {
  auto apps = ::core::AppService::NewStub(server_->Channel());
  // The same metadata as the "no token" case above, which Get refuses: the exemption hangs on the
  // method called.
  auto ctx = WithMetadata({{"x-request-project", "p1"}});
  api::TokenRequest req;
  api::Response resp;
  auto st = apps->GetToken(ctx.get(), req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

}  // namespace
}  // namespace core::auth
