// Access tokens: fetched with the key pair through the core's or the project management's token method, held while
// now < expiresAt, attached to every call unless the call carries its own authorization.
#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "core/core.grpc.pb.h"
#include "fixture.h"
#include "platform/auth.h"
#include "platform/call.h"
#include "platform/holders.h"

namespace core::platform::testing {
namespace {

// Drives a Client against fake gRPC peers and judges it by the calls those peers recorded. A test
// changes the fixture's config or clock first, then opens the client, makes calls, and reads back
// the token fetches and the authorization header of each call. Tokens come numbered from the fake
// core, so "tok-2" in place of "tok-1" shows that a second fetch took place. The last two tests
// need no peer: they exercise the token parser and the call credential directly.
class PlatformToken : public PlatformTest {
 protected:
  std::unique_ptr<fakes::FakePeer> CoreWithData() {
    auto core = CorePeer();
    core->Reply("/core.TableDataService/Query", fakes::OkResponse("[]", 0));
    core->Reply("/core.RoleService/AdminRoleCheck", fakes::OkResponse("true"));
    return core;
  }
  // Gives one entry per recorded call, so comparing the result with a vector checks the number of
  // calls and their headers at once.
  static std::vector<std::string> Authorizations(const fakes::FakePeer& p, const std::string& method) {
    std::vector<std::string> out;
    for (const auto& c : p.Calls(method)) out.push_back(c.Metadata("authorization"));
    return out;
  }
};

TEST_F(PlatformToken, ProjectTokenIsFetchedOnceThroughTheCoreAndReused) {
  auto core = CoreWithData();
  Client& client = OpenClient();
  Json rows;
  for (int i = 0; i < 3; ++i) {
    auto r = client.QueryTableData(Ctx(), "p1", "t1", Json::object(), &rows);
    ASSERT_TRUE(r) << r.error().Text();
  }
  auto fetches = core->Calls("/core.AppService/GetToken");
  // An ASSERT, because fetches[0] is read next and must exist.
  ASSERT_EQ(fetches.size(), 1u);
  // The token request: the key pair, the configured project, and no authorization of its own.
  auto req = fetches[0].Request<api::TokenRequest>();
  EXPECT_EQ(req.ak(), "ak-1");
  EXPECT_EQ(req.sk(), "sk-secret-1");
  EXPECT_EQ(fetches[0].Metadata("x-request-project"), cfg_.projectId);
  // A token request that itself needed a token could never start, so it has to go out bare.
  EXPECT_FALSE(fetches[0].HasMetadata("authorization"));
  EXPECT_EQ(Authorizations(*core, "/core.TableDataService/Query"),
            (std::vector<std::string>{"tok-1", "tok-1", "tok-1"}));
}

TEST_F(PlatformToken, ATokenIsHeldUntilTheSecondOfItsExpiry) {
  auto clock = std::make_shared<FakeClock>(TimePoint(std::chrono::seconds(1'000'000)));
  clock_ = clock;
  // The fake clock starts at 1'000'000, which leaves the first token ten seconds: at 1'000'009 it
  // is still held, and at 1'000'010 the comparison now < expiresAt fails and a second one is
  // fetched.
  token_expires_at_ = 1'000'010;
  auto core = CoreWithData();
  Client& client = OpenClient();
  auto token = client.GetToken();  // the first token, before any call
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "tok-1");
  clock->Set(TimePoint(std::chrono::seconds(1'000'009)));
  EXPECT_EQ(client.GetToken().value_or(""), "tok-1");
  clock->Set(TimePoint(std::chrono::seconds(1'000'010)));  // now == expiresAt: no longer valid
  EXPECT_EQ(client.GetToken().value_or(""), "tok-2");
  // Three GetToken calls, two tokens issued: the middle call was answered from the held token.
  EXPECT_EQ(tokens_issued_, 2);
}

TEST_F(PlatformToken, TheCallersOwnAuthorizationWins) {
  auto core = CoreWithData();
  Client& client = OpenClient();
  api::EmptyRequest req;
  Json ok;
  // The arguments pair a getter for the service's stub with the stub method to call, followed by
  // the caller's token and the error text for a missing one.
  auto st = call::BareWithToken(Ctx(), "p1", client.CoreClient(), &CoreHolder::GetRoleServiceClient,
                                &::core::RoleService::Stub::AdminRoleCheck, req, "user-token", "无Token认证信息", &ok);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Authorizations(*core, "/core.RoleService/AdminRoleCheck"), (std::vector<std::string>{"user-token"}));
  EXPECT_EQ(core->Calls("/core.AppService/GetToken").size(), 0u);  // no service token was needed

  // An empty token is the member's check failure, before any connection.
  st = call::BareWithToken(Ctx(), "p1", client.CoreClient(), &CoreHolder::GetRoleServiceClient,
                           &::core::RoleService::Stub::AdminRoleCheck, req, "", "无Token认证信息", &ok);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "无Token认证信息");
}

TEST_F(PlatformToken, TenantTokensComeFromProjectManagementWithoutAProject) {
  auto spm = Peer("spm", {}, false);
  // The handler is installed before Register announces the peer in etcd, so a client that
  // discovers the peer finds the token method ready.
  spm->OnGrpc("/spm.UserService/GetToken", [](const fakes::ReceivedCall&, std::vector<std::string>* out) {
    Json t = {{"tokenType", "bearer"}, {"expiresAt", std::time(nullptr) + 3600}, {"accessToken", "tenant-tok"}};
    // The token object travels as JSON text inside the response message, which is then serialized
    // to bytes for the fake.
    out->push_back(fakes::OkResponse(t.dump()).SerializeAsString());
    return grpc::Status::OK;
  });
  ASSERT_TRUE(spm->Register(etcd_));
  auto core = Peer("core");
  core->Reply("/core.TableDataService/Query", fakes::OkResponse("", 7));
  // This key type sends the token fetch to project management instead of the core; the table query
  // itself still goes to the core.
  cfg_.type = "tenant";
  Client& client = OpenClient();
  auto r = client.QueryTableData(Ctx(), "p1", "t1", Doc(), Target());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r.count, 7);
  auto fetches = spm->Calls("/spm.UserService/GetToken");
  ASSERT_EQ(fetches.size(), 1u);
  // Unlike the core's token request, which names the configured project in this header.
  EXPECT_FALSE(fetches[0].HasMetadata("x-request-project"));
  EXPECT_EQ(Authorizations(*core, "/core.TableDataService/Query"), (std::vector<std::string>{"tenant-tok"}));
}

TEST_F(PlatformToken, WithoutATokenTheCallFailsUnsent) {
  auto core = CoreWithData();
  // With this key type the token fetch fails, so a call that needs a token has nothing to attach.
  cfg_.type = "";
  Client& client = OpenClient();
  auto r = client.QueryTableData(Ctx(), "p1", "t1", Json::object(), Target());
  ASSERT_FALSE(r);
  // The call wraps the cause behind a prefix, while GetToken below returns the bare cause; hence a
  // search here and an exact comparison there.
  EXPECT_TRUE(r.error().Text().starts_with("请求错误, ")) << r.error().Text();
  EXPECT_NE(r.error().Text().find("未知ak、sk类型"), std::string::npos) << r.error().Text();
  // The core was reachable and ready to answer, so zero recorded calls means that the failure
  // arose in the client before sending.
  EXPECT_EQ(core->Calls("/core.TableDataService/Query").size(), 0u);
  auto t = client.GetToken();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "未知ak、sk类型");
}

TEST_F(PlatformToken, AFailedFetchKeepsNothingAndTheNextCallTriesAgain) {
  auto core = Peer("core", {}, false);
  // Atomic because the handler runs on the server's threads while the test flips the flag and
  // reads the counter.
  std::atomic<bool> refuse{true};
  std::atomic<int> fetches{0};
  core->OnGrpc("/core.AppService/GetToken", [&](const fakes::ReceivedCall&, std::vector<std::string>* out) {
    ++fetches;
    if (refuse) {
      // The refusal travels in the response body under an OK gRPC status, so the client has to
      // inspect the body to notice it.
      out->push_back(fakes::FailedResponse(400, "密钥错误", "bad sk").SerializeAsString());
    } else {
      Json t = {{"expiresAt", std::time(nullptr) + 3600}, {"accessToken", "late-tok"}};
      out->push_back(fakes::OkResponse(t.dump()).SerializeAsString());
    }
    return grpc::Status::OK;
  });
  ASSERT_TRUE(core->Register(etcd_));
  Client& client = OpenClient();
  auto t = client.GetToken();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "响应token不成功, 密钥错误 bad sk");
  refuse = false;
  t = client.GetToken();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, "late-tok");
  // One fetch per GetToken: the failure was neither retried inside the first call nor remembered
  // for the second.
  EXPECT_EQ(fetches, 2);
}

TEST(PlatformTokenParse, ReadsTheTokenObject) {
  // The type key is capitalised here but written "tokenType" in the tenant test above; the parser
  // has to fill token_type from this spelling too.
  auto t = auth::ParseToken(R"({"TokenType":"bearer","expiresAt":1700000000,"accessToken":"abc"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->token_type, "bearer");
  EXPECT_EQ(t->expires_at, 1700000000);
  EXPECT_EQ(t->access_token, "abc");
  EXPECT_FALSE(auth::ParseToken(""));
  // An expiry given as text fails the whole parse instead of yielding a token with a default
  // expiry.
  EXPECT_FALSE(auth::ParseToken(R"({"expiresAt":"soon"})"));
}

TEST(PlatformCredential, AddsTheTokenExceptForTheTokenMethodsAndOwnAuthorization) {
  // Since fetching cannot succeed, a successful result with nothing added proves that no fetch was
  // tried.
  Config cfg;  // no key type: every fetch fails
  auth::Client ac(cfg, SystemClock());
  // The credential reaches the token client through this function, which captures ac by reference,
  // so ac must outlive cred.
  auth::CustomCredential cred([&ac] { return &ac; });
  std::multimap<std::string, std::string> none;
  // Exempting the token methods prevents recursion: fetching a token would otherwise ask for a
  // token first.
  for (const char* m : {"/spm.UserService/GetToken", "/core.AppService/GetToken", "/grpc.health.v1.Health/Watch"}) {
    auto add = cred.GetRequestMetadata(m, none);
    ASSERT_TRUE(add) << m;
    EXPECT_TRUE(add->empty());
  }
  // The caller's header already goes with the call, so the credential succeeds and adds nothing.
  auto own = cred.GetRequestMetadata("/core.UserService/Get", {{"authorization", "mine"}});
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty());
  auto empty_own = cred.GetRequestMetadata("/core.UserService/Get", {{"authorization", ""}});
  ASSERT_FALSE(empty_own);
  // This call does reach the fetch, and the fetch's error comes back unchanged as the credential's
  // own.
  EXPECT_EQ(empty_own.error().Text(), "未知ak、sk类型");
  auto no_method = cred.GetRequestMetadata("", none);
  ASSERT_FALSE(no_method);
  EXPECT_EQ(no_method.error().Text(), "客户端上下文错误");
  EXPECT_FALSE(cred.RequireTransportSecurity());
}

}  // namespace
}  // namespace core::platform::testing
