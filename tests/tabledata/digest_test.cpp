// The definition digests and the query normalisation: pure functions over definitions and query options.
#include <gtest/gtest.h>

#include "schema/fixture.h"
#include "sql/value.h"
#include "tabledata/query_digest.h"
#include "tabledata/table_data_store.h"

namespace core::tabledata {
namespace {

using schema::testing::Definition;

// Follows a table definition through the steps that prepare a query, with no store behind them.
// DigestDefinition reduces the definition to its relations, show fields, display fields and
// warning fields, ColumnMapOf describes its columns, and NormalizeQuery takes both results and
// rewrites a query's filter and projection in place. The digest also rewrites the filter it is
// handed, which is why the tests pass a named Json instead of a temporary. The last two tests call
// static functions of TableDataStore that read parent links and department or user properties
// straight from a definition.
TEST(TabledataDigest, RelationsShowFieldsAndLabels) {
  auto def = Definition("T", Json{{"users", {{"type", "array"}, {"relateTo", "User"}}},
                                  {"alarm", {{"type", "object"}, {"relateTo", "Warning"}}},
                                  {"rec", {{"type", "array"}, {"relateTo", "T9"}}},
                                  {"link",
                                   {{"type", "array"},
                                    {"relate", {{"id", "T2"}, {"fields", {{{"key", "a"}}, {{"key", "b"}}}}}},
                                    {"relateShowFields", {{{"key", "b"}}, {{"key", "c"}}}}}},
                                  {"l1", {{"type", "string"}, {"listFields", true}}},
                                  {"l2", {{"type", "string"}, {"listFields", true}}}});
  // The form names l2 before l1, the reverse of the properties, so a display field of l2 can only
  // come from the form order.
  def.schema["form"] = Json::array({"users", "l2", "l1"});
  Json filter = Json::object();
  QueryDigest d = DigestDefinition(def, filter);
  // User and Warning come out in lower case, T9 keeps its case, and a relate object contributes
  // its id, here T2.
  EXPECT_EQ(d.relate_mapping, (RelateMapping{{"users", "user"}, {"alarm", "warning"}, {"rec", "T9"}, {"link", "T2"}}));
  EXPECT_EQ(d.show_fields["users"], std::vector<std::string>{"name"});
  // Absence is checked with count, because reading with operator[] would insert an empty entry.
  EXPECT_EQ(d.show_fields.count("alarm"), 0u);
  EXPECT_EQ(d.show_fields.count("rec"), 0u);
  // The relate fields a, b and the relateShowFields b, c are merged in that order, with the shared
  // b kept once.
  EXPECT_EQ(d.show_fields["link"], (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(d.warning_fields, std::set<std::string>{"alarm"});
  EXPECT_EQ(d.display_fields, std::set<std::string>{"l2"}) << "the first list field in form order";

  // An explicit show field takes precedence over the form order: the same definition gave l2 a
  // moment ago.
  def.show_field = "l1";
  EXPECT_EQ(DigestDefinition(def, filter).display_fields, std::set<std::string>{"l1"});
  // A definition whose properties are null must yield an empty mapping instead of failing.
  EXPECT_TRUE(DigestDefinition(Definition("E", Json()), filter).relate_mapping.empty());
}

TEST(TabledataDigest, DateOperandsBecomeTimesWhereTheyParse) {
  auto def = Definition("T", Json{{"day", {{"type", "string"}, {"format", "date"}}},
                                  {"at", {{"type", "string"}, {"format", "custom"}, {"layout", "YYYY/MM/DD HH:mm"}}}});
  // Three kinds of operand: a plain date, a time word that is no date, and a text that parses only
  // by its property's custom layout.
  Json filter{{"day", {{"$gte", "2024-05-01"}, {"$lt", "today"}}}, {"at", {{"$gte", "2024/05/01 13:30"}}}};
  (void)DigestDefinition(def, filter);
  EXPECT_TRUE(sql::IsTimeValue(filter["day"]["$gte"]));
  // A date without a time of day becomes midnight in local time.
  EXPECT_EQ(sql::LocalTimeText(*sql::GetTimeValue(filter["day"]["$gte"])), "2024-05-01 00:00:00");
  EXPECT_EQ(filter["day"]["$lt"], "today") << "time words are expanded later";
  ASSERT_TRUE(sql::IsTimeValue(filter["at"]["$gte"])) << filter.dump();
  EXPECT_EQ(sql::LocalTimeText(*sql::GetTimeValue(filter["at"]["$gte"])), "2024-05-01 13:30:00");
}

TEST(TabledataColumns, DescriptorsOfProperties) {
  auto def = Definition(
      "T", Json{{"owner", {{"type", "object"}, {"relateTo", "User"}}},
                {"tbl", {{"type", "object"}, {"relateTo", "Table"}}},
                {"rel", {{"type", "array"}, {"relate", {{"id", "t2"}, {"fields", {{{"key", "a"}}, {{"key", "b"}}}}}}}},
                {"reln", {{"type", "array"}, {"relate", {{"id", "t2"}, {"relateName", "title"}}}}},
                {"sel", {{"type", "array"}, {"fieldType", "select"}, {"relateTo", "User"}, {"enum1", {1, "b"}}}},
                {"cust", {{"type", "string"}, {"format", "custom"}, {"layout", "YYYY"}}},
                {"day", {{"type", "string"}, {"format", "date"}, {"layout", "ignored"}}},
                {"keyed", {{"type", "string"}, {"key", "k1"}, {"unique", true}, {"need", true}}},
                {"untyped", {{"title", "x"}}},
                {"numtype", {{"type", 3}}}});
  // The map is read with operator[], so a missing column would show up as a default descriptor;
  // where presence itself matters, count is used.
  ColumnMap m = ColumnMapOf(def);
  EXPECT_EQ(m["owner"].field_type, "user");
  EXPECT_EQ(m["owner"].relate_to, "user");
  EXPECT_EQ(m["owner"].relate_name, "name");
  EXPECT_EQ(m["tbl"].field_type, "table");
  // A relation to Table sets the field type but leaves relate_to empty, unlike the relation to
  // User above, which fills both.
  EXPECT_EQ(m["tbl"].relate_to, "");
  EXPECT_EQ(m["rel"].relate_to, "t2");
  EXPECT_EQ(m["rel"].field_type, "t2");
  // Of the two related fields, the second, b, becomes relate_field and the first, a, becomes
  // relate_name. The property reln lists no fields and takes its relateName instead.
  EXPECT_EQ(m["rel"].relate_field, "b");
  EXPECT_EQ(m["rel"].relate_name, "a");
  EXPECT_EQ(m["reln"].relate_name, "title");
  // The select field type suppresses the relation even though relateTo is set. Its options become
  // text, so the number 1 is kept as "1".
  EXPECT_EQ(m["sel"].relate_to, "");
  EXPECT_EQ(m["sel"].enum1, (std::vector<std::string>{"1", "b"}));
  EXPECT_EQ(m["cust"].layout, "YYYY");
  EXPECT_EQ(m["day"].format, "date");
  // A layout counts for the custom format; with the date format it is dropped.
  EXPECT_EQ(m["day"].layout, "");
  // A property with a key of its own is filed under that key, and its property name survives in
  // the name member.
  ASSERT_EQ(m.count("k1"), 1u);
  EXPECT_EQ(m["k1"].name, "keyed");
  EXPECT_TRUE(m["k1"].unique);
  EXPECT_TRUE(m["k1"].required);
  // Counts cannot be negative, so a sum of zero proves all three absent: one property has no type,
  // one has a type that is not text, and one is filed under k1.
  EXPECT_EQ(m.count("untyped") + m.count("numtype") + m.count("keyed"), 0u);
}

// Gives each test a fresh digest and column map of one definition with two relations and a date
// property, the two inputs NormalizeQuery needs besides the query.
class TabledataNormalize : public ::testing::Test {
 protected:
  void SetUp() override {
    def_ = Definition("T", Json{{"dept", {{"type", "object"}, {"relateTo", "Department"}}},
                                {"owner", {{"type", "object"}, {"relateTo", "User"}}},
                                {"day", {{"type", "string"}, {"format", "date"}}}});
    // The digest needs a filter it can rewrite; an empty one leaves it nothing to convert.
    Json none = Json::object();
    digest_ = DigestDefinition(def_, none);
    cols_ = ColumnMapOf(def_);
  }
  entity::TableSchema def_;
  QueryDigest digest_;
  ColumnMap cols_;
};

TEST_F(TabledataNormalize, LooseKeysMoveOntoTheirFields) {
  sql::QueryOption q;
  // The loose keys appear in three places: on a property's relation, on the creator, which the
  // definition does not declare, and nested inside a $and list.
  q.filter = Json{{"deptId", "d1"}, {"creatorId", {{"$in", {"u1"}}}}, {"$and", {{{"deptId", "d2"}}}}};
  ASSERT_TRUE(NormalizeQuery(q, digest_, cols_));
  EXPECT_EQ(q.filter["dept"], "d1");
  EXPECT_EQ(q.filter["creator"], (Json{{"$in", {"u1"}}}));
  EXPECT_EQ(q.filter["$and"], (Json::array({{{"dept", "d2"}}})));
  EXPECT_FALSE(q.filter.contains("deptId"));
  // The projection was never set, so these entries come from the filter alone: filtering on a
  // relation also requests its id and name.
  for (const char* k : {"dept.id", "dept.name", "creator.id", "creator.name"}) EXPECT_TRUE(q.project.contains(k)) << k;
}

TEST_F(TabledataNormalize, BuiltInTimesMustParseColumnTimesMayStayText) {
  sql::QueryOption bad;
  // Month 13 cannot be parsed. The definition has no createTime property, so this is the built-in
  // time, where bad text is an error.
  bad.filter = Json{{"createTime", {{"$gte", "2024-13-01"}}}};
  auto st = NormalizeQuery(bad, digest_, cols_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120050006);
  EXPECT_EQ(st.error().status, 400);

  sql::QueryOption col;
  // The same bad date under a declared column is left as text, and it does not keep the valid
  // createTime beside it from being converted.
  col.filter = Json{{"day", {{"$gte", "2024-13-01"}}}, {"createTime", {{"$gte", "2024-02-01"}}}};
  ASSERT_TRUE(NormalizeQuery(col, digest_, cols_));
  EXPECT_EQ(col.filter["day"]["$gte"], "2024-13-01");
  EXPECT_TRUE(sql::IsTimeValue(col.filter["createTime"]["$gte"]));
}

TEST_F(TabledataNormalize, ProjectionGainsShowFieldsAndEmptyFilterStaysEmpty) {
  sql::QueryOption q;
  q.project = Json{{"owner.phone", 1}};
  ASSERT_TRUE(NormalizeQuery(q, digest_, cols_));
  // Asking for one subfield of a relation adds the relation itself and its show field name.
  EXPECT_EQ(q.project, (Json{{"owner", 1}, {"owner.name", 1}, {"owner.phone", 1}}));
  EXPECT_EQ(q.filter, Json::object());
}

TEST_F(TabledataNormalize, EditFilterReducedForm) {
  Json filter{{"deptId", "d1"}, {"day", {{"$gte", "2024-05-01"}}}};
  Json project;
  // This form takes no column map, and the date operand stays text. The null projection passed in
  // still receives the id of the relation that was filtered on.
  ASSERT_TRUE(NormalizeEditFilter(filter, project, digest_));
  EXPECT_EQ(filter["dept"], "d1");
  EXPECT_EQ(filter["day"]["$gte"], "2024-05-01") << "no column times in the reduced form";
  EXPECT_TRUE(project.contains("dept.id"));
  EXPECT_FALSE(project.contains("dept.name")) << "no show fields in the reduced form";
}

TEST(TabledataLinkRows, ParentLinksOfOneRecord) {
  // Two properties name a parent table, one as an object and one as an array; an empty relate id
  // and a relate that is plain text must both be ignored.
  auto def = Definition("C", Json{{"p", {{"type", "object"}, {"relate", {{"id", "P"}}}}},
                                  {"ps", {{"type", "array"}, {"relate", {{"id", "P2"}}}}},
                                  {"blank", {{"type", "object"}, {"relate", {{"id", ""}}}}},
                                  {"texty", {{"type", "object"}, {"relate", "P"}}}});
  EXPECT_EQ(TableDataStore::GetParentRecordFieldMap(def),
            (std::map<std::string, std::string>{{"p", "P"}, {"ps", "P2"}}));
  struct Case {
    const char* what;
    Json doc;
    size_t links;
    bool changed;
  };
  // A link needs a text value. Empty text gives no link but still counts as a change, so an old
  // parent can be cleared, while a list or a missing value is no change at all.
  const Case cases[] = {
      {"text parent", Json{{"p", "x"}}, 1, true},
      {"empty text clears", Json{{"p", ""}}, 0, true},
      {"list gives no link", Json{{"ps", {"a", "b"}}}, 0, false},
      {"no value", Json{{"other", "x"}}, 0, false},
      {"both", Json{{"p", "x"}, {"ps", "y"}}, 2, true},
  };
  for (const auto& c : cases) {
    auto r = TableDataStore::GetParentRecord(7, c.doc, def);
    EXPECT_EQ(r.links.size(), c.links) << c.what;
    EXPECT_EQ(r.has_change, c.changed) << c.what;
    for (const auto& l : r.links) {
      EXPECT_EQ(l.table_id, "C");
      EXPECT_EQ(l.table_data_id, "7") << "the id's text form";
    }
  }
}

TEST(TabledataFields, DepartmentAndUserProperties) {
  auto def = Definition("T", Json{{"d1", {{"type", "array"}, {"relate", {{"id", "DT"}}}}},
                                  {"d2", {{"type", "array"}, {"relate", {{"id", "DT"}}}}},
                                  {"plain", {{"type", "array"}, {"relate", {{"id", "NT"}}}}},
                                  {"obj", {{"type", "object"}, {"relate", {{"id", "DT"}}}}},
                                  {"users", {{"type", "array"}, {"relateTo", "User"}}},
                                  {"dep", {{"type", "array"}, {"relateTo", "Department"}}}});
  DeptTableSet dept_tables{{"DT", true}};
  // Only arrays related to a table in the department set qualify: plain points at NT, which is not
  // in the set, and obj is an object.
  EXPECT_EQ(TableDataStore::GetNewTableDeptFieldMap(def, dept_tables),
            (std::map<std::string, std::string>{{"d1", "DT"}, {"d2", "DT"}}));
  auto inverse = TableDataStore::GetNewDeptIDTableDeptFieldMap(def, dept_tables);
  ASSERT_EQ(inverse.size(), 1u);
  // Both d1 and d2 map to DT, so the inverse has room for one of them; either is accepted.
  EXPECT_TRUE(inverse["DT"] == "d1" || inverse["DT"] == "d2");
  EXPECT_FALSE(TableDataStore::IsTableDeptField(def, "plain", dept_tables));
  EXPECT_FALSE(TableDataStore::IsTableDeptField(def, "obj", dept_tables));
  // This lookup takes the table id directly and does not consult the department set, so it finds
  // plain for NT.
  EXPECT_EQ(TableDataStore::GetNewTableDeptField(def, "NT"), "plain");
  EXPECT_EQ(TableDataStore::GetTableUserField(def), "") << "a list relating to users is no user property";
  EXPECT_EQ(TableDataStore::GetTableDeptField(def), "dep");
}

}  // namespace
}  // namespace core::tabledata
