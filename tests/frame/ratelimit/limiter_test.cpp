// The per-project limit over a Redis cluster (CORE_TEST_REDIS_CLUSTER_ADDRS): through the ring alone, and through a
// whole process started on the cluster.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "frame/config/config.h"
#include "frame/ratelimit/limiter.h"
#include "frame/redis/redis.h"
#include "support/core_config.h"
#include "support/process.h"

namespace core::ratelimit {
namespace {

using core::testing::Env;

std::vector<std::string> ClusterAddrs() {
  std::vector<std::string> out;
  std::stringstream in(Env("CORE_TEST_REDIS_CLUSTER_ADDRS"));
  for (std::string part; std::getline(in, part, ',');) {
    while (!part.empty() && part.back() == '\\') part.pop_back();
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

config::RedisConf ClusterConf() {
  config::RedisConf c;
  c.Type = "Cluster";  // any case
  c.Addrs = ClusterAddrs();
  return c;
}

std::string UniquePrefix() {
  return "rltest-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
}

TEST(ClusterRateLimitTest, EveryProjectIsLimitedWhicheverNodeHoldsItsKey) {
  ASSERT_FALSE(ClusterAddrs().empty()) << "CORE_TEST_REDIS_CLUSTER_ADDRS is not set: run scripts/services.sh start";
  config::RateLimiterConf rl;
  rl.Enable = true;
  rl.RedisDB = 2;  // a cluster has database 0 only: the setting does not apply there
  auto ring = redis::NewRing(rl, ClusterConf());
  ASSERT_TRUE(ring.ring);
  auto limiter = Limiter::OverRing(ring.ring);

  // Projects whose keys fall in slots of every master, so each node answers some of them.
  auto main = redis::NewRedisDB(ClusterConf());
  ASSERT_TRUE(main.has_value()) << main.error().Text();
  std::set<std::string> nodes;
  std::vector<std::string> projects;
  const std::string prefix = UniquePrefix();
  for (int i = 0; projects.size() < 12 || nodes.size() < 3; ++i) {
    std::string project = prefix + "-" + std::to_string(i);
    auto owner = main->client->Do(Ctx{}, {"CLUSTER", "KEYSLOT", KeyFor(project)});
    ASSERT_TRUE(owner.has_value()) << owner.error().Text();
    projects.push_back(project);
    nodes.insert(std::to_string(owner->integer * 3 / 16384));
  }
  ASSERT_GE(nodes.size(), 3u);

  for (const auto& project : projects) {
    SCOPED_TRACE(project);
    auto first = limiter->AllowProject(Ctx{}, project, 2);
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    auto second = limiter->AllowProject(Ctx{}, project, 2);
    auto third = limiter->AllowProject(Ctx{}, project, 2);
    ASSERT_TRUE(second.has_value() && third.has_value());
    EXPECT_TRUE(first->allowed);
    EXPECT_EQ(first->remaining, 1);
    EXPECT_TRUE(second->allowed);
    EXPECT_EQ(second->remaining, 0);
    EXPECT_FALSE(third->allowed);
    EXPECT_GT(third->retry_after.count(), 0.3);
    EXPECT_LE(third->retry_after.count(), 0.5);
    // The state lives in the cluster, under the project's key, with an expiry.
    auto ttl = main->client->PTTL(Ctx{}, KeyFor(project));
    ASSERT_TRUE(ttl.has_value());
    EXPECT_GT(*ttl, 0);
  }
  std::vector<std::string> keys;
  for (const auto& p : projects) keys.push_back(KeyFor(p));
  (void)main->client->Del(Ctx{}, keys);
  main->cleanup();
  ring.cleanup();
  // After the clean-up the ring refuses cleanly.
  EXPECT_FALSE(limiter->AllowProject(Ctx{}, projects[0], 2).has_value());
}

// The whole replies (status line, headers, body) of `count` GETs sent one after another on one connection by one
// curl command: the limiter refills a token every third of a second, so the requests of one burst must not wait
// for a process start each.
std::vector<std::string> Curl(const std::string& url, const std::string& project, int count) {
  std::string cmd = "curl -si --max-time 10 -H 'x-request-project: " + project + "'";
  for (int i = 0; i < count; ++i) cmd += " '" + url + "'";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  std::vector<std::string> replies;
  for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos;) {
    // The bodies (a time stamp, a short error) never hold a status line, and have no line end of their own.
    const size_t next = out.find("HTTP/1.1 ", at + 1);
    replies.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return replies;
}

std::string Header(const std::string& reply, const std::string& name) {
  auto at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return reply.substr(at, reply.find("\r\n", at) - at);
}

TEST(ClusterRateLimitTest, ProcessOnAClusterAnswersWithinTheLimitAnd429Beyond) {
  auto addrs = ClusterAddrs();
  ASSERT_FALSE(addrs.empty()) << "CORE_TEST_REDIS_CLUSTER_ADDRS is not set: run scripts/services.sh start";
  core::testing::TempDir dir;
  const int http = core::testing::FreePort(), grpc = core::testing::FreePort();
  const std::string name = "core-rl-cluster-" + std::to_string(http);
  auto cfg = core::testing::CoreConfig(name, http, grpc)
                 // The signing key comes from the environment of the process.
                 .Erase("App.JWTAuth.SigningKey")
                 .Set("App.Redis", {{"Type", "cluster"}, {"Addrs", addrs}})
                 .Set("App.RateLimiter", {{"Enable", true}, {"Count", 3}})
                 .SqliteIn(dir.path())
                 .Write(dir);
  core::testing::CoreProcess p;
  p.Start({"-c", cfg}, {"App.JWTAuth.SigningKey=rate-limit-cluster-test-key"});
  ASSERT_TRUE(p.WaitForPort(http)) << p.Stdout() << p.Stderr();

  const std::string url = fmt::format("http://127.0.0.1:{}/core/time", http);
  const std::string prefix = UniquePrefix();
  // A few projects, so that keys of more than one node are asked for.
  for (int i = 0; i < 4; ++i) {
    const std::string project = prefix + "-p" + std::to_string(i);
    SCOPED_TRACE(project);
    auto replies = Curl(url, project, 4);
    ASSERT_EQ(replies.size(), 4u);
    for (int n = 0; n < 3; ++n) {
      const std::string& r = replies[n];
      ASSERT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
      EXPECT_EQ(Header(r, "X-RateLimit-Remaining"), std::to_string(2 - n)) << r;
    }
    const std::string& refused = replies[3];
    ASSERT_EQ(refused.rfind("HTTP/1.1 429", 0), 0u) << refused;
    EXPECT_EQ(Header(refused, "X-RateLimit-Remaining"), "0");
    EXPECT_EQ(Header(refused, "X-RateLimit-Limit"), "3");
    EXPECT_FALSE(Header(refused, "X-RateLimit-Delay").empty());
    EXPECT_NE(refused.find("请求过于频繁"), std::string::npos) << refused;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace core::ratelimit
