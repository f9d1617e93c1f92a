// Shared helpers of the authenticator tests: the real Redis of the test services, an authenticator over it with a
// prefix of its own, and the claims of a token read back without the authenticator.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "frame/auth/auther.h"
#include "frame/auth/jwt.h"
#include "frame/config/config.h"
#include "frame/redis/redis.h"
#include "support/process.h"

namespace core::auth::testing {

using core::testing::Env;

// Fails (never skips) without the test Redis.
class AuthFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string addr = Env("CORE_TEST_REDIS_ADDR");
    ASSERT_FALSE(addr.empty()) << "CORE_TEST_REDIS_ADDR is not set: source <(scripts/services.sh env)";
    config::RedisConf rc;
    rc.Addrs = {addr};
    rc.PoolSize = 4;
    auto opened = redis::NewRedisDB(rc);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    opened_ = *opened;
    static std::atomic<int> seq{0};
    prefix_ = "core-auth-test:" + std::to_string(getpid()) + ":" + std::to_string(seq++) + ":";
    conf_.SigningKey = "test-signing-key";
    conf_.SigningMethod = "HS512";
    conf_.Expired = 3600;
    conf_.RedisPrefix = prefix_;
  }

  void TearDown() override {
    if (opened_.client) {
      // Every key this test made lies under its own prefix.
      auto keys = opened_.client->Do(ctx_, {"KEYS", prefix_ + "*"});
      if (keys && !keys->elements.empty()) {
        std::vector<std::string> ks;
        for (const auto& e : keys->elements) ks.push_back(e.str);
        (void)opened_.client->Del(ctx_, ks);
      }
    }
    if (opened_.cleanup) opened_.cleanup();
  }

  std::shared_ptr<Auther> NewAuther(const config::JWTAuthConf& conf) {
    auto a = NewAuth(opened_.client, conf, core::SystemClock());
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Text());
    return a.value_or(nullptr);
  }
  std::shared_ptr<Auther> NewAuther() { return NewAuther(conf_); }

  // A token of the configured key, issued now; `service`: with the service token's claim.
  std::string Issue(const Auther& a, const std::string& type, const std::string& project, const std::string& user,
                    bool service = false) {
    auto t = a.GenerateToken(ctx_, Custom{type, service}, project, user);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
    return t ? t->access_token : std::string();
  }

  redis::Client& Cli() { return *opened_.client; }

  Ctx ctx_;
  redis::Opened opened_;
  std::string prefix_;
  config::JWTAuthConf conf_;
};

// The decoded header and payload of a token, without any check.
inline Json Segment(const std::string& token, int index) {
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  std::string seg = index == 0 ? token.substr(0, a) : token.substr(a + 1, b - a - 1);
  auto raw = jwt::Base64UrlDecode(seg);
  return raw ? Json::parse(*raw, nullptr, false) : Json();
}
inline std::string SegmentText(const std::string& token, int index) {
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  std::string seg = index == 0 ? token.substr(0, a) : token.substr(a + 1, b - a - 1);
  return jwt::Base64UrlDecode(seg).value_or("");
}

}  // namespace core::auth::testing
