// The pieces of the record import that need no server: the column map a table definition gives (titles, relation
// words, select options, formats), the function sheets' columns of the request, and the conversion of one cell by
// its column.
#include <gtest/gtest.h>

#include "archive/import_columns.h"
#include "archive/record_import.h"
#include "frame/base/codes.h"
#include "frame/xlsx/number_format.h"

namespace core::archive {
namespace {

using tabledata::ExcelColNameTypeExt;

// Wraps a bare property map as the smallest table definition the column map is built from: an id
// and a schema whose only key is "properties".
entity::TableSchema Def(const Json& properties) {
  entity::TableSchema def;
  def.id = "t1";
  def.schema = Json{{"properties", properties}};
  return def;
}

// Each property probes one rule of the map, and the map is keyed by title, so lookups below use
// the title and read the property key back from name.
TEST(ImportColumnsTest, PropertiesMapByTitleWithTheirKinds) {
  const Json props = Json::parse(R"({
    "code": {"type": "string", "title": "编码", "unique": true, "need": true},
    "untitled": {"type": "string"},
    "untyped": {"title": "无类型"},
    "kind": {"type": "string", "title": "类别", "fieldType": "select", "enum1": ["a", null, ""],
             "enum_title1": ["甲", "乙"]},
    "n": {"type": "number", "title": "数量", "dbType": "Double"},
    "day": {"type": "string", "title": "日期", "format": "custom", "layout": "2006/01/02"},
    "owner": {"type": "object", "title": "负责人", "relateTo": "User"},
    "alarm": {"type": "object", "title": "报警", "relateTo": "Warning"},
    "dept": {"type": "array", "title": "部门", "relateTo": "Department"},
    "other": {"type": "object", "title": "其他", "relateTo": "Gadget"},
    "parent": {"type": "object", "title": "上级", "relate": {"id": "t2", "fields": [{"key": "a"}, {"x": 1}, {"key": "b"}]}},
    "named": {"type": "object", "title": "显示", "relate": {"fields": [{"key": "a"}], "relateName": "nm"}},
    "files": {"type": "array", "title": "附件", "fieldType": "attachments"},
    "loc": {"type": "object", "title": "位置", "fieldType": "map"}
  })");
  // Fourteen properties give twelve columns: one without a title and one without a type are left
  // out.
  ImportColumnMap cols = ImportColumnsOf(Def(props));
  EXPECT_FALSE(cols.contains("无类型"));
  EXPECT_EQ(cols.size(), 12u);

  const auto& code = cols.at("编码");
  EXPECT_EQ(code.name, "code");
  EXPECT_TRUE(code.unique);
  EXPECT_TRUE(code.required);
  const auto& kind = cols.at("类别");
  // The null option is dropped while the empty string stays, so ["a", null, ""] becomes two
  // values. Options and their titles are separate lists paired by position.
  EXPECT_EQ(kind.enum1, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(kind.enum_title1, (std::vector<std::string>{"甲", "乙"}));
  EXPECT_EQ(cols.at("数量").db_type, "Double");
  EXPECT_EQ(cols.at("日期").layout, "2006/01/02");

  // The expected relation words of one column. An empty string means that the field must be left
  // empty, not that it goes unchecked.
  struct Relation {
    const char* title;
    const char* relate_to;
    const char* field_type;
    const char* relate_name;
    const char* relate_field;
  };
  // User and Department get their own relate_to word and look up by "name"; Warning gets a word
  // but no name field. Gadget only has its name lowercased into field_type. With an explicit
  // relate, the id fills both relate_to and field_type, the first key "a" becomes relate_name and
  // "b" relate_field, the entry without a key being skipped. A given relateName wins over the
  // first key: "nm", not "a".
  for (const Relation& r :
       {Relation{"负责人", "user", "user", "name", ""}, Relation{"报警", "warning", "warning", "", ""},
        Relation{"部门", "dept", "department", "name", ""}, Relation{"其他", "", "gadget", "", ""},
        Relation{"上级", "t2", "t2", "a", "b"}, Relation{"显示", "", "", "nm", ""}}) {
    const auto& c = cols.at(r.title);
    EXPECT_EQ(c.relate_to, r.relate_to) << r.title;
    EXPECT_EQ(c.field_type, r.field_type) << r.title;
    EXPECT_EQ(c.relate_name, r.relate_name) << r.title;
    EXPECT_EQ(c.relate_field, r.relate_field) << r.title;
  }
  EXPECT_EQ(cols.at("附件").special_obj, "attachments");
  EXPECT_EQ(cols.at("附件").field_type, "attachments");
  EXPECT_EQ(cols.at("位置").special_obj, "map");
}

// A table's own column titled 更新人员 is kept when the updater column is added, so its cells still go
// to "who" and not to modifyUser.
TEST(ImportColumnsTest, TheUpdaterColumnAndTheFunctionSheets) {
  ImportColumnMap cols;
  AddModifyUserColumn(cols);
  EXPECT_EQ(cols.at("更新人员").name, "modifyUser");
  EXPECT_EQ(cols.at("更新人员").data_type, "modifyUser");
  ImportColumnMap own = ImportColumnsOf(Def(Json{{"who", {{"type", "string"}, {"title", "更新人员"}}}}));
  AddModifyUserColumn(own);
  EXPECT_EQ(own.at("更新人员").name, "who");

  // No sheets at all is a valid request: empty text, an empty list and null each give an empty
  // map, not an error.
  for (const char* empty : {"", "[]", "null"}) {
    auto m = FunctionColumnsOf(empty);
    ASSERT_TRUE(m.has_value()) << empty;
    EXPECT_TRUE(m->empty()) << empty;
  }
  auto m = FunctionColumnsOf(R"([{"title":"设备配置","name":"device","data":[
      {"title":"设备配置-设备驱动","name":"device.driver","type":"string","fieldType":"select","description":"x"},
      {"title":"设备配置-设备驱动","name":"device.driver2","type":"string"}]}])");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  // Sheets are looked up by title first, then columns by title. Two columns share this title and
  // the later one replaces the earlier, hence device.driver2.
  const auto& col = m->at("设备配置").at("设备配置-设备驱动");
  EXPECT_EQ(col.name, "device.driver2");
  EXPECT_EQ(col.data_type, "string");
  // In turn: cut-off JSON, an object where the list belongs, an entry that is no object, a title
  // that is no string, and data that is no list.
  for (const char* bad : {"{", "{}", "[1]", R"([{"title":3}])", R"([{"data":{}}])"}) {
    EXPECT_FALSE(FunctionColumnsOf(bad).has_value()) << bad;
  }
  // Nested past the decoder's depth: refused, not followed.
  std::string deep(5000, '[');
  EXPECT_FALSE(FunctionColumnsOf(deep + std::string(5000, ']')).has_value());
}

// Builds a column with just the settings that steer a conversion; anything not passed stays empty,
// so a case shows all that it depends on.
ExcelColNameTypeExt Col(const char* type, const char* format = "", const char* special = "",
                        const char* field_type = "") {
  ExcelColNameTypeExt c;
  c.name = "k";
  c.data_type = type;
  c.format = format;
  c.special_obj = special;
  c.field_type = field_type;
  return c;
}

// The stored value of a conversion: discarded for nothing stored, null with a failure noted for an error.
Json Stored(const Result<std::optional<Json>>& r) {
  // The failure has to be recorded here, because the null returned would otherwise pass for a cell
  // that really stores null, as the map cell "nowhere" does.
  if (!r.has_value()) {
    ADD_FAILURE() << r.error().Text();
    return Json();
  }
  const std::optional<Json>& v = *r;
  return v.has_value() ? *v : Json(Json::value_t::discarded);
}

TEST(ImportCellTest, CellsConvertByTheirColumn) {
  ExcelColNameTypeExt select = Col("string");
  select.enum1 = {"a", "b"};
  // One title more than there are values: 乙 at index 1 gives "b", 丙 at index 2 has no value and is
  // stored as its own title, and 丁 is no title, so nothing is stored.
  select.enum_title1 = {"甲", "乙", "丙"};
  struct Case {
    ExcelColNameTypeExt col;
    std::string raw;
    Json want;  // discarded: nothing stored
  };
  const Json nothing = Json::value_t::discarded;
  // An unreadable cell is mostly no error: it stores nothing and the import goes on. Map cells
  // take the last parenthesis as longitude, then latitude, and keep the text before it as the
  // name, trailing space included. Without a parenthesis null is stored; with one that does not
  // hold two plain numbers, nothing is.
  const std::vector<Case> cases = {
      {Col("boolean"), "是", true},
      {Col("boolean"), "FALSE", false},
      {Col("boolean"), "True", nothing},
      {Col("number"), "12", 12},
      {Col("number"), "12.0", 12.0},
      {Col("number"), "abc", nothing},
      {Col("int"), " 7 ", 7},
      // Exponent forms are the double they name, to the last digit, as the sheet's own numbers are.
      {Col("number"), "1e-300", 1e-300},
      {Col("number"), "-2.5E+30", -2.5e30},
      {Col("number"), xlsx::FormatNumber("1E-300", "General", false), 1e-300},
      {Col("int"), "1e3", 1000},
      {Col("number"), "e5", nothing},
      {Col("number"), "infe1", nothing},
      {select, "乙", "b"},
      {select, "丙", "丙"},
      {select, "丁", nothing},
      {Col("string"), "  x  ", "x"},
      {Col("modifyUser"), "u1", "u1"},
      {Col("object"), R"({"a":1})", Json{{"a", 1}}},
      {Col("object"), "{", nothing},
      {Col("array"), "[1,2]", Json::array({1, 2})},
      {Col("array"), "[", nothing},
      {Col("object", "", "map"), "Main St (116.4,39.9)", Json{{"name", "Main St "}, {"lat", 39.9}, {"lng", 116.4}}},
      {Col("object", "", "map"), "(1,2) and (116.4,39.9)", Json{{"name", "(1,2) and "}, {"lat", 39.9}, {"lng", 116.4}}},
      {Col("object", "", "map"), "nowhere", Json()},
      {Col("object", "", "map"), "x (116.4)", nothing},
      {Col("object", "", "map"), "x (a,1)", nothing},
      {Col("object", "", "map"), "x ( 1,2)", nothing},
      {Col("object", "", "custom"), "[1]", Json::array({1})},
  };
  for (const auto& c : cases) {
    // The lookup may be null here since no column in the table sets relate_to.
    const Json got = Stored(ConvertImportCell(Ctx{}, c.col, c.raw, nullptr));
    // Tested by state, because a discarded Json does not compare equal even to another discarded
    // one.
    if (c.want.is_discarded()) {
      EXPECT_TRUE(got.is_discarded()) << c.raw << " -> " << got.dump();
    } else {
      EXPECT_EQ(got, c.want) << c.raw;
      // Json compares 12 and 12.0 as equal, so the kind is checked apart: "12" and the int cell
      // "1e3" must stay integers, "12.0" a double.
      EXPECT_EQ(got.is_number_float(), c.want.is_number_float()) << c.raw;
    }
  }
}

// A number that no double holds is never stored as another (0, or infinity): the row is refused naming the cell.
TEST(ImportCellTest, NumbersNoDoubleHoldsRefuseTheRow) {
  // The smallest positive double is about 4.9e-324 and the largest about 1.8e308, so these fall
  // below and beyond the range.
  for (const std::string raw : {"1e-400", "1e400", "-3E+999"}) {
    auto got = ConvertImportCell(Ctx{}, Col("number"), raw, nullptr);
    ASSERT_FALSE(got.has_value()) << raw;
    EXPECT_EQ(got.error().code, kCodeCustomFloat) << raw;
    EXPECT_NE(got.error().message.find(raw), std::string::npos) << got.error().message;
  }
  // A true zero is not an underflow, whatever its exponent, so it is stored as 0.0 and not
  // refused.
  auto zero = ConvertImportCell(Ctx{}, Col("number"), "0e-999", nullptr);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->value_or(Json()), Json(0.0));
}

TEST(ImportCellTest, AttachmentsDatesAndRelations) {
  const Json files =
      Stored(ConvertImportCell(Ctx{}, Col("array", "", "attachments", "attachments"), "x/a.png,y/b.png", nullptr));
  // Stops before the indexing below, which on a const array is undefined past its end.
  ASSERT_TRUE(files.is_array() && files.size() == 2u) << files.dump();
  // The cell is split at commas; each part is the url, and what follows its slash is the name.
  EXPECT_EQ(files[0]["name"], "a.png");
  EXPECT_EQ(files[1]["name"], "b.png");
  EXPECT_EQ(files[1]["status"], "done");
  EXPECT_EQ(files[1]["url"], "y/b.png");
  const double uid = files[0]["uid"].get<double>();
  EXPECT_TRUE(uid >= 0 && uid < 1);

  // Slashes and dashes give the same day; anything else ends the import with the time code.
  const Json slash = Stored(ConvertImportCell(Ctx{}, Col("string", "date"), "2023/1/5", nullptr));
  const Json dash = Stored(ConvertImportCell(Ctx{}, Col("string", "date"), " 2023-01-05 ", nullptr));
  ASSERT_TRUE(slash.is_string()) << slash.dump();
  EXPECT_EQ(slash, dash);
  // Only the day is pinned; the rest of the stored text is left open.
  EXPECT_EQ(slash.get<std::string>().substr(0, 10), "2023-01-05");
  // The first two have the wrong shape; the last has the right one but names month 13 and day 45.
  for (const char* bad : {"2023.1.5", "yesterday", "2023-13-45"}) {
    auto r = ConvertImportCell(Ctx{}, Col("string", "date"), bad, nullptr);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, kCodeTimeParse) << bad;
  }
  ExcelColNameTypeExt custom = Col("string", "custom");
  // The layout is written as the reference date 2006-01-02, so the dotted form refused above is
  // read here as year, month, day.
  custom.layout = "2006.01.02";
  EXPECT_EQ(Stored(ConvertImportCell(Ctx{}, custom, "2023.01.05", nullptr)), dash);

  // A relation cell asks for every name it holds; the store's failure ends the import.
  ExcelColNameTypeExt rel = Col("object");
  rel.relate_to = "user";
  rel.relate_name = "name";
  // Filled by the lookup below, to show that "a,b" reaches it as two names in one call, while the
  // single id it returns is what gets stored.
  std::vector<std::string> asked;
  const Json found =
      Stored(ConvertImportCell(Ctx{}, rel, "a,b", [&](const ExcelColNameTypeExt&, const std::vector<std::string>& n) {
        asked = n;
        return Result<std::string>(std::string("u2"));
      }));
  EXPECT_EQ(found, "u2");
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
  // A failed lookup must come back as an error; taken as nothing stored, it would silently drop
  // the relation from the record.
  auto broken = ConvertImportCell(Ctx{}, rel, "a", [](const ExcelColNameTypeExt&, const std::vector<std::string>&) {
    return Result<std::string>(Fail(Errorf("connection refused")));
  });
  EXPECT_FALSE(broken.has_value());
}

}  // namespace
}  // namespace core::archive
