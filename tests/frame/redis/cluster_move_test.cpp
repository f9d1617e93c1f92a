// Redirects: a slot of the test cluster is moved to another master while a client holds the old slot map (MOVED),
// and keys are asked for while the slot is migrating (ASK). The slot is moved back afterwards. Registered with the
// service lock because it changes the shared cluster's layout for a while.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_env.h"

namespace core::redis {
namespace {

using namespace std::chrono_literals;

class RedisClusterMoveTest : public testing::ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    if (HasFatalFailure()) return;
    tag_ = "{core-test-move-" + std::to_string(::getpid()) + "}";
    slot_ = KeySlot(tag_);
    home_ = NodeOfSlot(slot_);
    for (const auto& n : nodes_) {
      if (n != home_) {
        away_ = n;
        break;
      }
    }
    for (const auto& n : nodes_) {
      auto c = NodeClient(n);
      ASSERT_TRUE(c.client);
      auto id = c.client->Do(ctx_, {"CLUSTER", "MYID"});
      ASSERT_TRUE(id.has_value()) << id.error().Text();
      ids_[n] = id->str;
      direct_[n] = c;
    }
  }

  void TearDown() override {
    // Whatever happened, the slot goes home and every node forgets the migration.
    if (!home_.empty() && NodeOwning() != home_) MoveSlot(away_, home_);
    for (auto& [n, c] : direct_) {
      if (c.client) (void)c.client->Do(ctx_, {"CLUSTER", "SETSLOT", std::to_string(slot_), "STABLE"});
    }
    ClusterFixture::TearDown();
    for (auto& [n, c] : direct_) {
      if (c.cleanup) c.cleanup();
    }
  }

  Client& Node(const std::string& n) { return *direct_.at(n).client; }

  std::string NodeOwning() {
    auto slots = Node(home_).Do(ctx_, {"CLUSTER", "SLOTS"});
    if (!slots) return "";
    for (const auto& r : slots->elements) {
      if (slot_ >= r.elements[0].integer && slot_ <= r.elements[1].integer) {
        return r.elements[2].elements[0].str + ":" + std::to_string(r.elements[2].elements[1].integer);
      }
    }
    return "";
  }

  void Begin(const std::string& from, const std::string& to) {
    const std::string s = std::to_string(slot_);
    ASSERT_TRUE(Node(to).Do(ctx_, {"CLUSTER", "SETSLOT", s, "IMPORTING", ids_[from]}));
    ASSERT_TRUE(Node(from).Do(ctx_, {"CLUSTER", "SETSLOT", s, "MIGRATING", ids_[to]}));
  }

  void Finish(const std::string& from, const std::string& to) {
    const std::string s = std::to_string(slot_);
    auto keys = Node(from).Do(ctx_, {"CLUSTER", "GETKEYSINSLOT", s, "1000"});
    ASSERT_TRUE(keys.has_value()) << keys.error().Text();
    if (!keys->elements.empty()) {
      auto hp = to.substr(0, to.rfind(':'));
      std::vector<std::string> migrate{"MIGRATE", hp, to.substr(to.rfind(':') + 1), "", "0", "5000", "KEYS"};
      for (const auto& k : keys->elements) migrate.push_back(k.str);
      auto m = Node(from).Do(ctx_, migrate);
      ASSERT_TRUE(m.has_value()) << m.error().Text();
    }
    // The new owner first (it bumps its epoch), then the old one, then the rest.
    ASSERT_TRUE(Node(to).Do(ctx_, {"CLUSTER", "SETSLOT", s, "NODE", ids_[to]}));
    ASSERT_TRUE(Node(from).Do(ctx_, {"CLUSTER", "SETSLOT", s, "NODE", ids_[to]}));
    for (const auto& n : nodes_) {
      if (n != to && n != from) ASSERT_TRUE(Node(n).Do(ctx_, {"CLUSTER", "SETSLOT", s, "NODE", ids_[to]}));
    }
  }

  void MoveSlot(const std::string& from, const std::string& to) {
    Begin(from, to);
    Finish(from, to);
  }

  std::string tag_;
  uint16_t slot_ = 0;
  std::string home_, away_;
  std::map<std::string, std::string> ids_;
  std::map<std::string, Opened> direct_;
};

TEST_F(RedisClusterMoveTest, AskDuringMigrationAndMovedAfterIt) {
  const std::string k = Key(tag_ + "held"), fresh = Key(tag_ + "fresh"), piped = Key(tag_ + "piped");
  ASSERT_TRUE(Cli().HSet(ctx_, k, {{"f", "1"}}));  // the client now knows the slot's home

  Begin(home_, away_);
  if (HasFatalFailure()) return;
  // The held key is still served at home; an absent key is answered with ASK and created on the importing node.
  EXPECT_EQ(Cli().HGet(ctx_, k, "f").value_or("?"), "1");
  ASSERT_TRUE(Cli().HSet(ctx_, fresh, {{"f", "2"}})) << "ASK followed";
  auto p = Cli().Pipeline();
  p->HSet(piped, {{"f", "3"}});
  p->HGet(k, "f");
  auto r = p->Exec(ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].integer, 1);
  EXPECT_EQ((*r)[1].str, "1");
  Finish(home_, away_);
  if (HasFatalFailure()) return;
  ASSERT_EQ(NodeOwning(), away_);

  // The client's map still points home: MOVED, followed, for commands, pipelines and transactions.
  EXPECT_EQ(Cli().HGet(ctx_, k, "f").value_or("?"), "1");
  EXPECT_EQ(Cli().HGet(ctx_, fresh, "f").value_or("?"), "2");
  auto fresh_client = NewRedisDB([&] {
    config::RedisConf c;
    c.Type = "cluster";
    c.Addrs = cluster_addrs_;
    return c;
  }());
  ASSERT_TRUE(fresh_client.has_value());

  MoveSlot(away_, home_);  // and back: the main client's map is stale again
  if (HasFatalFailure()) return;
  auto p2 = Cli().Pipeline();
  p2->HGet(piped, "f");
  p2->HGet(fresh, "f");
  auto r2 = p2->Exec(ctx_);
  ASSERT_TRUE(r2.has_value()) << r2.error().Text();
  EXPECT_EQ((*r2)[0].str, "3");
  EXPECT_EQ((*r2)[1].str, "2");

  auto tx = fresh_client->client->TxPipeline();  // learnt the slot while it was away
  tx->HSet(k, {{"g", "tx"}});
  tx->HDel(fresh, {"f"});
  auto rt = tx->Exec(ctx_);
  ASSERT_TRUE(rt.has_value()) << rt.error().Text();
  EXPECT_EQ((*rt)[0].integer, 1);
  EXPECT_EQ((*rt)[1].integer, 1);
  EXPECT_EQ(Node(home_).HGet(ctx_, k, "g").value_or("?"), "tx");
  fresh_client->cleanup();
}

}  // namespace
}  // namespace core::redis
