// Grouped record queries over HTTP: data-point aggregates over the latest values kept in Redis (grouped by the
// list of group values, each aggregate over the values that contribute), and the display form of group values
// answered by SQL groups (enum titles, department names).
#include <algorithm>

#include "points_fixture.h"
#include "tabledata/permission_fixture.h"

namespace core::tabledata::testing {
namespace {

// Asks for grouped lists over HTTP and checks two ways of answering them. Aggregates on "$param-"
// names are computed from the latest point values in Redis, and aggregates on columns are computed
// by SQL, with group values shown as titles or names. SetUp writes five records of T1 with a
// department relation and an enum column, then stores latest values in differing forms. The last
// test swaps the Redis client to see how groups behave when the values cannot be read.
class TabledataGroups : public PointsTest {
 protected:
  void SetUp() override {
    PointsTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure is
    // checked here before rows are written.
    if (HasFatalFailure() || db_ == nullptr) return;
    auto dept = Definition("D", Json{{"name", {{"type", "string"}}}}, std::vector<std::string>{"dataAuth"});
    CreateDefinition(dept);
    PutRows("D", {Json{{"id", "d1"}, {"name", "研发"}}, Json{{"id", "d2"}, {"name", "生产"}}});
    // Enum values and titles are paired by position: "on" shows as "运行" and "off" as "停止". "dept"
    // holds a list of ids that refer to table D.
    auto def = Definition(
        "T1",
        Json{{"site", {{"type", "string"}}},
             {"line", {{"type", "string"}}},
             {"status", {{"type", "string"}, {"fieldType", "select"}, {"enum1", {"on", "off"}},
                         {"enum_title1", {"运行", "停止"}}}},
             {"dept", {{"type", "array"}, {"relate", {{"id", "D"}, {"fields", {{{"key", "id"}}}}}}}}},
        std::vector<std::string>{"device"});
    CreateDefinition(def);
    // The sites and lines form four pairs: A/1 with two records, then A/2, B/1 and C|1/x with one
    // each. The "|" in the last site is there to catch values that are joined and split again on
    // that sign.
    PutRows("T1", {Json{{"id", "r1"}, {"site", "A"}, {"line", "1"}, {"status", "on"}, {"dept", R"(["d1"])"}},
                   Json{{"id", "r2"}, {"site", "A"}, {"line", "1"}, {"status", "on"}, {"dept", R"(["d1"])"}},
                   Json{{"id", "r3"}, {"site", "A"}, {"line", "2"}, {"status", "off"}, {"dept", R"(["d2"])"}},
                   Json{{"id", "r4"}, {"site", "B"}, {"line", "1"}, {"status", "off"}, {"dept", R"(["d2"])"}},
                   Json{{"id", "r5"}, {"site", "C|1"}, {"line", "x"}, {"status", "on"}, {"dept", R"(["d1"])"}}});
    Latest("T1", "r1", "temp", R"({"value":1})");
    // The number is stored as text and must count as 2 in the aggregates.
    Latest("T1", "r2", "temp", R"({"value":"2"})");
    Latest("T1", "r3", "temp", R"({"value":4})");
    // r4 has a hash without the point; r5 a single value.
    Latest("T1", "r4", "other", R"({"value":9})");
    Latest("T1", "r5", "temp", R"({"value":-3})");
  }

  // Group rows by the value of one key.
  static std::map<std::string, Json> By(const Json& rows, const std::string& key) {
    // A row without the key goes under "", and a later row with the same value replaces an earlier
    // one. Compare the size of the map when duplicates matter.
    std::map<std::string, Json> out;
    for (const auto& r : rows) out[r.value(key, "")] = r;
    return out;
  }
};

// Site A has the values 1, 2 and 4, so the average is 7 / 3, answered as 2.333 with three
// decimals. The Count header tells the number of matching records, not of groups: 3 records here
// for one row.
TEST_P(TabledataGroups, AveragesTheLatestValuesOfTheRecordsThatHaveThePoint) {
  auto r = List("root", "T1",
                Json{{"filter", {{"site", "A"}}},
                     {"groupBy", {{"site", "$site"}}},
                     {"groupFields", {{"t", {{"$avg", "$param-temp"}}}}},
                     {"withCount", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json::parse(R"([{"site":"A","t":2.333}])")) << r.body;
  EXPECT_EQ(r.headers.Get("Count"), "3");

  // A group none of whose records has the point answers no aggregate instead of failing the query.
  auto all = List("root", "T1",
                  Json{{"groupBy", {{"site", "$site"}}},
                       {"groupFields", {{"t", {{"$avg", "$param-temp"}}}}},
                       {"withCount", true}});
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.headers.Get("Count"), "5");
  auto rows = By(all.Doc(), "site");
  ASSERT_EQ(rows.size(), 3u) << all.body;
  // Compares the whole row, so a "t" of null or 0 for site B would fail: the key must be absent.
  EXPECT_EQ(rows["B"], Json({{"site", "B"}})) << all.body;
  EXPECT_EQ(rows["C|1"]["t"], -3);
}

// Computes several methods in one request, grouped by two keys. "$param-temp-unit" still reads the
// point "temp", so the last value of A/1 is 2.
TEST_P(TabledataGroups, MethodsWorkOverTheContributingValues) {
  auto r = List("root", "T1",
                Json{{"groupBy", {{"site", "$site"}, {"line", "$line"}}},
                     {"groupFields",
                      {{"mx", {{"$max", "$param-temp"}}},
                       {"mn", {{"$min", "$param-temp"}}},
                       {"s", {{"$sum", "$param-temp"}}},
                       {"f", {{"$first", "$param-temp"}}},
                       {"l", {{"$last", "$param-temp-unit"}}},
                       // A column aggregate beside data-point aggregates is dropped.
                       {"n", {{"$count", "$id"}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The keys are joined with "/" because a site here contains "|".
  std::map<std::string, Json> rows;
  for (const auto& row : r.Doc()) rows[row.value("site", "") + "/" + row.value("line", "")] = row;
  ASSERT_EQ(rows.size(), 4u) << r.body;
  // r1 and r2 (1 and 2): max and min over the values, not from 0.
  EXPECT_EQ(rows["A/1"], Json({{"site", "A"}, {"line", "1"}, {"mx", 2}, {"mn", 1}, {"s", 3}, {"f", 1}, {"l", 2}}));
  // One record with a negative value: its value for every method.
  EXPECT_EQ(rows["C|1/x"]["mx"], -3) << r.body;
  EXPECT_EQ(rows["C|1/x"]["mn"], -3);
  EXPECT_EQ(rows["C|1/x"]["l"], -3);
  // A "|" inside a group value does not shift the values against the keys.
  EXPECT_EQ(rows["C|1/x"]["line"], "x");
  // r4 has other points but no "temp", so its group appears without the aggregates.
  EXPECT_FALSE(rows["B/1"].contains("mx")) << r.body;
}

// These requests count a column and use no point values, so SQL does the grouping. The stored
// codes and ids must be replaced by what a user reads.
TEST_P(TabledataGroups, SqlGroupsAnswerEnumTitlesAndDepartmentNames) {
  auto status = List("root", "T1",
                     Json{{"groupBy", {{"status", "$status"}}}, {"groupFields", {{"n", {{"$count", "$id"}}}}}});
  ASSERT_EQ(status.status, 200) << status.body;
  auto rows = By(status.Doc(), "status");
  ASSERT_EQ(rows.size(), 2u) << status.body;
  // r1, r2 and r5 are "on", r3 and r4 are "off", which gives 3 and 2.
  EXPECT_EQ(rows["运行"]["n"], 3) << status.body;
  EXPECT_EQ(rows["停止"]["n"], 2) << status.body;

  auto dept = List("root", "T1", Json{{"groupBy", {{"dept", "$dept"}}}, {"groupFields", {{"n", {{"$count", "$id"}}}}}});
  ASSERT_EQ(dept.status, 200) << dept.body;
  std::map<std::string, Json> names;
  // The department of a group is a list, so its JSON text serves as the map key. The expected keys
  // are therefore lists of one name.
  for (const auto& row : dept.Doc()) names[row["dept"].dump()] = row;
  EXPECT_EQ(names[R"(["研发"])"]["n"], 3) << dept.body;
  EXPECT_EQ(names[R"(["生产"])"]["n"], 2) << dept.body;
}

// The layout is written with the reference date 2 January 2006 15:04, so "02/01/2006" puts the day
// before the month. 2024-03-05 08:09:10 becomes "05/03/2024 08:09", without seconds; swapping day
// and month would give "03/05/2024" and miss the key.
TEST_P(TabledataGroups, TimeGroupsAnswerTheColumnsLayout) {
  auto def = Definition("TM",
                        Json{{"at", {{"type", "string"}, {"format", "custom"}, {"layout", "02/01/2006 15:04"}}},
                             {"day", {{"type", "string"}, {"format", "date"}}}},
                        std::nullopt);
  CreateDefinition(def);
  // m1 and m2 hold the same time and must end in one group of 2. m3 lies late on the last day of
  // the year, where a shift of the time zone could move the date.
  PutRows("TM", {Json{{"id", "m1"}, {"at", "2024-03-05 08:09:10"}, {"day", "2024-03-05 08:09:10"}},
                 Json{{"id", "m2"}, {"at", "2024-03-05 08:09:10"}, {"day", "2024-03-05 08:09:10"}},
                 Json{{"id", "m3"}, {"at", "2024-12-31 23:59:00"}, {"day", "2024-12-31 23:59:00"}}});

  auto custom = List("root", "TM", Json{{"groupBy", {{"at", "$at"}}}, {"groupFields", {{"n", {{"$count", "$id"}}}}}});
  ASSERT_EQ(custom.status, 200) << custom.body;
  auto rows = By(custom.Doc(), "at");
  ASSERT_EQ(rows.size(), 2u) << custom.body;
  EXPECT_EQ(rows["05/03/2024 08:09"]["n"], 2) << custom.body;
  EXPECT_EQ(rows["31/12/2024 23:59"]["n"], 1) << custom.body;

  // The fixed layouts are unchanged beside it.
  auto day = List("root", "TM", Json{{"groupBy", {{"day", "$day"}}}, {"groupFields", {{"n", {{"$count", "$id"}}}}}});
  ASSERT_EQ(day.status, 200) << day.body;
  rows = By(day.Doc(), "day");
  // The "date" format drops the time of day from the same stored value.
  EXPECT_EQ(rows["2024-03-05"]["n"], 2) << day.body;
  EXPECT_EQ(rows["2024-12-31"]["n"], 1) << day.body;
}

TEST_P(TabledataGroups, BrokenLatestValuesAndAStoppedRedisLeaveTheAggregateOut) {
  // One value is broken JSON and one is a text that is no number. Both must be left out of the sum
  // and of the count: the average is 5 / 1 = 5, not 5 / 3.
  Latest("T1", "r1", "bad", "{not json");
  Latest("T1", "r2", "bad", R"({"value":"abc"})");
  Latest("T1", "r3", "bad", R"({"value":5})");
  auto r = List("root", "T1",
                Json{{"filter", {{"site", "A"}}},
                     {"groupBy", {{"site", "$site"}}},
                     {"groupFields", {{"b", {{"$avg", "$param-bad"}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json::parse(R"([{"b":5,"site":"A"}])")) << r.body;

  // A Redis that stopped: the groups still come, without the values.
  PrivateRedis server;
  auto down = server.Open();
  ASSERT_TRUE(down.has_value()) << down.error().Text();
  Rewire(std::shared_ptr<redis::Client>(down->client.get(), [](redis::Client*) {}));
  // The client was opened and wired in while the server was running, so the request below meets a
  // connection that has since gone.
  server.Stop();
  auto stopped = List("root", "T1",
                      Json{{"filter", {{"site", "A"}}},
                           {"groupBy", {{"site", "$site"}}},
                           {"groupFields", {{"t", {{"$avg", "$param-temp"}}}}}});
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.Doc(), Json::parse(R"([{"site":"A"}])")) << stopped.body;
  // The module and the engine go before the cleanup, because the client they were given is
  // borrowed and does not keep the real one alive.
  module_.reset();
  engine_.reset();
  if (down->cleanup) down->cleanup();

  // No Redis at all: a clear refusal.
  Rewire(nullptr);
  auto none = List("root", "T1",
                   Json{{"groupBy", {{"site", "$site"}}}, {"groupFields", {{"t", {{"$avg", "$param-temp"}}}}}});
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_NE(none.body.find("Redis"), std::string::npos) << none.body;
}

TABLEDATA_DIALECTS(TabledataGroups);

}  // namespace
}  // namespace core::tabledata::testing
