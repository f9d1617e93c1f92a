// The definition document rules, the shaping of definition documents and the rewriting of definition filters: pure
// functions over documents, no server needed.
#include <gtest/gtest.h>

#include "schema/definition_rules.h"
#include "schema/table_schema_service.h"
#include "sql/value.h"

namespace core::schema {
namespace {

// Checks how definition documents are changed in place: columns of shown data points, default
// properties, property keys and translated copies, the shaping of stored rows, and filters on
// related keys and times. The tests build small JSON documents, partly through Tag and Props, call
// one rule function and compare the whole result or the error's status, code and data. The write
// kind matters throughout, since creation, update and replacement remove different things. The
// functions edit their argument, so a document needed twice is copied first.
Json Tag(const std::string& id, const std::string& name, bool shown, Json field_schema = Json()) {
  Json setting{{"showInTable", shown}};
  if (!field_schema.is_null()) setting["fieldSchema"] = std::move(field_schema);
  return Json{{"id", id}, {"name", name}, {"showInTableSetting", setting}};
}

TEST(SchemaShowColumns, ShownDataPointGetsTheDefaultColumnOrItsOwnFieldSchema) {
  Json defaults;
  // "t1" has no field schema and gets the default column, "t2" is hidden and gets none. "c1"
  // brings its own schema, whose title "x" gives way to the data point's name and which gains a
  // key. The null lists stand for no earlier data points.
  SyncShowInTableColumns(Json::array({Tag("t1", "温度", true), Tag("t2", "湿度", false)}),
                         Json::array({Tag("c1", "均值", true, Json{{"type", "number"}, {"title", "x"}})}), Json(),
                         Json(), defaults, WriteKind::kCreate);
  // The target began as null, so the call itself has to turn it into an object.
  ASSERT_TRUE(defaults.is_object());
  EXPECT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults["tags_t1"], DefaultShowColumn("tags_t1", "温度"));
  EXPECT_EQ(defaults["tags_t1"].size(), 18u);
  EXPECT_EQ(defaults["tags_t1"]["schemaHide"], true);
  EXPECT_EQ(defaults["tags_c1"], (Json{{"type", "number"}, {"title", "均值"}, {"key", "tags_c1"}}));
}

TEST(SchemaShowColumns, UpdatesAndReplacementsRemoveHiddenAndDroppedColumns) {
  // Both old lists have shown points only, so each stored column belongs to a point that was
  // visible before the write.
  const Json old_device = Json::array({Tag("a", "A", true), Tag("b", "B", true)});
  const Json old_computed = Json::array({Tag("c", "C", true)});
  const Json stored{{"tags_a", {{"title", "A"}}}, {"tags_b", {{"title", "B"}}}, {"tags_c", {{"title", "C"}}}};
  struct Case {
    const char* name;
    Json device, computed;
    WriteKind kind;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // "a" hidden; "b" gone while device data points remain; the request carries no computed data points.
      {"update", Json::array({Tag("a", "A2", false), Tag("x", "X", false)}), Json(), WriteKind::kUpdate,
       {"tags_c"}},
      // No device data points at all: no device column is removed.
      {"update without device points", Json::array(), Json::array({Tag("c", "C", true)}), WriteKind::kUpdate,
       {"tags_a", "tags_b", "tags_c"}},
      // A renamed data point that stays shown keeps its column as it was.
      {"update renamed", Json::array({Tag("a", "renamed", true), Tag("b", "B", true)}), Json(), WriteKind::kUpdate,
       {"tags_a", "tags_b", "tags_c"}},
      // Replacement: every stored shown point missing from both lists loses its column.
      {"replace", Json::array({Tag("b", "B", true)}), Json(), WriteKind::kReplace, {"tags_b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The columns are edited in place; each case needs a fresh copy or it would start from the
    // removals of the one before.
    Json defaults = stored;
    SyncShowInTableColumns(c.device, c.computed, old_device, old_computed, defaults, c.kind);
    std::vector<std::string> keys;
    for (const auto& [k, _] : defaults.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.want);
    if (defaults.contains("tags_a")) {
      // The title stays "A" although the request names the point "renamed": a surviving column is
      // not rebuilt, so changes made to it are kept.
      EXPECT_EQ(defaults["tags_a"]["title"], "A");
    }
  }
}

TEST(SchemaDefaultProperties, CreationMakesTheModelPropertiesSchema) {
  // "name" and "id" carry no flags, "sn" asks for both lists, and "memo" declines "need" and says
  // nothing about "listFields". That separates what is listed by default from what is listed on
  // request.
  Json doc{{"defaultProperties",
            {{"name", {{"title", "名称"}}}, {"id", {{"title", "编号"}}}, {"sn", {{"need", true}, {"listFields", true}}},
             {"memo", {{"need", false}}}}}};
  MergeDefaultProperties(doc, Json(), WriteKind::kCreate);
  for (const char* which : {"schema", "draft"}) {
    SCOPED_TRACE(which);
    const Json& s = doc[which];
    EXPECT_EQ(s["title"], "模型属性");
    EXPECT_EQ(s["name"], "modelProperties");
    EXPECT_EQ(s["key"], "modelProperties");
    EXPECT_EQ(s["type"], "object");
    // The form holds at least the four keys, with "name" and "id" in front; the order of the rest
    // is left open.
    ASSERT_GE(s["form"].size(), 4u);
    EXPECT_EQ(s["form"][0], "name");
    EXPECT_EQ(s["form"][1], "id");
    // "name" and "id" are required without asking for it, "sn" follows by its flag, and "memo" is
    // a property but appears in neither list.
    EXPECT_EQ(s["required"], Json::array({"name", "id", "sn"}));
    EXPECT_EQ(s["listFields"], Json::array({"name", "id", "sn"}));
    EXPECT_EQ(s["properties"].size(), 4u);
  }
}

TEST(SchemaDefaultProperties, ExistingListsFollowTheNewKeysAndUpdatesRemoveDroppedOnes) {
  Json doc{{"schema", {{"properties", {{"other", Json::object()}}}, {"form", {"other", "k"}}}},
           {"defaultProperties", {{"k", {{"need", false}, {"listFields", true}}}}}};
  MergeDefaultProperties(doc, Json(), WriteKind::kReplace);
  // "k" stood last in the form ["other", "k"]. It moves to the front and is not listed twice.
  EXPECT_EQ(doc["schema"]["form"], Json::array({"k", "other"}));
  EXPECT_EQ(doc["schema"]["listFields"], Json::array({"k"}));
  // No property is needed, yet the list is written as an empty array and not left out.
  EXPECT_EQ(doc["schema"]["required"], Json::array());
  EXPECT_TRUE(doc["schema"]["properties"].contains("k"));
  // The draft had nothing: it becomes a model-properties schema.
  EXPECT_EQ(doc["draft"]["title"], "模型属性");

  // Update: "k" disappeared from the default properties, "n" is new.
  Json upd{{"schema", {{"properties", {{"k", Json::object()}, {"o", Json::object()}}}, {"form", {"k", "o", "k"}}}},
           {"defaultProperties", {{"n", {{"need", true}}}}}};
  // The second argument holds the earlier default properties. "k" is in it but not in the request,
  // so it counts as dropped; "o" is in neither and is therefore left alone.
  MergeDefaultProperties(upd, Json{{"k", Json::object()}}, WriteKind::kUpdate);
  EXPECT_FALSE(upd["schema"]["properties"].contains("k"));
  EXPECT_TRUE(upd["schema"]["properties"].contains("n"));
  // "k" stood in the form twice and both entries go, then "n" is put in front: ["k", "o", "k"]
  // becomes ["n", "o"].
  EXPECT_EQ(upd["schema"]["form"], Json::array({"n", "o"}));
  EXPECT_EQ(upd["schema"]["required"], Json::array({"n"}));
  // Without default properties in the request an update leaves the document alone.
  Json none{{"schema", {{"form", {"a"}}}}};
  // "a" is among the earlier default properties, but a missing "defaultProperties" means not sent,
  // not emptied, so nothing is removed.
  MergeDefaultProperties(none, Json{{"a", 1}}, WriteKind::kUpdate);
  EXPECT_EQ(none, (Json{{"schema", {{"form", {"a"}}}}}));
}

// Wraps properties as the "schema" member, the place where the property rules look for them.
Json Props(Json properties) { return Json{{"schema", {{"properties", std::move(properties)}}}}; }

TEST(SchemaPropertyRules, KeysAreCleanedAndChecked) {
  struct Case {
    Json properties;
    int64_t code;  // 0: accepted
    std::string key;
  };
  // Keys are judged after cleaning: " 1 2#" loses its blanks and "#", becomes "12" and is refused
  // as a number. "7" is refused although its value is no object. "1a" passes, since a leading
  // digit is fine as long as the whole key is not numeric.
  const std::vector<Case> cases = {
      {{{"12.5", Json::object()}}, kCodeNumericPropertyKey, "12.5"},
      {{{"7", "plain"}}, kCodeNumericPropertyKey, "7"},
      {{{" 1 2#", Json::object()}}, kCodeNumericPropertyKey, "12"},
      {{{"_x", Json::object()}}, kCodeIllegalPropertyKey, "_x"},
      {{{"$y", Json::object()}}, kCodeIllegalPropertyKey, "$y"},
      {{{"a1", Json::object()}, {"1a", Json::object()}}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties.dump());
    Json doc = Props(c.properties);
    auto st = FormatSchemaProperties(doc, {}, WriteKind::kCreate);
    if (c.code == 0) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().status, 400);
    EXPECT_EQ(st.error().code, c.code);
    // The error names the cleaned key, so for " 1 2#" the caller gets "12" back.
    EXPECT_EQ(st.error().data, (Json{{"id", c.key}}));
  }
  Json doc = Props({{"my key#1", {{"title", "t"}}}});
  ASSERT_TRUE(FormatSchemaProperties(doc, {}, WriteKind::kCreate).has_value());
  // The property is stored under the cleaned key, and the original "my key#1" is gone.
  EXPECT_EQ(doc["schema"]["properties"], (Json{{"mykey1", {{"title", "t"}}}}));
}

TEST(SchemaPropertyRules, TranslatedCopiesByteArraysAndTheIdType) {
  // Of these, only the text property "k" is to be translated. "old_fr" is flagged as a translation
  // into a language that is not in the list, "b" is a byte array and "n" a number.
  Json doc = Props({{"k", {{"config", "文本"}, {"need", true}, {"title", "名"}}},
                    {"old_fr", {{"config", "文本"}, {"isI18n", true}}},
                    {"b", {{"config", "字节数组"}, {"type", "array"}}},
                    {"n", {{"config", "数字"}}}});
  // The draft is formatted by the same call, so its selector property must get translated copies
  // too.
  doc["draft"] = Props({{"d", {{"config", "选择器"}}}})["schema"];
  ASSERT_TRUE(FormatSchemaProperties(doc, {"en", "ja"}, WriteKind::kCreate).has_value());
  const Json& p = doc["schema"]["properties"];
  EXPECT_FALSE(p.contains("old_fr"));
  for (const char* lang : {"en", "ja"}) {
    const std::string key = std::string("k_") + lang;
    ASSERT_TRUE(p.contains(key)) << p.dump();
    EXPECT_EQ(p[key]["key"], key);
    EXPECT_EQ(p[key]["isI18n"], true);
    // "k" is needed but its copies are not, otherwise no row could be saved before every
    // translation was filled in.
    EXPECT_EQ(p[key]["need"], false);
    EXPECT_EQ(p[key]["createShow"], false);
    EXPECT_EQ(p[key]["editShow"], false);
    EXPECT_EQ(p[key]["title"], "名");
  }
  EXPECT_EQ(p["k"]["need"], true);
  // A byte array is declared as an array but becomes a string with dbType "bytes", the pair from
  // which the row types make a bytes column.
  EXPECT_EQ(p["b"]["type"], "string");
  EXPECT_EQ(p["b"]["dbType"], "bytes");
  EXPECT_FALSE(p.contains("b_en"));
  EXPECT_FALSE(p.contains("n_en"));
  EXPECT_TRUE(doc["draft"]["properties"].contains("d_ja"));

  // The id property must be text on updates and replacements only.
  for (auto kind : {WriteKind::kCreate, WriteKind::kUpdate, WriteKind::kReplace}) {
    Json d = Props({{"id", {{"type", "number"}}}});
    auto st = FormatSchemaProperties(d, {}, kind);
    // A numeric id passes on creation and fails for the other two kinds.
    EXPECT_EQ(st.has_value(), kind == WriteKind::kCreate);
    if (!st) {
      EXPECT_EQ(st.error().code, kCodeIdPropertyType);
    }
  }
}

TEST(SchemaShapeDefinition, DecodesFunctionsAndDropsEmptyAndForeignMembers) {
  // Function columns arrive as JSON text, as a database row would give them. Empty text, null and
  // the zero time stand for "no value", and "foreign" and "statusList" are members that must not
  // get through.
  Json doc{{"id", "t1"},
           {"title", "T"},
           {"icon", ""},
           {"order", nullptr},
           {"createTime", "0001-01-01T00:00:00Z"},
           {"function", R"(["device","computed","warning","alarm"])"},
           {"device", R"({"tags":[]})"},
           {"computed", R"([1,2])"},
           {"warning", "not json"},
           {"alarm", ""},
           {"foreign", "x"},
           {"statusList", "y"}};
  // Shaping works in place, and the unshaped document is needed again for the second half.
  Json full = doc;
  ASSERT_TRUE(ShapeDefinition(full, nullptr).has_value());
  // Text that parses is decoded, and "not json" stays as it is without an error. "alarm" is empty
  // like "icon", but as a listed function it becomes an empty document where "icon" is dropped.
  EXPECT_EQ(full, (Json{{"id", "t1"},
                        {"title", "T"},
                        {"function", {"device", "computed", "warning", "alarm"}},
                        {"device", {{"tags", Json::array()}}},
                        {"computed", {1, 2}},
                        {"warning", "not json"},
                        {"alarm", Json::object()}}));

  // Only kept keys stay; a kept function column without a value gets an empty document.
  Json part = doc;
  part.erase("device");
  // Just the keys of this document count, not the 1s. "function" is not among them, so it is
  // missing from the answer, yet its list still marks "device" as a function column.
  const Json kept{{"id", 1}, {"title", 1}, {"device", 1}};
  ASSERT_TRUE(ShapeDefinition(part, &kept).has_value());
  EXPECT_EQ(part, (Json{{"id", "t1"}, {"title", "T"}, {"device", Json::object()}}));

  Json bad{{"function", "not a list"}};
  // Unlike a function column, the function list itself must parse, so plain text is an error here.
  EXPECT_FALSE(ShapeDefinition(bad, nullptr).has_value());
}

TEST(SchemaDefinitionFilter, RelatedKeysAndTimesAreRewritten) {
  Json projection = Json::object();
  // The related keys appear at the top level and inside $and and $or, to show that the rewriting
  // goes down into nested conditions. The time range mixes text with a number.
  Json filter = Json::parse(R"({"catalogId": "c1", "creatorId": {"$in": ["u1"]},
      "$and": [{"catalogId": {"id": "x"}}], "$or": [{"creatorId": "u2"}],
      "createTime": {"$gte": "2024-01-02 03:04:05", "$lt": 5}})");
  ASSERT_TRUE(RewriteDefinitionFilter(filter, projection).has_value());
  EXPECT_EQ(filter["catalog"], "c1");
  EXPECT_EQ(filter["creator"], (Json{{"$in", {"u1"}}}));
  EXPECT_FALSE(filter.contains("catalogId"));
  // A document without an operator is no condition on the id: it stays where it is.
  EXPECT_EQ(filter["$and"][0], (Json{{"catalogId", {{"id", "x"}}}}));
  EXPECT_EQ(filter["$or"][0], (Json{{"creator", "u2"}}));
  // Time text becomes a typed time value, while the number 5 beside it passes unchanged.
  EXPECT_TRUE(sql::IsTimeValue(filter["createTime"]["$gte"]));
  EXPECT_EQ(filter["createTime"]["$lt"], 5);
  // Renaming a filter key also adds the related id and name to the projection, which started out
  // empty.
  for (const char* k : {"catalog.id", "catalog.name", "creator.id", "creator.name"}) EXPECT_TRUE(projection.contains(k));

  // "abc" is no time: the filter is refused as a bad request and not passed on as text.
  Json bad{{"modifyTime", {{"$gte", "abc"}}}};
  auto st = RewriteDefinitionFilter(bad, projection);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().status, 400);
  EXPECT_EQ(st.error().code, kCodeTimeParse);
}

TEST(SchemaDefinitionFilter, AddFormatedListReducesCreatorAndCatalog) {
  // A related object is reduced to its id. An empty object has none and stays as it is.
  Json doc{{"creator", {{"id", "u1"}, {"name", "n"}}}, {"catalog", Json::object()}};
  ASSERT_TRUE(TableSchemaService::AddFormatedList(doc).has_value());
  EXPECT_EQ(doc["creator"], "u1");
  EXPECT_EQ(doc["catalog"], Json::object());
  // Lists are reduced member by member, so {"id": "c1"} becomes "c1" while the plain "c2" is kept.
  Json list = Json::parse(R"({"catalog": [{"id": "c1"}, "c2"]})");
  ASSERT_TRUE(TableSchemaService::AddFormatedList(list).has_value());
  EXPECT_EQ(list["catalog"], Json::array({"c1", "c2"}));
  // A number is neither an object, an id nor a list, and the call fails.
  Json bad{{"creator", 5}};
  EXPECT_FALSE(TableSchemaService::AddFormatedList(bad).has_value());
}

}  // namespace
}  // namespace core::schema
