// Helpers of the cluster tests: which node serves which slot, keys chosen per node, direct node clients.
#pragma once

#include <map>

#include "redis_env.h"

namespace core::redis::testing {

class ClusterFixture : public RedisFixture {
 protected:
  void SetUp() override {
    Open(true);
    if (HasFatalFailure()) return;
    auto slots = Cli().Do(ctx_, {"CLUSTER", "SLOTS"});
    ASSERT_TRUE(slots.has_value()) << slots.error().Text();
    for (const auto& r : slots->elements) {
      ASSERT_GE(r.elements.size(), 3u);
      const std::string node = r.elements[2].elements[0].str + ":" + std::to_string(r.elements[2].elements[1].integer);
      ranges_.push_back({r.elements[0].integer, r.elements[1].integer, node});
      nodes_.insert(node);
    }
    ASSERT_GE(nodes_.size(), 3u) << "the test cluster has three masters";
  }

  std::string NodeOfSlot(int64_t slot) const {
    for (const auto& r : ranges_) {
      if (slot >= r.from && slot <= r.to) return r.node;
    }
    return "";
  }

  // A test key (tracked for clean-up) served by the given node.
  std::string KeyOn(const std::string& node, const std::string& name) {
    for (int i = 0;; ++i) {
      std::string candidate = name + "-" + std::to_string(i);
      std::string full = "core-test:redis:" + std::to_string(::getpid()) + ":" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":" + candidate;
      if (NodeOfSlot(KeySlot(full)) == node) return Key(candidate);
    }
  }

  // A plain client on one node (bypasses the cluster routing).
  Opened NodeClient(const std::string& node) {
    auto opened = NewRedisDB(SingleConf(node, 1));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().Text());
    return opened ? *opened : Opened{};
  }

  struct Range {
    int64_t from, to;
    std::string node;
  };
  std::vector<Range> ranges_;
  std::set<std::string> nodes_;
};

}  // namespace core::redis::testing
