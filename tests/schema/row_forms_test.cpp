// The row-type builders, the caches, the data-point checks and the rule merge: no server needed.
#include <set>
#include <thread>

#include "fixture.h"
#include "schema/tag_check.h"

namespace core::schema::testing {
namespace {

// Tests the path from a definition to typed rows and back to JSON: properties become columns,
// columns become row types, and row types turn rows, lists and whole pages into documents. Faster
// conversions that use up their input are compared with a plain column-by-column one, so the forms
// cannot drift apart. The later tests cover the row type cache, the checks on data points and
// their times, the merge of warning rules, and the relation rows. Stores are built without a
// database client, which these paths do not touch.
std::vector<std::string> Fields(const RowTypePtr& t) {
  std::vector<std::string> out;
  for (const auto& c : t->Columns()) out.push_back(c.field);
  return out;
}

TEST(SchemaRowForms, PropertyRules) {
  // An empty kind means that the property gets no column at all.
  struct Case {
    Json prop;
    std::optional<ValueKind> kind;
    bool auto_create = false;
  };
  // The type names are case-sensitive: "Double" gives a real column, "double" an integer. For
  // strings dbType is looked at first, so "bytes" wins over an unknown format, then format, so a
  // date with "autoCreate" is not filled automatically. A format that is present but null yields
  // no column.
  const std::vector<Case> cases{
      {{{"type", "number"}, {"dbType", "Double"}}, ValueKind::kReal},
      {{{"type", "number"}, {"dbType", "double"}}, ValueKind::kInt},
      {{{"type", "number"}}, ValueKind::kInt},
      {{{"type", "boolean"}}, ValueKind::kBool},
      {{{"type", "array"}}, ValueKind::kText},
      {{{"type", "string"}}, ValueKind::kText},
      {{{"type", "string"}, {"dbType", "bytes"}, {"format", "email"}}, ValueKind::kBytes},
      {{{"type", "string"}, {"dbType", "varchar"}}, std::nullopt},
      {{{"type", "string"}, {"format", "date"}, {"createForm", "autoCreate"}}, ValueKind::kOptTime, false},
      {{{"type", "string"}, {"format", "email"}}, std::nullopt},
      {{{"type", "string"}, {"format", nullptr}}, std::nullopt},
      {{{"type", "string"}, {"createForm", "autoCreate"}}, ValueKind::kOptTime, true},
      {{{"type", "string"}, {"createForm", "manual"}}, std::nullopt},
      {{{"type", "integer"}}, std::nullopt},
      {"text", std::nullopt},
  };
  for (const auto& c : cases) {
    auto col = PropertyColumn("k", c.prop);
    // Asserted and not just expected, because the lines below dereference both optionals.
    ASSERT_EQ(col.has_value(), c.kind.has_value()) << c.prop.dump();
    if (!col) continue;
    EXPECT_EQ(col->kind, *c.kind) << c.prop.dump();
    EXPECT_EQ(col->auto_create, c.auto_create) << c.prop.dump();
  }
}

TEST(SchemaRowForms, FieldNamesAndBuildFaults) {
  // The dash is dropped and the rest upper-cased, so different keys can end up with the same field
  // name.
  EXPECT_EQ(FieldName("temp-max"), "TEMPMAX");
  // A field name starts with a letter, Chinese ones included, and goes on with letters, digits or
  // underscores.
  for (const char* ok : {"A", "温度", "A_1"}) EXPECT_TRUE(ValidFieldName(ok)) << ok;
  for (const char* bad : {"", "1A", "_A", "A.B", "A B", "A#"}) EXPECT_FALSE(ValidFieldName(bad)) << bad;
  for (Json props : {Json{{"Name", {{"type", "string"}}}, {"name", {{"type", "string"}}}},
                     Json{{"ID", {{"type", "string"}}}}}) {
    // "Name" and "name" both become NAME, and "ID" meets the fixed id column. Either way two
    // columns would share a field, so the build fails.
    EXPECT_FALSE(TableDataMigrationForm(Definition("t", props))) << props.dump();
  }
  // The exact key "creator" replaces the fixed column instead of colliding with it.
  auto t = TableDataMigrationForm(Definition("t", Json{{"creator", {{"type", "number"}}}}));
  ASSERT_TRUE(t);
  // The integer kind shows that the property's column is in place, not the fixed one.
  EXPECT_EQ((*t)->FindField("CREATOR")->kind, ValueKind::kInt);
  // A function named like a fixed definition column collides.
  EXPECT_FALSE(TableDefForm(Definition("t", Json(), std::vector<std::string>{"Title"}), DefForm::kMigration));
}

TEST(SchemaRowForms, FixedColumnOrders) {
  auto bare = Definition("t", Json());
  // The order is part of the expectation, not just the set of columns. Without properties only the
  // fixed columns remain.
  EXPECT_EQ(Fields(*TableDataMigrationForm(bare)),
            (std::vector<std::string>{"ID", "CREATOR", "CONNECTTIME", "CREATETIME_DEFAULT"}));
  EXPECT_EQ(Fields(*TableDataConfigForm(bare)), std::vector<std::string>{"ID"});
  EXPECT_EQ(Fields(*TableRecordForm(bare, RecordForm::kMigration)),
            (std::vector<std::string>{"ID", "TABLEINFO", "TABLEDATA"}));
  EXPECT_EQ(Fields(*TableDefForm(bare, DefForm::kMigration)),
            (std::vector<std::string>{"FUNCTION", "ID", "CREATOR", "CATALOG", "TITLE", "SHOWFIELD", "ICON", "SCHEMA",
                                      "DRAFT", "I18NPROP", "LANGUAGETYPE", "PERMISSION", "DEFAULTPROPERTIES", "ORDER",
                                      "CREATETIME"}));
  auto list = Fields(*TableDefForm(bare, DefForm::kListRead));
  // In the migration form CREATETIME is last. Here it is last but one, so the list read appends
  // one more column after it.
  EXPECT_EQ(list[list.size() - 2], "CREATETIME");
  // Every id column is one definition, wide enough for long ids.
  auto id_of = [](const RowTypePtr& t) { return *t->Model().Find("id"); };
  auto a = id_of(*TableDefForm(bare, DefForm::kMigration));
  auto b = id_of(*TableRecordForm(bare, RecordForm::kMigration));
  auto c = id_of(*TableDataMigrationForm(bare));
  // The same id is stored in several tables, so type and size have to agree or an id that fits one
  // table would not fit another.
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(b.size, c.size);
  EXPECT_GE(a.size, 64);
}

TEST(SchemaRowForms, JsonFormsFollowTheOmitRules) {
  auto def = Definition("t", Json{{"n", {{"type", "number"}}}, {"s", {{"type", "string"}}},
                                  {"b", {{"type", "string"}, {"dbType", "bytes"}}}});
  auto migration = *TableDataMigrationForm(def);
  auto j = *migration->ToJson(sql::Row::object());
  // For an empty row the migration form still writes the id and both times as zero values, but
  // leaves out the creator and the three properties.
  EXPECT_EQ(j, (Json{{"id", ""}, {"connectTime", "0001-01-01T00:00:00Z"}, {"createTime_default", "0001-01-01T00:00:00Z"}}));
  auto read = *TableDataReadForm(def);
  // The read form answers the same missing number as 0, so readers find the key in any case.
  EXPECT_EQ((*read->ToJson(sql::Row::object()))["n"], 0);
  // Decoding: exact key first, else a case-insensitive one; a wrong kind fails; a whole float fits an integer.
  sql::Row row = sql::Row::object();
  // "N" and "S" have no exact match and fall back to "n" and "s". 3.0 is whole and is stored as
  // the integer 3. The bytes come as a list of numbers and go out again as one.
  ASSERT_TRUE(read->FromJson(Json{{"N", 3.0}, {"S", "x"}, {"b", {1, 2}}}, row));
  EXPECT_EQ(row["n"], 3);
  EXPECT_EQ(row["s"], "x");
  EXPECT_EQ((*read->ToJson(row))["b"], Json::array({1, 2}));
  // 1.5 would lose its fraction in an integer column, so it is refused, not rounded.
  EXPECT_FALSE(read->FromJson(Json{{"n", 1.5}}, row));
  EXPECT_FALSE(read->FromJson(Json{{"s", 5}}, row));
}

// The form a list answers for a row: the record's form less the columns the read did not select.
Json ListForm(const RowType& type, const sql::Row& row, bool zero_times) {
  // ToJson fills in zero values for missing columns. The loop below takes them out again, looking
  // up the row by column name and the document by JSON key, as the two may differ.
  auto doc = type.ToJson(row, zero_times);
  EXPECT_TRUE(doc.has_value()) << row.dump();
  if (!doc) return Json();
  for (const auto& c : type.Columns()) {
    if (!row.contains(c.column)) doc->erase(c.json_key);
  }
  return *doc;
}

// A row read with some columns only: its JSON form is the one the column walk gives, whatever the row holds (NULLs,
// values of every kind, empty ones the form leaves out, columns the type does not know). The walk is what a type
// answers when two of its fields share a SQL column: such a twin of the type, less the extra key, is the reference.
TEST(SchemaRowForms, JsonFormsOfPartialRowsAreTheColumnWalks) {
  auto def = Definition("t", Json{{"n", {{"type", "number"}}},
                                  {"s", {{"type", "string"}}},
                                  {"on", {{"type", "boolean"}}},
                                  {"doc", {{"type", "object"}}},
                                  {"b", {{"type", "string"}, {"dbType", "bytes"}}}});
  for (const auto& form : {*TableDataReadForm(def), *TableDataMigrationForm(def)}) {
    std::vector<RowColumn> columns = form->Columns();
    // The twin reads the first column's SQL name under a field and key of its own. It must not be
    // primary as well, or the type would have a second primary key.
    RowColumn twin = columns.front();
    twin.field = "ZZTWIN";
    twin.json_key = "zzTwin";
    twin.primary = false;
    columns.push_back(twin);
    auto walk = RowType::Build(columns);
    ASSERT_TRUE(walk.has_value()) << walk.error().Text();
    // The rows cover nothing read, a single column, NULLs, proper values, values in another shape
    // (the number as "7", the boolean as 0), an unknown column "other", and values equal to their
    // zero.
    const std::vector<sql::Row> rows{
        sql::Row::object(),
        {{"id", "x"}},
        {{"id", nullptr}, {"n", nullptr}, {"createTime_default", nullptr}},
        {{"id", "x"}, {"n", 5}, {"s", ""}, {"on", true}, {"doc", R"({"k":1})"}, {"b", "ab"}},
        {{"n", "7"}, {"on", 0}, {"s", "y"}, {"createTime_default", "2024-01-02 03:04:05"}, {"other", 1}},
        {{"n", 0}, {"on", false}, {"b", ""}, {"doc", ""}},
    };
    for (const auto& row : rows) {
      auto got = form->ToJson(row);
      auto want = (*walk)->ToJson(row);
      ASSERT_TRUE(got.has_value() && want.has_value()) << row.dump();
      // The reference answers one key more than the tested type, which has to go before the two
      // are compared.
      want->erase("zzTwin");
      EXPECT_EQ(*got, *want) << row.dump();
      // Without the zero times of the times not read.
      auto lean = form->ToJson(row, false);
      auto lean_walk = (*walk)->ToJson(row, false);
      ASSERT_TRUE(lean.has_value() && lean_walk.has_value()) << row.dump();
      lean_walk->erase("zzTwin");
      EXPECT_EQ(*lean, *lean_walk) << row.dump();
      for (const auto& [k, v] : want->items()) {
        // A key may be missing from the lean form only if its value is the zero time and the row
        // had none. For {"id": "x"} "createTime_default" disappears; for the row with a 2024 time
        // it stays. Looking up the row by JSON key works because keys and column names are the
        // same here.
        const bool zero_time = v == "0001-01-01T00:00:00Z" && !(row.contains(k) && !row[k].is_null());
        EXPECT_EQ(lean->contains(k), !zero_time) << k << " of " << row.dump();
      }
      // Made from the row itself (the form a list uses): the same documents less the columns not read, scratch
      // space kept between rows.
      std::vector<bool> seen(3, true);
      // The scratch vector starts with a size and values that fit no type and is used for both
      // passes, so leftovers from an earlier row must not affect the result.
      for (const bool zero_times : {true, false}) {
        // TakeJson uses up its row, and the original is still needed for the comparison.
        sql::Row used = row;
        auto taken = form->TakeJson(std::move(used), zero_times, seen);
        ASSERT_TRUE(taken.has_value()) << row.dump();
        EXPECT_EQ(*taken, ListForm(*form, row, zero_times)) << row.dump();
        for (const auto& [k, v] : taken->items()) EXPECT_TRUE(row.contains(k)) << k << " not read: " << row.dump();
      }
    }
    // The page of all rows at once (a column a row has no value for read as NULL): the same documents in order,
    // for a type that keeps each value under a key of its own and for one that does not (the twin).
    for (const auto& type : {form, *walk}) {
      for (const bool zero_times : {true, false}) {
        // A page has one set of columns for all its rows, so the names of every row are collected
        // first; the set also puts them in order.
        sql::RowGrid grid;
        std::set<std::string> names;
        for (const auto& row : rows) {
          for (const auto& [k, v] : row.items()) names.insert(k);
        }
        grid.columns.assign(names.begin(), names.end());
        std::vector<Json> want;
        for (const auto& row : rows) {
          std::vector<Json> values;
          // This is the row as the grid presents it. With NULL in the gaps each column counts as
          // read, so {"id": "x"} is answered with the zero value of "n" where the form writes one.
          sql::Row read = sql::Row::object();
          for (const auto& c : grid.columns) {
            values.push_back(row.contains(c) ? row[c] : Json());
            read[c] = values.back();
          }
          grid.values.push_back(std::move(values));
          want.push_back(ListForm(*type, read, zero_times));
        }
        auto page = type->TakePage(std::move(grid), zero_times);
        ASSERT_TRUE(page.has_value()) << page.error().Text();
        // Keys come sorted, so a key can be found by binary search and documents built in order.
        EXPECT_TRUE(std::is_sorted(page->keys.begin(), page->keys.end()));
        EXPECT_EQ(page->TakeDocuments(), want) << "zero times " << zero_times;
      }
    }
    EXPECT_FALSE(form->ToJson(Json{{"n", "not a number"}}).has_value()) << "a value of the wrong kind still fails";
    // An empty scratch vector has to do as well, and the wrong kind must fail here just as in
    // ToJson.
    std::vector<bool> seen;
    EXPECT_FALSE(form->TakeJson(Json{{"n", "not a number"}}, true, seen).has_value());
  }
}

// Columns whose JSON keys are other columns' names ("a" answers as "b", "b" as "c"): a row used up to make its form
// still answers each value under its own key, whatever order the renaming meets them in.
TEST(SchemaRowForms, RowsUsedUpKeepEveryValueUnderItsKey) {
  // Builds a column whose field, SQL name and JSON key are independent, which definitions do not
  // offer.
  auto column = [](std::string field, std::string col, std::string key, ValueKind kind, bool omit = false) {
    RowColumn c;
    c.field = std::move(field);
    c.column = std::move(col);
    c.json_key = std::move(key);
    c.kind = kind;
    c.omit_empty = omit;
    c.sql = kind == ValueKind::kInt ? SqlType::kInt : SqlType::kString;
    return c;
  };
  // The renaming forms a chain: a to b, b to c, c to d. Moving "x" from "a" to "b" in place would
  // overwrite the 2 still waiting there, so the values must be lifted out or moved in a suitable
  // order. "z" keeps its name.
  auto type = RowType::Build({column("A", "a", "b", ValueKind::kText), column("B", "b", "c", ValueKind::kInt),
                              column("C", "c", "d", ValueKind::kText, true), column("Z", "z", "z", ValueKind::kText)});
  ASSERT_TRUE(type.has_value()) << type.error().Text();
  const std::vector<sql::Row> rows{
      {{"a", "x"}, {"b", 2}, {"c", "y"}, {"z", "w"}},
      {{"b", "3"}, {"c", ""}},
      {{"a", nullptr}, {"c", "y"}, {"unknown", 1}},
      sql::Row::object(),
  };
  // In the second row "3" is read as the number 3 and answered under "c", while its empty "c" is
  // left out, as "d" omits empty values. Missing "a" and "z" become empty text.
  const std::vector<Json> want{
      {{"b", "x"}, {"c", 2}, {"d", "y"}, {"z", "w"}},
      {{"b", ""}, {"c", 3}, {"z", ""}},
      {{"b", ""}, {"c", 0}, {"d", "y"}, {"z", ""}},
      {{"b", ""}, {"c", 0}, {"z", ""}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    auto one = (*type)->ToJson(rows[i]);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, want[i]) << rows[i].dump();
  }
  // A list answers only what it read: the columns a row lacks are not answered ("z" of the second row on).
  const std::vector<Json> listed{
      {{"b", "x"}, {"c", 2}, {"d", "y"}, {"z", "w"}},
      {{"c", 3}},
      {{"b", ""}, {"d", "y"}},
      Json::object(),
  };
  // The list gets its own copy of the rows, since they are reused for the grids below.
  RecordList list{*type, rows};
  auto taken = list.TakeJson();
  ASSERT_TRUE(taken.has_value()) << taken.error().Text();
  EXPECT_EQ(*taken, listed);
  // The rows are used up, so a second call has nothing left to answer.
  EXPECT_TRUE(list.rows.empty());
  sql::RowGrid grid{{"a", "b", "c", "z", "unknown"}, {}};
  for (const auto& row : rows) {
    std::vector<Json> values;
    for (const auto& c : grid.columns) values.push_back(row.contains(c) ? row[c] : Json());
    grid.values.push_back(std::move(values));
  }
  auto page = (*type)->TakePage(std::move(grid), true);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  // These are JSON keys, not column names: "a" is absent because it answers as "b", and "unknown"
  // belongs to no column of the type.
  EXPECT_EQ(page->keys, (std::vector<std::string>{"b", "c", "d", "z"}));
  EXPECT_EQ(page->TakeDocuments(), want) << "every column read: NULLs stand as the form's zeros";
  // A page that did not select "b" and "z": neither is answered.
  sql::RowGrid narrow{{"a", "c"}, {}};
  // Cells follow the order of the grid's columns, and a missing one becomes NULL.
  for (const auto& row : rows) narrow.values.push_back({row.value("a", Json()), row.value("c", Json())});
  auto lean = (*type)->TakePage(std::move(narrow), true);
  ASSERT_TRUE(lean.has_value()) << lean.error().Text();
  // The second row has no "a" and an empty "c": the first becomes empty text under "b", the second
  // is omitted, leaving {"b": ""}.
  EXPECT_EQ(lean->TakeDocuments(),
            (std::vector<Json>{{{"b", "x"}, {"d", "y"}}, {{"b", ""}}, {{"b", ""}, {"d", "y"}}, {{"b", ""}}}));
}

// A page made of documents from elsewhere gives them back as they were, a member added on the way, and keeps a
// document that is no object as it stands.
TEST(SchemaRowForms, PagesOfDocumentsGiveThemBack) {
  // The mix includes a plain string, an empty object and an explicit null, which must come back as
  // null and not be taken for a missing member.
  std::vector<Json> docs{Json{{"b", 1}, {"d", Json::array({1})}}, Json("loose"), Json::object(),
                         Json{{"a", nullptr}, {"b", "x"}}};
  auto page = RowPage::FromDocuments(std::vector<Json>(docs));
  // The keys are the sorted union over the objects; the loose string adds none.
  EXPECT_EQ(page.keys, (std::vector<std::string>{"a", "b", "d"}));
  const size_t c = page.AddKey("c");
  EXPECT_EQ(page.AddKey("c"), c) << "a key is added once";
  EXPECT_EQ(page.KeyIndex("c"), c);
  EXPECT_EQ(page.KeyIndex("e"), std::string_view::npos);
  // Only the first row gets a value. The others must come back without "c", so a key known to the
  // page is not a member of every document.
  page.Row(0)[c] = "new";
  docs[0]["c"] = "new";
  EXPECT_TRUE(page.IsLoose(1));
  EXPECT_EQ(page.TakeDocuments(), docs);
}

TEST(SchemaRowForms, DefinitionWriteForm) {
  // The client, rules and dependencies may be null because GetTableStruct only builds and decodes
  // the row and asks none of them.
  TableSchemaStore store(nullptr, nullptr, nullptr, std::make_shared<RowTypeCaches>(core::SystemClock()));
  auto def = Definition("t", Json(), std::vector<std::string>{"device", "computed"});
  Json map{{"id", "t"}, {"title", "T"}, {"schema", nullptr}, {"order", nullptr}, {"catalog", {{"id", "c"}}},
           {"device", {{"driver", "d"}}}};
  auto row = store.GetTableStruct("p", map, def);
  ASSERT_TRUE(row) << row.error().Text();
  // Documents are stored as JSON text and null becomes an empty document. A null order becomes
  // 0.0, and the catalog is left out of the row's values.
  EXPECT_EQ(row->values["schema"], "{}");
  EXPECT_EQ(row->values["order"], 0.0);
  EXPECT_FALSE(row->values.contains("catalog"));
  EXPECT_EQ(row->values["device"], R"({"driver":"d"})");
  EXPECT_EQ(row->type->FindField("COMPUTED"), nullptr);  // only the functions the map holds
  // "order" as text gives a text column; "title" as a number fails the decoding, not the build.
  Json text_order{{"id", "t"}, {"order", "3"}};
  // The column's kind follows the value in the map, so the same key is a number in one write and
  // text in another.
  EXPECT_EQ(store.GetTableStruct("p", text_order, def)->values["order"], "3");
  Json bad_title{{"id", "t"}, {"title", 5}};
  auto bad = store.GetTableStruct("p", bad_title, def);
  ASSERT_FALSE(bad);
  // The type itself could be built and only the value did not fit, so the code must differ from
  // that of a failed build.
  EXPECT_NE(bad.error().code, kRowTypeFault);
  // A function "id" without an id in the map cannot be built.
  Json no_id{{"title", "x"}};
  auto fault = store.GetTableStruct("p", no_id, Definition("t", Json(), std::vector<std::string>{"id"}));
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().code, kRowTypeFault);
}

TEST(SchemaRowTypeCache, LevelsAndConcurrentUse) {
  // The cache has two levels, projects and then tables within them. Asking for an unknown project
  // creates its entry, asking for an unknown table gives an empty answer.
  ProjectDynamicStruct cache;
  auto p1 = cache.Get("p1");
  EXPECT_EQ(cache.Get("p1"), p1);
  EXPECT_NE(cache.Get("p2"), p1);
  EXPECT_FALSE(p1->Get("t"));
  auto a = *TableDataConfigForm(Definition("t", Json()));
  auto b = *TableDataMigrationForm(Definition("t", Json()));
  p1->Set("t", a);
  EXPECT_EQ(*p1->Get("t"), a);
  p1->Set("t", b);
  EXPECT_EQ(*p1->Get("t"), b);
  // The table name "t" was set in "p1" only; equal names in different projects must not mix.
  EXPECT_FALSE(cache.Get("p2")->Get("t"));
  std::vector<std::thread> threads;
  // Sixteen threads share three projects and seven table names, so they keep meeting on the same
  // entries. "p0" does not exist yet, so its creation is contended too.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) {
        auto t = cache.Get("p" + std::to_string(k % 3));
        t->Set("t" + std::to_string((i + k) % 7), a);
        (void)t->Get("t1");
      }
    });
  }
  for (auto& t : threads) t.join();
  // The entry fetched at the start is still the current one: the threads' lookups did not replace
  // it.
  EXPECT_EQ(cache.Get("p1"), p1);
  EXPECT_TRUE(p1->Get("t1"));
}

TEST(SchemaTagCheck, Messages) {
  struct Case {
    Json device, computed;
    std::string error;
  };
  Json dev{{"tags", {{{"id", "a"}, {"name", "A"}}}}};
  // An id counts as a number with digits on both sides of an optional point, so "12" and "3.5"
  // fail while ".5" and "1e5" pass. Tags that are no list are an error for the device but accepted
  // for the computed points, which are also checked against the device's ids and names.
  const std::vector<Case> cases{
      {Json{{"tags", {{{"id", "a"}, {"name", "A"}}, {{"id", "b"}, {"name", "A"}}}}}, Json(), "数据点名称[A]重复"},
      {Json{{"tags", {{{"id", "12"}, {"name", "A"}}}}}, Json(), "数据点标识[12]不符合规则，是纯数字"},
      {Json{{"tags", {{{"id", "3.5"}, {"name", "A"}}}}}, Json(), "数据点标识[3.5]不符合规则，是纯数字"},
      {Json{{"tags", {{{"id", ".5"}, {"name", "A"}}, {{"id", "1e5"}, {"name", "B"}}}}}, Json(), ""},
      {Json{{"tags", "x"}}, Json(), "设备配置转换结构体错误: "},
      {dev, Json{{"tags", {{{"id", "a"}, {"name", "Z"}}}}}, "计算数据点与设备数据点标识[a]重复"},
      {dev, Json{{"tags", {{{"id", "z"}, {"name", "A"}}}}}, "计算数据点与设备数据点名称[A]重复"},
      {dev, Json{{"tags", {{{"id", "z"}}}}}, "数据点标识或名称为空"},
      {dev, Json{{"tags", {"text"}}}, "数据点格式解析错误"},
      {dev, Json{{"tags", {{{"id", "z"}, {"name", "Z"}}, {{"id", "z"}, {"name", "Y"}}}}}, "计算数据点之间标识[z]重复"},
      {dev, Json{{"tags", "no list"}}, ""},
  };
  for (const auto& c : cases) {
    TagSets sets;
    Json computed = c.computed;
    // A null document is passed as a null pointer, meaning that there are no computed data points.
    // The computed document is copied first, as CheckTags takes it by non-const pointer.
    auto r = CheckTags(&c.device, computed.is_null() ? nullptr : &computed, sets);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.device.dump() << (r ? "" : r.error().Text());
    } else {
      ASSERT_FALSE(r) << c.device.dump() << c.computed.dump();
      // Only the beginning is compared, because the conversion error goes on with details after
      // the colon.
      EXPECT_EQ(r.error().Text().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(SchemaTagCheck, ScheduleTimes) {
  struct Case {
    std::string hms;
    Json want;  // null: fails
  };
  // The parts are assigned by their number: one is the second, two are minute and second, three
  // start with the hour, and a fourth is ignored. Ranges are not checked, so "99:99" passes.
  for (const auto& c : std::vector<Case>{{"8:30:15", {{"hour", 8}, {"minute", 30}, {"second", 15}}},
                                         {"30:15", {{"minute", 30}, {"second", 15}}},
                                         {"15", {{"second", 15}}},
                                         {"1:2:3:4", {{"hour", 1}, {"minute", 2}, {"second", 3}}},
                                         {"99:99", {{"minute", 99}, {"second", 99}}},
                                         {"8:x", nullptr},
                                         {"", nullptr}}) {
    Json doc{{"hms", c.hms}};
    auto st = TagTime(doc);
    if (c.want.is_null()) {
      ASSERT_FALSE(st) << c.hms;
      EXPECT_EQ(st.error().Text().rfind("时分秒字符串转数字失败:", 0), 0u);
      continue;
    }
    ASSERT_TRUE(st) << c.hms;
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(doc[k], v) << c.hms << " " << k;
    // The text stays in the document beside the numbers derived from it.
    EXPECT_EQ(doc["hms"], c.hms);
  }
  TagSets sets;
  Json computed{{"tags", {{{"id", "c"}, {"name", "C"}, {"startTime", Json::object()}}}}};
  auto flag = CheckTags(nullptr, &computed, sets);
  ASSERT_TRUE(flag);
  // One computed tag with a start time, even an empty one, is enough to raise the flag.
  EXPECT_TRUE(*flag);
}

// Builds a rule in the shape the merge reads: the type selects the warning, the settings hold its
// values and the range lists the tags. The default range type "table" is the one that gets merged.
Json Rule(const std::string& type, Json settings, Json tags, const std::string& range_type = "table") {
  return Json{{"id", "r"}, {"type", type}, {"settings", std::move(settings)},
              {"range", {{"type", range_type}, {"tags", std::move(tags)}}}};
}

TEST(SchemaRuleMerge, MultiMergesOnlyThisTablesTags) {
  // A plain string and a tag with a numeric id are included because the merge has to step over
  // them without failing.
  Json doc{{"id", "T"}, {"device", {{"tags", {{{"id", "t1"}}, {{"id", "t2"}}, "x", {{"id", 5}}}}}}};
  Json rules = Json::array({Rule("同数据报警", {{"sameValueWarn", {{"n", 3}}}},
                                 {{{"table", {{"id", "T"}}}, {"id", "t1"}}, {{"table", {{"id", "U"}}}, {"id", "t2"}}}),
                            Rule("长时间不上数报警", Json::object(), {{{"table", {{"id", "T"}}}, {"id", "t1"}}}),
                            Rule("其他", {{"x", 1}}, {{{"table", {{"id", "T"}}}, {"id", "t2"}}})});
  TableSchemaStore::MergeGlobalRuleMulti(doc, rules);
  const Json& tags = doc["device"]["tags"];
  EXPECT_EQ(tags[0]["sameValueWarn"], (Json{{"n", 3}, {"isGlobal", true}}));
  // The timeout rule has no settings, so null is written under its key. The null check and the
  // contains check belong together, since the key must be there and not merely lack a value.
  EXPECT_TRUE(tags[0]["timeoutWarn"].is_null());
  EXPECT_TRUE(tags[0].contains("timeoutWarn"));
  // "t2" is named twice, once for table "U" and once by a rule of another type. Neither applies,
  // so the tag stays bare.
  EXPECT_EQ(tags[1], (Json{{"id", "t2"}}));
  EXPECT_EQ(tags[2], "x");
}

TEST(SchemaRuleMerge, SingleReadAsksOnlyWhenWarningIsDeployed) {
  Json rules = Json::array({Rule("同数据报警", {{"sameValueWarn", {{"n", 1}}}}, {{{"table", {{"id", "T"}}}, {"id", "t1"}}}),
                            Rule("同数据报警", {{"sameValueWarn", {{"n", 2}}}}, {{{"table", {{"id", "T"}}}, {"id", "t2"}}},
                                 "tag")});
  Json doc{{"id", "T"}, {"device", {{"tags", {{{"id", "t1"}}, {{"id", "t2"}}}}}}};
  // An empty list and one that names only another service must both count as not deployed.
  for (Json deps : {Json::object(), Json{{"server", {{{"name", "flow"}}}}}}) {
    auto source = std::make_shared<CountingRules>(rules);
    TableSchemaStore store(nullptr, source, std::make_shared<FixedDependencies>(deps),
                           std::make_shared<RowTypeCaches>(core::SystemClock()));
    Json copy = doc;
    store.MergeGlobalRule(Ctx{}, copy, "p", "T");
    EXPECT_EQ(copy, doc);
    // An unchanged document alone would not show whether the rules were queried, so the counter is
    // checked too.
    EXPECT_EQ(source->calls, 0);
  }
  auto source = std::make_shared<CountingRules>(rules);
  TableSchemaStore store(nullptr, source,
                         std::make_shared<FixedDependencies>(Json{{"server", {{{"name", "warning"}}}}}),
                         std::make_shared<RowTypeCaches>(core::SystemClock()));
  store.MergeGlobalRule(Ctx{}, doc, "p", "T");
  EXPECT_EQ(source->calls, 1);
  EXPECT_EQ(doc["device"]["tags"][0]["sameValueWarn"]["isGlobal"], true);
  EXPECT_FALSE(doc["device"]["tags"][1].contains("sameValueWarn"));  // its rule's range is not "table"
}

TEST(SchemaRelationRows, DerivedFromTheSchema) {
  // A relation needs an array or object property and a text id. "a" qualifies, and so does "b"
  // with its empty id. "c" is a string property and "d" has the number 5 as its id, so both are
  // passed over.
  auto def = Definition("me", Json{{"a", {{"type", "array"}, {"relate", {{"id", "P"}}}}},
                                   {"b", {{"type", "object"}, {"relate", {{"id", ""}}}}},
                                   {"c", {{"type", "string"}, {"relate", {{"id", "P"}}}}},
                                   {"d", {{"type", "array"}, {"relate", {{"id", 5}}}}}});
  auto rows = TableSchemaStore::GetTableRelations(def);
  // The count is checked before the rows go into a map, which would hide duplicates.
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, std::string> got;
  for (const auto& r : rows) {
    EXPECT_EQ(r.table_id, "me");
    got[r.relate_key] = r.parent_table_id;
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "P"}, {"b", ""}}));
  // A definition without a schema has no relations, which is no error.
  EXPECT_TRUE(TableSchemaStore::GetTableRelations(Definition("x", Json())).empty());
}

}  // namespace
}  // namespace core::schema::testing
