// The settings document, system variables, and every kind's behaviour with Redis down.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache_env.h"
#include "entity/setting.h"
#include "cache/department.h"
#include "cache/role.h"
#include "cache/setting.h"
#include "cache/system_variable.h"
#include "cache/table.h"
#include "cache/table_data.h"
#include "cache/user.h"

namespace core::cache {
namespace {

using namespace std::chrono_literals;
using testing::Commands;
using ::testing::IsEmpty;
using testing::Monitor;
using ::testing::StartsWith;

// Runs the cached reads and removals against a live Redis, with a recording data client as the
// source behind it. A read tries the in-process item, then the Redis hash, then the data client,
// and what it fetched is written to Redis and kept in process. The tests tell the levels apart by
// the commands MONITOR saw and by the number of calls the data client recorded. The last test
// swaps in a client whose server is not running, after filling the in-process level through the
// live one.
const Json kSettings = Json::parse(R"({
  "id": "s1", "name": "default",
  "warning": {"warningkind": [
    {"id": "k0", "name": "other"},
    {"id": 5, "name": "fire"},
    {"id": "k1", "name": "fire"},
    {"id": "k2", "name": "fire"}
  ]}
})");

class SettingCacheTest : public testing::CacheFixture {};

TEST_F(SettingCacheTest, AFillWritesTheFieldSettingAndTheRemovalDeletesTheHash) {
  // The null filter is part of the key the answer is stored under, so a query that carried a
  // filter would find no answer and the read would fail.
  data_.AnswerQuery("setting", nullptr, kSettings);
  // MONITOR reports commands from the moment it starts, so it has to be connected before the first
  // read.
  Monitor mon(addr_);
  auto doc = setting::Get(ctx_, Local(), Cli(), data_, project_);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ((*doc)->name, "default");
  const std::string text = *EncodeText(**doc);
  // The hash holds a single field, so the read takes all of it with HGETALL. The value written is
  // the decoded document encoded again, not the text the data client gave.
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HGETALL", K("setting")}, {"HMSET", K("setting"), "setting", text}}));
  EXPECT_EQ(HGet(K("setting"), "setting"), text);

  ASSERT_EQ(data_.Count(), 1u);
  const auto call = data_.Calls()[0];
  EXPECT_EQ(call.resource, "setting");
  EXPECT_TRUE(call.filter.is_null()) << "the query has a projection only";
  EXPECT_EQ(call.project.size(), entity::Setting::RowFields().ColumnNames().size());
  EXPECT_EQ(call.project["warning"], 1);

  ASSERT_TRUE(setting::Get(ctx_, Local(), Cli(), data_, project_));
  // The previous Take consumed everything up to its marker, so an empty list here means that this
  // read sent nothing.
  EXPECT_THAT(mon.Take(Cli()), IsEmpty()) << "a second read within 60 seconds makes no HGETALL";

  ASSERT_TRUE(setting::TriggerDelete(ctx_, Local(), Cli(), project_));
  // The removal looks at the hash first and sends DEL only when there is something in it.
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HGETALL", K("setting")}, {"DEL", K("setting")}}));
  EXPECT_FALSE(Exists(K("setting")));

  // Nothing left to delete: the removal succeeds and sends no DEL.
  ASSERT_TRUE(setting::TriggerDelete(ctx_, Local(), Cli(), project_));
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HGETALL", K("setting")}}));

  ASSERT_TRUE(setting::Get(ctx_, Local(), Cli(), data_, project_));
  EXPECT_EQ(data_.Count(), 2u) << "after the removal the document is fetched again";
}

TEST_F(SettingCacheTest, AStoredDocumentIsDecodedAndABadOneFailsWithTheDecodersError) {
  // Planted through the second client, so the read finds Redis filled and the data client is never
  // called.
  ASSERT_TRUE(Raw().HSet(ctx_, K("setting"), {{"setting", R"({"id":"s1","name":"stored"})"}}));
  auto doc = setting::Get(ctx_, Local(), Cli(), data_, project_);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ((*doc)->name, "stored");
  EXPECT_EQ(data_.Count(), 0u);

  // The first read left a good document in process for project_, which would hide a bad one stored
  // under the same id. The cleanup pattern is project_ followed by a colon and does not match this
  // longer id, so the key is deleted by hand, before the assertions that could end the test early.
  const std::string other = project_ + "-2";
  ASSERT_TRUE(Raw().HSet(ctx_, other + ":setting", {{"setting", R"({"name":7})"}}));
  auto bad = setting::Get(ctx_, Local(), Cli(), data_, other);
  (void)Raw().Del(ctx_, {other + ":setting"});
  ASSERT_FALSE(bad);
  // A bad stored document gives the bare decoder error, whereas a bad fetched one gets a prefix in
  // front of it.
  EXPECT_THAT(bad.error().Text(), StartsWith("json: cannot unmarshal number"));
}

TEST_F(SettingCacheTest, FillFailuresCarryTheirTexts) {
  auto none = setting::Get(ctx_, Local(), Cli(), data_, project_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "查询接口错误,no query answer for setting");
  // The name is a list where text is expected, so the fetch succeeds and the decoding fails. That
  // the error differs from the first one also shows that the earlier failure was not kept.
  data_.AnswerQuery("setting", nullptr, Json::parse(R"({"name":[1]})"));
  auto bad = setting::Get(ctx_, Local(), Cli(), data_, project_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("查询接口错误,json: cannot unmarshal"));
  // The document is decoded before anything is written, so a bad one never reaches Redis.
  EXPECT_FALSE(Exists(K("setting")));
}

TEST_F(SettingCacheTest, WarningKindsAreFoundByNameInListOrder) {
  data_.AnswerQuery("setting", nullptr, kSettings);
  auto id = setting::GetByWarnKindName(ctx_, Local(), Cli(), data_, project_, "fire");
  ASSERT_TRUE(id) << id.error().Text();
  // For "fire" the list goes: k0 has another name, 5 is a number, k1 matches and ends the search
  // before k2.
  EXPECT_EQ(*id, "k1") << "a kind whose id is no text is passed over; the first of the rest wins";
  auto missing = setting::GetByWarnKindName(ctx_, Local(), Cli(), data_, project_, "flood");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "未找到数据");

  // A fresh project id is needed because the document of project_ is already cached and would be
  // used in place of the new answer. This document has no warning section at all, which gives the
  // same error as an unknown name.
  const std::string bare = project_ + "-bare";
  data_.AnswerQuery("setting", nullptr, Json{{"id", "s2"}});
  auto without = setting::GetByWarnKindName(ctx_, Local(), Cli(), data_, bare, "fire");
  (void)Raw().Del(ctx_, {bare + ":setting"});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Text(), "未找到数据");
}

class SystemVariableCacheTest : public testing::CacheFixture {};

TEST_F(SystemVariableCacheTest, ReadPathAndRemovalWithTheUidField) {
  const std::string bytes = R"({"id":"v1","uid":"speed","type":"number","value":3})";
  data_.Answer("systemVariable", "v1", bytes);
  Monitor mon(addr_);
  auto v = system_variable::Get(ctx_, Local(), Cli(), data_, project_, "v1");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ((*v)->uid, "speed");
  // Unlike the settings, the fetched bytes are stored unchanged, under the variable's id as the
  // field.
  EXPECT_EQ(mon.Take(Cli()),
            (Commands{{"HGET", K("system_variable"), "v1"}, {"HMSET", K("system_variable"), "v1", bytes}}));
  ASSERT_TRUE(system_variable::Get(ctx_, Local(), Cli(), data_, project_, "v1"));
  EXPECT_THAT(mon.Take(Cli()), IsEmpty());

  ASSERT_TRUE(system_variable::TriggerDelete(ctx_, Local(), Cli(), project_, "v1"));
  // The HGET comes first because the uid, "speed", has to be taken from the stored entry. Both
  // fields then go in one transaction, so no other client sees one removed and the other still
  // there. The fill wrote nothing to the uid hash, and HDEL of an absent field is no error.
  EXPECT_EQ(mon.Take(Cli()), (Commands{
                                 {"HGET", K("system_variable"), "v1"},
                                 {"MULTI"},
                                 {"HDEL", K("system_variable"), "v1"},
                                 {"HDEL", K("system_variable:uid"), "speed"},
                                 {"EXEC"},
                             }));
  EXPECT_FALSE(Exists(K("system_variable")));

  // A second removal finds no entry, which is no failure.
  ASSERT_TRUE(system_variable::TriggerDelete(ctx_, Local(), Cli(), project_, "v1"));
  ASSERT_TRUE(system_variable::Get(ctx_, Local(), Cli(), data_, project_, "v1"));
  EXPECT_EQ(data_.Count(), 2u) << "the in-process item went with the removal";
}

class RedisDownTest : public testing::CacheFixture {};

// With Redis down every read fails at the Redis level, even when the data client could answer and the in-process
// item has expired; nothing falls through to the data client.
TEST_F(RedisDownTest, EveryReadFailsAtTheRedisLevelWithoutAskingTheDataClient) {
  // These answers stay in place for the whole test, so a read that did fall through would succeed
  // and be noticed.
  data_.Answer("table", "t1", R"({"id":"t1"})");
  data_.AnswerData("tb", "r1", R"({"id":"r1"})");
  data_.Answer("user", "u1", R"({"id":"u1"})");
  data_.Answer("dept", "d1", R"({"id":"d1"})");
  data_.Answer("role", "x1", R"({"id":"x1"})");
  data_.Answer("systemVariable", "v1", R"({"id":"v1"})");
  data_.AnswerQuery("setting", nullptr, Json{{"id", "s1"}});
  Json scratch;
  // Fill every in-process level through the live server first, then let the items expire.
  ASSERT_TRUE(table::Get(ctx_, Local(), Cli(), data_, project_, "t1", scratch));
  ASSERT_TRUE(table_data::Get(ctx_, Local(), Cli(), data_, project_, "tb", Json("r1"), scratch));
  ASSERT_TRUE(user::Get(ctx_, Local(), Cli(), data_, project_, "u1"));
  ASSERT_TRUE(department::Get(ctx_, Local(), Cli(), data_, project_, "d1"));
  ASSERT_TRUE(role::Get(ctx_, Local(), Cli(), data_, project_, "x1"));
  ASSERT_TRUE(system_variable::Get(ctx_, Local(), Cli(), data_, project_, "v1"));
  ASSERT_TRUE(setting::Get(ctx_, Local(), Cli(), data_, project_));
  // Taken after the fills, so the comparison at the end counts just the calls made while Redis was
  // down.
  const size_t calls = data_.Count();
  // One second past the 60 s lifetime. With live items the reads would be answered in process and
  // never touch the dead client.
  Advance(61s);

  redis::Client& down = DeadRedis();
  // The reads return different result types, so each is wrapped to give a plain Status that keeps
  // the error and drops the value.
  struct Case {
    const char* name;
    std::function<Status()> read;
  } cases[] = {
      {"table", [&] { return table::Get(ctx_, Local(), down, data_, project_, "t1", scratch); }},
      {"record", [&] { return table_data::Get(ctx_, Local(), down, data_, project_, "tb", Json("r1"), scratch); }},
      {"user",
       [&]() -> Status {
         auto r = user::Get(ctx_, Local(), down, data_, project_, "u1");
         return r ? Ok() : Fail(r.error());
       }},
      {"department",
       [&]() -> Status {
         auto r = department::Get(ctx_, Local(), down, data_, project_, "d1");
         return r ? Ok() : Fail(r.error());
       }},
      {"role",
       [&]() -> Status {
         auto r = role::Get(ctx_, Local(), down, data_, project_, "x1");
         return r ? Ok() : Fail(r.error());
       }},
      {"system variable",
       [&]() -> Status {
         auto r = system_variable::Get(ctx_, Local(), down, data_, project_, "v1");
         return r ? Ok() : Fail(r.error());
       }},
      {"settings",
       [&]() -> Status {
         auto r = setting::Get(ctx_, Local(), down, data_, project_);
         return r ? Ok() : Fail(r.error());
       }},
      {"login information",
       [&]() -> Status {
         // This read takes neither the in-process caches nor a data client, so Redis is its one
         // source and no fill was needed above.
         auto r = user::GetLogin(ctx_, down, project_, "u1");
         return r ? Ok() : Fail(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.read();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith("查询内存数据库错误,"));
    EXPECT_GT(st.error().Text().size(), std::string("查询内存数据库错误,").size()) << "the cause is carried";
  }
  EXPECT_EQ(data_.Count(), calls) << "no read fell through to the data client";

  // The two writers fail with different texts: the removal at its first lookup, the update when
  // its transaction is committed.
  auto removal = user::TriggerDelete(ctx_, Local(), down, project_, "u1");
  ASSERT_FALSE(removal);
  EXPECT_THAT(removal.error().Text(), StartsWith("查询数据错误, "));
  auto update = user::TriggerUpdate(ctx_, down, project_, "u1", entity::UserSchema{});
  ASSERT_FALSE(update);
  EXPECT_THAT(update.error().Text(), StartsWith("提交更新缓存数据事务错误, "));
}

}  // namespace
}  // namespace core::cache
