// The cluster client against the 3-master test cluster (CORE_TEST_REDIS_CLUSTER_ADDRS).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_env.h"

namespace core::redis {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Env;
using testing::SplitCommas;

class RedisClusterTest : public testing::ClusterFixture {
 protected:
  // One key per master, in node order.
  std::vector<std::string> KeysOnEveryNode(const std::string& name) {
    std::vector<std::string> keys;
    // nodes_ is a sorted set, so index i means the same node in every call. KeyOn tries name-0,
    // name-1 and so on until the slot of the full key belongs to that node, so the number in a key
    // says nothing about the node.
    for (const auto& n : nodes_) keys.push_back(KeyOn(n, name));
    return keys;
  }
};

TEST_F(RedisClusterTest, SlotHashAgreesWithTheServer) {
  // The samples cover the hash tag rules: a{b}c hashes only "b", x{}y has an empty tag and is
  // hashed whole, and {{a}} hashes "{a", the text between the first opening brace and the next
  // closing one.
  for (const std::string key : {"foo", "{user1000}.following", "a{b}c", "x{}y", "{{a}}", "123456789",
                                "rate:default:rate", "p1:user:lock"}) {
    SCOPED_TRACE(key);
    auto server = Cli().Do(ctx_, {"CLUSTER", "KEYSLOT", key});
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    EXPECT_EQ(KeySlot(key), server->integer);
  }
}

TEST_F(RedisClusterTest, HashesOnKeysOfDifferentNodes) {
  auto keys = KeysOnEveryNode("h");
  for (size_t i = 0; i < keys.size(); ++i) {
    // HSET answers with the number of new fields, here f and g. The fallback -1 can never be a
    // count, so an error fails the comparison as well.
    ASSERT_EQ(Cli().HSet(ctx_, keys[i], {{"f", std::to_string(i)}, {"g", "x"}}).value_or(-1), 2) << keys[i];
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(Cli().HGet(ctx_, keys[i], "f").value_or("?"), std::to_string(i));
    EXPECT_TRUE(IsNil(Cli().HGet(ctx_, keys[i], "nope")));
    EXPECT_EQ(Cli().HGetAll(ctx_, keys[i]).value_or(std::map<std::string, std::string>{}).size(), 2u);
    // f already exists, so false is expected; the fallback is true so that an error cannot pass
    // for it.
    EXPECT_EQ(Cli().HSetNX(ctx_, keys[i], "f", "y").value_or(true), false);
    EXPECT_EQ(Cli().HMGet(ctx_, keys[i], {"g", "nope"}).value_or(std::vector<std::optional<std::string>>{}),
              (std::vector<std::optional<std::string>>{"x", std::nullopt}));
    // The value really lives on the node that serves the slot.
    auto direct = NodeClient(NodeOfSlot(KeySlot(keys[i])));
    ASSERT_TRUE(direct.client);
    // This client does not follow redirects: a node that does not serve the slot would answer with
    // an error, and the value would read "?".
    EXPECT_EQ(direct.client->HGet(ctx_, keys[i], "f").value_or("?"), std::to_string(i));
    seen.insert(NodeOfSlot(KeySlot(keys[i])));
    direct.cleanup();
  }
  EXPECT_EQ(seen.size(), 3u);
  // Multi-key commands across slots are split and counted together.
  std::vector<std::string> with_absent = keys;
  with_absent.push_back(Key("absent"));
  // Three keys on three nodes plus one that was never written: the partial counts have to add up
  // to 3, not 4.
  EXPECT_EQ(Cli().Exists(ctx_, with_absent).value_or(-1), 3);
  EXPECT_EQ(Cli().Del(ctx_, with_absent).value_or(-1), 3);
  EXPECT_EQ(Cli().Exists(ctx_, with_absent).value_or(-1), 0);
}

TEST_F(RedisClusterTest, PipelineAcrossSlotsKeepsOneReplyPerCommandInOrder) {
  auto keys = KeysOnEveryNode("p");
  auto p = Cli().Pipeline();
  // Interleaved over the three nodes; each node's commands must keep their order (SET then GET then INCR).
  std::vector<size_t> set_at, get_at, incr_at;
  // Each queueing call returns the position of its reply in the result of Exec. The positions are
  // kept because the commands are spread over the nodes while the replies must come back in
  // queueing order.
  for (const auto& k : keys) set_at.push_back(p->Set(k, "10", 0ms));
  for (const auto& k : keys) get_at.push_back(p->Get(k));
  for (const auto& k : keys) incr_at.push_back(p->Do({"INCR", k}));
  // The key holds a string by then, so the server refuses a hash read. That error has to stay in
  // its own reply and not fail the whole Exec.
  const size_t wrong = p->HGet(keys[1], "f");
  const size_t absent = p->Get(Key("absent"));
  // PING has no key and so no slot; the client has to choose a node for it and still put the
  // answer in its place.
  const size_t keyless = p->Do({"PING"});
  auto r = p->Exec(ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), keys.size() * 3 + 3);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ((*r)[set_at[i]].str, "OK");
    EXPECT_EQ((*r)[get_at[i]].str, "10");
    // 11 is possible only if SET "10" ran before INCR, and the GET above reads "10" only if it ran
    // between the two.
    EXPECT_EQ((*r)[incr_at[i]].integer, 11);
  }
  EXPECT_THAT((*r)[wrong].str, StartsWith("WRONGTYPE"));
  EXPECT_TRUE((*r)[absent].IsNil());
  EXPECT_EQ((*r)[keyless].str, "PONG");
}

TEST_F(RedisClusterTest, TransactionRunsOneMultiExecPerSlotInOrder) {
  auto keys = KeysOnEveryNode("t");
  {
    auto tx = Cli().TxPipeline();
    tx->HSetNX(keys[0], "id", "0");
    tx->HSet(keys[1], {{"id", "a"}});
    // keys[0] is used again after keys[1], so commands 0 and 2 share one transaction while their
    // replies still belong at positions 0 and 2.
    tx->HMSet(keys[0], {{"v", "json"}});
    tx->HDel(keys[2], {"id"});
    tx->HSet(keys[2], {{"id", "c"}});
    auto r = tx->Exec(ctx_);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ((*r)[0].integer, 1);
    EXPECT_EQ((*r)[1].integer, 1);
    EXPECT_EQ((*r)[2].str, "OK");
    // HDEL finds nothing to delete and HSET then adds the field. In the opposite order HDEL would
    // answer 1 and "id" would be gone.
    EXPECT_EQ((*r)[3].integer, 0);
    EXPECT_EQ((*r)[4].integer, 1);
    EXPECT_EQ(Cli().HGet(ctx_, keys[0], "v").value_or("?"), "json");
    EXPECT_EQ(Cli().HGet(ctx_, keys[2], "id").value_or("?"), "c");
  }
  {
    // The second slot's part is discarded by the server: the first slot's part stays applied, the third is not sent.
    auto tx = Cli().TxPipeline();
    tx->HSet(keys[0], {{"second", "1"}});
    tx->HSet(keys[1], {{"second", "1"}});
    // Naming keys[1] puts the unknown command into the second slot's transaction. The server
    // refuses it while queueing, and EXEC then drops that whole transaction.
    tx->Do({"NOSUCHCOMMAND", keys[1]});
    tx->HSet(keys[2], {{"second", "1"}});
    auto r = tx->Exec(ctx_);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), StartsWith("EXECABORT"));
    // Atomicity ends at the slot: what an earlier slot has applied is not rolled back when a later
    // one fails.
    EXPECT_EQ(Cli().HGet(ctx_, keys[0], "second").value_or("?"), "1");
    EXPECT_TRUE(IsNil(Cli().HGet(ctx_, keys[1], "second")));
    EXPECT_TRUE(IsNil(Cli().HGet(ctx_, keys[2], "second")));
  }
  {
    // Keys of one slot share one MULTI/EXEC: a hash tag keeps them together.
    auto a = Key("{same}a"), b = Key("{same}b");
    // Only the text inside the braces is hashed, so the two names share a slot although they
    // differ after the tag.
    ASSERT_EQ(KeySlot(a), KeySlot(b));
    auto tx = Cli().TxPipeline();
    tx->Set(a, "1", 0ms);
    tx->Set(b, "2", 0ms);
    tx->Do({"NOSUCHCOMMAND", a});
    EXPECT_FALSE(tx->Exec(ctx_).has_value());
    // Here the bad command sits in the same transaction as both SETs, so neither of them is
    // applied, unlike the first slot's part above.
    EXPECT_EQ(Cli().Exists(ctx_, {a, b}).value_or(-1), 0);
  }
}

TEST_F(RedisClusterTest, ScriptsUnlockAndFallbackOnEveryNode) {
  auto keys = KeysOnEveryNode("lock");
  for (const auto& n : nodes_) {
    auto direct = NodeClient(n);
    ASSERT_TRUE(direct.client);
    // Sent to each node directly, since every master keeps its own script cache. With the caches
    // empty, the first run on each node meets a script the server does not know.
    ASSERT_TRUE(direct.client->Do(ctx_, {"SCRIPT", "FLUSH"}));
    direct.cleanup();
  }
  Script script("return redis.call('INCR', KEYS[1])");
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    auto r = Cli().RunScript(ctx_, script, {k}, {});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // INCR on an absent key gives 1, so the script took effect exactly once; a fallback that ran
    // it twice would give 2.
    EXPECT_EQ(r->integer, 1);
    EXPECT_EQ(Cli().RunScript(ctx_, script, {k}, {}).value_or(Reply{}).integer, 2);
    // The script left a counter under this key, and SetNX succeeds only on an absent one.
    ASSERT_TRUE(Cli().Del(ctx_, {k}));
    ASSERT_TRUE(Cli().SetNX(ctx_, k, "mine", 30s).value_or(false));
    // Unlocking with another owner's value is no error but leaves the lock in place, so only the
    // Exists check tells the two outcomes apart.
    EXPECT_TRUE(Cli().Unlock(ctx_, k, "theirs").has_value());
    EXPECT_EQ(Cli().Exists(ctx_, {k}).value_or(-1), 1);
    EXPECT_TRUE(Cli().Unlock(ctx_, k, "mine").has_value());
    EXPECT_EQ(Cli().Exists(ctx_, {k}).value_or(-1), 0);
  }
}

TEST(RedisClusterSeedTest, ADeadSeedIsSkippedAndAnyCaseSelectsTheCluster) {
  auto addrs = SplitCommas(Env("CORE_TEST_REDIS_CLUSTER_ADDRS"));
  ASSERT_FALSE(addrs.empty()) << "CORE_TEST_REDIS_CLUSTER_ADDRS is not set: run scripts/services.sh start";
  for (const std::string type : {"cluster", "Cluster", "CLUSTER"}) {
    SCOPED_TRACE(type);
    config::RedisConf conf;
    conf.Type = type;
    // The unreachable address comes first, so opening has to get past it to the live seed.
    conf.Addrs = {"127.0.0.1:1", addrs.front()};
    auto opened = NewRedisDB(conf);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    // Keys of every slot range work, which a single node on one seed could not do.
    for (int i = 0; i < 30; ++i) {
      const std::string k = "core-test:redis:" + std::to_string(::getpid()) + ":seed" + std::to_string(i);
      // The expiry removes the key if the test stops before the Del.
      ASSERT_TRUE(opened->client->Set(Ctx{}, k, "1", 60s)) << k;
      EXPECT_EQ(opened->client->Del(Ctx{}, {k}).value_or(0), 1);
    }
    opened->cleanup();
  }
  // A single-node client on a cluster seed gets redirects it does not follow.
  config::RedisConf single;
  // Type keeps its default here, and that gives the single-node client.
  single.Addrs = {addrs.front()};
  auto plain = NewRedisDB(single);
  ASSERT_TRUE(plain.has_value());
  bool moved = false;
  // One seed serves only part of the slots, so among 30 different keys some belong to other
  // masters; the first redirect ends the loop. The keys are only read, so nothing is left to
  // delete.
  for (int i = 0; i < 30 && !moved; ++i) {
    auto r = plain->client->Get(Ctx{}, "core-test:redis:moved" + std::to_string(i));
    // An absent key in one of the seed's own slots yields no value either, so the error text is
    // checked to count redirects alone.
    moved = !r.has_value() && r.error().Text().starts_with("MOVED");
  }
  EXPECT_TRUE(moved);
  plain->cleanup();
}

}  // namespace
}  // namespace core::redis
