// Relative time conditions of flow filters: the words and expressions at a pinned local time, where in a filter
// they are looked for, and the field descriptions that decide which keys hold dates.
#include <gtest/gtest.h>

#include "flow/time_condition.h"
#include "util/time_util.h"

namespace core::flow {
namespace {

// Reads the text as local time. The result is dereferenced unchecked, so the text must match the
// format exactly.
util::Time ConditionAt(const char* text) {
  return *util::ConvertStringToTime("YYYY-MM-DD hh:mm:ss", text, util::Zone::Local());
}

// The range is half open: the start belongs to it and the end does not, so neighbouring ranges
// meet without overlapping.
Json R(const char* gte, const char* lt) { return Json{{"$gte", gte}, {"$lt", lt}}; }

// A missing result becomes the marker "<unchanged>", to keep it apart from an empty text, which is
// a real result.
Json Expand(const char* now, const std::string& text) {
  auto r = ExpandTimeText(Ctx{}, text, ConditionAt(now), "f1");
  return r ? *r : Json("<unchanged>");
}

// Weeks run from Monday to Monday: 15 May 2024 is a Wednesday, so its week goes from the 13th to
// the 20th. 今年 and 当前年 differ: the first spans twelve months from the first of the current month,
// the second the calendar year.
TEST(FlowTimeCondition, WordsAndExpressions) {
  // 前N ends where the current unit starts, while 后N starts there and includes the current unit:
  // 后2季度 in May covers April to September. With 当前 at the end, or with "now" instead of "nowzero",
  // the range is measured from the exact time and not rounded to the unit.
  struct Case {
    // The time that counts as now. 31 March shows the calendar carry: one month back is 31
    // February, two days past the 29th in a leap year, hence 2 March. The rounded forms start from
    // 1 March and have no carry.
    const char* now;
    std::string text;
    // A range for relative forms, a full date and time for absolute dates, which are filled up
    // from the left ("2024" becomes 1 January at midnight). A malformed expression gives an empty
    // text and an unknown unit two empty bounds, so neither of them counts as unchanged.
    Json want;
  } cases[] = {
      {"2024-05-15 14:30:15", "今天", R("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {"2024-05-15 14:30:15", "昨天", R("2024-05-14 00:00:00", "2024-05-15 00:00:00")},
      {"2024-05-15 14:30:15", "本周", R("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {"2024-05-15 14:30:15", "上周", R("2024-05-06 00:00:00", "2024-05-13 00:00:00")},
      {"2024-05-19 10:00:00", "本周", R("2024-05-13 00:00:00", "2024-05-20 00:00:00")},  // Sunday ends the week
      {"2024-05-15 14:30:15", "今年", R("2024-05-01 00:00:00", "2025-05-01 00:00:00")},
      {"2024-05-15 14:30:15", "当前年", R("2024-01-01 00:00:00", "2025-01-01 00:00:00")},
      {"2024-05-15 14:30:15", "now Y", R("2024-01-01 00:00:00", "2025-01-01 00:00:00")},
      {"2024-05-15 14:30:15", "当前季度", R("2024-04-01 00:00:00", "2024-07-01 00:00:00")},
      {"2024-05-15 14:30:15", "now Q", R("2024-04-01 00:00:00", "2024-07-01 00:00:00")},
      {"2024-05-15 14:30:15", "前1季度", R("2024-01-01 00:00:00", "2024-04-01 00:00:00")},
      {"2024-05-15 14:30:15", "后2季度", R("2024-04-01 00:00:00", "2024-10-01 00:00:00")},
      {"2024-05-15 14:30:15", "前3天", R("2024-05-12 00:00:00", "2024-05-15 00:00:00")},
      {"2024-05-15 14:30:15", "前3天当前", R("2024-05-12 14:30:15", "2024-05-15 14:30:15")},
      {"2024-05-15 14:30:15", "now - 3d", R("2024-05-12 14:30:15", "2024-05-15 14:30:15")},
      {"2024-05-15 14:30:15", "后2时", R("2024-05-15 14:00:00", "2024-05-15 16:00:00")},
      {"2024-05-15 14:30:15", "nowzero + 2h", R("2024-05-15 14:00:00", "2024-05-15 16:00:00")},
      {"2024-05-15 14:30:15", "now + 2h", R("2024-05-15 14:30:15", "2024-05-15 16:30:15")},
      {"2024-05-15 14:30:15", "now s", R("2024-05-15 14:30:15", "2024-05-15 14:30:16")},
      {"2024-05-15 14:30:15", "当前秒", R("2024-05-15 14:30:15", "2024-05-15 14:30:16")},
      {"2024-05-15 14:30:15", "前2周", R("2024-04-29 00:00:00", "2024-05-13 00:00:00")},
      {"2024-05-15 14:30:15", "nowzero - 1Y", R("2023-01-01 00:00:00", "2024-01-01 00:00:00")},
      {"2024-03-31 10:00:00", "now - 1M", R("2024-03-02 10:00:00", "2024-03-31 10:00:00")},  // calendar carry
      {"2024-03-31 10:00:00", "nowzero - 1M", R("2024-02-01 00:00:00", "2024-03-01 00:00:00")},
      {"2024-03-31 10:00:00", "前1月", R("2024-02-01 00:00:00", "2024-03-01 00:00:00")},
      // Malformed now expressions and unknown units.
      {"2024-05-15 14:30:15", "now - 3 d", ""},
      {"2024-05-15 14:30:15", "now x 3d", ""},
      {"2024-05-15 14:30:15", "now 3d", R("", "")},
      {"2024-05-15 14:30:15", "now x", R("", "")},
      {"2024-05-15 14:30:15", "now - 3x", R("", "")},
      {"2024-05-15 14:30:15", "前3x", R("", "")},
      // No relative form: absolute dates, or left alone.
      {"2024-05-15 14:30:15", "now", "<unchanged>"},
      {"2024-05-15 14:30:15", "now (x) d", "<unchanged>"},
      {"2024-05-15 14:30:15", "前天", "<unchanged>"},      // no number: logged, kept
      {"2024-05-15 14:30:15", "前1.5天", "<unchanged>"},   // a fraction: logged, kept
      {"2024-05-15 14:30:15", "", ""},
      {"2024-05-15 14:30:15", "2024", "2024-01-01 00:00:00"},
      {"2024-05-15 14:30:15", "2024-05", "2024-05-01 00:00:00"},
      {"2024-05-15 14:30:15", "2024-05-15", "2024-05-15 00:00:00"},
      {"2024-05-15 14:30:15", "2024-05-15T08:00:00Z", "2024-05-15 08:00:00"},
      {"2024-05-15 14:30:15", "yesterday-ish", "<unchanged>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.now, c.text), c.want) << c.now << " " << c.text;
}

TEST(FlowTimeCondition, PlacesLookedAtAndValuesKept) {
  const util::Time now = ConditionAt("2024-05-15 14:30:15");
  // Only "d" has a date format. "createTime" is listed without one, so that the description and
  // the name of the field disagree.
  ColsNameMap cols = BuildColsNameMap(Json::parse(R"({"properties":{
      "d":{"type":"string","format":"date"},
      "createTime":{"type":"string"},
      "n":{"type":"number"}}})"));
  // The same text is placed at several depths, so that each check below shows whether that place
  // is looked into.
  Json filter = Json::parse(R"({
      "d":"今天",
      "createTime":"今天",
      "modifyTime":{"$gte":"前7天","$lt":5},
      "n":"今天",
      "$or":[{"d":"昨天","$and":[{"d":"明天"},7]},"x"],
      "$and":[{"d":"今天"}],
      "other":{"d":"今天"}})");
  // Changes the filter in place, and all ranges are taken from the same pinned time.
  FormatTableDataFilterInMap(Ctx{}, filter, cols, "f1", now);
  EXPECT_EQ(filter["d"], R("2024-05-15 00:00:00", "2024-05-16 00:00:00"));
  EXPECT_EQ(filter["createTime"], "今天");  // a field of the table without a format
  // "modifyTime" is not in the table and counts as a date by its name. The text is replaced under
  // its own operator: seven days before 15 May is 8 May.
  EXPECT_EQ(filter["modifyTime"]["$gte"], R("2024-05-08 00:00:00", "2024-05-15 00:00:00"));
  EXPECT_EQ(filter["modifyTime"]["$lt"], 5);
  EXPECT_EQ(filter["n"], "今天");
  EXPECT_EQ(filter["$or"][0]["d"], R("2024-05-14 00:00:00", "2024-05-15 00:00:00"));
  // An "$and" inside an "$or" entry is followed, unlike one at the top level.
  EXPECT_EQ(filter["$or"][0]["$and"][0]["d"], R("2024-05-16 00:00:00", "2024-05-17 00:00:00"));
  // Entries that are not documents stay in their place.
  EXPECT_EQ(filter["$or"][0]["$and"][1], 7);
  EXPECT_EQ(filter["$or"][1], "x");
  EXPECT_EQ(filter["$and"][0]["d"], "今天");  // a top-level "$and" is not looked into
  // A key that is no date field is not searched for fields nested below it.
  EXPECT_EQ(filter["other"]["d"], "今天");

  // A filter key that is no field of the table is a date key by its name.
  Json q = {{"filter", {{"createTime", "今天"}, {"createTime_default", 3}}}};
  FormatTableDataFilter(Ctx{}, q, cols, "f1", now);
  // The description of the field wins over its name: it is known and has no format, so the text
  // stays.
  EXPECT_EQ(q["filter"]["createTime"], "今天");
  FormatTableDataFilter(Ctx{}, q, ColsNameMap{}, "f1", now);
  // With no descriptions at all, the name alone decides, and the same text is now replaced.
  EXPECT_EQ(q["filter"]["createTime"], R("2024-05-15 00:00:00", "2024-05-16 00:00:00"));
  EXPECT_EQ(q["filter"]["createTime_default"], 3);
  Json not_doc = {{"filter", Json::array({"今天"})}};
  FormatTableDataFilter(Ctx{}, not_doc, ColsNameMap{}, "f1", now);
  // A filter that is a list is left as it is, even if it holds a relative word.
  EXPECT_EQ(not_doc["filter"][0], "今天");
}

TEST(FlowTimeCondition, FieldDescriptions) {
  // Mixes well-formed descriptions with broken ones, to show that a bad entry is dropped without
  // losing the others.
  ColsNameMap cols = BuildColsNameMap(Json::parse(R"({"properties":{
      "temp":{"type":"number","dbType":"Double","need":true,"unique":true},
      "when":{"type":"string","format":"custom","layout":"2006/01/02"},
      "state":{"type":"string","fieldType":"select","enum1":["a","b",3],"enum_title1":["A"]},
      "node":{"type":"array","relateTo":"Node"},
      "owner":{"type":"object","relateTo":"User"},
      "other":{"type":"object","relateTo":"Gadget"},
      "rel":{"type":"array","relate":{"id":"t2","fields":[{"key":"name"},"x",{"key":"code"}]}},
      "named":{"type":"object","relate":{"fields":[{"key":"title"}],"relateName":"label"}},
      "plain":{"type":"object","fieldType":"location"},
      "renamed":{"type":"string","key":"alias"},
      "broken":{"type":1},
      "junk":"text"}})"));
  // Of 12 properties, "broken" (its type is not a string) and "junk" (not an object) are dropped.
  // The size is checked before the lookups below, since operator[] of a standard map adds a
  // missing key.
  EXPECT_EQ(cols.size(), 10u);
  EXPECT_EQ(cols.count("broken") + cols.count("junk") + cols.count("renamed"), 0u);
  // "key" replaces the property name as the map key, and the original name is kept in the entry.
  EXPECT_EQ(cols["alias"].name, "renamed");
  EXPECT_EQ(cols["temp"].db_type, "Double");
  EXPECT_TRUE(cols["temp"].required);
  EXPECT_TRUE(cols["temp"].unique);
  EXPECT_EQ(cols["when"].layout, "2006/01/02");
  // The number 3 is kept as text. The titles may be fewer than the values and are not filled up.
  EXPECT_EQ(cols["state"].enum1, (std::vector<std::string>{"a", "b", "3"}));
  EXPECT_EQ(cols["state"].enum_title1, (std::vector<std::string>{"A"}));
  // The target name is lowercased, and the name field falls back to "name" when none is given.
  EXPECT_EQ(cols["node"].relate_to, "node");
  EXPECT_EQ(cols["node"].relate_name, "name");
  EXPECT_EQ(cols["owner"].relate_to, "user");
  EXPECT_EQ(cols["owner"].field_type, "user");
  // An unknown target sets no relation; its lowercased name is left only as the field type.
  EXPECT_EQ(cols["other"].relate_to, "");
  EXPECT_EQ(cols["other"].field_type, "gadget");
  EXPECT_EQ(cols["rel"].relate_to, "t2");
  // The entry "x" is not an object and is passed over, so "code" is still reached.
  EXPECT_EQ(cols["rel"].relate_field, "code");
  EXPECT_EQ(cols["rel"].relate_name, "name");
  EXPECT_EQ(cols["named"].relate_to, "");
  // An explicit relateName goes before the key in the field list. Without an id there is no
  // related table.
  EXPECT_EQ(cols["named"].relate_name, "label");
  EXPECT_EQ(cols["plain"].special_obj, "location");
  EXPECT_TRUE(cols["plain"].is_foreign);
  // Properties given as a list lead to an empty map and not to an exception.
  EXPECT_TRUE(BuildColsNameMap(Json::parse(R"({"properties":[1]})")).empty());
}

}  // namespace
}  // namespace core::flow
