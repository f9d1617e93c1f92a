// Table definitions, records, online states, data points and flows by type, against the real test Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache_env.h"
#include "entity/flow.h"
#include "entity/table.h"
#include "cache/flow.h"
#include "cache/table.h"
#include "cache/table_data.h"
#include "cache/tag.h"

namespace core::cache {
namespace {

using namespace std::chrono_literals;
using testing::Commands;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Monitor;
using ::testing::StartsWith;

// A read tries the item kept in this process, then the Redis hash, then the data client. The tests
// tell these levels apart by the commands the monitor saw and the calls data_ counted. A request
// with no registered answer fails, which the failure tests use.
class TableCacheTest : public testing::CacheFixture {};

TEST_F(TableCacheTest, FirstReadFillsRedisWithTheDataClientsBytesAndLaterReadsFollowTheLevels) {
  // Spacing and key order as the owner wrote them: Redis must get these bytes, not a re-encoding.
  const std::string bytes = R"({"title":"泵 <1>",  "id":"t1","order":1.50})";
  data_.Answer("table", "t1", bytes);
  // The monitor has to be listening before the read it checks. Each Take hands over what arrived
  // since the previous one, so later expectations hold just the newest commands.
  Monitor mon(addr_);

  Json first;
  ASSERT_TRUE(table::Get(ctx_, Local(), Cli(), data_, project_, "t1", first));
  EXPECT_EQ(first["title"], "泵 <1>");
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HGET", K("table"), "t1"}, {"HMSET", K("table"), "t1", bytes}}));
  EXPECT_EQ(HGet(K("table"), "t1"), bytes);
  // TTL answers -1 for a key without an expiry and -2 for a missing key, so this also proves that
  // the hash exists.
  EXPECT_EQ(*Raw().TTL(ctx_, K("table")), -1) << "cache hashes never expire";

  Advance(59s);
  Json second;
  ASSERT_TRUE(table::Get(ctx_, Local(), Cli(), data_, project_, "t1", second));
  EXPECT_EQ(second, first);
  EXPECT_THAT(mon.Take(Cli()), IsEmpty()) << "a read within 60 seconds stays in process";

  // 59 + 2 = 61 seconds after the fill the item has lapsed, although it was read 2 seconds ago. A
  // definition's minute runs from the fill and a read does not prolong it, unlike that of the data
  // points further down.
  Advance(2s);
  Json third;
  ASSERT_TRUE(table::Get(ctx_, Local(), Cli(), data_, project_, "t1", third));
  EXPECT_EQ(third, first);
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HGET", K("table"), "t1"}})) << "a Redis hit does not rewrite Redis";
  EXPECT_EQ(data_.Count(), 1u);
  ASSERT_EQ(data_.Calls()[0].resource, "table");
  EXPECT_EQ(data_.Calls()[0].project_id, project_);
}

// The levels keep text, not a decoded object, so one fetch serves typed and plain targets alike,
// each decoded on its own call. If the typed result were cached instead, the key extra would be
// lost to the plain reader.
TEST_F(TableCacheTest, TargetsOfAnotherTypeAreDecodedFromTheStoredText) {
  data_.Answer("table", "t1", R"({"id":"t1","title":"Pumps","extra":{"a":1}})");
  entity::TableSchema typed;
  ASSERT_TRUE(table::Get(ctx_, Local(), Cli(), data_, project_, "t1", typed));
  EXPECT_EQ(typed.title, "Pumps");

  Monitor mon(addr_);
  Json plain;
  ASSERT_TRUE(table::Get(ctx_, Local(), Cli(), data_, project_, "t1", plain));
  EXPECT_EQ(plain["extra"]["a"], 1) << "keys the typed form does not know survive in the stored text";
  entity::TableSchema again;
  ASSERT_TRUE(table::Get(ctx_, Local(), Cli(), data_, project_, "t1", again));
  EXPECT_EQ(again.title, "Pumps");
  EXPECT_EQ(again.id, "t1");
  EXPECT_THAT(mon.Take(Cli()), IsEmpty());
  EXPECT_EQ(data_.Count(), 1u);
}

// A definition whose Redis field holds the JSON text null counts as a miss: the read goes on to
// the data client and overwrites the field. Records treat the same text as a valid answer.
TEST_F(TableCacheTest, ADefinitionStoredAsNullIsFetchedAgainAndWrittenBack) {
  ASSERT_TRUE(Raw().HSet(ctx_, K("table"), {{"t1", "null"}}));
  data_.Answer("table", "t1", R"({"id":"t1"})");
  Json got;
  ASSERT_TRUE(table::Get(ctx_, Local(), Cli(), data_, project_, "t1", got));
  EXPECT_EQ(got["id"], "t1");
  EXPECT_EQ(HGet(K("table"), "t1"), R"({"id":"t1"})");
  EXPECT_EQ(data_.Count(), 1u);
}

TEST_F(TableCacheTest, FailuresOfTheDataClientAndOfTheDecodingKeepTheirOrderOfEffects) {
  Json got;
  auto missing = table::Get(ctx_, Local(), Cli(), data_, project_, "t1", got);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "查询接口错误,no answer for table t1");
  EXPECT_FALSE(Exists(K("table"))) << "nothing is stored after a failed fetch";

  // The write-back happens before the decoding: the bytes stay in Redis although this target refuses them.
  data_.Answer("table", "t2", R"({"id":"t2","title":5})");
  entity::TableSchema typed;
  auto refused = table::Get(ctx_, Local(), Cli(), data_, project_, "t2", typed);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("解序列化工作表详情错误,json: cannot unmarshal number"));
  EXPECT_EQ(HGet(K("table"), "t2"), R"({"id":"t2","title":5})");
  // The number in title is refused by the typed form but accepted by Json. This read adds no call,
  // so the count of 2 is the failed fetch of t1 plus the one of t2.
  ASSERT_TRUE(table::Get(ctx_, Local(), Cli(), data_, project_, "t2", got)) << "a plain target takes the stored text";
  EXPECT_EQ(got["title"], 5);
  EXPECT_EQ(data_.Count(), 2u);
}

// The removal has to clear both levels. With just the Redis field gone, this process would go on
// serving title a; with just the item gone, the next read would take it from Redis again.
TEST_F(TableCacheTest, RemovalDropsTheItemAndTheRedisFieldSoTheNextReadRefetches) {
  data_.Answer("table", "t1", R"({"id":"t1","title":"a"})");
  Json got;
  ASSERT_TRUE(table::Get(ctx_, Local(), Cli(), data_, project_, "t1", got));
  ASSERT_TRUE(Raw().HSet(ctx_, K("table"), {{"t9", "{}"}}));

  Monitor mon(addr_);
  ASSERT_TRUE(table::TriggerDelete(ctx_, Local(), Cli(), project_, "t1"));
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HDEL", K("table"), "t1"}}));
  EXPECT_EQ(HGet(K("table"), "t1"), "<absent>");
  EXPECT_EQ(HGet(K("table"), "t9"), "{}") << "other definitions stay";

  data_.Answer("table", "t1", R"({"id":"t1","title":"b"})");
  ASSERT_TRUE(table::Get(ctx_, Local(), Cli(), data_, project_, "t1", got));
  EXPECT_EQ(got["title"], "b");
  EXPECT_EQ(data_.Count(), 2u);
  ASSERT_TRUE(table::TriggerDelete(ctx_, Local(), Cli(), project_, "never-cached")) << "removing what is absent is fine";
}

class RecordCacheTest : public testing::CacheFixture {};

// The number 7, the text 7 and the number 7.0 all become field 7 of the table's hash, so the type
// of a caller's id neither splits the cache nor leaves a copy behind after a removal.
TEST_F(RecordCacheTest, ANumberAndItsTextNameTheSameRecord) {
  const std::string bytes = R"({"id":7,"name":"pump"})";
  data_.AnswerData("tb", "7", bytes);
  Monitor mon(addr_);
  Json got;
  ASSERT_TRUE(table_data::Get(ctx_, Local(), Cli(), data_, project_, "tb", Json(7), got));
  EXPECT_EQ(got["name"], "pump");
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HGET", K("tb"), "7"}, {"HMSET", K("tb"), "7", bytes}}));
  ASSERT_EQ(data_.Calls().size(), 1u);
  EXPECT_EQ(data_.Calls()[0].method, "GetData");
  EXPECT_EQ(data_.Calls()[0].id, "tb");
  EXPECT_EQ(data_.Calls()[0].record_id, Json(7)) << "the data client gets the id as the caller gave it";

  Json again;
  ASSERT_TRUE(table_data::Get(ctx_, Local(), Cli(), data_, project_, "tb", Json("7"), again));
  EXPECT_EQ(again, got);
  EXPECT_THAT(mon.Take(Cli()), IsEmpty());

  ASSERT_TRUE(table_data::TriggerDelete(ctx_, Local(), Cli(), project_, "tb", Json("7")));
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HDEL", K("tb"), "7"}}));
  // The answer is registered under 7.0 because the data client gets the id unnormalised, while
  // HGET and HMSET use field 7. Without the removal before it, this read would not get as far as
  // the data client.
  data_.AnswerData("tb", "7.0", bytes);
  ASSERT_TRUE(table_data::Get(ctx_, Local(), Cli(), data_, project_, "tb", Json(7.0), again));
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HGET", K("tb"), "7"}, {"HMSET", K("tb"), "7", bytes}}));
}

TEST_F(RecordCacheTest, ARecordStoredAsNullDecodesToNothingWithoutTheDataClient) {
  ASSERT_TRUE(Raw().HSet(ctx_, K("tb"), {{"r1", "null"}}));
  // Starts as an object, so that a null afterwards proves the target was written. Unlike a
  // definition, a record stored as null is a hit and the call succeeds.
  Json got = Json::object();
  ASSERT_TRUE(table_data::Get(ctx_, Local(), Cli(), data_, project_, "tb", Json("r1"), got));
  EXPECT_TRUE(got.is_null());
  EXPECT_EQ(data_.Count(), 0u);
}

TEST_F(RecordCacheTest, RecordTextThatDoesNotDecodeHasItsOwnMessage) {
  data_.AnswerData("tb", "r1", "not json");
  Json got;
  auto r = table_data::Get(ctx_, Local(), Cli(), data_, project_, "tb", Json("r1"), got);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("解序列化工作表记录错误,"));
  auto failed = table_data::Get(ctx_, Local(), Cli(), data_, project_, "tb", Json("r2"), got);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "查询接口错误,no record r2");
}

TEST_F(RecordCacheTest, OnlineStatesAreReadFromRedisOnly) {
  // States live in a hash of their own, the table's id with :dataOnline appended. The readers take
  // no data client: a missing state is answered with the id as text and empty defaults, not
  // fetched.
  ASSERT_TRUE(Raw().HSet(ctx_, K("tb:dataOnline"),
                         {{"r2", R"({"id":"r2","tableId":"tb","connectTime":5,"timeoutTime":9})"}, {"bad", "[1]"}}));
  auto absent = table_data::GetOnline(ctx_, Cli(), project_, "tb", Json(7));
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_EQ(absent->id, "7");
  EXPECT_EQ(absent->table_id, "");
  EXPECT_EQ(absent->connect_time, 0);
  EXPECT_EQ(absent->timeout_time, 0);

  // There is one result per reference, in the order asked, so callers can match them by index. The
  // third asks for r2 in another table, whose hash lacks it, and gets the defaults instead of the
  // 5 stored for tb.
  auto list =
      table_data::GetOnlineByList(ctx_, Cli(), project_, {{Json("r2"), "tb"}, {Json(7), "tb"}, {Json("r2"), "other"}});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].connect_time, 5);
  EXPECT_EQ((*list)[0].timeout_time, 9);
  EXPECT_EQ((*list)[0].table_id, "tb");
  EXPECT_EQ((*list)[1].id, "7");
  EXPECT_EQ((*list)[2].connect_time, 0) << "the reference's own table is asked";
  EXPECT_EQ(data_.Count(), 0u);

  auto empty = table_data::GetOnlineByList(ctx_, Cli(), project_, {});
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());

  auto bad = table_data::GetOnlineByList(ctx_, Cli(), project_, {{Json("r2"), "tb"}, {Json("bad"), "tb"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("解析内存数据库数据错误,"));
  // An unreachable Redis is an error, kept apart from a missing state, which succeeds with zero
  // times.
  auto down = table_data::GetOnline(ctx_, DeadRedis(), project_, "tb", Json("r2"));
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Text(), StartsWith("查询内存数据库错误,"));
}

// MergeModelNodeTag changes its first argument in place. What counts as set depends on the field:
// texts must be non-empty, switches such as notExtend true, fixed nonzero and objects like logic
// non-empty, while value, interval and filter take anything but null, and rules needs at least one
// limit.
TEST(TagMergeTest, SetFieldsOfTheRecordReplaceTheModelsAndTheRestStays) {
  const Json model = {
      {"id", "a"},
      {"name", "A"},
      {"unit", "m"},
      {"fixed", 2},
      {"notExtend", true},
      {"logic", {{"k", 1}}},
      {"value", 3},
      {"rules", {{"high", 9}, {"highSetting", {{"on", true}}}}},
      {"timeoutWarn", {{"on", true}}},
      {"showSetting", {{"x", 1}}},
  };
  struct Case {
    const char* name;
    Json node;
    Json want;  // the fields that differ from the model
  } cases[] = {
      {"a new name keeps unit, fixed, rules and warnings", {{"name", "N"}}, {{"name", "N"}}},
      {"empty texts and false switches change nothing",
       {{"name", ""}, {"unit", ""}, {"notExtend", false}, {"filterfl", false}},
       Json::object()},
      {"a true switch is taken", {{"filterfl", true}}, {{"filterfl", true}}},
      {"zero decimal places change nothing, others replace", {{"fixed", 0}}, Json::object()},
      {"decimal places", {{"fixed", 4}}, {{"fixed", 4}}},
      {"null values change nothing, present ones replace (false and zero included)",
       {{"value", nullptr}, {"interval", 0}, {"filter", false}},
       {{"interval", 0}, {"filter", false}}},
      {"empty objects change nothing", {{"logic", Json::object()}, {"mapping", Json::object()}}, Json::object()},
      {"objects with a key replace", {{"mapping", {{"1", "on"}}}}, {{"mapping", {{"1", "on"}}}}},
      {"a limits block with a limit is taken whole", {{"rules", {{"llow", 1}}}}, {{"rules", {{"llow", 1}}}}},
      {"a limits block without a limit changes nothing", {{"rules", {{"lowSetting", {{"on", true}}}}}}, Json::object()},
      {"warning and display settings are never merged",
       {{"timeoutWarn", {{"on", false}}},
        {"sameValueWarn", {{"on", true}}},
        {"showSetting", {{"y", 2}}},
        {"valFormat", "x"},
        {"Timeout", 5}},
       Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json got = model;
    tag::MergeModelNodeTag(got, c.node);
    Json want = model;
    // The overlay replaces whole top-level fields. Where the override's rules hold llow 1, the
    // expected rules hold llow alone, so a merge that kept the model's high of 9 would fail.
    for (auto it = c.want.begin(); it != c.want.end(); ++it) want[it.key()] = it.value();
    EXPECT_EQ(got, want);
  }
  Json untouched = model;
  tag::MergeModelNodeTag(untouched, nullptr);
  EXPECT_EQ(untouched, model);
}

class TagCacheTest : public testing::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    // Data point a is declared twice, under device and under computed. The tests expect unit m and
    // fixed 2, which the device entry alone carries, so it wins over the entry named second.
    data_.Answer("table", "t", R"({"id":"t","device":{"tags":[{"id":"a","name":"A","unit":"m","fixed":2}]},
                                   "computed":{"tags":[{"id":"b","name":"B"},{"id":"a","name":"second"}]}})");
  }
};

TEST_F(TagCacheTest, TheDefinitionsDataPointIsMergedWithTheRecordsOverride) {
  data_.AnswerData("t", "r", R"({"id":"r","_settings":{"computed":{"tags":[{"id":"a","name":"mine"}]}}})");
  auto a = tag::FindLocalCache(ctx_, Local(), Cli(), data_, project_, "t", Json("r"), "a");
  ASSERT_TRUE(a) << a.error().Text();
  // The override sits under computed although the winning definition came from device, so the two
  // are matched by id across groups. The name is the override's; unit and fixed stay from the
  // definition.
  EXPECT_EQ(**a, (Json{{"id", "a"}, {"name", "mine"}, {"unit", "m"}, {"fixed", 2}}));

  auto b = tag::FindLocalCache(ctx_, Local(), Cli(), data_, project_, "t", Json("r"), "b");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(**b, (Json{{"id", "b"}, {"name", "B"}})) << "a data point only the definition has";

  auto none = tag::FindLocalCache(ctx_, Local(), Cli(), data_, project_, "t", Json("r"), "zz");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "按类型查询事件错误,工作表:t 记录:r 中未找到tag:zz");
}

TEST_F(TagCacheTest, ARecordThatCannotBeReadFailsTheLookupEvenWhenTheDefinitionHasIt) {
  // No record is registered for id 5. The definition could answer a on its own, but that might
  // hide an override, so the failed read is passed on.
  auto a = tag::FindLocalCache(ctx_, Local(), Cli(), data_, project_, "t", Json(5), "a");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "按类型查询事件错误,工作表:t 记录:5 中未找到tag:a 错误详情 查询接口错误,no record 5");
}

// Each read of a data point starts its minute anew. The loop reads at 50, 100 and 150 seconds;
// with a minute fixed from the first read, the pass at 100 would already need Redis.
TEST_F(TagCacheTest, ADataPointReadAtLeastOnceAMinuteStaysInProcess) {
  data_.AnswerData("t", "r", R"({"id":"r"})");
  ASSERT_TRUE(tag::FindLocalCache(ctx_, Local(), Cli(), data_, project_, "t", Json("r"), "a"));
  Monitor mon(addr_);
  for (int i = 0; i < 3; ++i) {
    Advance(50s);
    auto again = tag::FindLocalCache(ctx_, Local(), Cli(), data_, project_, "t", Json("r"), "a");
    ASSERT_TRUE(again);
    EXPECT_EQ((**again)["unit"], "m");
  }
  EXPECT_THAT(mon.Take(Cli()), IsEmpty()) << "150 seconds after the first read, still no Redis command";
  // A gap of 61 seconds, 211 after the first read, lets the joined item lapse. The definition and
  // record it was built from have left this process too, so both come from Redis.
  Advance(61s);
  ASSERT_TRUE(tag::FindLocalCache(ctx_, Local(), Cli(), data_, project_, "t", Json("r"), "a"));
  EXPECT_EQ(mon.Take(Cli()), (Commands{{"HGET", K("table"), "t"}, {"HGET", K("t"), "r"}}));
  EXPECT_EQ(data_.Count(), 2u) << "definition and record were fetched once each";
}

class FlowCacheTest : public testing::CacheFixture {};

TEST_F(FlowCacheTest, FlowsOfATypeAreQueriedOncePerMinute) {
  data_.AnswerQuery("flow", {{"type", "timer"}}, Json::parse(R"([{"id":"f1","name":"F","type":"timer"}])"));
  auto flows = flow::GetByType(Local(), data_, project_, "timer");
  ASSERT_TRUE(flows) << flows.error().Text();
  ASSERT_EQ((*flows)->size(), 1u);
  EXPECT_EQ((**flows)[0].name, "F");
  auto again = flow::GetByType(Local(), data_, project_, "timer");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), flows->get());
  ASSERT_EQ(data_.Count(), 1u);
  const auto call = data_.Calls()[0];
  EXPECT_EQ(call.method, "Query");
  EXPECT_EQ(call.resource, "flow");
  EXPECT_EQ(call.filter, (Json{{"type", "timer"}}));
  // Json objects iterate in key order, so the entity's own column list has to be sorted before it
  // can be compared with the keys collected here.
  std::vector<std::string> projected;
  for (auto it = call.project.begin(); it != call.project.end(); ++it) {
    EXPECT_EQ(it.value(), 1);
    projected.push_back(it.key());
  }
  auto columns = entity::Flow::RowFields().ColumnNames();
  std::sort(columns.begin(), columns.end());
  EXPECT_EQ(projected, columns);

  Advance(61s);
  ASSERT_TRUE(flow::GetByType(Local(), data_, project_, "timer"));
  EXPECT_EQ(data_.Count(), 2u);

  auto failed = flow::GetByType(Local(), data_, project_, "event");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "按类型查询流程错误,查询接口错误,no query answer for flow");

  // A flow service with no instance at all configures no flow: nothing to trigger, kept for the minute like an answer.
  data_.AnswerQuery("flow", Json{{"type", "login"}},
                    Fail(KindError(ErrorKind::kUnavailable, "no available node of service \"flow\"")));
  const size_t before = data_.Count();
  // Two reads add one call: the unavailable service yields an empty list, and that list is cached.
  // The error for event above, in contrast, reached the caller.
  for (int i = 0; i < 2; ++i) {
    auto none = flow::GetByType(Local(), data_, project_, "login");
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_TRUE((*none)->empty());
  }
  EXPECT_EQ(data_.Count(), before + 1);
}

}  // namespace
}  // namespace core::cache
