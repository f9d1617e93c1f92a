// The token authenticator against the real Redis of the test services. Tokens of other issuers are made with libjwt,
// an implementation independent of ours.
#include <jwt.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth_env.h"
#include "frame/auth/auther.h"
#include "frame/auth/jwt.h"

namespace core::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::AuthFixture;
using testing::Segment;
using testing::SegmentText;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A token made by libjwt: `claims` as JSON text, `alg` any of its methods (JWT_ALG_NONE included).
std::string LibJwtToken(jwt_alg_t alg, const std::string& key, const std::string& claims) {
  jwt_t* j = nullptr;
  EXPECT_EQ(jwt_new(&j), 0);
  EXPECT_EQ(jwt_add_grants_json(j, claims.c_str()), 0);
  EXPECT_EQ(jwt_set_alg(j, alg, alg == JWT_ALG_NONE ? nullptr : reinterpret_cast<const unsigned char*>(key.data()),
                        alg == JWT_ALG_NONE ? 0 : static_cast<int>(key.size())),
            0);
  char* s = jwt_encode_str(j);
  std::string out = s == nullptr ? std::string() : std::string(s);
  free(s);
  jwt_free(j);
  return out;
}

// Whether libjwt accepts the token's signature under the key.
bool LibJwtVerifies(const std::string& token, const std::string& key) {
  jwt_t* j = nullptr;
  int rc = jwt_decode(&j, token.c_str(), reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  if (j != nullptr) jwt_free(j);
  return rc == 0;
}

// A token with a hand-made header and payload and a signature of our choosing.
std::string RawToken(const std::string& header, const std::string& payload, const std::string& sig = "c2ln") {
  return jwt::Base64UrlEncode(header) + "." + jwt::Base64UrlEncode(payload) + "." + sig;
}

std::string Claims(int64_t now, const std::string& type = "project", const std::string& project = "p1") {
  return fmt::format(R"({{"exp":{},"iat":{},"nbf":{},"sub":"u1","projectId":"{}","custom":{{"tokenType":"{}"}}}})",
                     now + 600, now, now, project, type);
}

void ExpectRefused(const Result<TokenUser>& r, int64_t code, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsResponse());
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().message, message);
}

class AutherTest : public AuthFixture {};

TEST_F(AutherTest, IssuedTokenHasTheClaimSetInOrderAndParsesBack) {
  auto a = NewAuther();
  const int64_t before = NowSeconds();
  auto info = a->GenerateToken(ctx_, Custom{"project"}, "p1", "u1");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  const int64_t after = NowSeconds();
  EXPECT_EQ(info->GetTokenType(), "Bearer");
  EXPECT_GE(info->GetExpiresAt(), before + 3600);
  EXPECT_LE(info->GetExpiresAt(), after + 3600);

  const std::string& tok = info->GetAccessToken();
  EXPECT_EQ(SegmentText(tok, 0), R"({"alg":"HS512","typ":"JWT"})");
  const int64_t iat = info->GetExpiresAt() - 3600;
  EXPECT_EQ(SegmentText(tok, 1),
            fmt::format(R"({{"exp":{},"iat":{},"nbf":{},"sub":"u1","projectId":"p1","custom":{{"tokenType":"project"}}}})",
                        info->GetExpiresAt(), iat, iat));
  // A standard verifier accepts the signature.
  EXPECT_TRUE(LibJwtVerifies(tok, conf_.SigningKey));
  EXPECT_FALSE(LibJwtVerifies(tok, "another key"));

  auto user = a->ParseUserID(ctx_, tok);
  ASSERT_TRUE(user.has_value()) << user.error().Text();
  EXPECT_EQ(user->custom.token_type, "project");
  EXPECT_EQ(user->project_id, "p1");
  EXPECT_EQ(user->user_id, "u1");

  auto json = info->EncodeToJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, fmt::format(R"({{"access_token":"{}","token_type":"Bearer","expires_at":{}}})", tok,
                               info->GetExpiresAt()));
}

TEST_F(AutherTest, EmptyProjectAndUserKeepProjectIdAndDropSub) {
  auto a = NewAuther();
  const std::string tok = Issue(*a, "spm", "", "");
  Json payload = Segment(tok, 1);
  EXPECT_TRUE(payload.contains("projectId"));
  EXPECT_EQ(payload["projectId"], "");
  for (const char* absent : {"aud", "jti", "iss", "sub"}) EXPECT_FALSE(payload.contains(absent)) << absent;
  EXPECT_EQ(payload["custom"], Json({{"tokenType", "spm"}}));
}

TEST_F(AutherTest, SigningMethodFollowsTheSettingExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"HS256", "HS256"}, {"HS384", "HS384"}, {"HS512", "HS512"}, {"hs256", "HS512"}, {"", "HS512"}, {"RS256", "HS512"}};
  for (const auto& [setting, alg] : cases) {
    SCOPED_TRACE(setting);
    auto conf = conf_;
    conf.SigningMethod = setting;
    auto a = NewAuther(conf);
    const std::string tok = Issue(*a, "project", "p1", "u1");
    EXPECT_EQ(Segment(tok, 0)["alg"], alg);
    EXPECT_TRUE(LibJwtVerifies(tok, conf.SigningKey));
    EXPECT_TRUE(a->ParseUserID(ctx_, tok).has_value());
  }
}

TEST_F(AutherTest, AnyHmacWidthUnderTheKeyIsAccepted) {
  auto a = NewAuther();  // HS512
  const int64_t now = NowSeconds();
  for (jwt_alg_t alg : {JWT_ALG_HS256, JWT_ALG_HS384, JWT_ALG_HS512}) {
    SCOPED_TRACE(jwt_alg_str(alg));
    const std::string tok = LibJwtToken(alg, conf_.SigningKey, Claims(now));
    auto user = a->ParseUserID(ctx_, tok);
    ASSERT_TRUE(user.has_value()) << user.error().Text();
    EXPECT_EQ(user->project_id, "p1");
    // The same method under another key is refused.
    ExpectRefused(a->ParseUserID(ctx_, LibJwtToken(alg, "other key", Claims(now))), kCodeTokenInvalid,
                  "signature is invalid");
  }
}

TEST_F(AutherTest, UnusableTokensAreRefusedWithTheirOwnText) {
  auto a = NewAuther();
  const int64_t now = NowSeconds();
  const std::string good = Issue(*a, "project", "p1", "u1");
  std::string tampered = good;
  {
    // Another payload under the original signature.
    size_t dot1 = good.find('.'), dot2 = good.find('.', dot1 + 1);
    tampered = good.substr(0, dot1 + 1) + jwt::Base64UrlEncode(Claims(now, "project", "p2")) + good.substr(dot2);
  }
  struct Case {
    const char* name;
    std::string token;
    std::string message;
  };
  const Case cases[] = {
      {"garbage", "garbage", "token contains an invalid number of segments"},
      {"four segments", good + ".x", "token contains an invalid number of segments"},
      {"alg none", LibJwtToken(JWT_ALG_NONE, "", Claims(now)), "无效令牌或者签名方法"},
      {"RS256", RawToken(R"({"alg":"RS256","typ":"JWT"})", Claims(now)), "无效令牌或者签名方法"},
      {"ES256", RawToken(R"({"alg":"ES256","typ":"JWT"})", Claims(now)), "无效令牌或者签名方法"},
      {"unknown alg", RawToken(R"({"alg":"XX1","typ":"JWT"})", Claims(now)), "signing method (alg) is unavailable."},
      {"no alg", RawToken(R"({"typ":"JWT"})", Claims(now)), "signing method (alg) is unspecified."},
      {"header not JSON", RawToken("not json", Claims(now)), "token is malformed: header is not a JSON object"},
      {"header not base64", "%%%." + jwt::Base64UrlEncode(Claims(now)) + ".c2ln",
       "token is malformed: header is not base64url text"},
      {"tampered payload", tampered, "signature is invalid"},
      {"signature of another key", LibJwtToken(JWT_ALG_HS512, "wrong", Claims(now)), "signature is invalid"},
      {"sub of the wrong type",
       LibJwtToken(JWT_ALG_HS256, conf_.SigningKey, R"({"sub":5,"custom":{"tokenType":"project"}})"),
       "token is malformed: claim \"sub\" is not a text"},
      {"expired", LibJwtToken(JWT_ALG_HS256, conf_.SigningKey, fmt::format(R"({{"exp":{}}})", now - 5)),
       "token is expired"},
      {"issued in the future", LibJwtToken(JWT_ALG_HS256, conf_.SigningKey, fmt::format(R"({{"iat":{}}})", now + 60)),
       "token used before issued"},
      {"not valid yet", LibJwtToken(JWT_ALG_HS256, conf_.SigningKey, fmt::format(R"({{"nbf":{}}})", now + 60)),
       "token is not valid yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(a->ParseUserID(ctx_, c.token), kCodeTokenInvalid, c.message);
    // None of them can be revoked either.
    auto destroyed = a->DestroyToken(ctx_, c.token);
    ASSERT_FALSE(destroyed.has_value());
    EXPECT_EQ(destroyed.error().code, kCodeTokenInvalid);
    EXPECT_EQ(Cli().Exists(ctx_, {prefix_ + c.token}).value_or(-1), 0);
  }
  // A token without "exp" never expires.
  auto forever = a->ParseUserID(ctx_, LibJwtToken(JWT_ALG_HS256, conf_.SigningKey, R"({"sub":"u9"})"));
  ASSERT_TRUE(forever.has_value()) << forever.error().Text();
  EXPECT_EQ(forever->user_id, "u9");
  EXPECT_EQ(forever->custom.token_type, "");
}

TEST_F(AutherTest, AcceptedTokensAreJudgedByTheirWholeTextAndKeyEveryTime) {
  // A token accepted once is accepted again from its kept claims, and that never lets through a near copy of it,
  // nor the same text under another key.
  auto a = NewAuther();
  const std::string good = Issue(*a, "project", "p1", "u1");
  for (int i = 0; i < 2; ++i) {
    auto user = a->ParseUserID(ctx_, good);
    ASSERT_TRUE(user.has_value()) << user.error().Text();
    EXPECT_EQ(user->user_id, "u1");
    EXPECT_EQ(user->project_id, "p1");
  }
  // Another signature: its first character (a whole six bits of it) changed.
  std::string resigned = good;
  char& first = resigned[good.rfind('.') + 1];
  first = first == 'A' ? 'B' : 'A';
  ExpectRefused(a->ParseUserID(ctx_, resigned), kCodeTokenInvalid, "signature is invalid");
  // The same signature in another text: a spare bit of the last character set, or padding added. Such a copy would
  // pass for a token that was never revoked.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string spare_bit = good;
  spare_bit.back() = alphabet[alphabet.find(good.back()) | 1];
  ExpectRefused(a->ParseUserID(ctx_, spare_bit), kCodeTokenInvalid, "signature is invalid");
  ExpectRefused(a->ParseUserID(ctx_, good + "="), kCodeTokenInvalid, "signature is invalid");
  ExpectRefused(a->ParseUserID(ctx_, good.substr(0, good.size() - 1)), kCodeTokenInvalid, "signature is invalid");
  auto conf = conf_;
  conf.SigningKey = "another signing key";
  ExpectRefused(NewAuther(conf)->ParseUserID(ctx_, good), kCodeTokenInvalid, "signature is invalid");
  EXPECT_TRUE(a->ParseUserID(ctx_, good).has_value());

  // More tokens than are kept: every one is still answered for itself.
  std::vector<std::string> many;
  for (int i = 0; i < 9000; ++i) {
    many.push_back(Issue(*a, "project", "p1", fmt::format("u{}", i)));
    ASSERT_TRUE(a->ParseUserID(ctx_, many.back()).has_value());
  }
  for (int i : {0, 1, 4500, 8999}) {
    auto user = a->ParseUserID(ctx_, many[i]);
    ASSERT_TRUE(user.has_value()) << user.error().Text();
    EXPECT_EQ(user->user_id, fmt::format("u{}", i));
  }
}

// Counts the store's calls; everything else goes to the real store.
class CountingStore : public Storer {
 public:
  explicit CountingStore(std::shared_ptr<Store> real) : real_(std::move(real)) {}
  Result<bool> Check(const Ctx& ctx, const std::string& token) const override {
    ++checks;
    return real_->Check(ctx, token);
  }
  Status Set(const Ctx& ctx, const std::string& token, std::chrono::milliseconds lifetime) const override {
    return real_->Set(ctx, token, lifetime);
  }
  mutable std::atomic<int> checks{0};

 private:
  std::shared_ptr<Store> real_;
};

TEST_F(AutherTest, TimeChecksHaveNoLeeway) {
  // With Expired 0 the token is good within its issue second and expired from the next one on.
  auto store = std::make_shared<CountingStore>(std::make_shared<Store>(opened_.client, prefix_));
  auto clock = std::make_shared<FakeClock>(TimePoint{std::chrono::seconds(1'800'000'000) + 900ms});
  Options opts;
  opts.signing_key = "k";
  opts.expired = 0;
  JWTAuth a(opts, store, clock);
  auto info = a.GenerateToken(ctx_, Custom{"project"}, "p1", "u1");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->expires_at, 1'800'000'000);
  EXPECT_EQ(Segment(info->access_token, 1)["exp"], 1'800'000'000);

  clock->Set(std::chrono::system_clock::time_point{std::chrono::seconds(1'800'000'000) + 999ms});
  EXPECT_TRUE(a.ParseUserID(ctx_, info->access_token).has_value());
  clock->Set(std::chrono::system_clock::time_point{std::chrono::seconds(1'800'000'001)});
  ExpectRefused(a.ParseUserID(ctx_, info->access_token), kCodeTokenInvalid, "token is expired");
  // Before its issue second it is refused too.
  clock->Set(std::chrono::system_clock::time_point{std::chrono::seconds(1'799'999'999) + 999ms});
  ExpectRefused(a.ParseUserID(ctx_, info->access_token), kCodeTokenInvalid, "token used before issued");

  // The empty text is refused without asking the store.
  const int checks = store->checks;
  auto empty = a.ParseUserID(ctx_, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, kCodeTokenRefused);
  EXPECT_EQ(empty.error().status, 401);
  EXPECT_EQ(empty.error().message, "无效令牌或者签名方法");
  EXPECT_EQ(store->checks, checks);
}

TEST_F(AutherTest, RevokedTokenIsKeptInRedisForItsRemainingLifeAndRefused) {
  auto a = NewAuther();
  const std::string tok = Issue(*a, "project", "p1", "u1");
  ASSERT_TRUE(a->ParseUserID(ctx_, tok).has_value());
  auto st = a->DestroyToken(ctx_, tok);
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  const std::string key = prefix_ + tok;
  EXPECT_EQ(Cli().Get(ctx_, key).value_or(""), "1");
  auto pttl = Cli().PTTL(ctx_, key);
  ASSERT_TRUE(pttl.has_value());
  // About an hour: the token's remaining life, up to the end of its last second.
  EXPECT_GT(*pttl, 3590 * 1000);
  EXPECT_LE(*pttl, 3601 * 1000);

  auto refused = a->ParseUserID(ctx_, tok);
  ExpectRefused(refused, kCodeTokenRefused, "无效令牌或者签名方法");

  // Every authenticator of the section shares the store: another lifetime, the same verdict.
  auto conf = conf_;
  conf.Expired = 60;
  auto other = NewAuther(conf);
  ExpectRefused(other->ParseUserID(ctx_, tok), kCodeTokenRefused, "无效令牌或者签名方法");
  // Revoking again sets the key again; another token stays valid.
  EXPECT_TRUE(other->DestroyToken(ctx_, tok).has_value());
  EXPECT_TRUE(a->ParseUserID(ctx_, Issue(*other, "project", "p1", "u2")).has_value());

  // A short-lived token's mark goes with it.
  conf.Expired = 1;
  auto brief = NewAuther(conf);
  const std::string short_tok = Issue(*brief, "project", "p1", "u1");
  ASSERT_TRUE(brief->DestroyToken(ctx_, short_tok).has_value());
  auto short_ttl = Cli().PTTL(ctx_, prefix_ + short_tok);
  ASSERT_TRUE(short_ttl.has_value());
  EXPECT_GT(*short_ttl, 0);
  EXPECT_LE(*short_ttl, 2000);

  // The store's own removal.
  Store store(opened_.client, prefix_);
  EXPECT_EQ(store.Delete(ctx_, tok).value_or(false), true);
  EXPECT_EQ(store.Delete(ctx_, tok).value_or(true), false);
  EXPECT_TRUE(a->ParseUserID(ctx_, tok).has_value());
}

// Deleting a user revokes every token issued for him so far, in his project only, with one mark that lives as long
// as the last of them could; tokens issued later, other users' and his namesakes' in other projects still pass.
TEST_F(AutherTest, ARevokedUsersEarlierTokensAreRefusedAsInvalid) {
  auto store = std::make_shared<Store>(opened_.client, prefix_);
  auto clock = std::make_shared<FakeClock>(TimePoint{std::chrono::seconds(1'800'000'000)});
  Options opts;
  opts.signing_key = "k";
  opts.expired = 3600;
  JWTAuth a(opts, store, clock);
  auto issue = [&](const char* project, const char* user) {
    auto info = a.GenerateToken(ctx_, Custom{"project"}, project, user);
    EXPECT_TRUE(info.has_value());
    return info ? info->access_token : std::string();
  };
  const std::string early = issue("p1", "u1"), same_second = issue("p1", "u1");
  const std::string other_user = issue("p1", "u2"), other_project = issue("p2", "u1");
  clock->Advance(10s);
  const std::string deleted_now = issue("p1", "u1");
  ASSERT_TRUE(a.RevokeUser(ctx_, "p1", "u1").has_value());

  for (const auto* tok : {&early, &same_second, &deleted_now}) {
    auto r = a.ParseUserID(ctx_, *tok);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 401);
    EXPECT_EQ(r.error().code, errs::InvalidToken().code);
    EXPECT_EQ(r.error().message, "令牌失效");
  }
  EXPECT_TRUE(a.ParseUserID(ctx_, other_user).has_value());
  EXPECT_TRUE(a.ParseUserID(ctx_, other_project).has_value());
  clock->Advance(1s);
  EXPECT_TRUE(a.ParseUserID(ctx_, issue("p1", "u1")).has_value()) << "a token issued after the deletion";

  // The mark: the time of the revocation, kept as long as a token issued at that second lives.
  const std::string key = store->OwnerKey("p1", "u1");
  EXPECT_EQ(Cli().Get(ctx_, key).value_or(""), "1800000010");
  auto pttl = Cli().PTTL(ctx_, key);
  ASSERT_TRUE(pttl.has_value());
  EXPECT_GT(*pttl, 3600 * 1000);
  EXPECT_LE(*pttl, 3602 * 1000);
  // A logout still answers its own refusal.
  ASSERT_TRUE(a.DestroyToken(ctx_, other_user).has_value());
  ExpectRefused(a.ParseUserID(ctx_, other_user), kCodeTokenRefused, "无效令牌或者签名方法");
}

TEST_F(AutherTest, StoreFailureIsItsOwnError) {
  config::RedisConf rc;
  rc.Addrs = {testing::Env("CORE_TEST_REDIS_ADDR")};
  auto opened = redis::NewRedisDB(rc);
  ASSERT_TRUE(opened.has_value());
  auto a = NewAuth(opened->client, conf_, core::SystemClock());
  ASSERT_TRUE(a.has_value());
  const std::string tok = Issue(**a, "project", "p1", "u1");
  opened->cleanup();  // closes the client
  auto r = (*a)->ParseUserID(ctx_, tok);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().code, kCodeTokenStore);
  EXPECT_THAT(r.error().message, StartsWith("store错误,"));
  EXPECT_GT(r.error().message.size(), std::string("store错误,").size());
  EXPECT_FALSE((*a)->DestroyToken(ctx_, tok).has_value());
}

TEST_F(AutherTest, EmptySigningKeyIsRefusedAtStart) {
  auto conf = conf_;
  conf.SigningKey = "";
  auto a = NewAuth(opened_.client, conf, core::SystemClock());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), kEmptySigningKey);
  EXPECT_THAT(a.error().Text(), HasSubstr("JWTAuth.SigningKey"));
}

TEST(JwtTest, Base64UrlRoundTripsAndRefusesForeignCharacters) {
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\xff\xfe\xfd\x00\x01", 5)}) {
    EXPECT_EQ(jwt::Base64UrlDecode(jwt::Base64UrlEncode(s)).value_or("<none>"), s);
    EXPECT_EQ(jwt::Base64UrlEncode(s).find('='), std::string::npos);
  }
  EXPECT_EQ(jwt::Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(jwt::Base64UrlDecode("ab+/").has_value());
  EXPECT_FALSE(jwt::Base64UrlDecode("a").has_value());
  EXPECT_EQ(jwt::Base64UrlDecode("Zm8=").value_or(""), "fo");
}

}  // namespace
}  // namespace core::auth
