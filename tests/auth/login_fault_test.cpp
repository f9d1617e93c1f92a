// The ways into a project while the database server (one of the test's own) is killed: every route that reads the
// database answers an error with its code, and the logout still revokes the token it was given.
#include <gtest/gtest.h>

#include <csignal>

#include "auth/module.h"
#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/config/config.h"
#include "frame/http/route_table.h"
#include "frame/redis/redis.h"
#include "sql/client.h"
#include "sql/private_server.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"
#include "user/password_hash.h"
#include "user/user_store.h"

namespace core::auth {
namespace {

using system::testing::Reply;

TEST(LoginFaultTest, AKilledDatabaseAnswersEveryLoginRouteWithAnError) {
  const char* addr = std::getenv("CORE_TEST_REDIS_ADDR");
  // An empty value counts as unset, and either one fails the test instead of skipping it.
  ASSERT_TRUE(addr != nullptr && *addr) << "CORE_TEST_REDIS_ADDR is not set: run scripts/services.sh start";
  config::RedisConf rc;
  rc.Addrs = {addr};
  rc.PoolSize = 2;
  auto redis = redis::NewRedisDB(rc);
  ASSERT_TRUE(redis.has_value()) << redis.error().Text();
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  {
    auto jwt = std::make_shared<config::JWTAuthConf>();
    jwt->SigningKey = "login-fault-key";
    jwt->Expired = 600;
    jwt->RedisPrefix = "jwt:revoked:login-fault:";
    auto auther = NewAuth(redis->client, *jwt, core::SystemClock());
    ASSERT_TRUE(auther.has_value());
    ModuleDeps d;
    d.clock = core::SystemClock();
    // The module, the route guard and the token made below all use this one auther, so the token
    // carries a signature the guard can verify.
    d.auther = *auther;
    d.db = opened->client;
    d.redis = redis->client;
    d.users = std::make_shared<const user::UserStore>(opened->client, nullptr, nullptr);
    d.jwt = jwt;
    d.root_user = "root";
    Module module(std::move(d));
    http::RouteTable table({"/core/role", "/core/department", "/core/auth"});
    module.Routes(table);
    http::Engine engine("test");
    ASSERT_TRUE(table.Register(engine, TokenRuleGuard(*auther)).has_value());

    entity::User u;
    u.id = "u1";
    u.name = "u1";
    u.password = *user::HashPassword("pw");
    // The item below takes the model by address; static storage keeps that pointer valid for the
    // rest of the process.
    static const sql::TableModel model = entity::User::Model();
    // The row and the token have to exist before the kill, as nothing can be saved afterwards. The
    // stored hash is of the same "pw" that the login sends.
    ASSERT_TRUE(opened->client->Save(Ctx(), "p1", "user", sql::Item(std::vector<sql::Row>{u.ToRow()}, &model)));
    const std::string token = system::testing::TokenFor(**auther, "p1", "u1");

    const int pid = my.Pid();
    // A pid of 0 would make kill() signal the test's own process group, and -1 every process it
    // may signal, so the check must stop the test first.
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    // Signal 0 delivers nothing and only probes whether the pid exists; a non-zero result ends the
    // wait.
    core::testing::WaitUntil([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(5), std::chrono::milliseconds(50));
    auto call = [&](const std::string& method, const std::string& target, const std::string& body,
                    bool with_token) {
      std::vector<std::pair<std::string, std::string>> h{{"x-request-project", "p1"}};
      if (with_token) h.emplace_back("Authorization", "Bearer " + token);
      return system::testing::Serve(engine, method, target, h, body);
    };
    for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/core/auth/login", R"({"username":"u1","password":"pw"})"},
             {"GET", "/core/auth/token?appkey=k&appsecret=s", ""},
             {"POST", "/core/auth/login/refresh-token", ""}}) {
      Reply r = call(method, target, body, true);
      // Any 4xx or 5xx passes, so the exact status of each route is left open.
      EXPECT_GE(r.status, 400) << target << ": " << r.body;
      EXPECT_TRUE(r.Doc().contains("code")) << target << ": " << r.body;
    }
    // The captcha needs no database; the logout revokes the token before it reads the user.
    EXPECT_EQ(call("GET", "/core/auth/captcha", "", false).status, 200);
    // Logout comes after the loop because it spends the token: a revoked one would get the refresh
    // route a 401 that also passes as an error, without showing anything about the database.
    EXPECT_EQ(call("GET", "/core/auth/logout", "", true).status, 200);
    // The same token again: the 401 shows that the first logout's revocation took hold with the
    // database down.
    EXPECT_EQ(call("GET", "/core/auth/logout", "", true).status, 401);
  }
  // The block above has ended, so the module, the engine and their copies of the clients are
  // destroyed before the connections are cleaned up.
  opened->cleanup();
  if (redis->cleanup) redis->cleanup();
}

}  // namespace
}  // namespace core::auth
