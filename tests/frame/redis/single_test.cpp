// The Redis client against one real node (CORE_TEST_REDIS_ADDR).
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/redis/redis.h"
#include "redis_env.h"

namespace core::redis {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Env;
using testing::SingleConf;
using testing::SplitCommas;

class RedisSingleTest : public testing::RedisFixture {
 protected:
  void SetUp() override { Open(false); }
};

TEST(RedisNewTest, PingFailureStopsTheStartWithItsMessage) {
  struct Case {
    const char* name;
    std::string type;
    std::vector<std::string> addrs;
  };
  const std::string live = Env("CORE_TEST_REDIS_ADDR");
  ASSERT_FALSE(live.empty()) << "CORE_TEST_REDIS_ADDR is not set: run scripts/services.sh start";
  const Case cases[] = {
      {"single node on an unused port", "", {"127.0.0.1:1"}},
      {"only the first address counts", "single", {"127.0.0.1:1", live}},
      {"cluster seeds on an unused port", "CLUSTER", {"127.0.0.1:1"}},
      // A cluster client on a plain node: the slot discovery fails, which proves "Cluster" chose the cluster client.
      {"cluster client on a plain node", "Cluster", {live}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::RedisConf conf;
    conf.Type = c.type;
    conf.Addrs = c.addrs;
    auto opened = NewRedisDB(conf);
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(opened.error().Text(), StartsWith("Redis客户端Ping错误: "));
    EXPECT_GT(opened.error().Text().size(), std::string("Redis客户端Ping错误: ").size());
  }
}

TEST(RedisNewTest, PasswordIsSentOnEveryConnection) {
  const std::string live = Env("CORE_TEST_REDIS_ADDR");
  ASSERT_FALSE(live.empty()) << "CORE_TEST_REDIS_ADDR is not set";
  // The test server has no password: a configured one is sent with AUTH and refused, so the start fails.
  config::RedisConf conf = SingleConf(live);
  conf.Password = "not-the-password";
  auto opened = NewRedisDB(conf);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().Text(), StartsWith("Redis客户端Ping错误: "));
  EXPECT_THAT(opened.error().Text(), HasSubstr("AUTH"));
  EXPECT_THAT(opened.error().Text(), ::testing::Not(HasSubstr("not-the-password")));
}

TEST(RedisNewTest, EmptyAddressListIsRefused) {
  auto opened = NewRedisDB(config::RedisConf{});
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().Text(), HasSubstr("Addrs"));
}

TEST(RedisNewTest, SingleNodeUsesTheFirstAddressOnly) {
  const std::string live = Env("CORE_TEST_REDIS_ADDR");
  ASSERT_FALSE(live.empty()) << "CORE_TEST_REDIS_ADDR is not set";
  for (const std::string type : {"", "single", "whatever"}) {
    SCOPED_TRACE(type);
    config::RedisConf conf = SingleConf(live);
    conf.Type = type;
    conf.Addrs = {live, "127.0.0.1:1"};
    auto opened = NewRedisDB(conf);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    auto port = opened->client->Do(Ctx{}, {"CONFIG", "GET", "port"});
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    ASSERT_EQ(port->elements.size(), 2u);
    EXPECT_EQ(port->elements[1].str, live.substr(live.rfind(':') + 1));
    opened->cleanup();
  }
}

TEST_F(RedisSingleTest, StringsAndExpiry) {
  const Ctx& ctx = ctx_;
  auto k = Key("s"), absent = Key("absent");
  ASSERT_TRUE(Cli().Set(ctx, k, "v1", 0ms));
  EXPECT_EQ(Cli().Get(ctx, k).value_or("?"), "v1");
  EXPECT_EQ(Cli().TTL(ctx, k).value_or(0), -1) << "zero expiration sets none";

  auto missing = Cli().Get(ctx, absent);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNil(missing));
  EXPECT_EQ(missing.error().Text(), Nil().Text()) << "the one nil error, wherever its text is defined";

  // 1.5 s is not whole seconds: a millisecond expiry of 1500.
  ASSERT_TRUE(Cli().Set(ctx, k, "v2", 1500ms));
  auto pttl = Cli().PTTL(ctx, k);
  ASSERT_TRUE(pttl.has_value());
  EXPECT_GT(*pttl, 1000);
  EXPECT_LE(*pttl, 1500);
  ASSERT_TRUE(Cli().Set(ctx, k, "v3", 20s));
  auto ttl = Cli().TTL(ctx, k);
  EXPECT_GT(ttl.value_or(0), 10);
  EXPECT_LE(ttl.value_or(0), 20);
  EXPECT_EQ(Cli().TTL(ctx, absent).value_or(0), -2);

  auto lock = Key("lock");
  EXPECT_EQ(Cli().SetNX(ctx, lock, "a", 30s).value_or(false), true);
  EXPECT_EQ(Cli().SetNX(ctx, lock, "b", 30s).value_or(true), false);
  EXPECT_EQ(Cli().Get(ctx, lock).value_or("?"), "a");
  EXPECT_GT(Cli().TTL(ctx, lock).value_or(0), 0);

  EXPECT_EQ(Cli().Expire(ctx, k, 100s).value_or(false), true);
  EXPECT_GT(Cli().TTL(ctx, k).value_or(0), 50);
  EXPECT_EQ(Cli().Expire(ctx, absent, 100s).value_or(true), false);
}

TEST_F(RedisSingleTest, HashesAndNotFoundAgainstFailure) {
  const Ctx& ctx = ctx_;
  auto h = Key("h"), absent = Key("absent"), str = Key("str");
  EXPECT_EQ(Cli().HSet(ctx, h, {{"a", "1"}, {"b", "2"}}).value_or(-1), 2);
  EXPECT_EQ(Cli().HSet(ctx, h, std::map<std::string, std::string>{{"b", "20"}, {"c", "3"}}).value_or(-1), 1);
  EXPECT_EQ(Cli().HMSet(ctx, h, {{"d", "4"}}).value_or(false), true);
  EXPECT_EQ(Cli().HGet(ctx, h, "b").value_or("?"), "20");

  // Absent field and absent key: the not-found result, not an empty text.
  for (const auto& [key, field] : {std::pair{h, std::string("zz")}, std::pair{absent, std::string("a")}}) {
    auto r = Cli().HGet(ctx, key, field);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsNil(r.error()));
  }
  // A real failure is not the not-found result.
  ASSERT_TRUE(Cli().Set(ctx, str, "x", 0ms));
  auto wrong = Cli().HGet(ctx, str, "a");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_FALSE(IsNil(wrong.error()));
  EXPECT_THAT(wrong.error().Text(), StartsWith("WRONGTYPE"));
  auto wrong_all = Cli().HGetAll(ctx, str);
  ASSERT_FALSE(wrong_all.has_value());
  EXPECT_FALSE(IsNil(wrong_all.error()));

  auto all = Cli().HGetAll(ctx, h);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"a", "1"}, {"b", "20"}, {"c", "3"}, {"d", "4"}}));
  auto none = Cli().HGetAll(ctx, absent);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty());

  auto many = Cli().HMGet(ctx, h, {"c", "nope", "a"});
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(*many, (std::vector<std::optional<std::string>>{"3", std::nullopt, "1"}));

  EXPECT_EQ(Cli().HSetNX(ctx, h, "e", "0").value_or(false), true);
  EXPECT_EQ(Cli().HSetNX(ctx, h, "e", "1").value_or(true), false);
  EXPECT_EQ(Cli().HGet(ctx, h, "e").value_or("?"), "0");

  EXPECT_EQ(Cli().HDel(ctx, h, {"a", "b", "nope"}).value_or(-1), 2);
  EXPECT_EQ(Cli().HDel(ctx, absent, {"a"}).value_or(-1), 0);
  EXPECT_EQ(Cli().Exists(ctx, {h, absent, str}).value_or(-1), 2);
  EXPECT_EQ(Cli().Del(ctx, {h, absent, str}).value_or(-1), 2);
  EXPECT_EQ(Cli().Exists(ctx, {h, str}).value_or(-1), 0);
}

TEST_F(RedisSingleTest, BinaryValuesKeepEveryByte) {
  auto k = Key("bin");
  const std::string value("a\0b\r\n\xff", 6);
  ASSERT_TRUE(Cli().HSet(ctx_, k, {{"f", value}}));
  EXPECT_EQ(Cli().HGet(ctx_, k, "f").value_or(""), value);
}

TEST_F(RedisSingleTest, PipelineGivesOneReplyPerCommand) {
  auto s = Key("s"), h = Key("h"), n = Key("n"), absent = Key("absent");
  auto p = Cli().Pipeline();
  EXPECT_EQ(p->Set(s, "v", 0ms), 0u);
  EXPECT_EQ(p->Get(s), 1u);
  EXPECT_EQ(p->HGet(s, "f"), 2u);  // WRONGTYPE for this command only
  EXPECT_EQ(p->Get(absent), 3u);
  EXPECT_EQ(p->Do({"INCR", n}), 4u);
  EXPECT_EQ(p->HSet(h, {{"a", "1"}}), 5u);
  EXPECT_EQ(p->HGetAll(h), 6u);
  auto r = p->Exec(ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 7u);
  const auto& v = *r;
  EXPECT_EQ(v[0].type, Reply::Type::kStatus);
  EXPECT_EQ(v[1].Text().value_or("?"), "v");
  EXPECT_TRUE(v[2].IsError());
  EXPECT_THAT(v[2].str, StartsWith("WRONGTYPE"));
  EXPECT_TRUE(v[3].IsNil());
  EXPECT_TRUE(IsNil(v[3].Text()));
  EXPECT_EQ(v[4].Integer().value_or(0), 1);
  EXPECT_EQ(v[5].Integer().value_or(0), 1);
  ASSERT_EQ(v[6].elements.size(), 2u);
  EXPECT_EQ(v[6].elements[1].str, "1");

  // The first refused command is the pipeline's failure when asked for one.
  auto st = FirstError(v);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), StartsWith("WRONGTYPE"));

  // Exec empties the queue.
  EXPECT_EQ(p->Len(), 0u);
  auto again = p->Exec(ctx_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(Cli().Get(ctx_, n).value_or("?"), "1");
}

TEST_F(RedisSingleTest, TransactionAppliesAllOrReportsTheDiscard) {
  auto a = Key("a"), b = Key("b"), s = Key("s");
  {
    auto tx = Cli().TxPipeline();
    tx->HSetNX(a, "id", "0");
    tx->HMSet(a, {{"id", "json"}});
    tx->HDel(b, {"x"});
    tx->Set(s, "text", 0ms);
    tx->HGet(s, "f");  // fails when it runs; the others still apply (no rollback in Redis)
    auto r = tx->Exec(ctx_);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ((*r)[0].integer, 1);
    EXPECT_EQ((*r)[1].str, "OK");
    EXPECT_EQ((*r)[2].integer, 0);
    EXPECT_TRUE((*r)[4].IsError());
    EXPECT_EQ(Cli().HGet(ctx_, a, "id").value_or("?"), "json");
  }
  {
    // A command refused while queueing discards the whole transaction: nothing is applied.
    auto tx = Cli().TxPipeline();
    tx->HSet(b, {{"f", "1"}});
    tx->Do({"NOSUCHCOMMAND", b});
    auto r = tx->Exec(ctx_);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), StartsWith("EXECABORT"));
    EXPECT_EQ(Cli().Exists(ctx_, {b}).value_or(-1), 0);
  }
  {
    auto tx = Cli().TxPipeline();
    tx->HSet(b, {{"f", "1"}});
    tx->HDel(a, {"id"});
    EXPECT_TRUE(tx->Run(ctx_).has_value());
    EXPECT_EQ(Cli().HGet(ctx_, b, "f").value_or("?"), "1");
    EXPECT_TRUE(IsNil(Cli().HGet(ctx_, a, "id")));
  }
}

TEST_F(RedisSingleTest, ScriptFallsBackToEvalAfterScriptFlush) {
  auto k = Key("k");
  Script script("redis.call('SET', KEYS[1], ARGV[1]) return redis.call('GET', KEYS[1])");
  EXPECT_EQ(script.Hash().size(), 40u);
  auto exists = [&] {
    auto r = Cli().Do(ctx_, {"SCRIPT", "EXISTS", script.Hash()});
    return r.has_value() && r->elements.size() == 1 && r->elements[0].integer == 1;
  };
  for (const char* round : {"first", "after flush"}) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Cli().Do(ctx_, {"SCRIPT", "FLUSH"}));
    ASSERT_FALSE(exists());
    auto r = Cli().RunScript(ctx_, script, {k}, {round});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->str, round);
    EXPECT_TRUE(exists()) << "EVAL loads the script, so the digest works from now on";
    auto again = Cli().RunScript(ctx_, script, {k}, {"x"});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->str, "x");
  }
  // A script's own error is the failure; a nil answer is a nil reply.
  auto bad = Cli().RunScript(ctx_, Script("return redis.error_reply('BOOM broken')"), {}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr("BOOM broken"));
  auto nil = Cli().RunScript(ctx_, Script("return redis.call('GET', KEYS[1])"), {Key("absent")}, {});
  ASSERT_TRUE(nil.has_value());
  EXPECT_TRUE(nil->IsNil());
}

TEST_F(RedisSingleTest, UnlockDeletesOnlyTheHoldersValue) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: no key
    std::string value;
    bool key_left;
  } cases[] = {
      {"own value", "token-1", "token-1", false},
      {"another holder's value", "token-2", "token-1", true},
      {"absent key", std::nullopt, "token-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = Key(c.name);
    if (c.stored) ASSERT_TRUE(Cli().SetNX(ctx_, k, *c.stored, 30s).value_or(false));
    auto st = Cli().Unlock(ctx_, k, c.value);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(Cli().Exists(ctx_, {k}).value_or(-1), c.key_left ? 1 : 0);
    if (c.key_left) EXPECT_EQ(Cli().Get(ctx_, k).value_or("?"), *c.stored);
  }
}

TEST_F(RedisSingleTest, DoPassesAnyCommand) {
  auto z = Key("z");
  ASSERT_TRUE(Cli().Do(ctx_, {"ZADD", z, "2", "b", "1", "a"}));
  auto r = Cli().Do(ctx_, {"ZRANGE", z, "0", "-1", "WITHSCORES"});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->type, Reply::Type::kArray);
  ASSERT_EQ(r->elements.size(), 4u);
  EXPECT_EQ(r->elements[0].str, "a");
  EXPECT_EQ(r->elements[3].str, "2");
  auto nil = Cli().Do(ctx_, {"GET", Key("absent")});
  ASSERT_TRUE(nil.has_value());
  EXPECT_TRUE(nil->IsNil());
  auto err = Cli().Do(ctx_, {"NOSUCHCOMMAND"});
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().Text(), StartsWith("ERR"));
  EXPECT_FALSE(Cli().Do(ctx_, {}).has_value());
}

TEST_F(RedisSingleTest, ContextAndClosedClientStopCallsBeforeSending) {
  auto k = Key("k");
  Ctx cancelled;
  cancelled.Cancel();
  auto r = Cli().Set(cancelled, k, "v", 0ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "context canceled");
  Ctx expired = Ctx{}.WithTimeout(0ms);
  EXPECT_EQ(Cli().Get(expired, k).error().Text(), "context deadline exceeded");
  EXPECT_EQ(Cli().Exists(ctx_, {k}).value_or(-1), 0) << "nothing was sent";

  opened_.cleanup();
  opened_.cleanup();  // idempotent
  auto closed = Cli().Get(ctx_, k);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "redis: client is closed");
  EXPECT_EQ(Cli().Pipeline()->Exec(ctx_).value_or(std::vector<Reply>{}).size(), 0u);
  auto p = Cli().Pipeline();
  p->Get(k);
  EXPECT_FALSE(p->Exec(ctx_).has_value());
  keys_.clear();
}

TEST(RedisSinglePoolTest, ConcurrentTasksShareASmallPool) {
  const std::string live = Env("CORE_TEST_REDIS_ADDR");
  ASSERT_FALSE(live.empty()) << "CORE_TEST_REDIS_ADDR is not set";
  auto opened = NewRedisDB(SingleConf(live, 2));
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Client& cli = *opened->client;
  const std::string k = "core-test:redis:" + std::to_string(::getpid()) + ":pool";
  (void)cli.Del(Ctx{}, {k});
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (i % 10 == 0) {
          auto p = cli.Pipeline();
          p->Do({"INCR", k});
          p->Do({"INCR", k});
          auto r = p->Exec(Ctx{});
          if (!r || r->size() != 2) ++failures;
        } else if (!cli.Do(Ctx{}, {"INCRBY", k, "2"})) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cli.Get(Ctx{}, k).value_or("?"), std::to_string(8 * 100 * 2));
  (void)cli.Del(Ctx{}, {k});
  opened->cleanup();
}

TEST(RedisSinglePoolTest, ConnectionClosedByTheServerIsReplaced) {
  const std::string live = Env("CORE_TEST_REDIS_ADDR");
  ASSERT_FALSE(live.empty()) << "CORE_TEST_REDIS_ADDR is not set";
  auto opened = NewRedisDB(SingleConf(live, 1));
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Client& cli = *opened->client;
  auto id = cli.Do(Ctx{}, {"CLIENT", "ID"});
  ASSERT_TRUE(id.has_value());
  // Kill exactly our pooled connection from another client (the shared server's other clients are left alone).
  auto other = NewRedisDB(SingleConf(live, 1));
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->client->Do(Ctx{}, {"CLIENT", "KILL", "ID", std::to_string(id->integer)}));
  other->cleanup();
  // The pool notices the closed connection before use and dials a new one.
  auto next = cli.Do(Ctx{}, {"CLIENT", "ID"});
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_NE(next->integer, id->integer);
  opened->cleanup();
}

TEST(RedisKeySlotTest, MatchesTheClusterHash) {
  struct Case {
    std::string key;
    uint16_t slot;
  } cases[] = {
      {"123456789", 0x31C3 & 16383},  // the CRC16/XMODEM check value
      {"foo", 12182},
      {"", 0},
      {"{user1000}.following", KeySlot("user1000")},
      {"foo{}{bar}", KeySlot("foo{}{bar}")},  // empty first tag: the whole key
      {"foo{{bar}}zap", KeySlot("{bar")},
      {"foo{bar}{zap}", KeySlot("bar")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KeySlot(c.key), c.slot);
  }
  EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));
}

TEST(RedisReplyTest, ConversionsAndNil) {
  EXPECT_EQ(Reply::Int(42).Text().value_or(""), "42");
  EXPECT_EQ(Reply::String("17").Integer().value_or(0), 17);
  EXPECT_FALSE(Reply::String("x").Integer().has_value());
  EXPECT_TRUE(IsNil(Reply::NilReply().Integer()));
  EXPECT_EQ(Reply::ErrorReply("ERR x").Text().error().Text(), "ERR x");
  EXPECT_FALSE(Reply::ErrorReply("ERR x").AsStatus().has_value());
  // The not-found result stays recognisable when a response error wraps it.
  Error wrapped = WrapResponse(Nil(), 400, 100030006, Json::object(), "查询数据错误");
  EXPECT_TRUE(IsNil(wrapped));
  EXPECT_FALSE(IsNil(Errorf("ERR something")));
}

// ---- the ring ----

TEST(RedisRingTest, DisabledMeansNoRingAndAHarmlessCleanup) {
  config::RateLimiterConf limiter;
  limiter.Enable = false;
  auto r = NewRing(limiter, SingleConf("127.0.0.1:1"));
  EXPECT_EQ(r.ring, nullptr);
  ASSERT_TRUE(static_cast<bool>(r.cleanup));
  r.cleanup();
}

TEST(RedisRingTest, ShardsAreNamedByPositionAndHashedConsistently) {
  config::RateLimiterConf limiter;
  limiter.Enable = true;
  // Nothing is dialled: names and placement only.
  config::RedisConf two = SingleConf("127.0.0.1:1");
  two.Addrs = {"127.0.0.1:1", "127.0.0.1:2"};
  config::RedisConf three = two;
  three.Addrs.push_back("127.0.0.1:3");
  auto r2 = NewRing(limiter, two);
  auto r3 = NewRing(limiter, three);
  ASSERT_NE(r2.ring, nullptr);
  std::map<std::string, int> count2, count3;
  int moved = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "rate:p" + std::to_string(i) + ":rate";
    const std::string s2 = r2.ring->ShardName(key), s3 = r3.ring->ShardName(key);
    EXPECT_EQ(s2, r2.ring->ShardName(key));
    ++count2[s2];
    ++count3[s3];
    // Adding a shard only moves keys onto the new shard.
    if (s3 != s2) {
      EXPECT_EQ(s3, "2") << key;
      ++moved;
    }
  }
  EXPECT_EQ(count2.size(), 2u);
  EXPECT_EQ(count3.size(), 3u);
  EXPECT_GT(count2["0"], 900);
  EXPECT_GT(count2["1"], 900);
  EXPECT_GT(moved, 500);
  EXPECT_LT(moved, 1500);
  EXPECT_EQ(r2.ring->ShardName("{tag}a"), r2.ring->ShardName("{tag}b"));
  r2.cleanup();
  r3.cleanup();

  auto empty = NewRing(limiter, config::RedisConf{});
  ASSERT_NE(empty.ring, nullptr);
  EXPECT_EQ(empty.ring->Shard("k"), nullptr);
  EXPECT_FALSE(empty.ring->RunScript(Ctx{}, Script("return 1"), {"k"}, {}).has_value());
}

TEST(RedisRingTest, ScriptRunsOnTheKeysShardInTheConfiguredDatabase) {
  const std::string live = Env("CORE_TEST_REDIS_ADDR");
  ASSERT_FALSE(live.empty()) << "CORE_TEST_REDIS_ADDR is not set";
  config::RateLimiterConf limiter;
  limiter.Enable = true;
  limiter.RedisDB = 3;
  config::RedisConf conf = SingleConf(live);
  conf.Addrs = {live, "127.0.0.1:1"};  // shard "1" is unreachable: only keys of shard "0" may be used
  auto r = NewRing(limiter, conf);
  ASSERT_NE(r.ring, nullptr);
  std::string key;
  for (int i = 0; key.empty(); ++i) {
    std::string k = "core-test:redis:" + std::to_string(::getpid()) + ":ring" + std::to_string(i);
    if (r.ring->ShardName(k) == "0") key = k;
  }
  Script script("redis.call('SET', KEYS[1], ARGV[1], 'EX', 60) return redis.call('GET', KEYS[1])");
  auto out = r.ring->RunScript(Ctx{}, script, {key}, {"7"});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->str, "7");
  Client* shard = r.ring->Shard(key);
  ASSERT_NE(shard, nullptr);
  auto info = shard->Do(Ctx{}, {"CLIENT", "INFO"});
  ASSERT_TRUE(info.has_value());
  EXPECT_THAT(info->str, HasSubstr(" db=3 "));
  // The main client works in database 0: the key is not there.
  auto main = NewRedisDB(SingleConf(live));
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->client->Exists(Ctx{}, {key}).value_or(-1), 0);
  EXPECT_EQ(shard->Get(Ctx{}, key).value_or("?"), "7");
  (void)shard->Del(Ctx{}, {key});
  main->cleanup();
  r.cleanup();
}

}  // namespace
}  // namespace core::redis
