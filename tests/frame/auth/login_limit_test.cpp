// The login-limit records in the real Redis of the test services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth_env.h"
#include "frame/auth/login_limit.h"
#include "frame/redis/redis.h"

namespace core::auth::login {
namespace {

using testing::AuthFixture;

class LoginLimitTest : public AuthFixture {
 protected:
  // Projects under the fixture's prefix, so the teardown removes their hashes.
  std::string Project(const std::string& name) { return prefix_ + name; }
};

TEST_F(LoginLimitTest, AbsentRecordReadsAsEmpty) {
  Record r{{"stale", 1}};
  ASSERT_TRUE(Get(ctx_, Cli(), Project("p1"), "u1", r).has_value());
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(GetByDB(ctx_, Cli(), Project("p1"), "u1").value_or(""), "{}");
}

TEST_F(LoginLimitTest, EachKindKeepsItsOwnRecordPerProject) {
  using Getter = Status (*)(const Ctx&, redis::Client&, const std::string&, const std::string&, Record&);
  using Setter = Status (*)(const Ctx&, redis::Client&, const std::string&, const std::string&, const Record&);
  struct Kind {
    const char* word;
    Getter get;
    Setter set;
  };
  const Kind kinds[] = {{kLoginIPCache, &Get, &TriggerUpdate},
                        {kLoginIPCacheAdmin, &GetAdmin, &TriggerUpdateAdmin},
                        {kLoginRoleCache, &GetRoleLimit, &TriggerUpdateRoleLimit}};
  const std::string p1 = Project("p1"), p2 = Project("p2");
  int64_t t = 1'900'000'000;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.word);
    const Record value{{"fp|Mozilla/5.0 \"x\" <b>", t}, {"u7", t + 1}};
    ASSERT_TRUE(k.set(ctx_, Cli(), p1, "id1", value).has_value());
    // Stored as JSON text in the hash "<project>:<kind>" under the id.
    auto raw = Cli().HGet(ctx_, p1 + ":" + k.word, "id1");
    ASSERT_TRUE(raw.has_value()) << raw.error().Text();
    EXPECT_EQ(Json::parse(*raw), Json(value));
    Record back;
    ASSERT_TRUE(k.get(ctx_, Cli(), p1, "id1", back).has_value());
    EXPECT_EQ(back, value);
    // Not in another project.
    Record other{{"x", 1}};
    ASSERT_TRUE(k.get(ctx_, Cli(), p2, "id1", other).has_value());
    EXPECT_TRUE(other.empty());
    ++t;
  }
  // The same id has independent records per kind: each kind read back its own time.
  Record ip, admin, role;
  ASSERT_TRUE(Get(ctx_, Cli(), p1, "id1", ip).has_value());
  ASSERT_TRUE(GetAdmin(ctx_, Cli(), p1, "id1", admin).has_value());
  ASSERT_TRUE(GetRoleLimit(ctx_, Cli(), p1, "id1", role).has_value());
  EXPECT_EQ(ip.at("u7"), 1'900'000'001);
  EXPECT_EQ(admin.at("u7"), 1'900'000'002);
  EXPECT_EQ(role.at("u7"), 1'900'000'003);
  // The hashes have no expiry.
  EXPECT_EQ(Cli().TTL(ctx_, p1 + ":" + kLoginIPCache).value_or(0), -1);
}

TEST_F(LoginLimitTest, EmptyRecordIsStoredAsEmptyObject) {
  const std::string p = Project("p1");
  ASSERT_TRUE(TriggerUpdate(ctx_, Cli(), p, "u1", Record{{"a", 5}}).has_value());
  ASSERT_TRUE(TriggerUpdate(ctx_, Cli(), p, "u1", Record{}).has_value());
  EXPECT_EQ(Cli().HGet(ctx_, p + ":loginIPCache", "u1").value_or(""), "{}");
  Record r{{"x", 1}};
  ASSERT_TRUE(Get(ctx_, Cli(), p, "u1", r).has_value());
  EXPECT_TRUE(r.empty());
}

TEST_F(LoginLimitTest, FailuresAreReturned) {
  const std::string p = Project("p1");
  // A stored value that is not a record is a decoding failure; the destination is left alone.
  for (const char* bad : {"not json", "[1,2]", R"({"a":"x"})"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(Cli().HSet(ctx_, p + ":loginRoleCache", redis::FieldValues{{"r1", bad}}).has_value());
    Record r{{"keep", 1}};
    EXPECT_FALSE(GetRoleLimit(ctx_, Cli(), p, "r1", r).has_value());
    EXPECT_EQ(r, (Record{{"keep", 1}}));
  }
  // A key of another type: the Redis failure itself for reads, wrapped for writes.
  const std::string wrong = p + ":loginIPCacheAdmin";
  ASSERT_TRUE(Cli().Set(ctx_, wrong, "plain", redis::Expiration(0)).has_value());
  Record r;
  auto read = GetAdmin(ctx_, Cli(), p, "u1", r);
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().Text(), ::testing::HasSubstr("WRONGTYPE"));
  auto write = TriggerUpdateAdmin(ctx_, Cli(), p, "u1", Record{});
  ASSERT_FALSE(write.has_value());
  EXPECT_THAT(write.error().Text(), ::testing::StartsWith("更新缓存数据错误, WRONGTYPE"));
}

}  // namespace
}  // namespace core::auth::login
