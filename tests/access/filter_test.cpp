// Which parts of a list filter the user-key translations look at, and the refused-call list filter built on them.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "access/api_permission_service.h"
#include "access/checks.h"
#include "user/filter_visitor.h"

namespace core {
namespace {

using user::FilterPlace;

// Each visited document is marked with its place; unvisited ones stay unmarked.
TEST(FilterPlacesTest, VisitsTheFourPlacesAndNothingDeeper) {
  // Only direct "$and" and "$or" lists count, plus the or-lists of an "$and" element, where a key
  // such as "x$or" that merely ends in "$or" qualifies too. The bare numbers 5 and 7 sit in the
  // lists as elements that must be skipped.
  Json filter = Json::parse(R"({
    "a": 1,
    "$and": [{"b": 1, "x$or": [{"c": 1}, 5], "$or": [{"d": 1}], "$and": [{"deep": 1}]}, 7],
    "$or": [{"e": 1, "$or": [{"deeper": 1}]}],
    "nested": {"$and": [{"no": 1}]}
  })");
  std::vector<std::pair<std::string, FilterPlace>> seen;
  user::VisitFilterPlaces(filter, [&](Json& doc, FilterPlace place, Json* and_element) {
    // The third argument is non-null only for kAndOr, where it points at the "$and" element that
    // owns the or-list.
    EXPECT_EQ(and_element != nullptr, place == FilterPlace::kAndOr);
    for (const auto& key : {"a", "b", "c", "d", "e", "deep", "deeper", "no"}) {
      if (doc.contains(key)) seen.emplace_back(key, place);
    }
    // This also guards the skipping of 5 and 7: assigning by key on a JSON number throws, so a
    // visit to either would fail the test.
    doc["seen"] = true;
  });
  const std::vector<std::pair<std::string, FilterPlace>> want = {{"a", FilterPlace::kTop},
                                                                 {"b", FilterPlace::kAnd},
                                                                 {"d", FilterPlace::kAndOr},
                                                                 {"c", FilterPlace::kAndOr},
                                                                 {"e", FilterPlace::kOr}};
  // The inner "$or" lists come in key order; compare as sets of pairs.
  EXPECT_EQ(seen.size(), want.size());
  // The wanted pairs are all distinct, so equal sizes plus each one being found rules out extra
  // and repeated visits.
  for (const auto& w : want) EXPECT_NE(std::find(seen.begin(), seen.end(), w), seen.end()) << w.first;
  EXPECT_FALSE(filter["$and"][0]["$and"][0].contains("seen"));
  EXPECT_FALSE(filter["$or"][0]["$or"][0].contains("seen"));
  EXPECT_FALSE(filter["nested"]["$and"][0].contains("seen"));
}

TEST(FilterPlacesTest, ElementsAppendedWhileWalkingAreNotVisited) {
  // Two elements each append one, so the list ends with 4 while the callback runs twice. A walk
  // that re-read the size on each step would chase its own additions without end.
  Json filter = Json::parse(R"({"$and": [{"$or": [{"k": 1}, {"k": 2}]}]})");
  int calls = 0;
  user::VisitFilterPlaces(filter, [&](Json&, FilterPlace place, Json* and_element) {
    // The top document and the "$and" element arrive with a null and_element, so they must return
    // before the dereference below. The push may move the list's elements, which is why the
    // visited document is not touched afterwards.
    if (place != FilterPlace::kAndOr) return;
    ++calls;
    (*and_element)["$or"].push_back(Json{{"added", calls}});
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(filter["$and"][0]["$or"].size(), 4u);
}

TEST(FilterPlacesTest, NonObjectFiltersAreLeftAlone) {
  // The loop copies each value because the visitor takes a mutable reference and initializer-list
  // elements are const. The last filter is an object whose "$and" and "$or" are not arrays: it
  // counts as one top visit and yields no elements.
  for (Json filter : {Json(), Json::array({1}), Json("x"), Json::parse(R"({"$and": {"a": 1}, "$or": "b"})")}) {
    int top = 0, other = 0;
    user::VisitFilterPlaces(filter, [&](Json&, FilterPlace place, Json*) { ++(place == FilterPlace::kTop ? top : other); });
    EXPECT_EQ(top, filter.is_object() ? 1 : 0) << filter.dump();
    EXPECT_EQ(other, 0) << filter.dump();
  }
}

// An empty want_projected means the projection must stay empty.
struct RewriteCase {
  const char* name;
  const char* filter;
  const char* want_filter;
  std::vector<std::string> want_projected;
};

TEST(APIPermissionQueryTest, UserIdMovesToTheColumnAndProjectsTheUser) {
  // Projection and renaming are decided separately: {"userId":{"a":1}} keeps its key because "a"
  // is no operator, yet the user columns are still projected.
  const std::vector<RewriteCase> cases = {
      {"text", R"({"userId":"u1"})", R"({"user":"u1"})", {"user.id", "user.name"}},
      {"operator", R"({"userId":{"$in":["u1","u2"]}})", R"({"user":{"$in":["u1","u2"]}})", {"user.id", "user.name"}},
      {"no operator stays", R"({"userId":{"a":1}})", R"({"userId":{"a":1}})", {"user.id", "user.name"}},
      {"number stays", R"({"userId":5})", R"({"userId":5})", {"user.id", "user.name"}},
      {"in $and and its $or", R"({"$and":[{"userId":"u1","x$or":[{"userId":"u2"}]}]})",
       R"({"$and":[{"user":"u1","x$or":[{"user":"u2"}]}]})", {"user.id", "user.name"}},
      {"in $or", R"({"$or":[{"userId":"u1"},{"url":"/a"}]})", R"({"$or":[{"user":"u1"},{"url":"/a"}]})",
       {"user.id", "user.name"}},
      {"user field projected, filter kept", R"({"$or":[{"user.name":"bo"}]})", R"({"$or":[{"user.name":"bo"}]})",
       {"user.name"}},
      {"deeper stays", R"({"$or":[{"$or":[{"userId":"u1"}]}]})", R"({"$or":[{"$or":[{"userId":"u1"}]}]})", {}},
  };
  for (const auto& tc : cases) {
    sql::QueryOption q;
    q.filter = Json::parse(tc.filter);
    ASSERT_TRUE(access::RewriteAPIPermissionQuery(q).has_value()) << tc.name;
    EXPECT_EQ(q.filter, Json::parse(tc.want_filter)) << tc.name;
    EXPECT_EQ(q.project.size(), tc.want_projected.size()) << tc.name << " " << q.project.dump();
    // A missing key reads as 0 and fails; with the size check above, the projection must hold
    // exactly the wanted keys.
    for (const auto& k : tc.want_projected) EXPECT_EQ(q.project.value(k, 0), 1) << tc.name << " " << k;
  }
}

TEST(APIPermissionQueryTest, TimeBoundsAreReadAndBadOnesRefused) {
  sql::QueryOption q;
  // Only "$gte" and "$lt" of the top-level "time" are converted, from a bare date or a date with a
  // time; "$ne" and the bound inside "$and" pass through untouched.
  q.filter = Json::parse(R"({"time":{"$gte":"2024-05-01","$lt":"2024-05-02 10:00:00","$ne":3},
                             "$and":[{"time":{"$gte":"kept as text"}}]})");
  ASSERT_TRUE(access::RewriteAPIPermissionQuery(q).has_value());
  EXPECT_FALSE(q.filter["time"]["$gte"].is_string()) << q.filter.dump();
  EXPECT_FALSE(q.filter["time"]["$lt"].is_string()) << q.filter.dump();
  EXPECT_EQ(q.filter["time"]["$ne"], 3);
  EXPECT_EQ(q.filter["$and"][0]["time"]["$gte"], "kept as text");

  // The second value has the shape of a date but month 13 and day 45, so matching the pattern
  // alone is not enough.
  for (const char* bad : {R"({"time":{"$gte":"soon"}})", R"({"time":{"$lt":"2024-13-45"}})"}) {
    sql::QueryOption b;
    b.filter = Json::parse(bad);
    auto st = access::RewriteAPIPermissionQuery(b);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().code, core::kCodeTimeParse) << bad;
    EXPECT_EQ(st.error().status, 400) << bad;
  }

  // A query without a filter succeeds and ends with empty objects, which do not compare equal to
  // JSON null.
  sql::QueryOption none;
  ASSERT_TRUE(access::RewriteAPIPermissionQuery(none).has_value());
  EXPECT_EQ(none.filter, Json::object());
  EXPECT_EQ(none.project, Json::object());
}

TEST(AccessIds, NewUUIDsAreRandomVersionFourIds) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, the variant
  // bits 10.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = access::NewUUID();
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_TRUE(std::regex_match(*id, v4)) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so 200 entries means no id repeated.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace core
