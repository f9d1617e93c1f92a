// The shared parts of the entity caches: the in-process expiring map, the key scheme and the Redis helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache.h"
#include "cache/caches.h"
#include "cache/expiring.h"
#include "cache_env.h"

namespace core::cache {
namespace {

using namespace std::chrono_literals;
// Checks the in-process expiring map by moving a fake clock by hand, so no test waits for real
// time. The map tests share this fixture's clock, which has to be handed to each cache when it is
// built. The key test is pure string joining. The helper tests write hash fields through the
// client under test and read them back through a second one, then repeat the calls against a Redis
// that is not running to see the error texts.
class ExpiringCacheTest : public ::testing::Test {
 protected:
  void Advance(std::chrono::milliseconds d) { clock_->Advance(d); }
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
};

TEST_F(ExpiringCacheTest, ItemsLiveTheirLifetimeAndAreMissesAfterwardsBeforeAnySweep) {
  ExpiringCache<std::string> c(clock_);
  auto v = std::make_shared<const std::string>("x");
  c.Set("k", v);
  Advance(59s);
  ASSERT_NE(c.Get("k"), nullptr);
  EXPECT_EQ(c.Get("k").get(), v.get()) << "a hit hands out the stored object itself";
  Advance(1s);
  // The bound is exclusive: an item aged 59 s is a hit, one aged exactly 60 s is a miss.
  EXPECT_EQ(c.Get("k"), nullptr) << "60 seconds after the store the item is gone";
  EXPECT_EQ(c.Len(), 1u) << "only the sweep frees the expired item";
  c.Sweep();
  EXPECT_EQ(c.Len(), 0u);
}

TEST_F(ExpiringCacheTest, CachesWithoutAClockStopTheProcessWhereTheyAreBuilt) {
  // Wiring that forgets the clock is told at once, by name, not by a null read at the first lifetime.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Caches caches(nullptr), "cache::Caches was built without a clock");
  EXPECT_DEATH(ExpiringCache<int> c(nullptr), "cache::ExpiringCache was built without a clock");
}

TEST_F(ExpiringCacheTest, StoringAgainRestartsTheLifetimeAndAHitDoesNot) {
  ExpiringCache<int> c(clock_);
  c.Set("k", std::make_shared<const int>(1));
  Advance(50s);
  ASSERT_NE(c.Get("k"), nullptr);  // a hit
  c.Set("j", std::make_shared<const int>(2));
  c.Set("j", std::make_shared<const int>(3));
  Advance(20s);
  // Stored at 0 s and read at 70 s. Had the hit at 50 s restarted the lifetime, the item would
  // have lived until 110 s.
  EXPECT_EQ(c.Get("k"), nullptr) << "the hit at 50 s did not extend the item";
  // Back to 50 s, the moment "j" was stored, so that "j" and the new "k" are both 59 s old at the
  // last reads. Without the step back "j" would be 79 s old and gone.
  Advance(-20s);
  c.Set("k", std::make_shared<const int>(4));
  Advance(59s);
  ASSERT_NE(c.Get("k"), nullptr);
  EXPECT_EQ(*c.Get("k"), 4);
  EXPECT_EQ(*c.Get("j"), 3) << "the later store replaced the item";
}

TEST_F(ExpiringCacheTest, SweepKeepsLiveItemsAndDeleteOfAnAbsentKeyIsHarmless) {
  ExpiringCache<int> c(clock_);
  c.Set("old", std::make_shared<const int>(1));
  Advance(30s);
  c.Set("new", std::make_shared<const int>(2));
  Advance(40s);
  // At 70 s "old" is 70 s old and is freed, while "new", stored at 30 s, is 40 s old and stays.
  c.Sweep();
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_NE(c.Get("new"), nullptr);
  c.Delete("absent");
  c.Delete("new");
  EXPECT_EQ(c.Get("new"), nullptr);
  EXPECT_EQ(c.Len(), 0u);
}

TEST(CacheKeyTest, PartsAreJoinedWithColonsWithoutEscaping) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string want;
  } cases[] = {
      {{"p1", "dept"}, "p1:dept"}, {{"p1", "d1"}, "p1:d1"},
      {{"", "dept"}, ":dept"},     {{"p1", "d1", "dept", "lock"}, "p1:d1:dept:lock"},
      {{"p:1", "t"}, "p:1:t"},     {{"p1"}, "p1"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetKey(c.parts), c.want);
}

class CacheHelpersTest : public testing::CacheFixture {};

TEST_F(CacheHelpersTest, UpdateWritesOneFieldWithoutExpiryAndDeleteOfAnAbsentFieldSucceeds) {
  ASSERT_TRUE(Update(ctx_, Cli(), project_, "dept", "d1", R"({"id":"d1"})"));
  EXPECT_EQ(HGet(K("dept"), "d1"), R"({"id":"d1"})");
  auto ttl = Raw().TTL(ctx_, K("dept"));
  ASSERT_TRUE(ttl.has_value());
  // Redis answers -1 for a key without expiry and -2 for a missing key, so this also shows that
  // the hash exists.
  EXPECT_EQ(*ttl, -1);
  EXPECT_TRUE(Delete(ctx_, Cli(), project_, "dept", "nope"));
  EXPECT_TRUE(Delete(ctx_, Cli(), project_, "nothing", "nope"));
  ASSERT_TRUE(Delete(ctx_, Cli(), project_, "dept", "d1"));
  // Redis removes a hash together with its last field.
  EXPECT_FALSE(Exists(K("dept")));
}

TEST_F(CacheHelpersTest, RedisFailuresCarryTheirTexts) {
  auto up = Update(ctx_, DeadRedis(), project_, "dept", "d1", "{}");
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error().Text(), ::testing::StartsWith("更新缓存数据错误, "));
  EXPECT_GT(up.error().Text().size(), std::string("更新缓存数据错误, ").size());
  auto del = Delete(ctx_, DeadRedis(), project_, "dept", "d1");
  ASSERT_FALSE(del);
  EXPECT_THAT(del.error().Text(), ::testing::StartsWith("删除缓存数据错误, "));
}

}  // namespace
}  // namespace core::cache
