// The outside services of the user bindings against local HTTPS fakes whose certificates come from a CA made at test
// time: WeChat's signed callbacks and the openid binding (on PostgreSQL, MariaDB and SQLite), the QR code with its
// token retry, the template lists, the DingTalk and WeChat Work user-id lookups with their Redis token keys, the SMS
// template route, stalled and wrongly certified services, and hostile callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "entity/setting.h"
#include "frame/auth/http/caller.h"
#include "frame/crypto/hash.h"
#include "frame/http/route_table.h"
#include "frame/redis/redis.h"
#include "settings/offline_settings.h"
#include "system/endpoint_fixture.h"
#include "tabledata/permission_fixture.h"
#include "user/module.h"
#include "user/outside/https_fake.h"

namespace core::user {
namespace {

using namespace std::chrono_literals;
using system::testing::Escape;
using system::testing::Reply;
using system::testing::Serve;
using testing::FakeAnswer;
using testing::FakeRequest;
using testing::HttpsFake;
using testing::TestCA;

constexpr const char* kCallbackToken = "callback-token-for-tests";

// Gives 0 when the body is no JSON object or has no code, so a comparison with an expected error
// code fails instead of throwing.
int64_t Code(const Reply& r) { return r.Doc().is_object() ? r.Doc().value("code", int64_t{0}) : 0; }
std::string Message(const Reply& r) { return r.Doc().is_object() ? r.Doc().value("message", std::string()) : ""; }

// A signed callback query for the token.
std::string Signed(const std::string& token, const std::string& timestamp = "1700000000",
                   const std::string& nonce = "n0nce") {
  return "timestamp=" + timestamp + "&nonce=" + nonce + "&signature=" + MakeSignature(token, timestamp, nonce);
}

// Builds a subscribe event in WeChat's layout. Both values go into CDATA as they are, so the
// characters of "@#$" need no escaping.
std::string EventXml(const std::string& from, const std::string& key) {
  return "<xml><ToUserName><![CDATA[gh_1]]></ToUserName><FromUserName><![CDATA[" + from +
         "]]></FromUserName><CreateTime>1700000000</CreateTime><MsgType><![CDATA[event]]></MsgType>"
         "<Event><![CDATA[subscribe]]></Event><EventKey><![CDATA[" +
         key + "]]></EventKey></xml>";
}

// Stands in for the SMS service: it notes the project of each call and answers a fixed list, or an
// error once `fail` is set.
class FixedSms final : public SmsTemplates {
 public:
  Result<Json> GetTemplate(const Ctx&, const std::string& project) const override {
    projects.push_back(project);
    if (fail) return Fail(Wrap400Err(Errorf("InvalidAccessKeyId.NotFound"), kCodeSmsTemplate));
    return Json{{"Code", "OK"},
                {"RequestId", "r1"},
                {"Message", "OK"},
                {"SmsTemplateList", Json::array({{{"TemplateCode", "SMS_1"}, {"TemplateName", "验证码"}}})}};
  }
  bool fail = false;
  // Mutable because the interface's method is const and still has to record the call.
  mutable std::vector<std::string> projects;
};

// The module's routes on an engine, with the callback token and the SMS list; no database behind them.
class WechatCallbackTest : public ::testing::Test {
 protected:
  // UserServiceDeps gets only a clock, so the tests on this fixture stay with requests that are
  // answered or refused without any stored user. Calling it again replaces the module and the
  // engine.
  void Build(const std::string& token, std::shared_ptr<const SmsTemplates> sms = nullptr) {
    OutsideDeps outside;
    outside.wechat_token = token;
    outside.sms = std::move(sms);
    module_ = std::make_unique<Module>(auther_, UserServiceDeps{.clock = core::SystemClock()}, std::move(outside));
    engine_ = system::testing::ServeRoutes(*module_, auther_, {"/core/wechat", "/core/sms"});
  }
  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

// The cases without timestamp, nonce or signature expect the message about the missing value
// although their signature could not match either, so presence is checked before the digest.
TEST_F(WechatCallbackTest, SignatureCheckAnswersTheEchoOrTheFirstMissingValue) {
  Build(kCallbackToken);
  // Uses the default timestamp and nonce of Signed. The cases below that spell out the same two
  // values therefore differ from a good query only in the signature.
  const std::string good = Signed(kCallbackToken);
  struct Case {
    std::string query;
    int status;
    int64_t code;
    std::string text;  // the body on success, the message otherwise
  } cases[] = {
      {good + "&echostr=" + Escape("e%c+h o"), 200, 0, "e%c+h o"},
      {"nonce=n&signature=s&echostr=e", 400, 123456789, "微信发来的请求中未包含timestamp或其类型错误"},
      {"timestamp=1&signature=s&echostr=e", 400, 123456789, "微信发来的请求中未包含nonce或其类型错误"},
      {"timestamp=1&nonce=n&echostr=e", 400, 123456789, "微信发来的请求中未包含signature或其类型错误"},
      {good, 400, 123456789, "微信发来的请求中未包含echostr或其类型错误"},
      {"timestamp=1700000000&nonce=n0nce&signature=" + std::string(40, '0') + "&echostr=e", 400, 123456789,
       "该请求不是微信发来的"},
      // Case counts: the upper-case form of the right digest is refused.
      {"timestamp=1700000000&nonce=n0nce&signature=" +
           [] {
             // The digest is lower-case hex, so toupper changes the letters a to f and leaves the
             // digits; the text still denotes the same number but must not match.
             std::string s = MakeSignature(kCallbackToken, "1700000000", "n0nce");
             for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return s;
           }() +
           "&echostr=e",
       400, 123456789, "该请求不是微信发来的"},
      // CR/LF and NUL in the values are hashed like any other byte: no match, no crash.
      {"timestamp=1%0D%0A&nonce=%00&signature=abc&echostr=e", 400, 123456789, "该请求不是微信发来的"},
  };
  for (const auto& c : cases) {
    auto r = Serve(*engine_, "GET", "/core/wechat?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    // WeChat expects the bare echo text, so success is not wrapped in JSON. The echo holds a
    // percent sign, a plus and a space, which must come back unchanged after one decoding. The
    // rfind at position 0 is a "starts with" test that allows a charset to follow.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.text);
      EXPECT_EQ(r.headers.Get("Content-Type").rfind("text/plain", 0), 0u);
    } else {
      EXPECT_EQ(Code(r), c.code) << c.query;
      EXPECT_EQ(Message(r), c.text) << c.query;
    }
  }
  // The digest is SHA-1 over the three texts sorted by bytes.
  EXPECT_EQ(MakeSignature("b", "a", "c"), crypto::SHA1("abc"));
}

TEST_F(WechatCallbackTest, UnsetCallbackTokenRefusesEveryCallback) {
  // An empty token means the callback is not configured. The signature below is the right one for
  // an empty token, so only an explicit check for the unset token can refuse it.
  Build("");
  // Signed over an empty token, as anybody could.
  auto get = Serve(*engine_, "GET", "/core/wechat?" + Signed("") + "&echostr=e");
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(Code(get), 123456789);
  // The body is a well-formed event with a project and a user, so nothing but the token can be the
  // reason for the refusal.
  auto post = Serve(*engine_, "POST", "/core/wechat?" + Signed(""), {}, EventXml("o1", "p@#$u1"));
  EXPECT_EQ(post.status, 400);
  EXPECT_EQ(Code(post), 123456789);
}

TEST_F(WechatCallbackTest, HostilePushesAnswerClearErrorsBeforeAnyWrite) {
  Build(kCallbackToken);
  // Unsigned: refused whatever the body holds.
  auto unsigned_push = Serve(*engine_, "POST", "/core/wechat?timestamp=1&nonce=2&signature=3", {}, "<<<");
  // The body is not XML, yet the answer is the signature's code and not the parser's 400: the
  // signature is checked before the body is parsed.
  EXPECT_EQ(Code(unsigned_push), 123456789);

  // Under the size limit: balanced (parses, then the depth check refuses it) and unclosed.
  std::string deep, unclosed;
  // The balanced text comes to 9000 * 3 + 9000 * 4 = 63,000 bytes and the unclosed one to 60,000.
  // Each stays far below the 1 MiB of padding in the "huge" case, which gets the separate code of
  // an oversized body.
  for (int i = 0; i < 9000; ++i) deep += "<a>";
  for (int i = 0; i < 9000; ++i) deep += "</a>";
  for (int i = 0; i < 20000; ++i) unclosed += "<a>";
  // The entity would expand to just 8 * 10 = 80 characters, so the refusal does not hang on a
  // large expansion. The event key is valid, which leaves the document type as the odd part.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE xml [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<xml><FromUserName>&b;</FromUserName><EventKey>p@#$u1</EventKey></xml>";
  // The declaration is in lower case here and in upper case above; both spellings have to be
  // refused.
  const std::string external =
      "<!doctype xml [<!entity x SYSTEM \"file:///etc/passwd\">]><xml><EventKey>&x;@#$u1</EventKey></xml>";
  // The codes tell the stages apart: 400 for XML that is not accepted, 100020001 for a body over
  // the size limit, and 120160001 for an event that parsed but whose key has no "@#$" between
  // project and user. The NUL case passes an explicit length because a plain conversion would end
  // the string after "<xml>".
  struct Case {
    std::string name;
    std::string body;
    int64_t code;
    std::string message;  // empty: any
  } cases[] = {
      {"entity expansion", laughs, 400, ""},
      {"external entity", external, 400, ""},
      {"deep nesting", "<xml>" + deep + "</xml>", 400, "XML: nesting too deep"},
      {"unclosed nesting", "<xml>" + unclosed, 400, ""},
      {"huge", "<xml><EventKey>p@#$u1</EventKey>" + std::string(1 << 20, ' ') + "</xml>", 100020001, ""},
      {"not xml", "{\"EventKey\":\"p@#$u1\"}", 400, ""},
      {"other root", "<doc><EventKey>p@#$u1</EventKey></doc>", 400, ""},
      {"nested too deep", "<xml><a><b><c><d><e>x</e></d></c></b></a></xml>", 400, ""},
      {"no separator", EventXml("o1", "qrscene_p-u1"), 120160001, "传回来的事件KEY值中不含项目名称"},
      {"empty key", EventXml("o1", ""), 120160001, "传回来的事件KEY值中不含项目名称"},
      {"NUL bytes", std::string("<xml>\0<EventKey>p@#$u1</EventKey></xml>", 40), 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Serve(*engine_, "POST", "/core/wechat?" + Signed(kCallbackToken), {{"Content-Type", "text/xml"}}, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(Code(r), c.code) << c.name << ": " << r.body;
    if (!c.message.empty()) EXPECT_EQ(Message(r), c.message) << c.name;
    // Whatever the cause, the sender gets a reason; an empty message would fail here even where
    // the exact text is left open.
    EXPECT_FALSE(Message(r).empty()) << c.name;
  }
}

TEST_F(WechatCallbackTest, SmsTemplatesPassThroughOrAnswerTheOneCode) {
  // The test keeps its own reference to the object the module uses, so it can switch `fail` on
  // later and read the recorded projects without building again.
  auto sms = std::make_shared<FixedSms>();
  Build(kCallbackToken, sms);
  // No token and no project: the project "default".
  auto ok = Serve(*engine_, "GET", "/core/sms/template");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Doc()["SmsTemplateList"][0]["TemplateCode"], "SMS_1");
  ASSERT_EQ(sms->projects.size(), 1u);
  EXPECT_EQ(sms->projects[0], "default");

  sms->fail = true;
  // Still without a login token: the project header alone decides which project's templates are
  // asked for.
  auto bad = Serve(*engine_, "GET", "/core/sms/template", {{"x-request-project", "p1"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Code(bad), 120120001);
  EXPECT_EQ(sms->projects.back(), "p1");

  // A module without an SMS service answers with the same code as a failing one, so callers need
  // to handle just one.
  Build(kCallbackToken, nullptr);
  auto none = Serve(*engine_, "GET", "/core/sms/template");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Code(none), 120120001);
}

// The HTTPS client on its own: a service that never answers, one certified by a CA we do not trust, plain HTTP.
TEST(OutsideHttpTest, StalledWronglyCertifiedAndPlainServicesFailClearly) {
  // The client is given only the first CA. Both are declared before the client and the fakes, so
  // their files and certificates last until those are gone.
  TestCA ca("core test CA");
  TestCA other("another CA");
  OutsideHttpOptions o;
  o.ca_file = ca.File();
  o.timeout = 300ms;
  OutsideHttp client(o);

  // Echoes the decoded parameter. The value "1 & 2" returns whole only if the client escapes the
  // ampersand; unescaped it would split the query and leave "1 ".
  HttpsFake good(ca.Issue("127.0.0.1"), [](const FakeRequest& r) {
    return FakeAnswer{200, "{\"q\":\"" + r.query.at("a") + "\"}"};
  });
  auto ok = client.Send(Ctx{}, "测试", "GET", good.Address(), "/x", {{"a", "1 & 2"}});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->body, "{\"q\":\"1 & 2\"}");

  // The certificate is one the client trusts and the connection is accepted, so the time limit is
  // the only thing that can end this call. The null handler is never called in stall mode.
  HttpsFake stalled(ca.Issue("127.0.0.1"), nullptr, /*stall=*/true);
  auto late = client.Send(Ctx{}, "测试", "GET", stalled.Address(), "/x", {{"secret", "s3cr3t"}});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrorKind::kDeadline)) << late.error().Text();
  // Credentials travel as query parameters to these services, so an error text may not contain the
  // query.
  EXPECT_EQ(late.error().Text().find("s3cr3t"), std::string::npos);

  // The caller's own deadline is shorter than the client's limit: it wins.
  OutsideHttp patient(OutsideHttpOptions{ca.File(), 60s});
  auto bounded = patient.Send(Ctx{}.WithTimeout(200ms), "测试", "GET", stalled.Address(), "/x", {});
  ASSERT_FALSE(bounded.has_value());
  EXPECT_TRUE(Is(bounded.error(), ErrorKind::kDeadline)) << bounded.error().Text();

  HttpsFake foreign(other.Issue("127.0.0.1"), [](const FakeRequest&) { return FakeAnswer{200, "{}"}; });
  auto refused = client.Send(Ctx{}, "测试", "GET", foreign.Address(), "/x", {{"secret", "s3cr3t"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrorKind::kConnection)) << refused.error().Text();
  // The text has to name the certificate, so that an operator can tell a trust problem from a
  // service that is down.
  EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("s3cr3t"), std::string::npos);
  // The handshake ends before any HTTP is sent, so the secret in the query never reaches the
  // server the client does not trust.
  EXPECT_EQ(foreign.Requests().size(), 0u);

  // An http address has to fail; the kind of error is left open here.
  auto plain = client.Send(Ctx{}, "测试", "GET", "http://127.0.0.1:1", "/x", {});
  EXPECT_FALSE(plain.has_value());
}

// The routes and lookups against the fakes, with users and settings in a project of each dialect.
class OutsideTest : public tabledata::testing::PermissionTest {
 protected:
  void SetUp() override {
    PermissionTest::SetUp();
    // Without a database nothing below is built. TearDown copes with that, since reset on an empty
    // pointer does nothing.
    if (HasFatalFailure() || db_ == nullptr) return;
    auto setting = settings::testing::OfflineSettings(Shared());
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    setting_ = *setting;
    // The handler captures the fixture and runs on the fake's thread, so the fake has to be
    // stopped before mu_ and answers_ are destroyed. Both TearDown and the order of the members
    // see to that.
    fake_ = std::make_unique<HttpsFake>(ca_.Issue("127.0.0.1"), [this](const FakeRequest& r) { return Answer(r); });
    Build(fake_->Address());
  }
  void TearDown() override {
    // Taken down in reverse order of dependence: the engine serves the module's routes, and the
    // module calls the fake. The cached keys are deleted before the base class tears down, while
    // redis_ is still there; a leftover token would otherwise spare a later test the request it
    // counts.
    engine_.reset();
    module_.reset();
    fake_.reset();
    if (redis_.client) {
      (void)redis_.client->Del(
          ctx_, {WeChat::TokenKey(project_), OutsideDirectory::DingTalkTokenKey(project_),
                 OutsideDirectory::WechatEETokenKey(project_), project_ + ":user", project_ + ":user:lock"});
    }
    PermissionTest::TearDown();
  }

  // All three services get the same address, so one fake plays them all and the path tells them
  // apart. A test can call this again to point the module at another server or to shorten the
  // limit.
  void Build(const std::string& address, std::chrono::milliseconds timeout = 2s) {
    OutsideDeps outside;
    outside.settings = setting_;
    outside.http.ca_file = ca_.File();
    outside.http.timeout = timeout;
    outside.dingtalk_address = address;
    outside.wechatee_address = address;
    outside.wechat_address = address;
    outside.wechat_token = kCallbackToken;
    UserServiceDeps d;
    d.clock = core::SystemClock();
    d.db = Shared();
    d.users = users_;
    d.tables = tables_;
    // The deleter does nothing because redis_ owns the client. The module must therefore be gone
    // before redis_ is, which TearDown guarantees.
    d.redis = std::shared_ptr<redis::Client>(redis_.client.get(), [](redis::Client*) {});
    d.root_user = tabledata::testing::kRoot;
    // The old engine was built on the old module, so it goes first.
    engine_.reset();
    module_ = std::make_unique<Module>(auther_, std::move(d), std::move(outside));
    engine_ = system::testing::ServeRoutes(*module_, auther_, {"/core/wechat", "/core/sms"});
  }

  // The fake's answers by path; a test replaces the ones it needs.
  FakeAnswer Answer(const FakeRequest& r) {
    // The lock is held while the stored function runs, so On cannot replace a function in the
    // middle of a call. For the same reason such a function must not call On, which would wait for
    // itself.
    std::lock_guard lock(mu_);
    auto it = answers_.find(r.path);
    // A path no test has set up answers 404, so an unexpected request shows up as a failure of the
    // call.
    if (it == answers_.end()) return FakeAnswer{404, "{\"errcode\":404}"};
    return it->second(r);
  }
  void On(const std::string& path, std::function<FakeAnswer(const FakeRequest&)> f) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(f);
  }
  // Writes one settings row with the fixed id "s1"; `fill` sets only the service accounts that the
  // test needs.
  void Settings(const std::function<void(entity::Setting&)>& fill) {
    entity::Setting s;
    s.id = "s1";
    fill(s);
    Put<entity::Setting>({s});
  }
  // An empty user means no Authorization header at all, not a token for nobody; the project still
  // comes from the header.
  Reply Call(const std::string& method, const std::string& target, const std::string& user, std::string body = "") {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_}};
    if (!user.empty()) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user));
    return Serve(*engine_, method, target, h, std::move(body));
  }
  int64_t Ttl(const std::string& key) {
    auto t = redis_.client->TTL(ctx_, key);
    EXPECT_TRUE(t.has_value());
    // Redis itself answers -1 for a key without expiry and -2 for a missing key, so -3 marks a
    // failed call apart from both.
    return t.value_or(-3);
  }
  // A missing key and a failed read both give nullopt, so "not cached" here does not tell one from
  // the other.
  std::optional<std::string> Cached(const std::string& key) {
    auto v = redis_.client->Get(ctx_, key);
    if (!v) return std::nullopt;
    return *v;
  }

  // The first member and so the last destroyed: the CA file that Build hands to the HTTPS client
  // exists as long as the module and the fake do.
  TestCA ca_{"core outside test CA"};
  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<settings::SettingStore> setting_;
  // Guards answers_, which the test thread changes and the fake's thread reads.
  std::mutex mu_;
  std::map<std::string, std::function<FakeAnswer(const FakeRequest&)>> answers_;
  std::unique_ptr<HttpsFake> fake_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_P(OutsideTest, SignedScanEventBindsTheOpenidOfTheUserInTheScene) {
  // u1 has a nickname and u2 an open_name that is already set. After the bindings u1 must have
  // taken its nickname as open_name, while u2 must have kept its own.
  auto nick = UserRow("u1");
  nick.nick_name = "Nick";
  auto plain = UserRow("u2");
  plain.open_name = "kept";
  Users({nick, plain});

  struct Case {
    // A scene is project, "@#$", user. WeChat puts "qrscene_" in front on a first subscription,
    // and the binding has to come out the same with and without it. u1 is bound twice, so the
    // second openid replaces the first.
    std::string key;
    std::string user;
    std::string openid;
  } cases[] = {
      {"qrscene_" + project_ + "@#$u1", "u1", "o-first"},
      {project_ + "@#$u1@#$ignored", "u1", "o-second"},  // no prefix, a third part: the same binding
      {project_ + "@#$u2", "u2", "o-plain"},
  };
  for (const auto& c : cases) {
    auto r = Serve(*engine_, "POST", "/core/wechat?" + Signed(kCallbackToken), {{"Content-Type", "text/xml"}},
                   EventXml(c.openid, c.key));
    ASSERT_EQ(r.status, 200) << c.key << ": " << r.body;
    // The body is an empty JSON string, that is, two quote characters.
    EXPECT_EQ(r.body, "\"\"");
    auto row = users_->Get(ctx_, project_, c.user);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->openid.value_or(""), c.openid) << c.key;
  }
  auto u1 = users_->Get(ctx_, project_, "u1");
  EXPECT_EQ(u1->open_name.value_or(""), "Nick");
  auto u2 = users_->Get(ctx_, project_, "u2");
  EXPECT_EQ(u2->open_name.value_or(""), "kept");
  // The cache entry is refreshed with the binding.
  auto cached = redis_.client->HGet(ctx_, project_ + ":user", "u1");
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();
  EXPECT_EQ(Json::parse(*cached).value("openid", ""), "o-second");

  // A user id that no user has: answered, nothing written.
  auto ghost =
      Serve(*engine_, "POST", "/core/wechat?" + Signed(kCallbackToken), {}, EventXml("o-x", project_ + "@#$nobody"));
  EXPECT_EQ(ghost.status, 200) << ghost.body;
  auto row = users_->Get(ctx_, project_, "nobody");
  // Get answers an unknown id with a value whose id is empty, not with an error, so the empty id
  // is what proves that no row was created.
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->id.empty());
}

TEST_P(OutsideTest, QrCodeNeedsATokenAndRetriesOnceWithAFreshToken) {
  auto anonymous = Call("POST", "/core/wechat/qrcode", "");
  // Refused before any call to WeChat; the counts further down start from zero.
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(Code(anonymous), 100010002);

  Settings([](entity::Setting& s) { s.wechat = R"({"appid":"wx-app","secret":"wx-secret"})"; });
  On("/cgi-bin/token", [](const FakeRequest& r) {
    // These checks run on the fake's thread; a mismatch is still reported against the running
    // test.
    EXPECT_EQ(r.query.at("grant_type"), "client_credential");
    EXPECT_EQ(r.query.at("appid"), "wx-app");
    EXPECT_EQ(r.query.at("secret"), "wx-secret");
    return FakeAnswer{200, R"({"access_token":"fresh","expires_in":600})"};
  });
  On("/cgi-bin/qrcode/create", [](const FakeRequest& r) {
    if (r.query.at("access_token") != "fresh")
      return FakeAnswer{500, R"({"errcode":40001,"errmsg":"invalid credential"})"};
    return FakeAnswer{200, R"({"ticket":"T","url":"http://weixin.qq.com/q/x"})"};
  });
  // A stale token in the cache: the first send fails with 40001, one fresh token, one more send.
  ASSERT_TRUE(redis_.client->Set(ctx_, WeChat::TokenKey(project_), "stale", 60s).has_value());
  auto r = Call("POST", "/core/wechat/qrcode", "u9");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc()["ticket"], "T");
  // The counts add up over the whole test. Up to here there is one token request and two sends,
  // the stale one and the repeated one.
  EXPECT_EQ(fake_->Count("/cgi-bin/token"), 1u);
  ASSERT_EQ(fake_->Count("/cgi-bin/qrcode/create"), 2u);
  // The last recorded request is the repeated send, because the token request went before it. Its
  // scene has the form that the scan event above is parsed from, which is how a scanned code leads
  // back to the user.
  auto sent = Json::parse(fake_->Requests().back().body);
  EXPECT_EQ(sent["action_name"], "QR_LIMIT_STR_SCENE");
  EXPECT_EQ(sent["action_info"]["scene"]["scene_str"], project_ + "@#$u9");
  EXPECT_EQ(Cached(WeChat::TokenKey(project_)).value_or(""), "fresh");
  // The stale entry had 60 s to live, so more than 500 shows that the new token was stored with
  // its own lifetime of 600 s.
  EXPECT_GT(Ttl(WeChat::TokenKey(project_)), 500);

  // A refusal in the answer's body is WeChat's answer: passed on, no retry.
  On("/cgi-bin/qrcode/create", [](const FakeRequest&) { return FakeAnswer{200, R"({"errcode":40001,"errmsg":"x"})"}; });
  auto refused = Call("POST", "/core/wechat/qrcode", "u9");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.Doc()["errcode"], 40001);
  EXPECT_EQ(fake_->Count("/cgi-bin/qrcode/create"), 3u);

  // A failure without 40001 fails at once; 40001 twice fails after the one retry.
  On("/cgi-bin/qrcode/create", [](const FakeRequest&) { return FakeAnswer{503, "busy"}; });
  auto busy = Call("POST", "/core/wechat/qrcode", "u9");
  // Two failures, two codes: 120160004 when the send fails for another reason, and 120160005 when
  // the send with the fresh token fails as well.
  EXPECT_EQ(Code(busy), 120160004);
  EXPECT_EQ(fake_->Count("/cgi-bin/qrcode/create"), 4u);
  On("/cgi-bin/qrcode/create", [](const FakeRequest&) { return FakeAnswer{500, R"({"errcode":40001})"}; });
  auto twice = Call("POST", "/core/wechat/qrcode", "u9");
  EXPECT_EQ(Code(twice), 120160005);
  EXPECT_EQ(fake_->Count("/cgi-bin/qrcode/create"), 6u);
  // One token for the stale entry at the start and one for the retry just made. Neither the
  // refusal sent with status 200 nor the busy service asked for a new one.
  EXPECT_EQ(fake_->Count("/cgi-bin/token"), 2u);
}

TEST_P(OutsideTest, WechatTokenAnswersAndTemplates) {
  // No account in the settings: refused at once, naming the settings, and WeChat is never asked.
  std::atomic<int> asked{0};
  On("/cgi-bin/token", [&](const FakeRequest&) {
    ++asked;
    return FakeAnswer{200, R"({"access_token":"t","expires_in":7200})"};
  });
  // Repeated so that a first failure cannot change the next answer: each round must give the same
  // code without a request to WeChat.
  for (int i = 0; i < 3; ++i) {
    auto r = Call("GET", "/core/wechat/template", "");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Code(r), 120160007) << r.body;
    EXPECT_NE(Message(r).find("wechat.secret"), std::string::npos) << r.body;
  }
  EXPECT_EQ(asked.load(), 0);

  Settings([](entity::Setting& s) { s.wechat = R"({"appid":"wx-app","secret":"wx-secret"})"; });
  struct Case {
    std::string answer;
    // The codes separate a refusal by WeChat, a token that is not a string, a lifetime that is not
    // a number and a body that is no object. The first case holds a usable token, yet the presence
    // of errcode, even 0, counts as a refusal.
    int64_t code;
  } cases[] = {
      {R"({"errcode":0,"errmsg":"ok","access_token":"t","expires_in":7200})", 120160001},  // any errcode refuses
      {R"({"errcode":40013,"errmsg":"invalid appid"})", 120160001},
      {R"({"access_token":5,"expires_in":7200})", 120160002},
      {R"({"access_token":"t","expires_in":"7200"})", 120160003},
      {R"([1,2])", 400},
  };
  for (const auto& c : cases) {
    // The function refers to the loop's case. That is sound because each round installs a new one
    // before it makes its call.
    On("/cgi-bin/token", [&](const FakeRequest& r) {
      EXPECT_EQ(r.query.at("appid"), "wx-app");
      return FakeAnswer{200, c.answer};
    });
    auto r = Call("GET", "/core/wechat/template", "");
    EXPECT_EQ(r.status, 400) << c.answer;
    EXPECT_EQ(Code(r), c.code) << c.answer << ": " << r.body;
    // Besides being a rule, this keeps the cases independent: a cached token would answer the next
    // round without asking the fake.
    EXPECT_FALSE(Cached(WeChat::TokenKey(project_)).has_value());
  }
  On("/cgi-bin/token", [](const FakeRequest&) { return FakeAnswer{200, R"({"access_token":"t1","expires_in":0})"}; });
  On("/cgi-bin/template/get_all_private_template", [](const FakeRequest& r) {
    // Our route is a GET, but the service wants a POST with the token in the query.
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.query.at("access_token"), "t1");
    return FakeAnswer{200, R"({"template_list":[{"template_id":"tp1","title":"告警"}]})"};
  });
  auto r = Call("GET", "/core/wechat/template", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc()["template_list"][0]["template_id"], "tp1");
  // A lifetime of 0 would keep the token for ever: it gets the usual two hours.
  EXPECT_GT(Ttl(WeChat::TokenKey(project_)), 7000);
}

TEST_P(OutsideTest, DingTalkLookupAnswersTheUseridAndCachesTheTokenForTwoHours) {
  Settings([](entity::Setting& s) { s.dingtalk = R"({"appKey":"dk","appSecret":"ds"})"; });
  On("/gettoken", [](const FakeRequest& r) {
    EXPECT_EQ(r.query.at("appkey"), "dk");
    EXPECT_EQ(r.query.at("appsecret"), "ds");
    return FakeAnswer{200, R"({"errcode":0,"access_token":"dt"})"};  // no expires_in
  });
  On("/user/get_by_mobile", [](const FakeRequest& r) {
    EXPECT_EQ(r.query.at("access_token"), "dt");
    // The handler knows a single number; any other gets the service's refusal, whose percent sign
    // checks that the text is not used as a format string.
    if (r.query.at("mobile") == "13800000000") return FakeAnswer{200, R"({"errcode":0,"userid":"ding-u1"})"};
    return FakeAnswer{200, R"({"errcode":60121,"errmsg":"找不到该用户 100%"})"};
  });
  auto ids = module_->OutsideIds();
  auto id = ids->DingTalkUserID(ctx_, project_, "13800000000");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "ding-u1");
  // The key is written out here and not taken from DingTalkTokenKey, so a change of the key's
  // format makes this test fail.
  const std::string key = project_ + "@#$dingtalk_access_token";
  EXPECT_EQ(Cached(key).value_or(""), "dt");
  auto ttl = Ttl(key);
  // Without expires_in the lifetime is two hours, 7200 s. The lower bound leaves room for the
  // seconds that pass before the check.
  EXPECT_GT(ttl, 7100);
  EXPECT_LE(ttl, 7200);

  // The cached token serves the next lookup; a refusal of the lookup carries the service's text unchanged.
  auto missing = ids->DingTalkUserID(ctx_, project_, "13900000000");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "找不到该用户 100%");
  // Two lookups, one token request: the second lookup took the token from Redis.
  EXPECT_EQ(fake_->Count("/gettoken"), 1u);

  // A refused token request: 400 / 120190019 carrying the service's text, nothing cached.
  ASSERT_TRUE(redis_.client->Del(ctx_, {key}).has_value());
  On("/gettoken", [](const FakeRequest&) { return FakeAnswer{200, R"({"errcode":40089,"errmsg":"不合法的appkey"})"}; });
  auto refused = ids->DingTalkUserID(ctx_, project_, "13800000000");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().code, kCodeOutsideToken);
  EXPECT_EQ(refused.error().Text(), "不合法的appkey");
  EXPECT_FALSE(Cached(key).has_value());
}

// The user writes look the binding up through the module's directory: a creation with binddingtalk and a phone
// stores the DingTalk user id.
TEST_P(OutsideTest, CreatingABoundUserStoresItsDingTalkId) {
  Settings([](entity::Setting& s) { s.dingtalk = R"({"appKey":"dk","appSecret":"ds"})"; });
  On("/gettoken", [](const FakeRequest&) { return FakeAnswer{200, R"({"errcode":0,"access_token":"dt"})"}; });
  On("/user/get_by_mobile", [](const FakeRequest& r) {
    if (r.query.at("mobile") == "13800000001") return FakeAnswer{200, R"({"errcode":0,"userid":"ding-new"})"};
    return FakeAnswer{200, R"({"errcode":60121,"errmsg":"找不到该用户"})"};
  });
  // The document holds the wish to bind and a phone but no DingTalk id, so the stored id can only
  // come from the lookup.
  Json doc = {
      {"id", "bound1"}, {"name", "bound-user"}, {"password", "abcd"}, {"phone", "13800000001"}, {"binddingtalk", true}};
  auto created = module_->Service()->Create(ctx_, project_, "", "user", tabledata::testing::kRoot, doc);
  ASSERT_TRUE(created.status.has_value()) << created.status.error().Text();
  auto row = users_->Get(ctx_, project_, "bound1");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  // The id is read back from the database, not from the answer of Create.
  EXPECT_EQ(row->dduserid, "ding-new");
  // A phone the service does not know fails the creation with the lookup's code and stores nothing.
  Json unknown = {{"id", "bound2"},
                  {"name", "unknown-user"},
                  {"password", "abcd"},
                  {"phone", "13900000009"},
                  {"binddingtalk", true}};
  auto refused = module_->Service()->Create(ctx_, project_, "", "user", tabledata::testing::kRoot, unknown);
  ASSERT_FALSE(refused.status.has_value());
  // As for any unknown user, Get gives a row with an empty id. The lookup has to fail before the
  // insert for this to hold.
  EXPECT_EQ(users_->Get(ctx_, project_, "bound2")->id, "");
}

TEST_P(OutsideTest, WechatWorkLookupPostsTheMobileAndNeedsALifetime) {
  Settings([](entity::Setting& s) { s.wechat_ee = R"({"corpid":"corp","secret":"cs","agentid":1})"; });
  On("/cgi-bin/gettoken", [](const FakeRequest& r) {
    EXPECT_EQ(r.query.at("corpid"), "corp");
    EXPECT_EQ(r.query.at("corpsecret"), "cs");
    // No expires_in here. DingTalk's answer may leave it out and gets two hours; for WeChat Work
    // the lookup fails and nothing is cached.
    return FakeAnswer{200, R"({"errcode":0,"access_token":"wt"})"};
  });
  auto ids = module_->OutsideIds();
  auto no_life = ids->WorkWechatUserID(ctx_, project_, "138");
  ASSERT_FALSE(no_life.has_value());
  EXPECT_EQ(no_life.error().code, kCodeOutsideToken);
  EXPECT_EQ(no_life.error().Text(), "expires_in不存在或类型错误");
  EXPECT_FALSE(Cached(OutsideDirectory::WechatEETokenKey(project_)).has_value());

  On("/cgi-bin/gettoken", [](const FakeRequest&) {
    return FakeAnswer{200, R"({"errcode":40013,"errmsg":"bad corp"})"};
  });
  auto refused = ids->WorkWechatUserID(ctx_, project_, "138");
  ASSERT_FALSE(refused.has_value());
  // Unlike the DingTalk lookup, which passes on the service's text alone, this one puts the
  // service's error code in front of the message.
  EXPECT_EQ(refused.error().Text(), "错误代码:40013,错误消息:bad corp");

  On("/cgi-bin/gettoken", [](const FakeRequest&) {
    return FakeAnswer{200, R"({"errcode":0,"access_token":"wt","expires_in":3600})"};
  });
  On("/cgi-bin/user/getuserid", [](const FakeRequest& r) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.query.at("access_token"), "wt");
    EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8");
    // The body is exactly the mobile number as JSON; the token goes in the query and must not turn
    // up here.
    EXPECT_EQ(Json::parse(r.body), (Json{{"mobile", "13800000000"}}));
    return FakeAnswer{200, R"({"errcode":0,"errmsg":"ok","userid":"zhangsan"})"};
  });
  auto id = ids->WorkWechatUserID(ctx_, project_, "13800000000");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "zhangsan");
  auto ttl = Ttl(OutsideDirectory::WechatEETokenKey(project_));
  // The lifetime is the service's own 3600 s and not a default of two hours.
  EXPECT_GT(ttl, 3500);
  EXPECT_LE(ttl, 3600);
}

TEST_P(OutsideTest, AStalledServiceFailsTheLookupWithinItsLimit) {
  Settings([](entity::Setting& s) {
    s.dingtalk = R"({"appKey":"dk","appSecret":"very-secret"})";
    s.wechat = R"({"appid":"a","secret":"b"})";
  });
  // The certificate comes from the trusted CA, so the handshake would succeed if the server
  // answered; the failure is purely one of time. This fake takes the place of fake_, which stays
  // up but is no longer asked.
  HttpsFake stalled(ca_.Issue("127.0.0.1"), nullptr, /*stall=*/true);
  Build(stalled.Address(), 300ms);
  auto id = module_->OutsideIds()->DingTalkUserID(ctx_, project_, "13800000000");
  ASSERT_FALSE(id.has_value());
  // The token request comes first and is the one that stalls, so the failure carries the token's
  // code. The deadline kind must survive that wrapping, so that callers can still recognise a
  // timeout.
  EXPECT_EQ(id.error().code, kCodeOutsideToken);
  EXPECT_TRUE(Is(id.error(), ErrorKind::kDeadline)) << id.error().Text();
  EXPECT_EQ(id.error().Text().find("very-secret"), std::string::npos);

  // The QR route over the same stalled service answers with the time-limit failure too.
  auto r = Call("POST", "/core/wechat/qrcode", "u1");
  EXPECT_EQ(r.status, 400) << r.body;
  // The status and a non-empty message are checked, not the exact code, so the wording may change
  // without breaking this test.
  EXPECT_FALSE(Message(r).empty());
}

// Every TEST_P above runs once per dialect. The callback and HTTP client tests are not
// parameterised and run once, since they use no database.
INSTANTIATE_TEST_SUITE_P(Dialects, OutsideTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::user
