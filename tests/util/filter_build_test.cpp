/*
 * Checks how query filters, held as JSON, gain id conditions and alternative groups, and how keys
 * and conditions inside them are rewritten. The helpers change the filter they are given, so the
 * cases parse a fresh one, call the helper and compare the whole document, which also catches
 * changes to parts that should stay as they were. List order matters in these comparisons: new
 * entries are expected after existing ones. Expected texts use the capitals C and G as
 * placeholders for longer fragments, filled in before parsing.
 */
#include "util/filter_build.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace core::util {
namespace {

Json FilterDoc(const char* text) { return Json::parse(text); }

const std::vector<std::string> kIds = {"a", "b"};
// The condition that kIds with "$in" produces; the two must be changed together.
constexpr char kC[] = R"({"id": {"$in": ["a", "b"]}})";

TEST(FilterBuildTest, IdQuery) {
  // An "id" already at the top moves into "$and" so the new condition does not overwrite it, even
  // when merging with "or". An "$and" holding a single object becomes a list with that object
  // first, and a number there is dropped. An unknown merge word such as "xor" succeeds and leaves
  // the filter alone.
  struct Case {
    const char* filter;  // nullptr: no filter yet
    const char* merge;
    const char* want;
  } cases[] = {
      {nullptr, "and", R"({"$and": [C]})"},
      {R"({"id": "x", "name": "n"})", "and", R"({"name": "n", "$and": [{"id": "x"}, C]})"},
      {R"({"$and": [{"k": 1}]})", "and", R"({"$and": [{"k": 1}, C]})"},
      {R"({"$and": {"k": 1}})", "and", R"({"$and": [{"k": 1}, C]})"},
      {R"({"$and": 5})", "and", R"({"$and": [C]})"},
      {R"({"$or": [{"k": 1}]})", "or", R"({"$or": [{"k": 1}, C]})"},
      {R"({"id": "x"})", "or", R"({"$and": [{"id": "x"}], "$or": [C]})"},
      {R"({"id": {"$ne": "x"}, "$and": [{"k": 1}], "$or": "junk"})", "or",
       R"({"$and": [{"k": 1}, {"id": {"$ne": "x"}}], "$or": [C]})"},
      {"{}", "or", R"({"$or": [C]})"},
      {R"({"k": 1})", "xor", R"({"k": 1})"},
  };
  for (const auto& c : cases) {
    Json filter = c.filter ? FilterDoc(c.filter) : Json();
    ASSERT_TRUE(RelateFieldQueryToIDQuery(filter, c.merge, "$in", kIds).has_value());
    std::string want = c.want;
    // Ends because kC itself has no capital C; a replacement containing one would be expanded
    // again without end.
    for (size_t at; (at = want.find('C')) != std::string::npos;) want.replace(at, 1, kC);
    EXPECT_EQ(filter, FilterDoc(want.c_str()))
        << (c.filter ? c.filter : "(none)") << " " << c.merge << " gave " << filter.dump();
    // The same shape but the id condition, for a reader that adds that by itself.
    Json prepared = c.filter ? FilterDoc(c.filter) : Json();
    // Preparation has to leave the merge key absent or as a list, because push_back below turns a
    // missing value into a list but fails on leftovers such as "junk".
    PrepareIDQuery(prepared, c.merge);
    const std::string merge = c.merge;
    // For "xor" the key is null and nothing is added, in line with the untouched filter above.
    if (const char* key = merge == "and" ? "$and" : merge == "or" ? "$or" : nullptr)
      prepared[key].push_back(FilterDoc(kC));
    EXPECT_EQ(prepared, filter) << (c.filter ? c.filter : "(none)") << " " << c.merge;
  }
  // An empty id list is still written out as a condition and not left out; the repeated ids below
  // are likewise kept.
  Json empty_ids = FilterDoc("{}");
  ASSERT_TRUE(RelateFieldQueryToIDQuery(empty_ids, "and", "$nin", {}).has_value());
  EXPECT_EQ(empty_ids, FilterDoc(R"({"$and": [{"id": {"$nin": []}}]})"));
  Json repeats = FilterDoc("{}");
  ASSERT_TRUE(RelateFieldQueryToIDQuery(repeats, "and", "$in", {"a", "a"}).has_value());
  EXPECT_EQ(repeats, FilterDoc(R"({"$and": [{"id": {"$in": ["a", "a"]}}]})"));
}

TEST(FilterBuildTest, OrGroups) {
  const Json g = FilterDoc(R"([{"tableId": "t1"}, {"tableId": "t2", "id": {"$in": ["r"]}}])");
  // The groups are passed by value from a constant, so a call cannot alter what the next one
  // receives.
  auto run = [&](void (*fn)(Json&, Json), const char* filter) {
    Json f = filter ? FilterDoc(filter) : Json();
    fn(f, g);
    return f;
  };
  Json G = g;
  auto with_g = [&](const char* text) {
    std::string s = text;
    // Works like the C placeholder, and relies on the groups' text having no capital G.
    for (size_t at; (at = s.find('G')) != std::string::npos;) s.replace(at, 1, G.dump());
    return FilterDoc(s.c_str());
  };
  // An empty or null filter takes the groups directly as "$or". With other conditions present they
  // go into "$and", so both sides must hold.
  EXPECT_EQ(run(RelateFieldQueryToTableDataQueryOr, "{}"), with_g(R"({"$or": G})"));
  EXPECT_EQ(run(RelateFieldQueryToTableDataQueryOr, nullptr), with_g(R"({"$or": G})"));
  EXPECT_EQ(run(RelateFieldQueryToTableDataQueryOr, R"({"k": 1})"), with_g(R"({"k": 1, "$and": [{"$or": G}]})"));
  // An "$or" already there becomes its own "$and" item, after {"y": 1} and before the new groups.
  // Merging the two lists would let a row pass by meeting just one of them.
  EXPECT_EQ(run(RelateFieldQueryToTableDataQueryOr, R"({"$or": [{"x": 1}], "$and": [{"y": 1}]})"),
            with_g(R"({"$and": [{"y": 1}, {"$or": [{"x": 1}]}, {"$or": G}]})"));
  EXPECT_EQ(run(RelateFieldQueryToTableDataQueryOr, R"({"$or": {"x": 1}})"),
            with_g(R"({"$and": [{"$or": [{"x": 1}]}, {"$or": G}]})"));
  // An "$or" that is neither list nor object is dropped, after which the filter counts as empty.
  EXPECT_EQ(run(RelateFieldQueryToTableDataQueryOr, R"({"$or": 3})"), with_g(R"({"$or": G})"));

  // Unlike the previous function, this one wraps the groups in "$and" even when the filter is
  // empty.
  EXPECT_EQ(run(RelateFieldQueryToTableDataQueryDeptAnd, "{}"), with_g(R"({"$and": [{"$or": G}]})"));
  EXPECT_EQ(run(RelateFieldQueryToTableDataQueryDeptAnd, R"({"$and": [{"y": 1}], "k": 1})"),
            with_g(R"({"k": 1, "$and": [{"y": 1}, {"$or": G}]})"));

  // Here the groups join the existing "$or" list, so matching any one entry is enough. Without an
  // "$or" to join, the result is the same as for the first function.
  EXPECT_EQ(run(RelateFieldQueryToTableDataQueryDeptOr, R"({"$or": [{"x": 1}]})"),
            FilterDoc(R"({"$or": [{"x": 1}, {"tableId": "t1"}, {"tableId": "t2", "id": {"$in": ["r"]}}]})"));
  EXPECT_EQ(run(RelateFieldQueryToTableDataQueryDeptOr, R"({"k": 1})"), with_g(R"({"k": 1, "$and": [{"$or": G}]})"));
  EXPECT_EQ(run(RelateFieldQueryToTableDataQueryDeptOr, "{}"), with_g(R"({"$or": G})"));

  // Puts "$or" beside {"k": 1} without adding an "$and", as suits an item that already sits inside
  // one.
  EXPECT_EQ(run(RelateFieldQueryToTableDataQueryDeptOrInAnd, R"({"k": 1})"), with_g(R"({"k": 1, "$or": G})"));
  Json item = FilterDoc(R"({"$or": [{"x": 1}]})");
  RelateFieldQueryToTableDataQueryDeptOrInAnd(item, FilterDoc(R"([{"g1": 1}])"));
  EXPECT_EQ(item, FilterDoc(R"({"$or": [{"x": 1}, {"g1": 1}]})"));
}

TEST(FilterBuildTest, DeptOrInAndChangesOnlyItsItem) {
  Json filter = FilterDoc(R"({"$and": [{"$or": [{"x": 1}]}, {"k": 2}], "$or": [{"z": 1}]})");
  // The argument is a reference into the filter, so the edit lands in place; the sibling item and
  // the outer "$or" must stay unchanged.
  RelateFieldQueryToTableDataQueryDeptOrInAnd(filter["$and"][0], FilterDoc(R"([{"g1": 1}, {"g2": 1}])"));
  EXPECT_EQ(filter, FilterDoc(R"({"$and": [{"$or": [{"x": 1}, {"g1": 1}, {"g2": 1}]}, {"k": 2}], "$or": [{"z": 1}]})"));
}

// The relation id keys move where the walk reaches (the top, "$and" items, "$or" lists inside them, the top "$or")
// and nowhere deeper; every key met is reported, moved or not.
TEST(FilterBuildTest, IdKeysMoveAtTheLevelsTheWalkReaches) {
  constexpr std::string_view kKeys[] = {"tableId", "userId", "siteId"};
  // Whether a key is renamed depends on its value: a string or an "$in" object moves, while 7 and
  // {"a": 1} keep the old key. "x.tableId" is not an exact match and is not even reported. An
  // "$and" that is an object instead of a list is not entered.
  struct Case {
    const char* filter;
    const char* want;
    std::vector<std::string> found;
  } cases[] = {
      {R"({"tableId": "t", "userId": 7, "siteId": {"$in": ["s"]}})",
       R"({"table": "t", "userId": 7, "site": {"$in": ["s"]}})",
       {"site", "table", "user"}},
      {R"({"userId": {"a": 1}, "x.tableId": "t"})", R"({"userId": {"a": 1}, "x.tableId": "t"})", {"user"}},
      {R"({"$and": [{"tableId": "t"}, {"$or": [{"userId": "u"}, 3]}, {"my$or": [{"siteId": "s"}]}, "junk"]})",
       R"({"$and": [{"table": "t"}, {"$or": [{"user": "u"}, 3]}, {"my$or": [{"site": "s"}]}, "junk"]})",
       {"site", "table", "user"}},
      {R"({"$or": [{"tableId": "t"}, {"$or": [{"userId": "u"}]}]})",
       R"({"$or": [{"table": "t"}, {"$or": [{"userId": "u"}]}]})",
       {"table"}},
      {R"({"$and": {"tableId": "t"}})", R"({"$and": {"tableId": "t"}})", {}},
  };
  for (const auto& c : cases) {
    Json filter = FilterDoc(c.filter);
    std::vector<std::string> found;
    RewriteFilterIdKeys(filter, kKeys, [&found](const std::string& column) { found.push_back(column); });
    // Sorted because the order of reports is not part of the check; a key reported twice would
    // still fail, since duplicates are kept.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(filter, FilterDoc(c.want)) << c.filter << " gave " << filter.dump();
    EXPECT_EQ(found, c.found) << c.filter;
  }
}

TEST(FilterBuildTest, ConditionsAreRewrittenAtTheTopOnlyAndTheFirstFailureEnds) {
  constexpr std::string_view kKeys[] = {"createTime", "modifyTime"};
  Json filter =
      FilterDoc(R"({"createTime": {"$gte": "a"}, "modifyTime": "b", "$and": [{"createTime": {"$lt": "c"}}]})");
  int calls = 0;
  auto mark = [&calls](Json& c) -> Status {
    ++calls;
    // The condition arrives by reference, so this mark shows up in the filter compared below.
    c["seen"] = true;
    return Ok();
  };
  ASSERT_TRUE(RewriteFilterConditions(filter, kKeys, mark).has_value());
  // One call for three candidates: "modifyTime" holds a plain string, not an object, and the
  // second "createTime" lies inside "$and".
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(filter, FilterDoc(R"({"createTime": {"$gte": "a", "seen": true}, "modifyTime": "b",
                          "$and": [{"createTime": {"$lt": "c"}}]})"));
  Json two = FilterDoc(R"({"createTime": {}, "modifyTime": {}})");
  // Both conditions are objects and would be refused; the callback's own error must come back to
  // the caller with its text unchanged.
  auto refuse = [](Json&) -> Status { return Fail(Errorf("no")); };
  auto st = RewriteFilterConditions(two, kKeys, refuse);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "no");
}

}  // namespace
}  // namespace core::util
