// Shared helpers of the Redis client tests: endpoints from the environment, clients, test keys.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/config/config.h"
#include "frame/redis/redis.h"
#include "support/process.h"

namespace core::redis::testing {

using core::testing::Env;

inline std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) {
    // `services.sh env` escapes the commas for the shell; a copy pasted as is may keep the backslash.
    while (!part.empty() && part.back() == '\\') part.pop_back();
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

inline config::RedisConf SingleConf(const std::string& addr, int64_t pool = 4) {
  config::RedisConf c;
  c.Addrs = {addr};
  c.PoolSize = pool;
  return c;
}

// Base fixture: fails (never skips) when the server's address is not in the environment; builds a client and
// removes every key made through Key() afterwards.
class RedisFixture : public ::testing::Test {
 protected:
  // Single node unless `cluster`.
  void Open(bool cluster) {
    config::RedisConf c;
    if (cluster) {
      auto addrs = SplitCommas(Env("CORE_TEST_REDIS_CLUSTER_ADDRS"));
      ASSERT_FALSE(addrs.empty()) << "CORE_TEST_REDIS_CLUSTER_ADDRS is not set: run scripts/services.sh start";
      c.Type = "cluster";
      c.Addrs = addrs;
      cluster_addrs_ = addrs;
    } else {
      addr_ = Env("CORE_TEST_REDIS_ADDR");
      ASSERT_FALSE(addr_.empty()) << "CORE_TEST_REDIS_ADDR is not set: run scripts/services.sh start";
      c.Addrs = {addr_};
    }
    c.PoolSize = 4;
    auto opened = NewRedisDB(c);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    opened_ = *opened;
  }

  void TearDown() override {
    if (opened_.client && !keys_.empty()) {
      std::vector<std::string> ks(keys_.begin(), keys_.end());
      (void)opened_.client->Del(ctx_, ks);
    }
    if (opened_.cleanup) opened_.cleanup();
  }

  Client& Cli() { return *opened_.client; }

  // A key unique to this process and test.
  std::string Key(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string k = "core-test:redis:" + std::to_string(::getpid()) + ":" + info->name() + ":" + name;
    keys_.insert(k);
    return k;
  }

  Ctx ctx_;
  std::string addr_;
  std::vector<std::string> cluster_addrs_;
  Opened opened_;
  std::set<std::string> keys_;
};

}  // namespace core::redis::testing
