// The ways into a project as a browser and a program see them: the routes under "/core/auth" on the engine behind
// their token rules, over real databases and the shared Redis and broker, with the replies translated by the
// system's own bundles. Rows, Redis keys and broker messages are checked where the login leaves them.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "auth/captcha.h"
#include "auth/module.h"
#include "auth/online_limits.h"
#include "auth/service_token_job.h"
#include "core/core.grpc.pb.h"
#include "entity/log.h"
#include "entity/setting.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/jwt.h"
#include "frame/auth/token_middleware.h"
#include "frame/config/config.h"
#include "frame/cron/cron.h"
#include "frame/crypto/hash.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/http/http_server.h"
#include "frame/http/route_table.h"
#include "frame/i18n/bundle.h"
#include "frame/mq/mq_env.h"
#include "oplog/module.h"
#include "settings/setting_store.h"
#include "support/http_client.h"
#include "system/endpoint_fixture.h"
#include "tabledata/permission_fixture.h"
#include "user/module.h"
#include "user/password_hash.h"

namespace core::auth {
namespace {

using namespace std::chrono_literals;
using system::testing::Reply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply without a code field reads as 0, so 0 stands for "no error code" in the checks below.
// The body must be a JSON object: the lookup throws on anything else, which fails the test.
int64_t Code(const Reply& r) { return r.Doc().value("code", int64_t{0}); }
std::string Message(const Reply& r) { return r.Doc().value("message", ""); }
// The text of a plain error: the reply's message is the translation of code 400.
std::string Detail(const Reply& r) { return r.Doc().value("detail", ""); }

// The claims of a token, read without checking it.
Json Claims(const std::string& token) {
  // The payload lies between the first two dots: in "aa.bbb.cc" they are at 2 and 6, so three
  // characters are taken from position 3. Callers pass the bare access token, without the "Bearer
  // " prefix.
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  auto payload = jwt::Base64UrlDecode(token.substr(first + 1, second - first - 1));
  // Parsing runs with exceptions off, so a payload that is not JSON comes back as a discarded
  // value and one that does not decode as null. A later value() call on either throws, so a broken
  // token cannot pass a claim check.
  return payload ? Json::parse(*payload, nullptr, false) : Json();
}

// Fixture around one module and one engine. Tests seed rows through Settings and AddUser, send
// requests through Call or Login, then look at Redis and the tables. A test that needs a broker or
// another Redis calls Build again, which replaces the module and engine but keeps the
// authenticator and the log module.
class LoginTest : public tabledata::testing::PermissionTest {
 protected:
  void SetUp() override {
    PermissionTest::SetUp();
    // A base setup that failed or left no database must end here too, because the steps below use
    // the database. TearDown still runs after such an early return and has to cope with members
    // that were not filled.
    if (HasFatalFailure() || db_ == nullptr) return;
    // The clock starts at real time and afterwards moves when a test advances it. That is why
    // expiry times can be compared exactly, as in Now() + 600, while Redis counts its own TTLs in
    // real time.
    clock_->Set(std::chrono::system_clock::now());
    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";  // nothing listens: no dependency list
    o.timeout = 1s;
    auto setting = settings::SettingStore::New(nullptr, Shared(), nullptr, o);
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    oplog::LogStoreDeps log_deps;
    log_deps.db = Shared();
    log_deps.settings = *setting;
    log_deps.users = users_;
    jwt_.SigningKey = "login-test-signing-key";
    jwt_.SigningMethod = "HS512";
    jwt_.Expired = 3600;
    // The project name in the prefix keeps the revocations of this test apart from those of other
    // tests on the shared Redis.
    jwt_.RedisPrefix = "jwt:revoked:" + project_ + ":";
    auto auther = NewAuth(RedisShared(), jwt_, clock_);
    ASSERT_TRUE(auther.has_value()) << auther.error().Text();
    auther_ = *auther;
    // The log module runs on the system clock, not on clock_, so advancing the test clock does not
    // move it.
    log_module_ = std::make_unique<oplog::Module>(auther_, core::SystemClock(), log_deps, tabledata::testing::kRoot);
    auto bundles = i18n::Bundles::Load(std::string(CORE_SOURCE_DIR) + "/configs/locales");
    ASSERT_TRUE(bundles.has_value()) << bundles.error().Text();
    bundles_ = std::move(*bundles);
    // Build reads auther_, log_module_ and bundles_, so it comes after all three are filled. There
    // is no broker by default; the online limit test builds again with one.
    Build(nullptr, RedisShared());
    Roles({{"ra", "A"}, {"rb", "B"}});
  }

  void TearDown() override {
    // The engine goes before the module because its routes were registered by that module. The
    // Redis keys are deleted after both, while redis_.client is still there, and the base teardown
    // comes last.
    engine_.reset();
    module_.reset();
    if (redis_.client) {
      // These keys carry the project name and can be listed in advance. Captcha keys are made from
      // ids handed out during the test, so they are collected in captcha_keys_ as they appear.
      std::vector<std::string> keys = {project_ + "/login", project_ + ":loginIPCache", project_ + ":loginIPCacheAdmin",
                                       project_ + ":loginRoleCache"};
      for (const auto& k : captcha_keys_) keys.push_back(k);
      (void)redis_.client->Del(ctx_, keys);
    }
    PermissionTest::TearDown();
  }

  // Wraps the client that redis_ owns in a shared pointer with an empty deleter. Dropping the last
  // copy frees nothing, so whoever holds one must be gone before redis_ releases the client.
  std::shared_ptr<redis::Client> RedisShared() {
    return std::shared_ptr<redis::Client>(redis_.client.get(), [](redis::Client*) {});
  }

  // Only the login module gets the Redis passed here; auther_ keeps the shared one it was created
  // with. A test can therefore stop a private Redis and see the module fail while token checks
  // still work.
  void Build(std::shared_ptr<mq::MQ> broker, std::shared_ptr<redis::Client> redis) {
    ModuleDeps d;
    d.auther = auther_;
    d.db = Shared();
    d.users = users_;
    d.log = log_module_->LogWriter();
    d.mq = std::move(broker);
    d.redis = redis;
    d.root_user = tabledata::testing::kRoot;
    d.permissions = service_;
    d.clock = clock_;
    d.jwt = std::make_shared<const config::JWTAuthConf>(jwt_);
    // On a rebuild the old engine has to go before the assignment below destroys the module its
    // routes came from.
    engine_.reset();
    module_ = std::make_unique<Module>(std::move(d));
    http::RouteTable table({"/core/role", "/core/department", "/core/auth"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    // Installed before the routes so that each of them runs behind it. It sets the bundles and the
    // language, which is what makes the Chinese message texts in the tests predictable; without
    // Next the request would stop here. The engine keeps a pointer to bundles_, so it must not
    // outlive the fixture.
    engine_->Use([this](http::Context& c) {
      c.SetBundles(&bundles_);
      c.ctx().lang = "zh";
      c.Next();
    });
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
  }

  // Replaces the settings instead of adding to them: the table is dropped first, and the result is
  // ignored because there may be no table yet. A second call in one test therefore leaves nothing
  // of the first document in force.
  void Settings(const Json& doc) {
    (void)db_->DropTable(ctx_, project_, "setting");
    // The document passes through the form type and its conversion to a row, so a setting of the
    // wrong shape fails here and not later as a puzzling login result.
    entity::SettingSchemaNoStruct form;
    ASSERT_TRUE(form.FromJson(doc).has_value());
    auto row = form.ToEntity();
    ASSERT_TRUE(row.has_value()) << row.error().Text();
    if (row->id.empty()) row->id = "s1";
    Put<entity::Setting>({*row});
  }

  // A user whose password is stored as the hash of `password` (or as given when `stored` is set).
  void AddUser(const std::string& id, const std::string& password, Json extra = Json::object(),
               std::optional<std::string> stored = std::nullopt) {
    entity::User u = UserRow(id, extra);
    // The login name is the id unless extra gives another, so most tests can log in with the id
    // itself.
    u.name = extra.value("name", id);
    // A stored value goes into the row untouched. This is how the tests get rows with a SHA1
    // digest, a plain text password or an application secret, which HashPassword would not
    // produce.
    if (stored) {
      u.password = *stored;
    } else {
      auto h = user::HashPassword(password);
      ASSERT_TRUE(h.has_value());
      u.password = *h;
    }
    if (extra.contains("status")) u.status = extra["status"].get<std::string>();
    if (extra.contains("disabled")) u.disabled = extra["disabled"].get<bool>();
    Users({u});
  }

  // Each request carries the project header and a JSON content type, with the caller's headers
  // after them. The request goes straight to engine_, so no socket is involved.
  Reply Call(const std::string& method, const std::string& target, const std::string& body, Headers extra = {}) {
    Headers h{{"x-request-project", project_}, {"Content-Type", "application/json"}};
    for (auto& e : extra) h.push_back(std::move(e));
    return system::testing::Serve(*engine_, method, target, h, body);
  }
  Reply Login(const std::string& name, const std::string& password, Headers extra = {}, Json more = Json::object()) {
    // The extra fields, such as verifyCode, are laid down first, so the name and password given as
    // arguments win over equal keys in them.
    Json body = more;
    body["username"] = name;
    body["password"] = password;
    return Call("POST", "/core/auth/login", body.dump(), std::move(extra));
  }

  // A read that gives no result becomes nullopt, so a test must assert on it, or supply a default,
  // before using the value.
  std::optional<std::string> HGet(const std::string& hash, const std::string& field) {
    auto v = redis_.client->HGet(ctx_, hash, field);
    if (!v) return std::nullopt;
    return *v;
  }
  int64_t Now() { return clock_->Seconds(); }

  // A captcha for the cookie (empty: a new one) and its answer as stored.
  struct Issued {
    std::string cookie;
    std::string answer;
    std::string image;
    std::string set_cookie;
  };
  // Asks the route for a captcha and then follows two Redis keys to its answer: the cookie value
  // leads to a captcha id, and "captcha:answer:" plus that id holds the answer.
  Issued Captcha(const std::string& cookie = "") {
    Headers h;
    // Another cookie goes first, so the server has to find the session cookie inside a longer
    // header and cannot rely on its being alone.
    if (!cookie.empty()) h.emplace_back("Cookie", "theme=dark; sessionCaptchaId=" + cookie);
    Reply r = Call("GET", "/core/auth/captcha", "", h);
    EXPECT_EQ(r.status, 200) << r.body;
    Issued out;
    out.image = r.Doc().value("data", "");
    out.set_cookie = r.headers.Get("Set-Cookie");
    // The passed cookie is kept unless the reply sets a new one in the 36-character form. An empty
    // set_cookie together with an unchanged cookie thus means that the server reused the session.
    out.cookie = cookie;
    std::smatch m;
    if (std::regex_search(out.set_cookie, m, std::regex("sessionCaptchaId=([0-9a-f-]{36})"))) out.cookie = m[1];
    captcha_keys_.push_back(out.cookie);
    auto id = redis_.client->Get(ctx_, out.cookie);
    // EXPECT is used because googletest's ASSERT macros need a function returning void. On failure
    // the answer stays empty and the caller's own checks must catch it.
    EXPECT_TRUE(id.has_value());
    if (id) {
      captcha_keys_.push_back("captcha:answer:" + *id);
      auto a = redis_.client->Get(ctx_, "captcha:answer:" + *id);
      if (a) out.answer = *a;
    }
    return out;
  }

  config::JWTAuthConf jwt_;
  std::shared_ptr<Auther> auther_;
  std::unique_ptr<oplog::Module> log_module_;
  // Engines hold a pointer to the bundles. Members are destroyed in reverse order of declaration,
  // so bundles_ has to stay declared above engine_.
  i18n::Bundles bundles_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
  std::vector<std::string> captcha_keys_;
};

// ---- password login ----

TEST_P(LoginTest, ALoginAnswersTheTokenAndKeepsTheResultAsTheLoginRecord) {
  // The duration carries a time of 600 beside a count and a unit. The token is expected to live
  // 600 seconds, so time is the field that counts.
  Settings({{"loginDuration", {{"time", 600}, {"count", 10}, {"unit", "minute"}}},
            {"noOpExpire", 300},
            {"noOpExpireAdmin", 900}});
  AddUser("u1", "pw-Right-1", {{"name", "alice"}});
  UserRoles({{"u1", "ra"}});
  Reply r = Login("alice", "pw-Right-1", {{"X-Forwarded-For", "10.1.2.3, 10.9.9.9"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json body = r.Doc();
  const std::string token = body.value("token", "");
  EXPECT_EQ(r.headers.Get("Token"), token);
  EXPECT_TRUE(token.starts_with("Bearer ")) << token;
  EXPECT_EQ(token, "Bearer " + body.value("accessToken", ""));
  EXPECT_EQ(body.value("expiresAt", int64_t{0}), Now() + 600);
  EXPECT_EQ(body.value("userId", ""), "u1");
  // The default is the opposite of the expected value, here and in the next check, so a missing
  // field fails the test instead of passing by accident.
  EXPECT_EQ(body.value("isAdmin", true), false);
  EXPECT_EQ(body.value("isFirstLogin", true), false);
  EXPECT_EQ(body.value("tokenType", ""), "Bearer");
  EXPECT_TRUE(body.contains("permissions"));
  const Json claims = Claims(body.value("accessToken", ""));
  EXPECT_EQ(claims.value("sub", ""), "u1");
  EXPECT_EQ(claims.value("projectId", ""), project_);
  EXPECT_EQ(claims["custom"].value("tokenType", ""), "project");
  // The claims above were read without a check, so the authenticator itself must accept the token
  // as well.
  EXPECT_TRUE(auther_->ParseUserID(ctx_, body.value("accessToken", "")).has_value());

  // The login record holds the very JSON that was answered.
  auto stored = HGet(project_ + "/login", "u1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Json::parse(*stored), body);

  auto logs = Rows("log", Json{{"type", "登录成功"}});
  ASSERT_EQ(logs.size(), 1u);
  const std::string diff = logs[0].value("diff", "");
  EXPECT_TRUE(diff.starts_with("alice于")) << diff;
  EXPECT_NE(diff.find("登录<span style=\"color: green\">成功</span>"), std::string::npos) << diff;
  // The forwarded header lists two addresses and the entry takes the first, 10.1.2.3.
  EXPECT_EQ(logs[0].value("remoteAddr", ""), "10.1.2.3");

  // Both no-operation deadlines are written by one login.
  auto row = Rows("user", Json{{"id", "u1"}});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_FALSE(row[0]["noOpTimeouttime"].is_null()) << row[0].dump();
  EXPECT_FALSE(row[0]["noOpTimeouttimeAdmin"].is_null()) << row[0].dump();
}

TEST_P(LoginTest, TheTokenLivesAsTheProjectSaysAndTheRootUserIsAdmin) {
  AddUser(tabledata::testing::kRoot, "root-pw");
  Reply r = Login(tabledata::testing::kRoot, "root-pw");
  ASSERT_EQ(r.status, 200) << r.body;
  // No login duration: the authenticator's own life.
  EXPECT_EQ(r.Doc().value("expiresAt", int64_t{0}), Now() + jwt_.Expired);
  EXPECT_EQ(r.Doc().value("isAdmin", false), true);
}

TEST_P(LoginTest, LegacyStoredPasswordsMatchAndAreRehashed) {
  // Without notShowCode the wrong password for u2 below would leave a captcha mark, and the next
  // login of u2 would be refused for want of a code.
  Settings({{"notShowCode", true}});
  AddUser("u1", "", Json::object(), crypto::SHA1("old-secret"));
  AddUser("u2", "", Json::object(), std::string("plain-secret"));
  // The stored digest typed as it is matches too, and does not replace the password it stands for.
  EXPECT_EQ(Login("u1", crypto::SHA1("old-secret")).status, 200);
  // A digest is accepted only where the digest itself is stored. The row of u2 holds plain text,
  // so the SHA1 of that text is simply a wrong password.
  EXPECT_EQ(Code(Login("u2", crypto::SHA1("plain-secret"))), kCodeWrongPassword);
  ASSERT_EQ(Login("u1", "old-secret").status, 200);
  ASSERT_EQ(Login("u2", "plain-secret").status, 200);
  // Both rows must now hold the current hash format, whichever old form they started from. The
  // login with the typed password is what converts them.
  for (const char* id : {"u1", "u2"}) {
    auto row = Rows("user", Json{{"id", id}});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(user::IsPasswordHash(row[0].value("password", ""))) << id;
  }
}

TEST_P(LoginTest, WrongPasswordsFreezeTheUserAtTheAddressWhateverUserAgentAsks) {
  // Three failures freeze for 120 seconds, which the messages show as two minutes. The first
  // failure leaves 3 - 1 = 2 tries, the second leaves 1 and the third freezes. notShowCode keeps
  // captcha refusals from mixing with these codes.
  Settings({{"errorLogin", {{"count", 3}, {"duration", {{"time", 120}}}}}, {"notShowCode", true}});
  AddUser("u1", "right-pw");
  const Headers firefox{{"User-Agent", "firefox"}};
  Reply first = Login("u1", "wrong-1", firefox);
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(Code(first), kCodeWrongPasswordLeft);
  EXPECT_NE(Message(first).find("还可尝试2次"), std::string::npos) << first.body;
  EXPECT_NE(Message(first).find("2分"), std::string::npos) << first.body;
  Reply second = Login("u1", "wrong-2", firefox);
  EXPECT_NE(Message(second).find("还可尝试1次"), std::string::npos) << second.body;
  Reply third = Login("u1", "wrong-3", firefox);
  EXPECT_EQ(Code(third), kCodeFrozen);
  EXPECT_NE(Message(third).find("2分"), std::string::npos) << third.body;
  auto row = Rows("user", Json{{"id", "u1"}});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_FALSE(row[0]["errorLoginTimeouttime"].is_null()) << row[0].dump();
  // The two front ends have separate freeze columns. These requests carry no X-Access-Path of
  // admin, so the admin deadline stays null.
  EXPECT_TRUE(row[0]["errorLoginTimeouttimeAdmin"].is_null()) << row[0].dump();

  // The right password right after is still refused for that client.
  Reply frozen = Login("u1", "right-pw", firefox);
  EXPECT_EQ(Code(frozen), kCodeFrozen) << frozen.body;
  // The failures count for the address, not the browser: another one there is frozen out as well.
  Reply other = Login("u1", "right-pw", {{"User-Agent", "chrome"}});
  EXPECT_EQ(Code(other), kCodeFrozen) << other.body;
  // Once the freeze is over the first browser logs in, and the counters are gone.
  clock_->Advance(121s);
  EXPECT_EQ(Login("u1", "right-pw", firefox).status, 200);
  Reply fresh = Login("u1", "wrong-4", firefox);
  // Two tries left shows that the login before it cleared the count. Had the three earlier
  // failures stayed, this one would have frozen the user again.
  EXPECT_EQ(Code(fresh), kCodeWrongPasswordLeft);
  EXPECT_NE(Message(fresh).find("还可尝试2次"), std::string::npos) << fresh.body;

  // Every refusal is a failed-login entry; none holds a password.
  auto failed = Rows("log", Json{{"type", "登录失败"}});
  // Six refusals so far: wrong-1, wrong-2 and wrong-3, the right password twice during the freeze,
  // and wrong-4. Attempts turned away by the freeze are logged like wrong passwords.
  EXPECT_EQ(failed.size(), 6u);
  for (const auto& e : failed) {
    EXPECT_NE(e.value("diff", "").find("登录<span style=\"color: red\">失败</span>"), std::string::npos);
    // The whole row is searched, not just diff, so a password in any column would be found.
    for (const char* secret : {"wrong-1", "wrong-2", "wrong-3", "wrong-4", "right-pw"}) {
      EXPECT_EQ(e.dump().find(secret), std::string::npos) << e.dump();
    }
  }

  // A new User-Agent for every guess steps around nothing: three of them freeze the user at that address, and the
  // right password under a fourth is refused until the freeze ends.
  ASSERT_EQ(Login("u1", "right-pw", firefox).status, 200);
  // The successful login just before this resets the count left by wrong-4. Without it the second
  // of these guesses would already be the third failure.
  const char* agents[] = {"agent-1", "agent-2", "agent-3"};
  for (size_t i = 0; i < 3; ++i) {
    Reply r = Login("u1", "wrong-5", {{"User-Agent", agents[i]}});
    EXPECT_EQ(Code(r), i < 2 ? kCodeWrongPasswordLeft : kCodeFrozen) << agents[i] << " " << r.body;
  }
  EXPECT_EQ(Code(Login("u1", "right-pw", {{"User-Agent", "agent-4"}})), kCodeFrozen);
  // Still frozen after 60 of the 120 seconds; 61 more make 121 and the login passes. The two
  // refused attempts in between do not start the freeze anew, or the last one would still be
  // refused.
  clock_->Advance(60s);
  EXPECT_EQ(Code(Login("u1", "right-pw", {{"User-Agent", "agent-5"}})), kCodeFrozen);
  clock_->Advance(61s);
  EXPECT_EQ(Login("u1", "right-pw", {{"User-Agent", "agent-4"}}).status, 200);
  // Another user is not touched by the first one's freeze.
  AddUser("u2", "other-pw");
  EXPECT_EQ(Login("u2", "other-pw", {{"User-Agent", "agent-1"}}).status, 200);
}

// The login routes behind a real transport, so that the client address is the one the trusted proxies forward.
class LoginRouter : public http::IRouter {
 public:
  // The module and the bundles are held by reference, so both must outlive the server that uses
  // this router. The authenticator is shared.
  LoginRouter(Module& module, std::shared_ptr<Auther> auther, const i18n::Bundles& bundles)
      : module_(module), auther_(std::move(auther)), bundles_(bundles) {}
  std::string Prefixes() const override { return "/core"; }
  Status Register(http::Engine& e) override {
    e.Use([this](http::Context& c) {
      c.SetBundles(&bundles_);
      c.ctx().lang = "zh";
      c.Next();
    });
    http::RouteTable table({"/core/role", "/core/department", "/core/auth"});
    module_.Routes(table);
    // Same middleware and token guard as in Build, but on the engine the server hands in. A failed
    // registration is passed on so that server creation reports it.
    auto st = table.Register(e, auth::TokenRuleGuard(auther_));
    if (!st) return Fail(st.error());
    return Ok();
  }

 private:
  Module& module_;
  std::shared_ptr<Auther> auther_;
  const i18n::Bundles& bundles_;
};

TEST_P(LoginTest, AFreezeHoldsTheGuessingAddressAndLeavesTheUsersOwnFree) {
  Settings({{"errorLogin", {{"count", 3}, {"duration", {{"time", 300}}}}}, {"notShowCode", true}});
  AddUser(tabledata::testing::kRoot, "root-Right-1");
  // The router serves the fixture's own module, so the server works on the same rows, Redis and
  // clock_. Advancing that clock ends a freeze here too.
  LoginRouter router(*module_, auther_, bundles_);
  config::AppConfig conf;
  conf.RunMode = "test";
  conf.Server.HTTP.Host = "127.0.0.1";
  // Port 0 lets the system pick a free port, which is read back from the started server to build
  // the URL.
  conf.Server.HTTP.Port = 0;
  conf.Server.HTTP.Timeout = 30;
  // The test client connects from 127.0.0.1. Because that peer is listed as a trusted proxy, the
  // X-Forwarded-For value counts as the client address, and one client can play both addresses.
  conf.Server.HTTP.TrustedProxies = {"127.0.0.1"};
  auto server = http::InitHttpServer(router, {}, nullptr, conf);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  ASSERT_TRUE((*server)->Start().has_value());
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->Port()) + "/core/auth/login";
  ::core::testing::Client client;
  auto login = [&](const std::string& from, const std::string& agent, const std::string& password) {
    Json body{{"username", tabledata::testing::kRoot}, {"password", password}};
    return client.Do("POST", url,
                     {"x-request-project: " + project_, "Content-Type: application/json", "X-Forwarded-For: " + from,
                      "User-Agent: " + agent},
                     body.dump());
  };
  auto code = [](const ::core::testing::Reply& r) {
    return Json::parse(r.body, nullptr, false).value("code", int64_t{0});
  };
  const std::string stranger = "203.0.113.7", own = "198.51.100.20";
  // Three guesses from the stranger's address, each under another User-Agent: the third freezes that address.
  for (int i = 0; i < 3; ++i) {
    auto r = login(stranger, "agent-" + std::to_string(i), "guess-" + std::to_string(i));
    EXPECT_EQ(code(r), i < 2 ? kCodeWrongPasswordLeft : kCodeFrozen) << i << " " << r.body;
  }
  EXPECT_EQ(code(login(stranger, "agent-9", "root-Right-1")), kCodeFrozen);
  // Root's own address logs in with the right password, also while the stranger's freeze lasts.
  auto mine = login(own, "agent-0", "root-Right-1");
  EXPECT_EQ(mine.status, 200) << mine.body;
  // The login from root's own address has just succeeded, yet the stranger stays frozen: a success
  // clears the count of its own address and no other.
  EXPECT_EQ(code(login(stranger, "agent-0", "root-Right-1")), kCodeFrozen);
  // The own address has its own count: one wrong password there leaves two tries.
  auto slip = login(own, "agent-0", "slip");
  EXPECT_EQ(code(slip), kCodeWrongPasswordLeft) << slip.body;
  EXPECT_NE(Json::parse(slip.body, nullptr, false).value("message", "").find("还可尝试2次"), std::string::npos)
      << slip.body;
  // After the freeze time the stranger's address is free again.
  clock_->Advance(301s);
  EXPECT_EQ(login(stranger, "agent-0", "root-Right-1").status, 200);
  (*server)->Stop();
}

TEST_P(LoginTest, TheUserStateAndRolesDecideAfterTheRightPassword) {
  // noRepeatPwd switches on the check against old passwords that the "hist" user meets further
  // down. The users in the table have no history, so it does not touch their results.
  Settings({{"userExpand", {{"noRepeatPwd", true}}}});
  struct Case {
    const char* id;
    Json extra;
    // Zero means that the login must succeed. The "active-disabled" row is that case: an active
    // status outweighs the disabled flag, while the flag without that status refuses the login.
    int64_t code;
  };
  auto old = user::HashPassword("pw");
  ASSERT_TRUE(old.has_value());
  const std::vector<Case> cases = {
      {"closed", {{"status", "close"}}, kCodeUserClosed},
      {"sleeping", {{"status", "sleep"}}, kCodeUserSleep},
      {"disabled", {{"disabled", true}}, kCodeUserDisabled},
      {"active-disabled", {{"status", "active"}, {"disabled", true}}, 0},
      {"role-off", Json::object(), kCodeRoleDisabled},
  };
  for (const auto& c : cases) AddUser(c.id, "pw", c.extra);
  entity::Role off;
  off.id = "roff";
  off.name = "关闭的角色";
  off.disabled = true;
  Put<entity::Role>({off});
  // This user holds no role but the disabled one, so the refusal comes from the role while the
  // user's own state is in order.
  UserRoles({{"role-off", "roff"}});
  // Each of these logins uses the right password, so the code can only come from the state of the
  // user or the role.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Reply r = Login(c.id, "pw");
    if (c.code == 0) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(Code(r), c.code) << r.body;
    }
  }
  // A password that is in the history is refused, and the entry names the user.
  entity::User h = UserRow("hist");
  auto now_hash = user::HashPassword("pw");
  h.password = *now_hash;
  // The history column holds a JSON array written as text. Its entry comes from a separate hashing
  // of the same password, so "pw" is both the current password and an old one.
  h.old_pwd_list = Json::array({*old}).dump();
  Users({h});
  EXPECT_EQ(Code(Login("hist", "pw")), kCodeHistoricPassword);
  auto entries = Rows("log", Json{{"type", "登录失败"}});
  bool named = false;
  for (const auto& e : entries) named = named || e.value("diff", "").starts_with("hist于");
  EXPECT_TRUE(named);
  // A name that no user bears: the entry shows the typed name.
  EXPECT_EQ(Code(Login("nobody-here", "pw")), 120020030);
}

TEST_P(LoginTest, APermissionKeyBarsOneFrontEnd) {
  // This key takes a right away instead of granting one: a role that holds it shuts its users out
  // of the ordinary front end, while the same user still enters through the admin one.
  Roles({{"rf", Json::array({"front.disable"})}});
  AddUser("u1", "pw");
  UserRoles({{"u1", "rf"}});
  EXPECT_EQ(Code(Login("u1", "pw")), kCodeNoFrontAccess);
  EXPECT_EQ(Login("u1", "pw", {{"X-Access-Path", "admin"}}).status, 200);
}

// ---- captcha ----

TEST_P(LoginTest, AWrongPasswordAsksForACaptchaThatCanBeAnsweredOnce) {
  AddUser("u1", "pw");
  EXPECT_EQ(Code(Login("u1", "nope")), kCodeWrongPassword);
  Reply missing = Login("u1", "pw");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Code(missing), kCodeCaptchaMissing) << missing.body;

  Issued c = Captcha();
  ASSERT_TRUE(c.image.starts_with("data:image/png;base64,")) << c.image.substr(0, 40);
  EXPECT_NE(c.set_cookie.find("Max-Age=300"), std::string::npos) << c.set_cookie;
  EXPECT_NE(c.set_cookie.find("Path=/"), std::string::npos) << c.set_cookie;
  EXPECT_EQ(c.set_cookie.find("HttpOnly"), std::string::npos);
  ASSERT_TRUE(captcha::IsUUID(c.cookie)) << c.set_cookie;
  ASSERT_EQ(c.answer.size(), 6u);
  auto ttl = redis_.client->TTL(ctx_, c.cookie);
  ASSERT_TRUE(ttl.has_value());
  // Redis counts this TTL in real time, so the check allows ten seconds for the steps since the
  // captcha was issued. clock_ has no influence on it.
  EXPECT_GT(*ttl, 290);
  EXPECT_LE(*ttl, 300);

  const Headers cookie{{"Cookie", "sessionCaptchaId=" + c.cookie}};
  // The wrong code is chosen against the stored answer, so the test holds even when that answer
  // happens to be all zeros.
  const std::string wrong = c.answer == "000000" ? "111111" : "000000";
  EXPECT_EQ(Code(Login("u1", "pw", cookie, {{"verifyCode", wrong}})), kCodeCaptchaWrong);
  // The right answer of a captcha already tried fails too.
  EXPECT_EQ(Code(Login("u1", "pw", cookie, {{"verifyCode", c.answer}})), kCodeCaptchaWrong);
  // A fresh captcha under the same cookie passes and clears the mark.
  Issued again = Captcha(c.cookie);
  // A cookie of the proper form is reused, so the reply sets none. The new answer is stored under
  // the same session and replaces the spent one.
  EXPECT_TRUE(again.set_cookie.empty());
  EXPECT_EQ(Login("u1", "pw", cookie, {{"verifyCode", again.answer}}).status, 200);
  EXPECT_EQ(Login("u1", "pw").status, 200);

  // A code without the cookie, and a cookie that names no captcha.
  EXPECT_EQ(Code(Login("u1", "pw", {}, {{"verifyCode", "123456"}})), kCodeNoCaptchaCookie);
  // No captcha mark is set at this point, yet both requests are refused: a code that is sent gets
  // checked even when none was asked for.
  EXPECT_EQ(Code(Login("u1", "pw", {{"Cookie", "sessionCaptchaId=authToken"}}, {{"verifyCode", "123456"}})),
            kCodeCaptchaSession);
  // The admin front end sets no mark.
  EXPECT_EQ(Code(Login("u1", "nope", {{"X-Access-Path", "admin"}})), kCodeWrongPassword);
  EXPECT_EQ(Login("u1", "pw").status, 200);
  // A service request skips the captcha check, but only the platform's: a claim without a token, or with an
  // ordinary user's, still asks for it.
  EXPECT_EQ(Code(Login("u1", "nope")), kCodeWrongPassword);
  const Headers service{{"Request-Type", "service"}};
  EXPECT_EQ(Code(Login("u1", "pw", service)), kCodeCaptchaMissing);
  AddUser("u2", "pw2");
  Headers plain_claim = service;
  plain_claim.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, "u2"));
  EXPECT_EQ(Code(Login("u1", "pw", plain_claim)), kCodeCaptchaMissing);
  Headers platform = service;
  platform.emplace_back("Authorization",
                        "Bearer " + system::testing::TokenFor(*auther_, project_, tabledata::testing::kRoot));
  // The mark from the wrong password is still set, so what lets this request through is the
  // service header together with a token of the root user.
  EXPECT_EQ(Login("u1", "pw", platform).status, 200);
}

TEST_P(LoginTest, TheCaptchaIsAPngOfTheRightSizeAndACookieNamesNoOtherKey) {
  const std::string probe = "probe:" + project_;
  captcha_keys_.push_back(probe);
  // The key also expires after a minute, so it does not stay on the shared Redis if the cleanup is
  // not reached.
  ASSERT_TRUE(redis_.client->Set(ctx_, probe, "keep", std::chrono::milliseconds(60000)).has_value());
  Issued c = Captcha(probe);
  // The cookie was not of the form handed out: a new one is set and the key stays untouched.
  EXPECT_NE(c.cookie, probe);
  EXPECT_EQ(redis_.client->Get(ctx_, probe).value_or(""), "keep");
  const std::string b64 = c.image.substr(std::string("data:image/png;base64,").size());
  std::string png;
  {
    // Standard Base64 back to bytes, enough to read the PNG header.
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int bits = 0;
    uint32_t acc = 0;
    for (char ch : b64) {
      if (ch == '=') break;
      auto pos = kAlphabet.find(ch);
      ASSERT_NE(pos, std::string::npos);
      // Each character adds six bits, and a byte leaves once eight are there. A PNG starts with
      // "iV" in Base64, values 34 and 21: 34 * 64 + 21 = 2197 in twelve bits, and 2197 >> 4 = 137
      // = 0x89. Four bits remain for the next byte.
      acc = (acc << 6) | static_cast<uint32_t>(pos);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        png.push_back(static_cast<char>((acc >> bits) & 0xff));
      }
    }
  }
  // The size fields below reach up to byte 23, so the image must be longer than that before they
  // are read.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) {
    // PNG stores numbers with the highest byte first. The cast through unsigned char matters for
    // bytes above 127: 240 read as a signed char would be -16 and would fill the upper bits with
    // ones.
    return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  // The signature takes 8 bytes, then come the chunk's length and type with 4 each, so the width
  // starts at byte 16 and the height at 20.
  EXPECT_EQ(be32(16), 240u);
  EXPECT_EQ(be32(20), 80u);
}

// ---- online limits, refresh and logout ----

TEST_P(LoginTest, OnlineLimitRefreshAndLogout) {
  Settings({{"loginLimit", {{"count", 2}, {"type", "limit"}}}, {"loginDuration", {{"time", 600}}}});
  AddUser("u1", "pw", {{"name", "alice"}});
  auto opened = mq::NewMQ(mq::testing::MqttConf("login" + sql::testing::RandomSuffix()), "core", mq::testing::TestPool());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  // The engine from SetUp has no broker, so the module is built again with one before the first
  // login.
  Build(opened->mq, RedisShared());
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> got;
  // The consumer is set up before any login, so the logout message cannot be sent before somebody
  // listens. The callback may run on another thread, hence the mutex around got.
  ASSERT_TRUE(opened->mq
                  ->Consume(Ctx(), {"logHandle", project_, "#"}, -1,
                            [&](const std::string& topic, const auto&, const std::string& payload) {
                              std::lock_guard lock(mu);
                              got.emplace_back(topic, Json::parse(payload, nullptr, false));
                            })
                  .has_value());

  // A place is keyed by fingerprint and User-Agent joined with a bar, such as "f1|ua". The agent
  // stays the same here, so the fingerprint decides which browser it is.
  auto browser = [](const std::string& f) { return Headers{{"X-Fingerprint", f}, {"User-Agent", "ua"}}; };
  Reply a = Login("alice", "pw", browser("f1"));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(Login("alice", "pw", browser("f2")).status, 200);
  Reply third = Login("alice", "pw", browser("f3"));
  EXPECT_EQ(Code(third), kCodeOnlineLimit);
  EXPECT_NE(Message(third).find("用户(alice)超过同时的最大登录人数,当前为(3),最大限制为(2)"), std::string::npos)
      << third.body;
  // The first browser again takes its own place; the record holds the two browsers only.
  ASSERT_EQ(Login("alice", "pw", browser("f1")).status, 200);
  auto record = HGet(project_ + ":loginIPCache", "u1");
  ASSERT_TRUE(record.has_value());
  Json places = Json::parse(*record);
  EXPECT_EQ(places.size(), 2u) << *record;
  // The place is held for the authenticator's life of 3600 seconds, not for the 600 the project
  // gives the token.
  EXPECT_EQ(places.value("f1|ua", int64_t{0}), Now() + jwt_.Expired);
  // The admin front end counts apart.
  EXPECT_EQ(Login("alice", "pw", {{"X-Fingerprint", "f3"}, {"X-Access-Path", "admin"}}).status, 200);

  // Refresh: a new token of the project's life, without the header.
  const std::string access = a.Doc().value("accessToken", "");
  // Moving the clock makes the new expiry times differ from the old ones. Without it, the renewed
  // place of f2 could not be told from the one its login wrote.
  clock_->Advance(5s);
  // The token came from the login of f1, but the request bears the fingerprint of f2. The place
  // renewed is that of the browser asking, as the check on "f2|ua" shows.
  Reply refreshed = Call("POST", "/core/auth/login/refresh-token", "",
                         {{"Authorization", "Bearer " + access}, {"X-Fingerprint", "f2"}, {"User-Agent", "ua"}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_TRUE(refreshed.headers.Get("Token").empty());
  const Json info = refreshed.Doc();
  EXPECT_EQ(info.size(), 5u) << refreshed.body;
  EXPECT_EQ(info.value("expiresAt", int64_t{0}), Now() + 600);
  EXPECT_EQ(info.value("userId", ""), "u1");
  EXPECT_NE(info.value("accessToken", ""), access);
  places = Json::parse(HGet(project_ + ":loginIPCache", "u1").value_or("{}"));
  EXPECT_EQ(places.value("f2|ua", int64_t{0}), Now() + jwt_.Expired);

  // Logout revokes the presented token only.
  Reply out = Call("GET", "/core/auth/logout", "", {{"Authorization", "Bearer " + access}});
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.Doc(), Json::parse(R"({"status":"OK"})"));
  Reply replay = Call("GET", "/core/auth/logout", "", {{"Authorization", "Bearer " + access}});
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(Code(replay), kCodeTokenRefused);
  Reply refresh_revoked = Call("POST", "/core/auth/login/refresh-token", "", {{"Authorization", "Bearer " + access}});
  EXPECT_EQ(refresh_revoked.status, 401);
  // The token obtained by the refresh outlives the revocation of the one it was made from.
  EXPECT_EQ(Call("POST", "/core/auth/login/refresh-token", "",
                 {{"Authorization", "Bearer " + info.value("accessToken", "")}})
                .status,
            200);
  // Delivery is asynchronous, so the test polls. The lock is taken anew on each round and released
  // in between, which lets the callback add messages.
  ASSERT_TRUE(mq::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    for (const auto& [topic, m] : got) {
      if (m.value("logHandleAction", "") == "logout") return true;
    }
    return false;
  }));
  std::lock_guard lock(mu);
  for (const auto& [topic, m] : got) {
    if (m.value("logHandleAction", "") != "logout") continue;
    EXPECT_EQ(m.value("logHandleType", ""), "logout");
    // The last level of the topic is the id inside the message, so the two must agree.
    EXPECT_EQ(topic, "logHandle/" + project_ + "/" + m.value("id", ""));
  }
}

TEST_P(LoginTest, ARefreshIsForTheTokensOwnProjectAndAGoneUserGetsNone) {
  Settings({{"loginDuration", {{"time", 600}}}});
  AddUser("u1", "pw");
  const std::string other = project_ + "_other";
  extra_projects_.push_back(other);
  // A token of another project presented with this project's header: the new token stays in its own project, whose
  // database has no user u1.
  const std::string foreign = system::testing::TokenFor(*auther_, other, "u1");
  Reply moved = Call("POST", "/core/auth/login/refresh-token", "", {{"Authorization", "Bearer " + foreign}});
  EXPECT_NE(moved.status, 200) << moved.body;
  const std::string mine = system::testing::TokenFor(*auther_, project_, "u1");
  Reply ok = Call("POST", "/core/auth/login/refresh-token", "", {{"Authorization", "Bearer " + mine}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Claims(ok.Doc().value("accessToken", "")).value("projectId", ""), project_);
  // The row is gone: 401. The root user has no row and still refreshes.
  ASSERT_TRUE(db_->DeleteByID(ctx_, project_, "user", Json("u1")).has_value());
  // The token is the same one that just refreshed with success. Only the user row is gone, so the
  // 401 comes from the lookup and not from the token.
  Reply gone = Call("POST", "/core/auth/login/refresh-token", "", {{"Authorization", "Bearer " + mine}});
  EXPECT_EQ(gone.status, 401) << gone.body;
  Reply root = Call("POST", "/core/auth/login/refresh-token", "",
                    {{"Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, "root")}});
  EXPECT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(root.Doc().value("isAdmin", false), true);
  // A logout of a user deleted meanwhile still revokes the token.
  Reply out = Call("GET", "/core/auth/logout", "", {{"Authorization", "Bearer " + mine}});
  EXPECT_EQ(out.status, 200) << out.body;
  // The request answers 200, but with no user row left there is no logout entry.
  EXPECT_TRUE(Rows("log", Json{{"type", "用户登出"}}).empty());
}

TEST_P(LoginTest, RoleOnlineLimitsAdmitThroughAnyRoleWithRoom) {
  // Role A has one place of its own, and the global setting offers five per role as a second step.
  Settings({{"userExpand",
             {{"roleLoginLimit",
               {{"enable", true},
                {"globalSetting", {{"count", 5}}},
                {"specificSetting", Json::array({{{"role", {{"id", "ra"}, {"name", "A"}}}, {"count", 1}}})}}}}}});
  AddUser("u1", "pw");
  AddUser("u2", "pw");
  AddUser("u3", "pw");
  AddUser("u4", "pw");
  UserRoles({{"u1", "ra"}, {"u2", "ra"}, {"u3", "ra"}, {"u3", "rb"}});
  Reply first = Login("u1", "pw");
  ASSERT_EQ(first.status, 200) << first.body;
  // A full, and the global step lets u2 in through A itself (5 places), as it does u3 through A and B.
  EXPECT_EQ(Login("u2", "pw").status, 200);
  EXPECT_EQ(Login("u3", "pw").status, 200);
  Json a = Json::parse(HGet(project_ + ":loginRoleCache", "ra").value_or("{}"));
  Json b = Json::parse(HGet(project_ + ":loginRoleCache", "rb").value_or("{}"));
  // Three users stand in A although its own count is 1: u1 took that place and the other two came
  // in through the global step. Since u3 has both roles, he is recorded in B as well.
  EXPECT_EQ(a.size(), 3u) << a.dump();
  EXPECT_TRUE(b.contains("u3")) << b.dump();
  // A user without roles and no entry for him: refused with the plain error.
  Reply none = Login("u4", "pw");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Code(none), 400);
  EXPECT_EQ(Detail(none), online::kRoleLimitReached) << none.body;
  // Logout frees the places at once.
  Reply out = Call("GET", "/core/auth/logout", "",
                   {{"Authorization", "Bearer " + first.Doc().value("accessToken", "")}});
  ASSERT_EQ(out.status, 200) << out.body;
  // The place disappears with the logout and does not wait for its expiry time.
  a = Json::parse(HGet(project_ + ":loginRoleCache", "ra").value_or("{}"));
  EXPECT_FALSE(a.contains("u1")) << a.dump();
}

TEST_P(LoginTest, GlobalRoleLimitZeroRefusesAllButRootAndService) {
  // With no specific entry for role A only the global count is left, and zero there means no
  // places, not an unlimited number.
  Settings({{"userExpand", {{"roleLoginLimit", {{"enable", true}, {"globalSetting", {{"count", 0}}}}}}}});
  AddUser("u1", "pw");
  AddUser(tabledata::testing::kRoot, "pw");
  UserRoles({{"u1", "ra"}});
  EXPECT_EQ(Detail(Login("u1", "pw")), online::kRoleLimitReached);
  EXPECT_EQ(Login(tabledata::testing::kRoot, "pw").status, 200);
  // The platform's service request is not limited; anybody else's claim to be one is.
  EXPECT_EQ(Detail(Login("u1", "pw", {{"Request-Type", "service"}})), online::kRoleLimitReached);
  EXPECT_EQ(
      Login("u1", "pw",
            {{"Request-Type", "service"},
             {"Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, tabledata::testing::kRoot)}})
          .status,
      200);
}

// Two logins at the same moment never both take the last place: each record changes in one step.
TEST_P(LoginTest, ConcurrentLoginsCannotBothTakeTheLastPlace) {
  constexpr int kBrowsers = 12;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kBrowsers; ++i) {
    // The index is captured by value because the loop goes on changing it. Everything else is
    // shared by reference, which holds because the threads are joined before those variables go
    // away.
    threads.emplace_back([&, i] {
      online::BrowserPlace p{project_, "u1", "f" + std::to_string(i) + "|ua", false, Now(), Now() + 60};
      auto r = online::TakeBrowserPlace(Ctx(), *redis_.client, p, 3);
      if (r && r->admitted) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly three of twelve: more would mean that two logins saw the same free place, fewer that a
  // place was lost. The stored record must show the same number.
  EXPECT_EQ(admitted.load(), 3);
  EXPECT_EQ(Json::parse(HGet(project_ + ":loginIPCache", "u1").value_or("{}")).size(), 3u);

  std::atomic<int> in_role{0};
  threads.clear();
  for (int i = 0; i < kBrowsers; ++i) {
    threads.emplace_back([&, i] {
      // Twelve different users compete for one role with two places. The global count is 0, so
      // nobody can enter by the second step and the expected number is 2.
      auto r = online::TakeRolePlaces(Ctx(), *redis_.client, project_, "user" + std::to_string(i), {{"ra", 2}},
                                      {"ra"}, 0, Now(), Now() + 60);
      if (r && *r) ++in_role;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(in_role.load(), 2);
  // A record that is not what the writers keep is refused, not overwritten.
  ASSERT_TRUE(redis_.client->HSet(ctx_, project_ + ":loginIPCache", {{"u2", "[1,2"}}).has_value());
  online::BrowserPlace p{project_, "u2", "f|ua", false, Now(), Now() + 60};
  EXPECT_FALSE(online::TakeBrowserPlace(Ctx(), *redis_.client, p, 3).has_value());
  EXPECT_EQ(HGet(project_ + ":loginIPCache", "u2").value_or(""), "[1,2");
}

// ---- application login ----

TEST_P(LoginTest, ApplicationLoginOverHttpAndGrpc) {
  Settings({{"loginLimit", {{"count", 1}, {"type", "limit"}}}});
  // The secret is stored as plain text and the type is "app", which is what admits this user to
  // the token route.
  AddUser("app1", "", {{"name", "K"}, {"type", "app"}}, std::string("S"));
  AddUser("u1", "pw");
  Reply r = Call("GET", "/core/auth/token?appkey=K&appsecret=S", "");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json body = r.Doc();
  // This number is fixed and does not follow the token's life, which expiresAt gives as Now() +
  // 3600.
  EXPECT_EQ(body.value("expires", int64_t{0}), 31536000000000000);
  EXPECT_EQ(r.headers.Get("Token"), body.value("token", ""));
  EXPECT_EQ(body.value("expiresAt", int64_t{0}), Now() + jwt_.Expired);
  auto stored = HGet(project_ + "/login", "app1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Json::parse(*stored).value("isApp", false), true);
  // No log entry for an application login.
  EXPECT_TRUE(Rows("log", Json{{"type", "登录成功"}}).empty());

  // Three wrong secrets in a row are followed by a success, so unlike wrong passwords they leave
  // no captcha mark behind.
  for (int i = 0; i < 3; ++i) {
    Reply wrong = Call("GET", "/core/auth/token?appkey=K&appsecret=nope", "");
    EXPECT_EQ(Code(wrong), kCodeAppSecret);
    EXPECT_TRUE(wrong.Doc().contains("password")) << wrong.body;
  }
  EXPECT_EQ(Call("GET", "/core/auth/token?appkey=K&appsecret=S", "").status, 200);
  // The name and password are right for u1, but he is not an application and gets the same refusal
  // as a wrong secret.
  EXPECT_EQ(Code(Call("GET", "/core/auth/token?appkey=u1&appsecret=pw", "")), kCodeAppSecret);
  // With a fingerprint the application counts against its browser places.
  EXPECT_EQ(Call("GET", "/core/auth/token?appkey=K&appsecret=S", "", {{"X-Fingerprint", "a"}}).status, 200);
  EXPECT_EQ(Code(Call("GET", "/core/auth/token?appkey=K&appsecret=S", "", {{"X-Fingerprint", "b"}})),
            kCodeOnlineLimit);

  // gRPC: the token without a token; without a project, the plain refusal.
  user::UserServiceDeps ud;
  ud.clock = core::SystemClock();
  ud.db = Shared();
  ud.users = users_;
  ud.permissions = service_;
  ud.root_user = tabledata::testing::kRoot;
  // The user module receives the auth service of the login module, so the gRPC call runs the same
  // login code as the HTTP route.
  auto users = std::make_unique<user::Module>(auther_, std::move(ud), user::OutsideDeps{}, module_->auth_service());
  auto middleware = TokenMiddleware::New(auther_, tabledata::testing::kRoot);
  ASSERT_TRUE(middleware.has_value());
  grpcserver::ServerOptions o;
  o.host = "127.0.0.1";
  o.locale_dir = std::string(CORE_SOURCE_DIR) + "/configs/locales";
  o.token_check = [m = *middleware](Ctx& c, std::string_view method) { return m->CheckGrpc(c, method); };
  auto server = grpcserver::GrpcServer::Create(o);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  // The registry needs the server's chain, the module adds its services to the registry, and the
  // router over it is handed to Start. The port is read only after that.
  grpcserver::ProviderRegistry registry((*server)->Chain());
  ASSERT_TRUE(users->Providers(registry).has_value());
  grpcserver::GrpcRouter router(registry);
  ASSERT_TRUE((*server)->Start(router).has_value());
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->Port()), grpc::InsecureChannelCredentials());
  auto apps = ::core::AppService::NewStub(channel);
  {
    // A gRPC client context serves a single call, so each block makes its own. The deadline keeps
    // a silent server from hanging the test.
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 20s);
    api::TokenRequest req;
    req.set_ak("K");
    req.set_sk("S");
    api::Response res;
    ASSERT_TRUE(apps->GetToken(&cc, req, &res).ok());
    // A refusal travels inside the response: the call itself is ok, while status is false and code
    // and detail carry the reason.
    EXPECT_FALSE(res.status());
    EXPECT_EQ(res.code(), 400);
    EXPECT_EQ(res.detail(), "无项目信息");
  }
  {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 20s);
    cc.AddMetadata("x-request-project", project_);
    api::TokenRequest req;
    req.set_ak("K");
    req.set_sk("S");
    api::Response res;
    ASSERT_TRUE(apps->GetToken(&cc, req, &res).ok());
    ASSERT_TRUE(res.status()) << res.info() << " " << res.detail();
    EXPECT_EQ(res.code(), 200);
    const Json reply = Json::parse(res.result());
    EXPECT_EQ(reply.value("expires", int64_t{0}), 31536000000000000);
    // The subject is the id of the row, not the key "K" that was sent.
    EXPECT_EQ(Claims(reply.value("accessToken", "")).value("sub", ""), "app1");
  }
  {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 20s);
    cc.AddMetadata("x-request-project", project_);
    api::TokenRequest req;
    req.set_ak("K");
    req.set_sk("wrong");
    api::Response res;
    ASSERT_TRUE(apps->GetToken(&cc, req, &res).ok());
    EXPECT_FALSE(res.status());
    EXPECT_EQ(res.code(), kCodeAppSecret);
  }
  (*server)->Stop();
}

// ---- hostile input and a stopped Redis ----

TEST_P(LoginTest, HostileBodiesAndHeadersAreRefusedCleanly) {
  AddUser("u1", "pw");
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  // Each body is paired with the code it must give. Zero asks for no particular code, just for a
  // status from 400 to 499, so a server error fails in every case.
  const std::vector<std::pair<std::string, int64_t>> bodies = {
      {R"({"username":"u1","password":123})", kCodeNoPassword},
      {R"({"username":["u1"],"password":"pw"})", kCodeNoUsername},
      {"{\"username\":\"u1\\u0000x\",\"password\":\"pw\"}", 0},
      {R"({"username":")" + std::string(100000, 'x') + R"(","password":"pw"})", 120020030},
      {"{\"username\":\"u1\",\"password\":\"pw\",\"x\":" + deep + "}", 0},
      {"not json", 0},
  };
  for (const auto& [body, code] : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    Reply r = Call("POST", "/core/auth/login", body);
    EXPECT_GE(r.status, 400);
    EXPECT_LT(r.status, 500);
    if (code != 0) {
      EXPECT_EQ(Code(r), code) << r.body;
    }
  }
  Reply field = Call("POST", "/core/auth/login", R"({"username":"u1","password":123})");
  EXPECT_TRUE(field.Doc().contains("password")) << field.body;
  // Headers with line breaks and NUL bytes stay data: the browser key holds them as they came.
  Settings({{"loginLimit", {{"count", 5}, {"type", "limit"}}}});
  // The length is given because the text holds a NUL, where a plain C string would end: 3
  // characters up to the line break, 9 of text, the NUL and the z make 14. With the bar and the
  // three characters of the agent, the stored key has 18.
  Reply odd = Login("u1", "pw", {{"X-Fingerprint", std::string("f\r\nX-Evil: 1\0z", 14)}, {"User-Agent", "a\"b"}});
  EXPECT_EQ(odd.status, 200) << odd.body;
  Json places = Json::parse(HGet(project_ + ":loginIPCache", "u1").value_or("{}"));
  EXPECT_TRUE(places.contains(std::string("f\r\nX-Evil: 1\0z|a\"b", 18))) << places.dump();
  for (const char* bad : {"Bearer ", "Bearer x.y.z", "Bearer \r\n"}) {
    EXPECT_EQ(Call("POST", "/core/auth/login/refresh-token", "", {{"Authorization", bad}}).status, 401) << bad;
  }
}

TEST_P(LoginTest, WithRedisStoppedTheRoutesAnswerAnErrorAndKeepNothingHalfDone) {
  AddUser("u1", "pw");
  tabledata::testing::PrivateRedis own;
  auto opened = own.Open();
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::shared_ptr<redis::Client> client = opened->client;
  // Only the login module is moved to the private Redis, so stopping it leaves auther_ and the
  // rest of the fixture working.
  Build(nullptr, client);
  // This login proves that the setup works, so the errors after the stop come from the missing
  // Redis.
  ASSERT_EQ(Login("u1", "pw").status, 200);
  own.Stop();
  Reply login = Login("u1", "pw");
  EXPECT_GE(login.status, 400) << login.body;
  EXPECT_EQ(Call("GET", "/core/auth/captcha", "").status >= 400, true);
  // The failure is still a failed-login entry in the database.
  EXPECT_FALSE(Rows("log", Json{{"type", "登录失败"}}).empty());
  if (opened->cleanup) opened->cleanup();
}

// ---- the service token ----

// On a Redis of the test's own: the shared one holds the token of the running processes.
TEST(ServiceTokenJob, WritesAtStartAndOnEveryPeriodAndAFailedFirstWriteFailsTheStart) {
  tabledata::testing::PrivateRedis own;
  auto opened = own.Open();
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  // One clock drives both the authenticator and the scheduler, so a single Advance makes the job
  // due and moves the expiry of the token it writes.
  auto clock = std::make_shared<FakeClock>(TimePoint(std::chrono::system_clock::now()));
  config::JWTAuthConf jwt;
  jwt.SigningKey = "service-token-test-key";
  jwt.Expired = 3600;
  auto auther = NewAuth(opened->client, jwt, clock);
  ASSERT_TRUE(auther.has_value());
  auto scheduler = std::make_shared<cron::Scheduler>(clock);
  TokenService service(*auther, scheduler, opened->client, "root", jwt.Expired);
  auto started = service.Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto read = [&] {
    // Both names are fixed and carry no project, so on a shared Redis this test would overwrite
    // the entry in use there.
    auto v = opened->client->HGet(Ctx(), "authToken", "default");
    return v ? Json::parse(*v, nullptr, false) : Json();
  };
  const Json first = read();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.size(), 5u) << first.dump();
  EXPECT_EQ(first.value("expiresAt", int64_t{0}), clock->Seconds() + 3600);
  auto user = (*auther)->ParseUserID(Ctx(), first.value("accessToken", ""));
  ASSERT_TRUE(user.has_value()) << user.error().Text();
  EXPECT_EQ(user->user_id, "root");
  EXPECT_EQ(user->project_id, "default");
  // The claim that alone lets it act in every project: root's own tokens of "default" never carry it.
  EXPECT_TRUE(user->custom.service);
  // An hour later the field holds a new token living one more hour.
  clock->Advance(3600s);
  // The new token is written by the scheduled job some time after Advance returns, so the test
  // waits for the expected expiry.
  ASSERT_TRUE(mq::testing::WaitUntil([&] { return read().value("expiresAt", int64_t{0}) == clock->Seconds() + 3600; },
                                     10s));
  (*started)();
  scheduler->Stop();
  own.Stop();
  // The new service has the same parts, but its Redis is stopped. Start makes the first write
  // itself, so the failure shows in its result and is not left to a later run.
  TokenService down(*auther, scheduler, opened->client, "root", jwt.Expired);
  EXPECT_FALSE(down.Start().has_value());
  if (opened->cleanup) opened->cleanup();
}

// Each TEST_P runs once per database, on PostgreSQL and on SQLite. The service token test is a
// plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, LoginTest, ::testing::Values("postgres", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::auth
