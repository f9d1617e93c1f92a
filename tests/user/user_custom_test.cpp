// Custom user properties and the run-time user row type: conversions that need no server.
#include <gtest/gtest.h>

#include "user/user_store.h"

namespace core::user {
namespace {

// Checks how user properties defined at run time turn incoming values into stored ones, and how
// definitions and table schemas become property descriptors and a row type. The value tests wrap a
// definition under "properties", hand it to one shared store together with a mutable document, and
// read the converted value back out of that same document. The other tests mostly call static
// functions and need no store. No database is opened here, so a definition that reaches the
// store's check must not be marked unique.
Json Expand(Json properties) { return Json{{"properties", std::move(properties)}}; }

// The store without a database: only a unique property would read one.
const UserStore& Store() {
  // Built on first use and then shared by the tests, which works because they only get a const
  // reference to it.
  static const UserStore s(nullptr, nullptr, nullptr);
  return s;
}

TEST(UserCustomProps, ValuesAreConvertedByTheirDefinition) {
  struct Case {
    const char* name;
    Json def;
    Json in;
    Json want;     // when the check passes
    int64_t code;  // 0: passes
  };
  const Json int_def{{"type", "number"}, {"dbType", "Int"}};
  // Without a dbType a number is handled as a float, so the text "1.5" becomes 1.5 here while
  // int_def refuses it.
  const Json float_def{{"type", "number"}};
  const Json user_rel{{"type", "array"}, {"relateTo", "User"}};
  // For an integer the form of the input decides: the text "12" becomes 12 and the JSON float 1.5
  // is cut to 1, but the text "1.5" is an error.
  const Case cases[] = {
      {"int from text", int_def, "12", 12, 0},
      {"int refuses a fraction in text", int_def, "1.5", nullptr, kCodeCustomInt},
      {"int truncates a float", int_def, 1.5, 1, 0},
      {"int refuses a boolean", int_def, true, nullptr, kCodeCustomInt},
      {"int refuses a document", int_def, Json{{"a", 1}}, nullptr, kCodeCustomInt},
      {"float from text", float_def, "1.5", 1.5, 0},
      {"Double from text", Json{{"type", "number"}, {"dbType", "Double"}}, "2.25", 2.25, 0},
      {"float refuses a boolean", float_def, false, nullptr, kCodeCustomFloat},
      {"float refuses NaN text", float_def, "NaN", nullptr, kCodeCustomFloat},
      {"selector number becomes integer text", Json{{"type", "string"}, {"config", "选择器"}}, 3.9, "3", 0},
      {"relation records become ids", user_rel, Json::array({{{"id", "u1"}, {"name", "a"}}, {{"id", "u2"}}}),
       Json::array({"u1", "u2"}), 0},
      {"relation of another kind fails", user_rel, 12, nullptr, kCodeCustomRelate},
      {"date text that is no date", Json{{"type", "string"}, {"format", "date"}}, "yesterday", nullptr, kCodeTimeParse},
      {"other types stay", Json{{"type", "boolean"}}, "x", "x", 0},
  };
  for (const auto& c : cases) {
    // A fresh document for each case, because the check rewrites the value in place.
    Json custom{{"p", c.in}};
    auto st = Store().CheckUserCustomProperty(Ctx{}, "p1", Expand(Json{{"p", c.def}}), custom, "me");
    if (c.code == 0) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(custom["p"], c.want) << c.name;
      // JSON numbers compare equal across integer and float, so 1.0 would pass the line above; the
      // type check makes sure that 1.5 really became the integer 1.
      EXPECT_EQ(custom["p"].type(), c.want.type()) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().code, c.code) << c.name;
      EXPECT_EQ(st.error().status, 400) << c.name;
    }
  }
}

TEST(UserCustomProps, NumberErrorsNameTheProperty) {
  Json custom{{"age", "1.5"}};
  // The lower-case "int" must count as an integer too. Taken as a plain number, "1.5" would
  // convert and pass.
  auto st = Store().CheckUserCustomProperty(Ctx{}, "p1", Expand(Json{{"age", {{"type", "number"}, {"dbType", "int"}}}}),
                                            custom, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120210013);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(st.error().data, (Json{{"key", "age"}}));
}

TEST(UserCustomProps, DatesParseInLocalTime) {
  // The custom layout is a sample date: 2006 marks the year, 01 the month, 02 the day and 15:04
  // the clock time, so "2024/03/05 07:08" is read as 5 March, 7:08.
  const Json def = Expand(Json{{"d", {{"type", "string"}, {"format", "date"}}},
                               {"t", {{"type", "string"}, {"format", "custom"}, {"layout", "2006/01/02 15:04"}}}});
  Json custom{{"d", "2024-03-05"}, {"t", "2024/03/05 07:08"}};
  ASSERT_TRUE(Store().CheckUserCustomProperty(Ctx{}, "p1", def, custom, ""));
  auto want_d = util::Time::Date(2024, 3, 5, 0, 0, 0, 0, util::Zone::Local());
  auto want_t = util::Time::Date(2024, 3, 5, 7, 8, 0, 0, util::Zone::Local());
  EXPECT_EQ(custom["d"], want_d.Rfc3339());
  EXPECT_EQ(custom["t"], want_t.Rfc3339());
  // A date that also holds a clock time goes through the guessed layout.
  Json with_time{{"d", "2024-03-05 10:11:12"}};
  ASSERT_TRUE(Store().CheckUserCustomProperty(Ctx{}, "p1", def, with_time, ""));
  EXPECT_EQ(with_time["d"], util::Time::Date(2024, 3, 5, 10, 11, 12, 0, util::Zone::Local()).Rfc3339());
}

TEST(UserCustomProps, DescriptorsFollowTheDefinitions) {
  const Json expand = Expand(Json{
      {"level", {{"type", "number"}, {"key", "lvl"}, {"dbType", "Int"}, {"need", true}, {"unique", true}}},
      {"owner", {{"type", "array"}, {"relateTo", "Warning"}}},
      {"site",
       {{"type", "object"}, {"relate", {{"id", "sites"}, {"fields", Json::array({{{"key", "a"}}, {{"key", "b"}}})}}}}},
      {"color", {{"type", "string"}, {"fieldType", "select"}, {"enum1", Json::array({1, "x"})}}},
      {"broken", "not a document"},
  });
  auto props = UserStore::GetCustomUserProp(expand);
  // Four of the five: "broken" is skipped because its definition is no object. "level" is filed
  // under its key "lvl", the entries without a key under their names.
  ASSERT_EQ(props.size(), 4u);
  ASSERT_TRUE(props.count("lvl"));
  EXPECT_EQ(props["lvl"].name, "level");
  EXPECT_TRUE(props["lvl"].required);
  EXPECT_TRUE(props["lvl"].unique);
  EXPECT_EQ(props["lvl"].db_type, "Int");
  EXPECT_EQ(props["owner"].relate_to, "warning");
  EXPECT_EQ(props["owner"].relate_name, "desc");
  EXPECT_EQ(props["owner"].field_type, "warning");
  EXPECT_EQ(props["site"].relate_to, "sites");
  // The order of the relation's fields matters: the first, "a", gives the name and the second,
  // "b", the field.
  EXPECT_EQ(props["site"].relate_field, "b");
  EXPECT_EQ(props["site"].relate_name, "a");
  EXPECT_EQ(props["color"].enum1, (std::vector<std::string>{"1", "x"}));
  EXPECT_TRUE(UserStore::GetCustomUserProp(Json::object()).empty());

  // The value is looked up under the property name, not under its key.
  Json custom{{"lvl", "1.5"}};
  // The unique mark has to go, since checking it would need the database that this store lacks.
  Json no_db_expand = expand;
  no_db_expand["properties"]["level"].erase("unique");
  EXPECT_TRUE(Store().CheckUserCustomProperty(Ctx{}, "p1", no_db_expand, custom, ""));
  // The document has no "level", so nothing is converted: "1.5" stays, although an Int property
  // would refuse it.
  EXPECT_EQ(custom["lvl"], "1.5");
}

TEST(UserCustomProps, DepartmentRecordsBecomeIds) {
  entity::TableSchema a, b;
  a.id = "depta";
  b.id = "deptb";
  Json doc{{"depta", Json::array({{{"id", "d1"}}, {{"id", "d2"}}})}, {"deptb", nullptr}, {"name", "x"}};
  ASSERT_TRUE(UserStore::AddFormatedList(doc, {a, b}));
  EXPECT_EQ(doc["depta"], Json::array({"d1", "d2"}));
  EXPECT_TRUE(doc["deptb"].is_null());
  // A boolean is neither a record nor an id, so the whole call fails.
  Json bad{{"depta", Json::array({true})}};
  EXPECT_FALSE(UserStore::AddFormatedList(bad, {a}));
}

TEST(UserRowType, ColumnsAndVariants) {
  auto plain = UserStore::BuildUserRowType({}, nullptr);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ((*plain)->Columns().front().column, "id");

  entity::TableSchema dept;
  dept.id = "area";
  dept.title = "区域";
  auto with_dept = UserStore::BuildUserRowType({dept}, nullptr);
  ASSERT_TRUE(with_dept);
  // Department columns stand in front of the user's own, which begin with "id".
  EXPECT_EQ((*with_dept)->Columns().front().column, "area");
  EXPECT_EQ((*with_dept)->Columns().front().comment, "区域");
  // The document variant leaves out the tables from the first one the document lacks.
  Json doc{{"id", 7}, {"expireUse", 3}};
  auto variant = UserStore::BuildUserRowType({dept}, &doc);
  ASSERT_TRUE(variant);
  EXPECT_EQ((*variant)->Columns().front().column, "id");
  // With a document its values decide the kind: id holds the number 7, so its column becomes a
  // real one.
  EXPECT_EQ((*variant)->Columns().front().kind, schema::ValueKind::kReal);
  EXPECT_EQ((*variant)->FindJsonKey("expireUse")->kind, schema::ValueKind::kReal);
}

TEST(UserRowType, TableIdsThatCannotNameAFieldFail) {
  // The ids begin with a digit, contain a dash, repeat the user's own "name" or contain a blank.
  for (const char* id : {"65f0a1b2c3d4e5f6a7b8c9d0", "a-b", "name", "x y"}) {
    entity::TableSchema dept;
    dept.id = id;
    auto t = UserStore::BuildUserRowType({dept}, nullptr);
    ASSERT_FALSE(t) << id;
    EXPECT_EQ(t.error().code, core::kRowTypeFault) << id;
  }
}

}  // namespace
}  // namespace core::user
