// The per-project rate limit of the unary chain against the real Redis (CORE_TEST_REDIS_ADDR).
#include <gtest/gtest.h>

#include <unistd.h>

#include "fixture.h"
#include "frame/redis/redis.h"
#include "support/process.h"

namespace core::grpcserver::testing {
namespace {

// The cleanup that NewRing hands back goes into the caller's vector instead of running here,
// because the returned limiter goes on using the ring. The tests run the collected cleanups last,
// once their servers are gone.
std::shared_ptr<ratelimit::Limiter> LimiterAt(const std::string& addr, std::vector<std::function<void()>>& cleanups) {
  config::RateLimiterConf limiter;
  limiter.Enable = true;
  limiter.Count = 1;
  config::RedisConf redis;
  redis.Addrs = {addr};
  auto opened = redis::NewRing(limiter, redis);
  cleanups.push_back(opened.cleanup);
  return ratelimit::Limiter::OverRing(opened.ring);
}

// The token names the same project as the metadata, so the caller check passes and a refusal can
// come only from the limiter.
grpc::Status GetAs(const std::shared_ptr<grpc::Channel>& ch, const std::string& project) {
  auto ctx = WithMetadata({{"x-request-project", project}, {"authorization", "project:" + project}});
  api::GetOrDeleteRequest req;
  req.set_id("u1");
  api::Response resp;
  return ::core::UserService::NewStub(ch)->Get(ctx.get(), req, &resp);
}

TEST(GrpcServerRateLimit, SecondCallOfAProjectIsRefusedWithCountOne) {
  const std::string addr = ::core::testing::Env("CORE_TEST_REDIS_ADDR");
  ASSERT_FALSE(addr.empty()) << "CORE_TEST_REDIS_ADDR is not set: run scripts/services.sh start";
  std::vector<std::function<void()>> cleanups;
  auto options = TestOptions();
  options.limiter = LimiterAt(addr, cleanups);
  options.rate_limit_enable = true;
  options.rate_limit_count = 1;
  {
    TestServer server(std::move(options));
    // Counts live in Redis beyond this process. The process id and random suffix give each run a
    // fresh project, so an earlier run cannot have used up the single allowed call.
    const std::string p = fmt::format("grpc-rate-{}-{}", getpid(), trace::RandomHex(4));
    // The text after << is evaluated only when the assertion fails, so the "-x" call is not made
    // on a passing run and does not disturb the count below.
    ASSERT_TRUE(GetAs(server.Channel(), p).ok()) << GetAs(server.Channel(), p + "-x").error_message();
    auto refused = GetAs(server.Channel(), p);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(refused.error_message(), "请求过于频繁");
    // Another project has its own limit.
    EXPECT_TRUE(GetAs(server.Channel(), p + "-other").ok());
    // The first call of p and the call of the other project make two; the refused call stopped
    // before the provider.
    EXPECT_EQ(server.user_seen.calls.load(), 2);
  }
  for (auto& c : cleanups) c();
}

TEST(GrpcServerRateLimit, SwitchedOffOrRedisDownBehaveAsConfigured) {
  std::vector<std::function<void()>> cleanups;
  // A limiter whose Redis does not answer: with the switch on every call fails with the limiter's error, not
  // the refusal text; with the switch off the limiter is never asked.
  const std::string dead = fmt::format("127.0.0.1:{}", ::core::testing::RefusedPort());
  {
    auto options = TestOptions();
    options.limiter = LimiterAt(dead, cleanups);
    options.rate_limit_enable = true;
    options.rate_limit_count = 1;
    TestServer server(std::move(options));
    auto st = GetAs(server.Channel(), "p1");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    // A refusal and a limiter failure share the code UNKNOWN, so only the text tells them apart.
    EXPECT_NE(st.error_message(), "请求过于频繁");
    EXPECT_EQ(server.user_seen.calls.load(), 0);
  }
  {
    auto options = TestOptions();
    options.limiter = LimiterAt(dead, cleanups);
    options.rate_limit_enable = false;
    options.rate_limit_count = 1;
    TestServer server(std::move(options));
    // With a count of one and a dead Redis, asking the limiter would fail both calls.
    EXPECT_TRUE(GetAs(server.Channel(), "p1").ok());
    EXPECT_TRUE(GetAs(server.Channel(), "p1").ok());
  }
  for (auto& c : cleanups) c();
}

}  // namespace
}  // namespace core::grpcserver::testing
