/*
 * Checks how records and tags are folded into JSON lists, and how two documents are compared key
 * by key. The merge and append functions change the list passed to them, so their tests inspect
 * that list after the call, and where it matters the source list too. The comparing functions
 * return a new document or an error when an argument is not a document. Expected values are
 * written as JSON text and compared whole, so a stray or lost key fails as well.
 */
#include "util/record_merge.h"

#include <gtest/gtest.h>

namespace core::util {
namespace {

// Json::parse throws on malformed text, so a mistyped literal fails its test instead of being
// compared as an empty value.
Json MergeDoc(const char* text) { return Json::parse(text); }

// Maps for r1 go into the entry already there, and only their fields are merged, the later value
// winning. Traced: {"a": 1}, then b is added, then a is overwritten, which gives {"a": 9, "b": 2}.
// The time 100 and id m1 stay from the first call.
TEST(RecordMergeTest, MergeDataMapListKeepsOneEntryPerRecord) {
  Json list = Json::array();
  MergeDataMapList(MergeDoc(R"({"tableId": "t", "tableDataId": "r1", "fields": {"a": 1}, "time": 100, "id": "m1"})"),
                   list);
  MergeDataMapList(MergeDoc(R"({"tableId": "t", "tableDataId": "r1", "fields": {"b": 2}, "time": 200, "id": "m2"})"),
                   list);
  MergeDataMapList(MergeDoc(R"({"tableId": "t", "tableDataId": "r2", "fields": {"a": 3}})"), list);
  MergeDataMapList(MergeDoc(R"({"tableId": "t", "tableDataId": "r1", "fields": {"a": 9}})"), list);
  MergeDataMapList(MergeDoc(R"({"tableId": "t", "tableDataId": "r1"})"), list);  // no fields: nothing written
  EXPECT_EQ(list, MergeDoc(R"([
    {"tableId": "t", "tableDataId": "r1", "fields": {"a": 9, "b": 2}, "time": 100, "id": "m1"},
    {"tableId": "t", "tableDataId": "r2", "fields": {"a": 3}}
  ])"));

  // An empty list takes the map whatever its shape; a non-empty one refuses a map without text ids.
  Json empty = Json::array();
  MergeDataMapList(MergeDoc(R"({"tableDataId": "r1", "fields": {}})"), empty);
  EXPECT_EQ(empty.size(), 1u);
  Json one = MergeDoc(R"([{"tableId": "t", "tableDataId": "r1", "fields": {}}])");
  MergeDataMapList(MergeDoc(R"({"tableDataId": "r1", "fields": {"x": 1}})"), one);
  MergeDataMapList(MergeDoc(R"({"tableId": 5, "tableDataId": "r1", "fields": {"x": 1}})"), one);
  EXPECT_EQ(one, MergeDoc(R"([{"tableId": "t", "tableDataId": "r1", "fields": {}}])"));
  // An entry without a fields document ends the call before the match is looked for.
  Json broken =
      MergeDoc(R"([{"tableId": "t", "tableDataId": "r0"}, {"tableId": "t", "tableDataId": "r1", "fields": {}}])");
  Json before = broken;
  MergeDataMapList(MergeDoc(R"({"tableId": "t", "tableDataId": "r1", "fields": {"x": 1}})"), broken);
  EXPECT_EQ(broken, before);
}

TEST(RecordMergeTest, NonRepTagAppend) {
  Json points = Json::array();
  Json tags =
      MergeDoc(R"([{"id": "t1", "n": 1}, {"id": "t2"}, {"id": "t1", "n": 2}, {"id": 7}, "x", {"name": "no id"}])");
  // The list is checked as it grows, so the second t1 is dropped in favour of the one just added.
  // Tags without a text id are skipped and do not end the loop.
  NonRepTagAppend(points, tags, {"t2"});
  EXPECT_EQ(points, MergeDoc(R"([{"id": "t1", "n": 1}])"));
  // A list entry without a text id stops the scan: nothing more is added.
  Json odd = MergeDoc(R"([{"name": "bad"}])");
  // t3 is neither in the list nor excluded, so only the entry without an id can hold it back.
  NonRepTagAppend(odd, MergeDoc(R"([{"id": "t3"}])"), {});
  EXPECT_EQ(odd, MergeDoc(R"([{"name": "bad"}])"));
}

TEST(RecordMergeTest, NonRepTagAppendWithTimeoutStampsTheSource) {
  Json points = MergeDoc(R"([{"id": "t1"}])");
  Json tags = MergeDoc(R"([{"id": "t1"}, {"id": "t2"}, {"id": "t3"}])");
  // The call writes to the source list as well as to points, so a caller that reuses its tags
  // finds the time-out in them.
  NonRepTagAppendWithTimeout(points, tags, {"t3"}, 600);
  EXPECT_EQ(points, MergeDoc(R"([{"id": "t1"}, {"id": "t2", "timeout": 600}])"));
  // The repeated tag was stamped before it was left out; the excluded one was not.
  EXPECT_EQ(tags, MergeDoc(R"([{"id": "t1", "timeout": 600}, {"id": "t2", "timeout": 600}, {"id": "t3"}])"));
}

TEST(RecordMergeTest, NodeMembersUpdateTheEntryThere) {
  // Both variants follow one update rule and differ only in the time-out given to a tag that is
  // appended.
  for (bool with_timeout : {false, true}) {
    Json points = MergeDoc(R"([{"id": "t1", "name": "A", "unit": "m"}])");
    Json tags = MergeDoc(R"([{"id": "t1", "name": "", "unit": "km", "min": 0, "desc": null, "flag": false, "l": []},
                      {"id": "t2", "name": "B"}])");
    if (with_timeout) {
      NonRepTagAppendWithTimeoutNode(points, tags, 30);
    } else {
      NonRepTagAppendNode(points, tags);
    }
    std::string t2 = with_timeout ? R"({"id": "t2", "name": "B", "timeout": 30})" : R"({"id": "t2", "name": "B"})";
    // An empty text and a null count as no value: name stays "A" and desc is not added. Zero,
    // false and an empty list are values and are written.
    EXPECT_EQ(points,
              Json::array({MergeDoc(R"({"id": "t1", "name": "A", "unit": "km", "min": 0, "flag": false, "l": []})"),
                           Json::parse(t2)}))
        << points.dump();
    // This differs from NonRepTagAppendWithTimeout, which stamps repeated tags too.
    EXPECT_FALSE(tags[0].contains("timeout")) << "an updating tag gets no time-out";
  }
}

TEST(RecordMergeTest, GenerateTotalMatchOldData) {
  auto r = GenerateTotalMatchOldData(MergeDoc(R"({"a": 1, "b": 2, "c": 3, "n": null})"),
                                     MergeDoc(R"({"b": 5, "d": 6, "n": 1})"));
  ASSERT_TRUE(r.has_value());
  // The result holds the keys found in both documents with the values of the first one. A null
  // there still counts as a value, so n is kept.
  EXPECT_EQ(*r, MergeDoc(R"({"b": 2, "n": null})"));
  auto bad_new = GenerateTotalMatchOldData(MergeDoc(R"({"a": 1})"), MergeDoc("[1]"));
  ASSERT_FALSE(bad_new.has_value());
  auto bad_old = GenerateTotalMatchOldData(MergeDoc("[1]"), MergeDoc("[1]"));
  ASSERT_FALSE(bad_old.has_value());
  EXPECT_NE(bad_new.error().Text(), bad_old.error().Text()) << "the old data is tested first";
  EXPECT_EQ(bad_old.error().Text(), "旧数据不是文档");
  EXPECT_EQ(bad_new.error().Text(), "新内容不是文档");
}

// Here the values come from the second document, and only those that differ or are new. A changed
// nested value is returned whole: going from {"k": 1} to {"k": 1, "j": 2} gives both keys, not
// just j.
TEST(RecordMergeTest, GenerateTotalMatchOldDataMap) {
  struct Case {
    const char* old_data;
    Json ops;
    const char* want;
  } cases[] = {
      {R"({"a": 1, "b": 2})", MergeDoc(R"({"a": 1, "b": 3, "c": 4})"), R"({"b": 3, "c": 4})"},
      {R"({"a": {"x": [1, 2]}})", MergeDoc(R"({"a": {"x": [1, 2]}})"), "{}"},
      {R"({"a": {"x": [1, 2]}})", MergeDoc(R"({"a": {"x": [2, 1]}})"), R"({"a": {"x": [2, 1]}})"},
      {R"({"a": 1})", MergeDoc(R"({"a": "1"})"), R"({"a": "1"})"},
      {R"({"a": 1})", MergeDoc(R"({"a": 1.0})"), R"({"a": 1.0})"},  // an integer and a float differ
      {R"({"a": null})", MergeDoc(R"({"a": null})"), "{}"},
      {R"({"a": {"k": 1}})", MergeDoc(R"({"a": {"k": 1, "j": 2}})"), R"({"a": {"k": 1, "j": 2}})"},
      {R"({"a": 5})", Json{{"a", int64_t{5}}}, "{}"},  // signed and unsigned integers of one value are alike
      {R"({"a": 5})", Json{{"a", int64_t{-5}}}, R"({"a": -5})"},
  };
  for (const auto& c : cases) {
    auto r = GenerateTotalMatchOldDataMap(MergeDoc(c.old_data), c.ops);
    ASSERT_TRUE(r.has_value());
    // Json equality treats 1 and 1.0 as equal, so the row with 1.0 shows the difference by having
    // the key at all, not by its number type.
    EXPECT_EQ(*r, MergeDoc(c.want)) << c.old_data << " / " << c.ops.dump();
  }
  // Null is not taken as an empty document on the old side.
  EXPECT_FALSE(GenerateTotalMatchOldDataMap(MergeDoc("null"), MergeDoc("{}")).has_value());
  EXPECT_FALSE(GenerateTotalMatchOldDataMap(MergeDoc("{}"), MergeDoc("\"x\"")).has_value());
}

// The text between the outer parentheses is taken, then quotes and inner parentheses are dropped,
// so sum(last("x")) gives lastx. A text without a pair comes back unchanged. A pair cannot span a
// line break, which leaves only (e) in the row with two pairs.
TEST(RecordMergeTest, GetDataQueryField) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(last("temp"))", "temp"}, {"mean(t1)", "t1"},     {"t1", "t1"},
      {R"(sum(last("x")))", "lastx"}, {"a(b\nc)d(e)", "e"}, {"(", "("},
      {"()", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDataQueryField(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace core::util
