// The service token as the platform's other services find it: the real process writes it into the shared Redis at
// start, for the project "default" and the root user.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <csignal>

#include "frame/auth/auther.h"
#include "frame/auth/jwt.h"
#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

std::string Config(int http, int grpc, const std::string& dir) {
  return CoreConfig("core-token-" + std::to_string(http), http, grpc)
      .Set("App.MQ.MQTT.ClientIdPrefix", "coretoken")
      .SqliteIn(dir)
      .Yaml();
}

// No token is ever revoked here.
class ServiceTokenNoRevocations final : public auth::Storer {
 public:
  Result<bool> Check(const Ctx&, const std::string&) const override { return false; }
  [[nodiscard]] Status Set(const Ctx&, const std::string&, std::chrono::milliseconds) const override { return Ok(); }
};

// HGET through a connection of the test's own.
std::optional<std::string> HGet(const std::string& hash, const std::string& field) {
  const std::string addr = Env("CORE_TEST_REDIS_ADDR", "127.0.0.1:56379");
  const auto colon = addr.rfind(':');
  redisContext* c = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
  if (c == nullptr || c->err) {
    if (c) redisFree(c);
    return std::nullopt;
  }
  std::optional<std::string> out;
  auto* r = static_cast<redisReply*>(redisCommand(c, "HGET %s %s", hash.c_str(), field.c_str()));
  if (r != nullptr && r->type == REDIS_REPLY_STRING) out = std::string(r->str, r->len);
  if (r) freeReplyObject(r);
  redisFree(c);
  return out;
}

TEST(ServiceTokenTest, TheStartWritesTheRootTokenOfTheDefaultProject) {
  TempDir dir;
  const int http = FreePort();
  const int grpc = FreePort();
  const auto cfg = dir.Write("config.yaml", Config(http, grpc, dir.path()));
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  CoreProcess p;
  p.Start({"-c", cfg});
  ASSERT_TRUE(p.WaitForPort(http)) << p.Stdout() << p.Stderr();
  // The job runs after the servers are up; give it a moment.
  std::optional<std::string> text;
  for (int i = 0; i < 100; ++i) {
    text = HGet("authToken", "default");
    if (text) {
      Json doc = Json::parse(*text, nullptr, false);
      if (doc.is_object() && doc.value("expiresAt", int64_t{0}) >= before + 3600) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(text.has_value());
  const Json doc = Json::parse(*text, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << *text;
  EXPECT_EQ(doc.size(), 5u) << *text;
  for (const char* key : {"accessToken", "tokenType", "expiresAt", "userId", "isAdmin"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  EXPECT_EQ(doc.value("userId", "x"), "");
  EXPECT_EQ(doc.value("isAdmin", true), false);
  EXPECT_EQ(doc.value("tokenType", ""), "Bearer");
  EXPECT_GE(doc.value("expiresAt", int64_t{0}), before + 3600);
  const std::string token = doc.value("accessToken", "");
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  auto payload = auth::jwt::Base64UrlDecode(token.substr(a + 1, b - a - 1));
  ASSERT_TRUE(payload.has_value());
  const Json claims = Json::parse(*payload, nullptr, false);
  EXPECT_EQ(claims.value("sub", ""), "root");
  EXPECT_EQ(claims.value("projectId", ""), "default");
  EXPECT_EQ(claims["custom"].value("tokenType", ""), "project");

  p.Signal(SIGTERM);
  auto rc = p.Wait(20s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
}

// A fresh deployment: "default" has no user, so anyone may register its root. That token is root's of "default", with
// the same project and subject as the service token, yet it acts in "default" alone; the service token (read where
// the platform's services read it) still acts in every project.
TEST(ServiceTokenTest, OnlyTheServiceTokenActsAcrossProjects) {
  TempDir dir;
  const int http = FreePort();
  const int grpc = FreePort();
  const auto cfg = dir.Write("config.yaml", Config(http, grpc, dir.path()));
  CoreProcess p;
  p.Start({"-c", cfg});
  ASSERT_TRUE(p.WaitForPort(http)) << p.Stdout() << p.Stderr();
  Client c;
  auto call = [&](const std::string& method, const std::string& path, const std::string& project,
                  const std::string& token, const std::string& body = "") {
    std::vector<std::string> headers{"x-request-project: " + project, "Content-Type: application/json"};
    if (!token.empty())
      headers.push_back("Authorization: " + (token.starts_with("Bearer ") ? token : "Bearer " + token));
    return c.Do(method, fmt::format("http://127.0.0.1:{}{}", http, path), headers, body);
  };
  auto registered = [&](const std::string& project) {
    Reply r = call("POST", "/core/register/admin", project, "", R"({"password":"Secret-1"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false).value("token", "");
  };
  const std::string root_default = registered("default");
  ASSERT_FALSE(root_default.empty());
  const std::string other = "svcp" + std::to_string(http);
  ASSERT_FALSE(registered(other).empty());

  EXPECT_EQ(call("GET", "/core/t/schema", "default", root_default).status, 200);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/core/t/schema"}, {"GET", "/core/role/admin/check"}, {"GET", "/core/user"}}) {
    Reply r = call(method, path, other, root_default);
    EXPECT_EQ(r.status, 401) << path << " " << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("code", int64_t{0}), 100010005) << path << " " << r.body;
  }

  // The service token as the job mints it (the shared Redis holds the token of whichever process wrote last, so
  // it is minted here with this process's key; the job's own claims are checked where it runs on a Redis of its
  // own).
  auth::Options o;
  o.signing_key = "test-signing-key";
  o.expired = 3600;
  auth::JWTAuth minter(o, std::make_shared<ServiceTokenNoRevocations>(), core::SystemClock());
  auto service =
      minter.GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeProject), true}, "default", "root");
  ASSERT_TRUE(service.has_value());
  Reply served = call("GET", "/core/t/schema", other, service->access_token);
  EXPECT_EQ(served.status, 200) << served.body;

  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Wait(20s));
}

}  // namespace
}  // namespace core::testing
