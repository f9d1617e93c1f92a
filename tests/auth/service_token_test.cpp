// The service token as the platform's other services find it: the real process writes it into the shared Redis at
// start, for the project "default" and the root user.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <csignal>

#include "frame/auth/jwt.h"
#include "support/process.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

std::string Config(int http, int grpc, const std::string& dir) {
  return fmt::format(R"(App:
  ServerName: "core-token-{}"
  RunMode: test
  Log:
    Level: 4
    Format: text
    Output: stdout
  Etcd:
    Endpoints: ["{}"]
    DialTimeout: 5
  EtcdConfig: /core-test/config/
  JWTAuth:
    Enable: true
    SigningMethod: HS512
    SigningKey: test-signing-key
    Expired: 3600
    RedisPrefix: "jwt:"
  Redis:
    Addrs: ["{}"]
  Server:
    HTTP: {{Host: 127.0.0.1, Port: {}, Timeout: 30}}
    GRPC: {{Host: 127.0.0.1, Port: {}, Timeout: 30}}
  Root: {{UserName: root}}
  MQ:
    MQType: MQTT
    MQTT: {{Host: "{}", Port: {}, ClientIdPrefix: coretoken}}
  Gorm:
    DBType: sqlite3
    Sqlite3: {{Path: "{}/db/core.db"}}
)",
                     http, Env("CORE_TEST_ETCD_ENDPOINT", "http://127.0.0.1:52379"),
                     Env("CORE_TEST_REDIS_ADDR", "127.0.0.1:56379"), http, grpc, Env("CORE_TEST_MQTT_HOST", "127.0.0.1"),
                     Env("CORE_TEST_MQTT_PORT", "51883"), dir);
}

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

}  // namespace
}  // namespace core::testing
