// The relation keys of the configuration-record list on PostgreSQL and Redis: users, departments (the older store
// and the department table), department-type records and parents, at the top level, in "$and" items, in their
// "$or" lists and in the top-level "$or", for the root user and for restricted callers.
//
// Beside the list's project (T1 with a, b, c; T2 with d): u1's own settings select a and b (his login context grants
// him a alone), u9's nothing; department d1 of the older store selects c; record x of the department-type table DT
// has all of T1; record p1 of a parent table P has the children a and c.
#include <gtest/gtest.h>

#include "record/record_query_fixture.h"

namespace core::record::testing {
namespace {

using Ids = std::vector<std::string>;

class RelationFilterTest : public RecordQueryTest {
 protected:
  void SetUp() override {
    RecordQueryTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    const sql::Row u1{
        {"tableDataSetting",
         R"([{"table":{"id":"T1","title":"T1"},"selectType":"记录选择","selectRecord":[{"id":"a"},{"id":"b"}]}])"}};
    auto n = db_->UpdateByID(ctx_, project_, entity::User::TableName(), Json("u1"), sql::Item(u1));
    ASSERT_TRUE(n) << n.error().Text();
    Users({UserRow("u9")});
    entity::Dept d1;
    d1.id = "d1";
    d1.name = "D1";
    d1.data_setting = R"([{"table":{"id":"T1","title":"T1"},"selectType":"记录选择","selectRecord":[{"id":"c"}]}])";
    Put<entity::Dept>({d1});
    ASSERT_NO_FATAL_FAILURE(DeptTypeTable("DT"));
    PutRows("DT", {Json{{"id", "x"}, {"name", "X"}, {"tableSetting", R"([{"id":"T1","title":"T1"}])"}}});
    Put<entity::TableDataParent>(
        {entity::TableDataParent{1, "T1", "a", "P", "p1"}, entity::TableDataParent{2, "T1", "c", "P", "p1"}});
  }

  void DeptTypeTable(const std::string& id) {
    auto def = tabledata::testing::Definition(id,
                                              Json{{"name", {{"type", "string"}}},
                                                   {"tableSetting", {{"type", "array"}}},
                                                   {"tableDataSetting", {{"type", "array"}}}},
                                              std::vector<std::string>{"dataAuth"});
    ASSERT_NO_FATAL_FAILURE(CreateDefinition(def));
    ASSERT_TRUE(tables_->ChangeTableRecordStruct(ctx_, project_, "table_record", def));
  }

  Reply Ask(const std::string& user, const Json& filter) {
    return List(user, {{"filter", filter}, {"project", {{"tableData", 1}}}, {"withCount", true}});
  }
  Ids AssetsOf(const std::string& user, const Json& filter) {
    auto r = Ask(user, filter);
    EXPECT_EQ(r.status, 200) << user << " " << filter.dump() << " " << r.body;
    return Assets(r);
  }
};

TEST_P(RelationFilterTest, RelationKeysSelectTheAssetsTheirRowsName) {
  struct Case {
    Json filter;
    Ids want;
  };
  const std::vector<Case> cases = {
      {{{"usersId", "u1"}}, {"a", "b"}},
      {{{"usersId", "u9"}}, {}},
      // Two keys at one level: both must hold.
      {{{"usersId", "u1"}, {"departmentId", "d1"}}, {}},
      {{{"usersId", "u1"}, {"DTId", "x"}}, {"a", "b"}},
      {{{"$or", {{{"usersId", "u1"}}, {{"departmentId", "d1"}}}}}, {"a", "b", "c"}},
      {{{"departmentId", "d1"}}, {"c"}},
      {{{"DTId", "x"}}, {"a", "b", "c"}},
      {{{"parentId", "p1"}, {"parentTableId", "P"}}, {"a", "c"}},
      {{{"parentId", {{"$in", {"p1"}}}}, {"parentTableId", "P"}}, {"a", "c"}},
      {{{"$and", {{{"usersId", "u1"}}}}}, {"a", "b"}},
      {{{"$and", {{{"parentId", "p1"}, {"parentTableId", "P"}}}}}, {"a", "c"}},
      {{{"$and", {{{"$or", {{{"usersId", "u1"}, {"tableData", "a"}}}}}}}}, {"a"}},
      {{{"$and", {{{"$or", {{{"usersId", "u9"}}, {{"tableData", "d"}}}}}}}}, {"d"}},
      // A relation key next to the filter's own "$or": the "$or" still holds.
      {{{"usersId", "u1"}, {"$or", {{{"tableData", "b"}}, {{"tableData", "c"}}}}}, {"b"}},
      // Operators: "$nin" and "$ne" exclude what the lookup names, a single value is one lookup.
      {{{"usersId", {{"$nin", {"u1"}}}}}, {"c", "d"}},
      {{{"usersId", {{"$ne", "u1"}}}}, {"c", "d"}},
      {{{"usersId", {{"$nin", {"u9"}}}}}, {"a", "b", "c", "d"}},
      {{{"usersId", {{"$eq", "u1"}}}}, {"a", "b"}},
      {{{"usersId", {{"$in", {"u1"}}, {"$nin", {"u9"}}}}}, {"a", "b"}},
      {{{"DTId", {{"$nin", {"x"}}}}}, {"d"}},
      {{{"parentId", {{"$nin", {"p1"}}}}, {"parentTableId", "P"}}, {"b", "d"}},
      // The conditions of an alternative stay inside it.
      {{{"$or", {{{"usersId", "u1"}, {"tableData", "a"}}}}}, {"a"}},
      {{{"$or", {{{"usersId", "u9"}}, {{"tableData", "c"}}}}}, {"c"}},
      {{{"$or", {{{"usersId", {{"$nin", {"u9"}}}}}, {{"tableData", "c"}}}}}, {"a", "b", "c", "d"}},
      {{{"$or", {{{"usersId", {{"$nin", {"u1"}}}}, {"tableData", "a"}}, {{"tableData", "d"}}}}}, {"d"}},
      {{{"$or", {{{"parentId", "p1"}, {"parentTableId", "P"}}}}}, {"a", "c"}},
      // Two relation keys, or a relation key and an "$or" of its own, in one alternative: all of them hold.
      {{{"$or", {{{"usersId", "u1"}, {"DTId", "x"}}}}}, {"a", "b"}},
      {{{"$or", {{{"usersId", "u1"}, {"departmentId", "d1"}}, {{"tableData", "d"}}}}}, {"d"}},
      {{{"$and", {{{"$or", {{{"usersId", "u1"}, {"$or", {{{"tableData", "a"}}, {{"tableData", "c"}}}}}}}}}}}, {"a"}},
      // A nested "online" is the wanted online state (no asset is online here), "off" leaves the alternatives.
      {{{"$and", {{{"online", false}, {"usersId", "u1"}}}}}, {"a", "b"}},
      {{{"$and", {{{"online", true}, {"usersId", "u1"}}}}}, {}},
      {{{"$or", {{{"off", true}, {"tableData", "a"}}}}}, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(AssetsOf(kRoot, c.filter), c.want) << c.filter.dump();

  // Nothing related: the empty answer, counted.
  auto none = Ask(kRoot, {{"usersId", "u9"}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(none.headers.Get("Count"), "0");
  auto two = Ask(kRoot, {{"usersId", "u1"}});
  EXPECT_EQ(two.headers.Get("Count"), "2");

  // A relation key whose value is no text and no operator map reaches the store, which has no such column.
  for (const Json& odd : {Json{{"usersId", 5}}, Json{{"usersId", {"u1"}}}, Json{{"usersId", {{"in", {"u1"}}}}}}) {
    auto r = Ask(kRoot, odd);
    EXPECT_EQ(r.status, 200) << odd.dump() << r.body;
    EXPECT_EQ(r.body, "[]") << odd.dump();
  }
}

TEST_P(RelationFilterTest, RestrictedCallersKeepTheirGrant) {
  // u3 may see all of T1: the same answers as the root user's within T1.
  EXPECT_EQ(AssetsOf("u3", {{"usersId", "u1"}}), (Ids{"a", "b"}));
  EXPECT_EQ(AssetsOf("u3", {{"$or", {{{"usersId", "u1"}, {"tableData", "a"}}}}}), (Ids{"a"}));
  EXPECT_EQ(AssetsOf("u3", {{"$or", {{{"usersId", "u9"}}, {{"tableData", "c"}}}}}), (Ids{"c"}));
  EXPECT_EQ(AssetsOf("u3", {{"$or", {{{"off", true}, {"tableData", "b"}}}}}), (Ids{"b"}));
  EXPECT_EQ(AssetsOf("u3", {{"usersId", {{"$nin", {"u1"}}}}}), (Ids{"c"}));
  // u1 is granted a alone: the relation never widens the grant.
  EXPECT_EQ(AssetsOf("u1", {{"usersId", "u1"}}), (Ids{"a"}));
  EXPECT_EQ(AssetsOf("u1", {{"DTId", "x"}}), (Ids{"a"}));
  EXPECT_EQ(AssetsOf("u1", {{"$or", {{{"usersId", "u1"}}, {{"tableData", "d"}}}}}), (Ids{"a"}));
  EXPECT_EQ(AssetsOf("u1", {{"usersId", {{"$nin", {"u1"}}}}}), (Ids{}));
}

TEST_P(RelationFilterTest, TheDepartmentTableServesDepartmentsOnceItExists) {
  EXPECT_EQ(AssetsOf(kRoot, {{"departmentId", "d1"}}), (Ids{"c"}));
  ASSERT_NO_FATAL_FAILURE(DeptTypeTable("department"));
  PutRows("department",
          {Json{{"id", "d1"},
                {"name", "D1"},
                {"tableDataSetting", R"([{"table":{"id":"T1","title":"T1"},"selectRecord":[{"id":"a"}]}])"}}});
  EXPECT_EQ(AssetsOf(kRoot, {{"departmentId", "d1"}}), (Ids{"a"}));
  EXPECT_EQ(AssetsOf(kRoot, {{"$or", {{{"departmentId", "d1"}}, {{"tableData", "b"}}}}}), (Ids{"a", "b"}));
  EXPECT_EQ(AssetsOf(kRoot, {{"departmentId", "d9"}}), (Ids{}));
}

TEST_P(RelationFilterTest, RefusalsAndRenames) {
  // "parentTableId" must stand beside "parentId", as a text.
  for (const Json& f : {Json{{"parentId", "p1"}}, Json{{"parentId", "p1"}, {"parentTableId", 5}}, Json{{"parentId", 5}},
                        Json{{"$and", {{{"parentId", "p1"}}}}, {"parentTableId", "P"}},
                        Json{{"$or", {{{"parentId", "p1"}}, {{"parentTableId", "P"}}}}},
                        Json{{"$and", {{{"$or", {{{"parentId", "p1"}}}}, {"parentTableId", "P"}}}}}}) {
    auto r = Ask(kRoot, f);
    EXPECT_EQ(r.status, 400) << f.dump() << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), 120220004) << r.body;
    EXPECT_NE(r.body.find("parentTableId"), std::string::npos) << r.body;
  }

  auto bad_time = Ask(kRoot, {{"connectTime", {{"$gte", "2024-13-01 00:00:00"}}}});
  EXPECT_EQ(bad_time.status, 400) << bad_time.body;
  EXPECT_EQ(bad_time.Doc().value("code", 0), 120050006) << bad_time.body;
  auto bad_timeout = Ask(kRoot, {{"timeoutTime", {{"$lt", "today"}}}});
  EXPECT_EQ(bad_timeout.Doc().value("code", 0), 120050006) << bad_timeout.body;
  // A connection time that parses is no column condition: the tail drops it.
  EXPECT_EQ(AssetsOf(kRoot, {{"connectTime", {{"$gte", "2024-01-01 00:00:00"}}}}), (Ids{"a", "b", "c", "d"}));

  // "warningId" becomes a condition on "warning", a column the configuration rows lack.
  auto warning = Ask(kRoot, {{"warningId", "w1"}});
  EXPECT_EQ(warning.status, 200) << warning.body;
  EXPECT_EQ(warning.body, "[]");
  EXPECT_EQ(warning.headers.Get("Count"), "0");
  EXPECT_EQ(Ask(kRoot, {{"$or", {{{"warningId", "w1"}}}}}).body, "[]");
}

TEST_P(RelationFilterTest, HostileRelationValues) {
  const size_t users = Rows("user").size();
  auto quoted = Ask(kRoot, {{"usersId", "u1' or '1'='1"}});
  EXPECT_EQ(quoted.status, 200) << quoted.body;
  EXPECT_EQ(quoted.body, "[]");
  auto quoted_parent = Ask(kRoot, {{"parentId", "p1"}, {"parentTableId", "P' or '1'='1"}});
  EXPECT_EQ(quoted_parent.body, "[]") << quoted_parent.body;
  EXPECT_EQ(Rows("user").size(), users);
  EXPECT_EQ(Rows("T1").size(), 3u);
  EXPECT_EQ(Rows("table_record").size(), 4u);

  Json many = Json::array();
  for (int i = 0; i < 10000; ++i) many.push_back(i == 5000 ? "u1" : "n" + std::to_string(i));
  EXPECT_EQ(AssetsOf(kRoot, {{"usersId", {{"$in", many}}}}), (Ids{"a", "b"}));
  EXPECT_EQ(AssetsOf(kRoot, {{"usersId", {{"$nin", many}}}}), (Ids{"c", "d"}));

  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += R"({"$in":)";
  deep += R"(["u1"])";
  for (int i = 0; i < 5000; ++i) deep += "}";
  auto nested = system::testing::Serve(
      *engine_, "GET", "/core/t/record?query=" + system::testing::Escape(R"({"filter":{"usersId":)" + deep + "}}"),
      system::testing::ProjectHeaders(*auther_, project_, kRoot));
  EXPECT_EQ(nested.status, 400) << nested.body.substr(0, 200);

  // Values of no text form under an operator look up nothing; a NUL that PostgreSQL cannot hold fails the lookup
  // there, and finds no user on the servers that compare it.
  EXPECT_EQ(AssetsOf(kRoot, {{"usersId", {{"$in", {nullptr, Json::object(), Json::array()}}}}}), (Ids{}));
  auto nul = Ask(kRoot, {{"usersId", {{"$in", {std::string("u1\0x", 4)}}}}});
  if (GetParam() == "postgres") {
    EXPECT_EQ(nul.status, 400) << nul.body;
    EXPECT_EQ(nul.Doc().value("code", 0), 120060004) << nul.body;
  } else {
    EXPECT_EQ(nul.status, 200) << nul.body;
    EXPECT_EQ(nul.body, "[]");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, RelationFilterTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::record::testing
