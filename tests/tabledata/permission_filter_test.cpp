// Record filters built from the login permission context: the stored record filter, the view and edit filters of a
// table's permission object applied to real records, and the department and role kinds resolved through the links.
#include <gtest/gtest.h>

#include "tabledata/permission_fixture.h"
#include "tabledata/permission_util.h"

namespace core::tabledata::testing {
namespace {

using sql::QueryOption;

// Runs permission filters against three real records and compares the ids that come back. SetUp
// writes table T, where r1, rA and rB were created by u1, uA and uB, so a grant by creator shows
// directly as a set of record ids. Visible turns one permission entry and a login context into a
// filter document, queries T with it and returns the ids left. The stored record filter is read
// from a context seeded in Redis, while the view and edit tests pass theirs in directly. Two plain
// tests at the end check the merging functions without a database.
class PermissionFilters : public PermissionTest {
 protected:
  void SetUp() override {
    PermissionTest::SetUp();
    // The base leaves db_ null when there is no database to test against; the writes below need
    // one.
    if (db_ == nullptr) return;
    def_ = Definition("T", Json{{"name", {{"type", "string"}}}});
    CreateDefinition(def_);
    PutRows("T", {Json{{"id", "r1"}, {"name", "a"}, {"creator", "u1"}},
                  Json{{"id", "rA"}, {"name", "b"}, {"creator", "uA"}},
                  Json{{"id", "rB"}, {"name", "c"}, {"creator", "uB"}}});
    // User rows are what the department and role kinds resolve to, so the three creators must
    // exist. The rows carry no roles or departments; tests add those as links.
    Users({UserRow("u1"), UserRow("uA"), UserRow("uB"), UserRow("app1", Json{{"type", "app"}})});
  }

  // The records of T that the permission filter for `op` lets through.
  std::vector<std::string> Visible(const Json& context, const Json& entry, const std::string& op,
                                   const std::string& query_text = "") {
    Json perms = Json::array({entry});
    // The service gets the raw query text, not a parsed filter, so the caller's conditions and the
    // permission's are merged on the same path that CombinePermissionQuery is tested on below.
    auto doc = service_->FilterPermissionDataSQLV2(ctx_, project_, query_text, context, perms, op);
    EXPECT_TRUE(doc) << doc.error().Text();
    if (!doc) return {};
    QueryOption q;
    // A document without "filter" leaves a null filter, which selects the whole table. That is how
    // an unrestricted entry shows up as 3 ids.
    q.filter = doc->value("filter", Json());
    return Ids(QueryById("T", q, RelateMapping{}, def_));
  }

  entity::TableSchema def_;
};

TEST_P(PermissionFilters, StoredRecordFilterIsReadAsItIs) {
  SeedContext("u1", Json{{"id", "u1"},
                         {"roles", Json::array()},
                         {"nodeInUser", Json::array({Json{{"tableId", "T1"}, {"data", {"a"}}, {"all", false}}})}});
  // The filter is looked up by user id in the project's login hash, so SeedContext has to run
  // first.
  auto list = service_->GetFilterIDs(ctx_, project_, "u1");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), (FilterTableAndData{"T1", Json::array({"a"}), false}));
  // No entry names T2: the reads grant nothing there.
  EXPECT_TRUE(std::none_of(list->begin(), list->end(), [](const auto& e) { return e.table_id == "T2"; }));

  // A context without the key answers an empty list, not the computed filter.
  SeedContext("uA", Json{{"id", "uA"}, {"roles", Json::array()}});
  auto empty = service_->GetFilterIDs(ctx_, project_, "uA");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  // A stored entry of the wrong shape is a clear error, not a crash.
  SeedContext("uB", Json{{"id", "uB"}, {"nodeInUser", "oops"}});
  // "nodeInUser" holds a text where a list is expected, and the result must carry an error.
  EXPECT_FALSE(service_->GetFilterIDs(ctx_, project_, "uB"));
}

TEST_P(PermissionFilters, SelfEntriesLimitViewAndEdit) {
  const Json context{{"id", "u1"}, {"roles", Json::array()}};
  // "self" compares the record's creator with the context's id: u1 created r1, so rA and rB drop
  // out.
  EXPECT_EQ(Visible(context, Json{{"view", {{"permissionLimit", {"self"}}}}}, "view"), std::vector<std::string>{"r1"});
  // The caller's own filter and the permission both hold.
  EXPECT_EQ(Visible(context, Json{{"edit", {{"permissionLimit", {"self"}}}}}, "edit",
                    R"({"filter":{"id":{"$in":["r1","rA"]}}})"),
            std::vector<std::string>{"r1"});
  // A view entry says nothing about editing; "public" anywhere lifts the restriction.
  EXPECT_EQ(Visible(context, Json{{"view", {{"permissionLimit", {"self"}}}}}, "edit").size(), 3u);
  // One "public" in the list outweighs the "self" next to it, so the kinds widen each other rather
  // than narrowing.
  EXPECT_EQ(Visible(context, Json{{"view", {{"permissionLimit", {"self", "public"}}}}}, "view").size(), 3u);
}

// A context that lacks usable roles or a text id must end in an error with status 400 and its own
// code. Falling back to an empty filter would show the whole table.
TEST_P(PermissionFilters, BrokenContextIsRefused) {
  const Json entry{{"view", {{"permissionLimit", {"self"}}}}};
  struct Case {
    const char* name;
    Json context;
    int64_t code;
  } cases[] = {
      {"no roles", Json{{"id", "u1"}}, kCodeNoRoles},
      {"null roles", Json{{"id", "u1"}, {"roles", nullptr}}, kCodeNoRoles},
      {"numeric id", Json{{"id", 5}, {"roles", Json::array()}}, kCodeNoUserId},
  };
  // The numeric id case has a valid roles list, so its code can come from the id alone. The entry
  // is the same throughout, which leaves the context as the one thing that varies.
  for (const auto& c : cases) {
    auto doc = service_->FilterPermissionDataSQLV2(ctx_, project_, "", c.context, Json::array({entry}), "view");
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().status, 400) << c.name;
    EXPECT_EQ(doc.error().code, c.code) << c.name;
  }
}

TEST_P(PermissionFilters, DepartmentKindsGrantTheMembersOfTheUsersDepartments) {
  DeptTable();
  PutRows("DT", {Json{{"id", "d1"}, {"name", "D1"}}, Json{{"id", "d2"}, {"name", "D2"}}});
  // Membership comes from these link rows. u1 has none, so his own record r1 is absent from the
  // results below although his context names d1.
  UserDepts({{"uA", "d1", "DT"}, {"uB", "d2", "DT"}});
  // Both department keys map a department table's id to a list of department ids. They hold the
  // same d1 here, so the cascade and the same-department kinds must give the same answer.
  const Json context{{"id", "u1"},
                     {"roles", Json::array()},
                     {"department", {{"DT", {"d1"}}}},
                     {"departmentIDList", {{"DT", {"d1"}}}}};
  for (const char* kind : {"cascadeDepartment", "sameDepartment"}) {
    EXPECT_EQ(Visible(context, Json{{"view", {{"permissionLimit", {kind}}}}}, "view"), std::vector<std::string>{"rA"})
        << kind;
  }
  // The build's old list shape under `department` names no department: nobody is granted.
  const Json listed{{"id", "u1"}, {"roles", Json::array()}, {"department", Json::array()}};
  // Without a department to compare, the filter must select nothing; dropping the condition
  // instead would return 3 records.
  EXPECT_TRUE(Visible(listed, Json{{"view", {{"permissionLimit", {"sameDepartment"}}}}}, "view").empty());
  // A named department of his own lets the user through; another one does not.
  EXPECT_EQ(Visible(context, Json{{"view", {{"permissionLimit", {"specificDepartment"}}, {"department", {{"DT", {"d1"}}}}}}},
                    "view")
                .size(),
            3u);
  // "specificDepartment" is a test on the user, not on the records: d1 is in his context and opens
  // the whole table, d2 is not and closes it, even for r1 which he created.
  EXPECT_TRUE(
      Visible(context, Json{{"view", {{"permissionLimit", {"specificDepartment"}}, {"department", {{"DT", {"d2"}}}}}}},
              "view")
          .empty());
}

TEST_P(PermissionFilters, RoleKindsResolveHoldersThroughTheirLinks) {
  Roles({{"r1", Json::array()}, {"r2", Json::array()}});
  // u1 and uA share r1, uB holds r2. "sameRole" therefore grants the creators u1 and uA, which
  // gives records r1 and rA. The role id r1 and the record id r1 are unrelated.
  UserRoles({{"u1", "r1"}, {"uA", "r1"}, {"uB", "r2"}});
  const Json context{{"id", "u1"}, {"roles", {"r1"}}};
  EXPECT_EQ(Visible(context, Json{{"view", {{"permissionLimit", {"sameRole"}}}}}, "view"),
            (std::vector<std::string>{"r1", "rA"}));
  // Role objects are read as their ids; a role he does not hold grants nothing.
  EXPECT_EQ(Visible(context,
                    Json{{"view", {{"permissionLimit", {"specificRole"}}, {"roles", {{{"id", "r1"}, {"name", "x"}}}}}}},
                    "view")
                .size(),
            3u);
  EXPECT_TRUE(
      Visible(context, Json{{"view", {{"permissionLimit", {"specificRole"}}, {"roles", {"r2"}}}}}, "view").empty());
  // An empty role list matches no role and grants nothing. It must not be taken for a missing
  // restriction.
  EXPECT_TRUE(Visible(context, Json{{"view", {{"permissionLimit", {"specificRole"}}, {"roles", Json::array()}}}}, "view")
                  .empty());
}

TABLEDATA_DIALECTS(PermissionFilters);

// An object can hold one "$or", so a query that has its own cannot simply receive the
// permission's. Both then move into "$and": the query's own "$and" items come first, its "$or"
// next and the permission's "$or" last. The comparison is sensitive to that order because "$and"
// is a list. Keys outside the filter, such as "limit", pass through unchanged.
TEST(PermissionCombine, QueryAndPermissionConditionsBothHold) {
  const Json l = Json::array({Json{{"creator", "u1"}}});
  struct Case {
    const char* name;
    std::string text;
    Json want;
  } cases[] = {
      {"empty text", "", Json{{"filter", {{"$or", l}}}}},
      {"plain filter", R"({"filter":{"id":"r1"}})", Json{{"filter", {{"id", "r1"}, {"$or", l}}}}},
      {"own $or", R"({"filter":{"name":"x","$or":[{"a":1},{"b":2}]}})",
       Json{{"filter",
             {{"name", "x"},
              {"$and", Json::array({Json{{"$or", Json::array({Json{{"a", 1}}, Json{{"b", 2}}})}}, Json{{"$or", l}}})}}}}},
      {"own $and and $or", R"({"filter":{"$and":[{"c":3}],"$or":[{"a":1}]}})",
       Json{{"filter",
             {{"$and", Json::array({Json{{"c", 3}}, Json{{"$or", Json::array({Json{{"a", 1}}})}}, Json{{"$or", l}}})}}}}},
      // An "$and" that is no list keeps its condition as the first item.
      {"odd $and", R"({"filter":{"$and":{"c":3},"$or":[{"a":1}]}})",
       Json{{"filter",
             {{"$and", Json::array({Json{{"c", 3}}, Json{{"$or", Json::array({Json{{"a", 1}}})}}, Json{{"$or", l}}})}}}}},
      {"filter not an object", R"({"filter":5,"limit":2})", Json{{"filter", {{"$or", l}}}, {"limit", 2}}},
  };
  for (const auto& c : cases) {
    auto got = CombinePermissionQuery(c.text, l);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(CombinePermissionQuery("{not json", l));
  // These 5000 nested lists are well-formed JSON, so the refusal cannot come from a syntax error.
  // The call has to return an error without exhausting the stack.
  EXPECT_FALSE(CombinePermissionQuery(std::string(5000, '[') + std::string(5000, ']'), l));
}

// The result follows the warnings: it keeps their order and reduces each to what the records
// grant. For U the warning c, z, a becomes c, a, since z is not granted. A warning for the
// ungranted V disappears, while two equal warnings for T stay two entries.
TEST(PermissionWarningMerge, IntersectsTableByTable) {
  using F = FilterTableAndData;
  // U is granted through two entries, so its lists must be joined before the comparison. A
  // whole-table warning on U gives a, b, c, which neither entry holds alone.
  const std::vector<F> records{F{"T", nullptr, true}, F{"U", Json::array({"a", "b"}), false},
                               F{"U", Json::array({"c"}), false}};
  struct Case {
    const char* name;
    std::vector<F> warnings;
    std::vector<F> want;
  } cases[] = {
      {"whole and whole", {F{"T", nullptr, true}}, {F{"T", nullptr, true}}},
      {"whole table, listed warning", {F{"T", Json::array({"x", "x"}), false}}, {F{"T", Json::array({"x"}), false}}},
      {"listed table, whole warning", {F{"U", nullptr, true}}, {F{"U", Json::array({"a", "b", "c"}), false}}},
      {"both listed", {F{"U", Json::array({"c", "z", "a"}), false}}, {F{"U", Json::array({"c", "a"}), false}}},
      {"table not granted, then one granted",
       {F{"V", nullptr, true}, F{"U", Json::array({"b"}), false}},
       {F{"U", Json::array({"b"}), false}}},
      {"same table twice", {F{"T", nullptr, true}, F{"T", nullptr, true}}, {F{"T", nullptr, true}, F{"T", nullptr, true}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionService::MergeWarningAndTableDataFilter(records, c.warnings), c.want) << c.name;
  }
}

}  // namespace
}  // namespace core::tabledata::testing
