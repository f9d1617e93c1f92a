// The data-point statistics.
#include <gtest/gtest.h>

#include "entity/tag_count.h"

namespace core::entity {
namespace {

// Checks GenerateTagCount, which sums distinct tag ids over table definitions and, separately,
// over records, with device and computed tags kept apart. The first test builds its inputs
// directly through T and Rec; the second decodes them from JSON first and so also covers the
// FromJson readers and the two output forms of the result.
TagCountTable T(std::string id, std::vector<std::string> dev, std::vector<std::string> com = {}) {
  return TagCountTable{std::move(id), std::move(dev), std::move(com)};
}
// The id is a Json value, not a string, so that a case can pass the number 7 and the text "7" and
// show that they meet in one key.
TagCountRecord Rec(Json id, std::string table, std::vector<std::string> dev, std::vector<std::string> com = {}) {
  return TagCountRecord{std::move(id), std::move(table), std::move(dev), std::move(com)};
}

TEST(GenerateTagCount, Cases) {
  struct Case {
    const char* name;
    std::vector<TagCountTable> tables;
    std::vector<TagCountRecord> records;
    // In order: device and computed tags of the definitions, then device and computed tags of the
    // records. Device tags a, b, a with computed tags c, c in one definition give {2, 1, 0, 0}.
    TagPointCount want;
  } cases[] = {
      {"empty inputs", {}, {}, {0, 0, 0, 0}},
      {"distinct ids per definition", {T("t", {"a", "b", "a"}, {"c", "c"})}, {}, {2, 1, 0, 0}},
      {"the empty id is an id", {T("t", {"", "", "a"})}, {}, {2, 0, 0, 0}},
      {"a later definition of the same table replaces", {T("t", {"a", "b"}), T("t", {"a"})}, {}, {1, 0, 0, 0}},
      {"same record twice counts once", {}, {Rec("r1", "t", {"a"}), Rec("r1", "t", {"a", "b"})}, {0, 0, 2, 0}},
      {"same id in two tables counts twice", {}, {Rec("r1", "t", {"a"}), Rec("r1", "u", {"a"})}, {0, 0, 2, 0}},
      {"a number id and its decimal text are one key", {}, {Rec(7, "t", {"a"}), Rec("7", "t", {"a", "b"})},
       {0, 0, 2, 0}},
      {"no table id, not counted", {}, {Rec("r1", "", {"a", "b"}, {"c"})}, {0, 0, 0, 0}},
      {"record and model counts are separate sums", {T("t", {"a", "b"}, {"c"})},
       {Rec("r1", "t", {"a", "b"}, {"c"})}, {2, 1, 2, 1}},
  };
  for (const auto& c : cases) {
    // Records are keyed by table and id together: r1 in t and r1 in u with tag a give 1 + 1 = 2,
    // while r1 twice in t with {a} and {a, b} gives 2, not 3.
    auto r = GenerateTagCount(c.tables, c.records);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.want) << c.name << ": " << r->ToJson().dump();
  }
}

TEST(GenerateTagCount, ReadsTheTypedForms) {
  auto t = TagCountTable::FromJson(Json::parse(R"({"id": "t", "title": "x",
      "device": {"tags": [{"id": "a", "name": "A"}, {"id": "b"}, {"id": "a"}], "commands": []},
      "computed": {"tags": [{"id": "c"}]}})"));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  auto rec = TagCountRecord::FromJson(Json::parse(R"({"id": 12, "_table": "t",
      "_settings": {"device": {"tags": [{"id": "d"}]}}})"));
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  // A record without settings still decodes and adds nothing, so the one device tag counted for
  // records below is d from record 12.
  auto bare = TagCountRecord::FromJson(Json::parse(R"({"id": "x", "_table": "t"})"));
  ASSERT_TRUE(bare.has_value());
  auto r = GenerateTagCount({*t}, {*rec, *bare});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ToJson(), Json::parse(R"({"modelDevCounts": 2, "modelComCounts": 1, "nodeDevCounts": 1,
                                         "nodeComCounts": 0})"));
  // The same four numbers under the other set of key names; a swapped pair would show, since the
  // device and computed counts differ.
  EXPECT_EQ(TagCountStats::From(*r).ToJson(), Json::parse(R"({"tableDevCounts": 2, "tableComCounts": 1,
                                                             "dataDevCounts": 1, "dataComCounts": 0})"));

  // Members of another kind than the typed form's fail the decoding.
  for (const char* bad : {R"({"id": 5})", R"({"id": "t", "device": {"tags": {"id": "a"}}})",
                          R"({"id": "t", "computed": {"tags": [{"id": 3}]}})", R"([])"}) {
    EXPECT_FALSE(TagCountTable::FromJson(Json::parse(bad)).has_value()) << bad;
  }
  // The table reference must be a text, and a device block must be an object even when the list
  // given in its place is empty.
  EXPECT_FALSE(TagCountRecord::FromJson(Json::parse(R"({"_table": 1})")).has_value());
  EXPECT_FALSE(TagCountRecord::FromJson(Json::parse(R"({"_settings": {"device": []}})")).has_value());
}

}  // namespace
}  // namespace core::entity
