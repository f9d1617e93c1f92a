// The definition store against real PostgreSQL, MariaDB and SQLite: the data tables a definition yields, the
// function columns of "table" and "table_record", relations and the graph, the id and title rules, the writes'
// page links and transactions, and parallel creates.
#include <thread>

#include "fixture.h"

namespace core::schema::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Gives the type name a server's catalog reports for one generic kind, e.g. ("mysql", "text")
// gives "longtext". An unknown dialect or kind makes at() throw, so a typo fails the test instead
// of comparing against an empty word.
std::string TypeWord(const std::string& dialect, const std::string& generic) {
  static const std::map<std::string, std::map<std::string, std::string>> words{
      {"postgres", {{"double", "double precision"}, {"text", "text"}, {"time", "timestamp without time zone"}}},
      {"mysql", {{"double", "double"}, {"text", "longtext"}, {"time", "datetime"}}},
      {"sqlite3", {{"double", "real"}, {"text", "text"}, {"time", "datetime"}}},
  };
  return words.at(dialect).at(generic);
}

// Each property takes a different way through the type mapping: a number with an explicit dbType,
// a plain string, a string whose format makes it a time column, and a string whose format yields
// no column.
TEST_P(SchemaStoreTest, PropertiesGiveTheDataTableColumns) {
  auto def = Definition("dev" + sql::testing::RandomSuffix(),
                        Json{{"temp", {{"type", "number"}, {"dbType", "Double"}, {"title", "温度"}}},
                             {"note", {{"type", "string"}}},
                             {"d", {{"type", "string"}, {"format", "date"}}},
                             {"skip", {{"type", "string"}, {"format", "email"}}}});
  ASSERT_TRUE(CreateDefinition(def));
  auto cols = Columns(def.id);
  const std::string d = GetParam();
  EXPECT_EQ(cols["temp"].first, TypeWord(d, "double"));
  EXPECT_EQ(cols["note"].first, TypeWord(d, "text"));
  EXPECT_EQ(cols["d"].first, TypeWord(d, "time"));
  // SQLite keeps no column comments, so the title can be read back as one only on the other two
  // servers.
  if (d != "sqlite3") {
    EXPECT_EQ(cols["temp"].second, "温度");
  }
  for (const char* fixed : {"id", "creator", "connectTime", "createTime_default"}) EXPECT_TRUE(cols.count(fixed)) << fixed;
  EXPECT_FALSE(cols.count("skip"));
  // Seven is the four fixed columns plus temp, note and d. The exact count also catches a column
  // nobody named above.
  EXPECT_EQ(cols.size(), 7u);

  // The record reads share the migration's type: a written row reads back with its values and fixed columns.
  auto rec = store_->GetTableDataReadStruct(project_, def);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->FromJson(Json{{"id", "r1"}, {"temp", 21.5}, {"note", "n"}, {"creator", "u1"}}));
  auto item = rec->Item();
  ASSERT_TRUE(db_->Save(ctx_, project_, def.id, item));
  // A second, empty record takes the read, so the values checked below come from the database and
  // not from what FromJson put into rec.
  auto again = store_->GetTableDataReadStruct(project_, def);
  ASSERT_TRUE(db_->FindByID(ctx_, project_, def.id, "r1", again->Dest()));
  auto doc = again->ToJson();
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["temp"], 21.5);
  EXPECT_EQ((*doc)["creator"], "u1");
  EXPECT_TRUE(doc->contains("connectTime"));
  // FromJson got no creation time, so this checks that the column did not come back as the zero
  // time.
  EXPECT_NE((*doc)["createTime_default"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(doc->contains("d"));  // an absent optional time is left out
}

// The indexes of a table as "column[ DESC], ..." by index name, as the server reports them.
std::map<std::string, std::string> IndexesOf(SchemaStoreTest& t, const std::string& d, const std::string& project,
                                             const std::string& schema, const std::string& table) {
  // Each dialect branch brings its catalog's answer to the same text, so one expected string such
  // as "createTime_default DESC, id" serves all three servers.
  std::map<std::string, std::string> out;
  // dump() would keep the quotes around a JSON string, so strings are taken as they are. Numbers
  // become their digits, which is why the SQLite flag is compared with "1" below.
  auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  if (d == "postgres") {
    auto rows = t.Sql(project, "SELECT indexname::text, indexdef FROM pg_indexes WHERE schemaname = $1 AND tablename = $2",
                      {sql::Value::Text(project), sql::Value::Text(table)});
    for (const auto& r : rows.values) {
      std::string def = text(r[1]);
      // Takes the last parenthesised group of the definition: from ... USING btree
      // ("createTime_default" DESC, id) it cuts the column list. This relies on indexes over plain
      // columns, without expressions or a trailing clause in parentheses.
      auto open = def.rfind('(');
      std::string cols = def.substr(open + 1, def.rfind(')') - open - 1);
      // PostgreSQL quotes mixed-case names and leaves lower-case ones bare; dropping the quotes
      // makes the text match the other dialects.
      std::erase(cols, '"');
      out[text(r[0])] = cols;
    }
  } else if (d == "mysql") {
    // The catalog has one row per indexed column, so the order by seq_in_index is what keeps the
    // joined list in index order. A collation of "D" marks a descending column.
    auto rows = t.Sql(project,
                      "SELECT index_name, column_name, collation FROM information_schema.statistics WHERE "
                      "table_schema = ? AND table_name = ? ORDER BY index_name, seq_in_index",
                      {sql::Value::Text(project), sql::Value::Text(table)});
    for (const auto& r : rows.values) {
      // operator[] creates an empty list at an index's first row; later rows of the same index
      // append to it with a comma.
      std::string& cols = out[text(r[0])];
      cols += (cols.empty() ? "" : ", ") + text(r[1]) + (text(r[2]) == "D" ? " DESC" : "");
    }
  } else {
    auto list = t.Sql(project, "SELECT name FROM pragma_index_list(?, ?)",
                      {sql::Value::Text(table), sql::Value::Text(schema)});
    for (const auto& ix : list.values) {
      // index_xinfo also lists the auxiliary columns an index stores, such as the rowid. key = 1
      // leaves just the indexed ones, and seqno puts them in order.
      auto rows = t.Sql(project, "SELECT name, \"desc\" FROM pragma_index_xinfo(?, ?) WHERE key = 1 ORDER BY seqno",
                        {sql::Value::Text(text(ix[0])), sql::Value::Text(schema)});
      std::string& cols = out[text(ix[0])];
      for (const auto& r : rows.values) {
        cols += (cols.empty() ? "" : ", ") + text(r[0]) + (text(r[1]) == "1" ? " DESC" : "");
      }
    }
  }
  return out;
}

// The records' default order (the newest creation time first, then the id) has an index on every data table: made
// with the table, kept apart per table of a project, and made again when a table that lacks it is migrated.
TEST_P(SchemaStoreTest, DataTablesIndexTheDefaultOrder) {
  const std::string d = GetParam();
  using ::testing::Pair;
  // Matches on the columns alone; the index name may be anything, since it differs from table to
  // table.
  auto order = Pair(::testing::_, "createTime_default DESC, id");
  auto a = Definition("ord" + sql::testing::RandomSuffix(), Json{{"v", {{"type", "string"}}}});
  auto b = Definition("ord" + sql::testing::RandomSuffix(), Json{{"v", {{"type", "number"}}}});
  ASSERT_TRUE(CreateDefinition(a));
  ASSERT_TRUE(CreateDefinition(b));
  // PostgreSQL and SQLite keep index names unique across a whole schema, not per table. Two tables
  // in one project therefore show that the second index does not clash with the first or get
  // skipped.
  for (const auto* def : {&a, &b}) {
    EXPECT_THAT(IndexesOf(*this, d, project_, Schema(project_), def->id), Contains(order)) << def->id;
  }

  // A table made before the index (dropped here) gets it when its definition changes.
  auto before = IndexesOf(*this, d, project_, Schema(project_), a.id);
  std::string name;
  // The index is found by its columns, so the test does not depend on how the name is built.
  for (const auto& [n, cols] : before)
    if (cols == "createTime_default DESC, id") name = n;
  ASSERT_FALSE(name.empty());
  // MySQL index names belong to a table and need ON; PostgreSQL and SQLite drop an index by its
  // schema-qualified name.
  if (d == "mysql") {
    Sql(project_, "DROP INDEX `" + name + "` ON `" + project_ + "`.`" + a.id + "`");
  } else {
    Sql(project_, "DROP INDEX \"" + Schema(project_) + "\".\"" + name + "\"");
  }
  // Proves the index is really gone; otherwise finding it after the migration would show nothing.
  EXPECT_THAT(IndexesOf(*this, d, project_, Schema(project_), a.id), ::testing::Not(Contains(order)));
  // The added property w changes the definition, and its column, checked below, shows that the
  // migration ran on the existing table.
  a.schema = Json{{"properties", {{"v", {{"type", "string"}}}, {"w", {{"type", "string"}}}}}};
  ASSERT_TRUE(store_->ChangeTableStruct(ctx_, project_, a.id, a));
  EXPECT_TRUE(Columns(a.id).count("w"));
  EXPECT_THAT(IndexesOf(*this, d, project_, Schema(project_), a.id), Contains(order));

  // The server reads the default order of the records along the index, without sorting them.
  std::string table = d == "mysql" ? "`" + project_ + "`.`" + a.id + "`"
                                   : "\"" + Schema(project_) + "\".\"" + a.id + "\"";
  std::string time = d == "mysql" ? "`createTime_default`" : "\"createTime_default\"";
  if (d == "postgres") {
    // Rows r1 to r2000 get times one second apart, r1 being the newest. The query below needs the
    // first 120 of them, which makes walking the index cheaper for the planner than sorting the
    // table.
    Sql(project_, "INSERT INTO " + table + " (id, " + time +
                      ") SELECT 'r' || g, now() - g * interval '1 second' FROM generate_series(1, 2000) g");
    // Gives the planner fresh statistics, so its choice does not hang on when the server last
    // analyzed the table.
    Sql(project_, "ANALYZE " + table);
    std::string plan;
    // EXPLAIN returns one row per plan line; they are joined so that the searches cover the whole
    // plan.
    for (const auto& r : Sql(project_, "EXPLAIN SELECT * FROM " + table + " ORDER BY " + time +
                                           " DESC, id LIMIT 20 OFFSET 100").values)
      plan += r[0].get<std::string>() + "\n";
    // Both checks are needed: a plan may scan an index and still sort afterwards, and "Sort" also
    // matches an incremental sort.
    EXPECT_NE(plan.find("Index Scan using"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
  }
}

TEST_P(SchemaStoreTest, CollidingFieldNamesFailAndLeaveNoTable) {
  // ChangeTableStruct is called directly here, so the database is made first and a failure can
  // only come from the property names.
  ASSERT_TRUE(db_->CreateDB(ctx_, project_));
  // Three ways for names to be refused: "a-b" and "ab" fall together as one field name, "Creator"
  // meets the fixed creator column, and "1x" starts with a digit.
  for (Json props : {Json{{"a-b", {{"type", "string"}}}, {"ab", {{"type", "string"}}}},
                     Json{{"Creator", {{"type", "string"}}}}, Json{{"1x", {{"type", "string"}}}}}) {
    auto def = Definition("bad" + sql::testing::RandomSuffix(), props);
    auto st = store_->ChangeTableStruct(ctx_, project_, def.id, def);
    ASSERT_FALSE(st) << props.dump();
    EXPECT_EQ(st.error().code, kRowTypeFault);
    EXPECT_EQ(st.error().status, 400);
    // The refusal must come before anything is created: neither a table nor a cached type may
    // remain for the id.
    EXPECT_FALSE(TableExists(project_, def.id));
    EXPECT_FALSE(store_->Caches().table_data.Get(project_)->Get(def.id));
  }
}

TEST_P(SchemaStoreTest, RemovedPropertyKeepsItsColumnAndValues) {
  auto def = Definition("keep" + sql::testing::RandomSuffix(),
                        Json{{"a", {{"type", "string"}}}, {"b", {{"type", "number"}}}});
  ASSERT_TRUE(CreateDefinition(def));
  auto rec = store_->GetTableDataReadStruct(project_, def);
  ASSERT_TRUE(rec->FromJson(Json{{"id", "r1"}, {"a", "va"}, {"b", 7}}));
  auto item = rec->Item();
  ASSERT_TRUE(db_->Save(ctx_, project_, def.id, item));

  // Same id, but without b, so this migrates the existing table with its stored row.
  auto changed = Definition(def.id, Json{{"a", {{"type", "string"}}}});
  ASSERT_TRUE(store_->ChangeTableStruct(ctx_, project_, def.id, changed));
  EXPECT_TRUE(Columns(def.id).count("b"));
  // Untyped rows show the columns the table really has, so b is visible although the definition no
  // longer names it.
  std::vector<sql::Row> raw;
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, def.id, sql::QueryOption{}, sql::Dest(raw)));
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0]["b"], 7);
  // Reads through the new type no longer carry it.
  auto now = store_->GetTableDataReadStruct(project_, changed);
  ASSERT_TRUE(db_->FindByID(ctx_, project_, def.id, "r1", now->Dest()));
  EXPECT_FALSE(now->ToJson()->contains("b"));
}

// "table" and "table_record" are shared by all definitions of a project, so their columns must be
// the union of the functions in use. Creating the warning table after the device table must not
// cost the device column.
TEST_P(SchemaStoreTest, FunctionsAddColumnsToTableAndTableRecord) {
  auto dev = Definition("fdev" + sql::testing::RandomSuffix(), Json::object(), std::vector<std::string>{"device"});
  auto warn = Definition("fwarn" + sql::testing::RandomSuffix(), Json::object(), std::vector<std::string>{"warning"});
  ASSERT_TRUE(CreateDefinition(dev));
  ASSERT_TRUE(CreateDefinition(warn));
  auto record_cols = Columns("table_record");
  auto table_cols = Columns("table");
  for (const char* f : {"device", "warning"}) {
    EXPECT_TRUE(record_cols.count(f)) << f;
    EXPECT_TRUE(table_cols.count(f)) << f;
  }
  for (const char* fixed : {"id", "tableInfo", "tableData"}) EXPECT_TRUE(record_cols.count(fixed));

  // A record of the device table reads back without a warning key, its device block as JSON text.
  Json map{{"id", "rec1"}, {"tableInfo", dev.id}, {"tableData", "a1"}, {"device", {{"driver", "modbus"}}}};
  // GetExtStruct changes the map it is given: the device object is replaced by its JSON text,
  // which is what the column stores.
  auto row = store_->GetExtStruct(ctx_, project_, dev.id, map);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(map["device"], R"({"driver":"modbus"})");
  auto item = row->Item();
  ASSERT_TRUE(db_->Save(ctx_, project_, "table_record", item));
  // The read type follows the functions of dev alone. The warning column exists in the table, yet
  // the document has no such key.
  auto read = store_->GetTableRecordEmptyStruct(project_, dev);
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "table_record", "rec1", read->Dest()));
  auto doc = read->ToJson();
  EXPECT_EQ((*doc)["device"], R"({"driver":"modbus"})");
  EXPECT_FALSE(doc->contains("warning"));

  // The dynamic reads show the function columns of the union they are given.
  entity::TableSchema both;
  both.function = std::vector<std::string>{"device", "warning"};
  std::vector<Json> docs;
  sql::QueryOption q;
  // Projects one column of each function. Either definition fills only its own, and both rows must
  // still come back.
  q.project = Json{{"device", 1}, {"warning", 1}, {"title", 1}};
  ASSERT_TRUE(store_->QueryDynamic(ctx_, project_, both, q, docs));
  ASSERT_EQ(docs.size(), 2u);
}

TEST_P(SchemaStoreTest, ConfigurationReadDoesNotNarrowTheRecordType) {
  auto def = Definition("cfg" + sql::testing::RandomSuffix(), Json{{"a", {{"type", "string"}}}});
  ASSERT_TRUE(CreateDefinition(def));
  // A per-asset configuration read first (its narrower type has its own key) ...
  auto cfg = store_->GetTableDataEmptyStruct(project_, def);
  ASSERT_TRUE(cfg);
  // Fields are looked up by their upper-case name, not by the column name. The configuration type
  // has no creator field, so sharing its cache entry would lose the creator on the write below.
  EXPECT_EQ(cfg->type->FindField("CREATOR"), nullptr);
  // ... then a record write fills its row through the shared type, which still has creator and the times.
  auto rec = store_->GetTableDataReadStruct(project_, def);
  ASSERT_NE(rec->type->FindField("CREATOR"), nullptr);
  ASSERT_NE(rec->type->FindField("CREATETIME_DEFAULT"), nullptr);
  ASSERT_TRUE(rec->FromJson(Json{{"id", "r1"}, {"a", "x"}, {"creator", "u9"}}));
  auto item = rec->Item();
  ASSERT_TRUE(db_->Save(ctx_, project_, def.id, item));
  // Reads raw rows so that no row type can hide a missing column. No creation time was given
  // above, so a value here was filled in on the way to the database.
  std::vector<sql::Row> raw;
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, def.id, sql::QueryOption{}, sql::Dest(raw)));
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0]["creator"], "u9");
  EXPECT_FALSE(raw[0]["createTime_default"].is_null());
}

// The parent carries a tree-marked property and the dataAuth function; the child points at it from
// two properties. Every variant of the graph is then read from both ends.
TEST_P(SchemaStoreTest, RelationsAndTheGraph) {
  std::string suffix = sql::testing::RandomSuffix();
  auto parent = Definition("par" + suffix, Json{{"name", {{"type", "string"}, {"treeMark", true}}}},
                           std::vector<std::string>{"dataAuth"});
  // Of the two properties with a relate block, just the array one makes a relation: relateKeys
  // below holds "owner" and not "plain", and the parent is listed once.
  auto child = Definition("chi" + suffix,
                          Json{{"owner", {{"type", "array"}, {"relate", {{"id", parent.id}}}}},
                               {"plain", {{"type", "string"}, {"relate", {{"id", parent.id}}}}}},
                          std::vector<std::string>{"device"});
  ASSERT_TRUE(CreateDefinition(parent));
  ASSERT_TRUE(CreateDefinition(child));

  auto kids = store_->GetChildTable(ctx_, project_, parent.id);
  ASSERT_TRUE(kids);
  EXPECT_THAT(*kids, ElementsAre(child.id));
  auto parents = store_->GetParentTable(ctx_, project_, child.id);
  EXPECT_THAT(*parents, ElementsAre(parent.id));

  auto graph = store_->GetTableRelationsByDB(ctx_, project_, child.id, "");
  ASSERT_TRUE(graph) << graph.error().Text();
  ASSERT_EQ((*graph)["parent"].size(), 1u);
  EXPECT_EQ((*graph)["parent"][0]["id"], parent.id);
  EXPECT_EQ((*graph)["relateKeys"], Json::array({"owner"}));
  EXPECT_EQ((*graph)["child"], Json::array());
  // "noDept" drops the department-type parent; "treeMark" keeps it (a property is tree-marked).
  EXPECT_EQ((*store_->GetTableRelationsByDB(ctx_, project_, child.id, "noDept"))["parent"], Json::array());
  EXPECT_EQ((*store_->GetTableRelationsByDB(ctx_, project_, child.id, "treeMark"))["parent"].size(), 1u);
  auto down = store_->GetTableRelationsByDB(ctx_, project_, parent.id, "treeMark");
  EXPECT_EQ((*down)["child"], Json::array());  // the child has no tree-marked property
  EXPECT_EQ((*store_->GetTableRelationsByDB(ctx_, project_, parent.id, ""))["child"].size(), 1u);

  auto tagged = store_->GetTableRelationsByDBTag(ctx_, project_, parent.id);
  ASSERT_TRUE(tagged) << tagged.error().Text();
  ASSERT_EQ((*tagged)["child"].size(), 1u);
  // The child's device function appears as a key with an empty object, because no device block was
  // stored for it.
  EXPECT_EQ((*tagged)["child"][0]["device"], Json::object());

  auto children = store_->GetChildDataTable(ctx_, project_, parent.id);
  ASSERT_TRUE(children) << children.error().Text();
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0]["id"], child.id);
  EXPECT_EQ((*children)[0]["device"], Json::object());
  EXPECT_FALSE((*children)[0].contains("computed"));

  // An update that carries a schema without relations removes the relation rows.
  auto plain = Definition(child.id, Json{{"x", {{"type", "string"}}}}, child.function);
  Json map = plain.ToJson();
  auto row = store_->GetTableStruct(project_, map, plain);
  ASSERT_TRUE(row);
  auto item = row->Item();
  // The nullopt stands for the page list and leaves page links alone; relations are taken from the
  // definition itself.
  ASSERT_TRUE(store_->UpdateWrap(ctx_, project_, child.id, &item, plain, Json::object(), std::nullopt, {}));
  EXPECT_TRUE(store_->GetChildTable(ctx_, project_, parent.id)->empty());
}

TEST_P(SchemaStoreTest, IdAndTitleRules) {
  // Han characters, a hyphen, a colon and parentheses are all accepted in an id; the cases below
  // show what is not.
  auto def = Definition("工作表-1:(a)", Json::object());
  def.title = "标题";
  ASSERT_TRUE(store_->CheckID(ctx_, project_, def.id, ""));  // no database yet: nothing is taken
  ASSERT_TRUE(CreateDefinition(def));
  struct Case {
    std::string id, old_id;
    int64_t code;
  };
  // A blank id has its own code, while an inner space, quote or newline shares another. A taken id
  // fails when the old id differs, and passes with code 0 when a row keeps its own id.
  for (const auto& c : std::vector<Case>{{"  ", "", 120200027},
                                         {"a b", "", 120200024},
                                         {"a'b", "", 120200024},
                                         {"a\nb", "", 120200024},
                                         {def.id, "other", 120200028},
                                         {def.id, def.id, 0}}) {
    auto st = store_->CheckID(ctx_, project_, c.id, c.old_id);
    // error() may be read only from a failed status, so success is mapped to 0 first.
    EXPECT_EQ(st ? 0 : st.error().code, c.code) << c.id;
  }
  // An empty old id means a new definition, for which the existing row counts as taken.
  auto taken = store_->CheckID(ctx_, project_, def.id, "");
  EXPECT_EQ(taken.error().message, "表标识[" + def.id + "]已被占用");

  EXPECT_EQ(store_->CheckTitle(ctx_, project_, "x", " ", nullptr).error().code, 120010002);
  EXPECT_EQ(store_->CheckTitle(ctx_, project_, "x", "标题", nullptr).error().code, 120010003);
  EXPECT_TRUE(store_->CheckTitle(ctx_, project_, def.id, "标题", nullptr));  // its own row never counts
  entity::CatalogSchema cat;
  cat.id = "c1";
  EXPECT_TRUE(store_->CheckTitle(ctx_, project_, "x", "标题", &cat));  // another catalog

  // The definition reads back by id, with a text key that the row type quotes.
  auto got = store_->Get(ctx_, project_, def.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, def.id);
  // A missing id is no error: the call succeeds with an empty definition, so a caller has to look
  // at the id to know whether something was found.
  auto none = store_->Get(ctx_, project_, "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->id.empty());
}

TEST_P(SchemaStoreTest, PageLinksAreWrittenWithTheDefinitionOrNotAtAll) {
  auto def = Definition("pg" + sql::testing::RandomSuffix(), Json::object());
  ASSERT_TRUE(CreateDefinition(def));
  // Rebuilds the map, row and item on each call, so that successive writes differ only in their
  // page list.
  auto write = [&](const PageIds& pages) {
    Json map = def.ToJson();
    auto row = store_->GetTableStruct(project_, map, def);
    // The lambda returns a status, and ASSERT_TRUE works only in functions returning void, hence
    // EXPECT_TRUE.
    EXPECT_TRUE(row);
    auto item = row->Item();
    return store_->UpdateWrap(ctx_, project_, def.id, &item, def, Json::object(), pages, {});
  };
  ASSERT_TRUE(write(std::vector<std::string>{"A", "B"}));
  std::vector<Json> docs;
  sql::QueryOption q;
  // The projection asks for "dashboard", while the linked ids come back under "dashboardIds".
  q.project = Json{{"dashboard", 1}};
  ASSERT_TRUE(store_->QueryDynamic(ctx_, project_, def, q, docs));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["dashboardIds"], Json::array({"A", "B"}));

  // The valid "C" stands before the empty id, so a write that is not undone as a whole would leave
  // a link behind. The outer code names the failed write and the cause tells why.
  auto bad = write(std::vector<std::string>{"C", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 120020016);
  ASSERT_NE(bad.error().cause, nullptr);
  EXPECT_EQ(bad.error().cause->message, "画面id为空");
  auto dup = write(std::vector<std::string>{"D", "D"});
  EXPECT_EQ(dup.error().code, 120020016);
  // Finding exactly A and B also proves that the two failed writes before it neither removed the
  // old links nor left C or D.
  ASSERT_TRUE(write(std::nullopt));  // no list: links stay
  EXPECT_EQ(store_->Get(ctx_, project_, def.id)->dashboard_ids, (std::vector<std::string>{"A", "B"}));
  // An empty list differs from no list: it removes all links.
  ASSERT_TRUE(write(std::vector<std::string>{}));
  EXPECT_TRUE(store_->Get(ctx_, project_, def.id)->dashboard_ids.empty());

  // A null row is refused with a code of its own, before any page or relation matters.
  EXPECT_EQ(store_->CreateWrap(ctx_, project_, nullptr, def, std::nullopt, {}).error().code, 120050015);
}

// No database is created first, unlike in the other direct calls. The create still fails in the
// end, but the link and record tables made while healing remain.
TEST_P(SchemaStoreTest, CreateIntoAMissingDatabaseHealsTheLinkTablesAndTriesOnce) {
  auto def = Definition("heal" + sql::testing::RandomSuffix(), Json::object());
  Json map = def.ToJson();
  auto row = store_->GetTableStruct(project_, map, def);
  ASSERT_TRUE(row);
  auto item = row->Item();
  auto st = store_->CreateWrap(ctx_, project_, &item, def, std::nullopt, {});
  // "table" itself comes from the project's set-up: the second attempt still misses it.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120020016);
  EXPECT_TRUE(TableExists(project_, "table_dashboard"));
  EXPECT_TRUE(TableExists(project_, "table_relations"));
  EXPECT_TRUE(TableExists(project_, "table_record"));
}

TEST_P(SchemaStoreTest, FiftyParallelCreatesAllReadBack) {
  ASSERT_TRUE(db_->CreateDB(ctx_, project_));
  // Builds the shared tables before the threads start. It writes no definition row, so "seed" does
  // not show up in the count at the end.
  ASSERT_TRUE(store_->ChangeTableStructStruct(ctx_, project_, Definition("seed", Json::object())));
  constexpr int kN = 50;
  std::vector<std::thread> threads;
  // Sized up front so that each thread assigns its own slot; no lock is needed, and the slots are
  // read only after the joins.
  std::vector<Status> results(kN, Ok());
  for (int i = 0; i < kN; ++i) {
    // i is captured by value because the loop moves on while the thread runs; everything else
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // i % 5 spreads the creates over five shapes, v0 to v4: par_7 gets v2, as does par_12. Equal
      // and different row types are thus built at the same time.
      auto def = Definition("par_" + std::to_string(i), Json{{"v" + std::to_string(i % 5), {{"type", "number"}}}});
      results[i] = CreateDefinition(def);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kN; ++i) EXPECT_TRUE(results[i]) << i << ": " << (results[i] ? "" : results[i].error().Text());
  sql::QueryOption q;
  // Makes Query return the total, which is checked apart from the number of rows read, so a row
  // lost to either one is noticed.
  q.with_count = true;
  std::vector<entity::Table> rows;
  auto n = store_->Query(ctx_, project_, q, rows);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kN);
  EXPECT_EQ(rows.size(), static_cast<size_t>(kN));
}

TEST_P(SchemaStoreTest, HostileIdsAndKeysStayIdentifiers) {
  ASSERT_TRUE(db_->CreateDB(ctx_, project_));
  // A property key with a quote or a NUL never reaches SQL: it is no identifier, so the build refuses it.
  for (std::string key : {std::string("a\"b"), std::string("a`b"), std::string("a\0b", 3), std::string("x;drop")}) {
    auto def = Definition("h" + sql::testing::RandomSuffix(), Json{{key, {{"type", "string"}}}});
    auto st = store_->ChangeTableStruct(ctx_, project_, def.id, def);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, kRowTypeFault);
  }
  // A definition id made of Han characters and signs is quoted as the table name.
  auto def = Definition("表(1)@x:y", Json{{"v", {{"type", "string"}}}});
  ASSERT_TRUE(store_->ChangeTableStruct(ctx_, project_, def.id, def));
  EXPECT_TRUE(TableExists(project_, def.id));
  // A definition nested thousands deep is stored as text; the reads decode it back.
  Json deep = Json::object();
  Json* at = &deep;
  // Each step hangs an empty object under "k" and moves into it, giving 3000 levels. The pointer
  // stays valid because only the innermost object is changed.
  for (int i = 0; i < 3000; ++i) at = &((*at)["k"] = Json::object());
  Json map{{"id", "deep"}, {"title", "t"}, {"schema", deep}};
  // Carries just the id; the deep schema reaches GetTableStruct through the map.
  entity::TableSchema plain;
  plain.id = "deep";
  auto row = store_->GetTableStruct(project_, map, plain);
  // Either outcome is accepted, a built row or a refusal with status 400; what must not happen is
  // a crash or another kind of error.
  EXPECT_TRUE(row || row.error().status == 400);
}

// Runs every TEST_P above once per dialect; the string given here is what GetParam() returns and
// what the dialect branches compare.
INSTANTIATE_TEST_SUITE_P(Dialects, SchemaStoreTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::schema::testing
