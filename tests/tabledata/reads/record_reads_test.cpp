// The record list and the record by id over HTTP and gRPC on real PostgreSQL, MariaDB and SQLite: paging order
// and counts, the archive switch, table checks, shaping and per-asset settings, the caller's grants (also on
// tables served by a data interface), the raw reads for services, and hostile input.
#include <algorithm>

#include "app/rights_guard.h"
#include "user/caller_view.h"
#include "entity/dept.h"
#include "entity/permission.h"
#include "entity/role.h"
#include "entity/user.h"
#include "util/json_text.h"

#include "reads_fixture.h"

namespace core::tabledata::testing {
namespace {

// Seeds tables through the fixture, reads them back over HTTP, gRPC or the services in process,
// and compares replies with results worked out by hand or with the same rows read another way.
// SetUp lays down T1, its parent table and its archive; a test then adds its own definitions, rows
// and grants. Grants and interface bodies can be set after the module is built, because the module
// holds the same permissions_ and interfaces_ objects. A test that needs another module sets its
// inputs first and calls BuildModule again. Ids reduces a list to its ids in reply order, so one
// comparison covers both membership and order.
std::vector<std::string> Ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.value("id", ""));
  return out;
}

// The common data is chosen so that a filter, an order and an owner rule each pick a recognisable
// set of T1: n runs 5, 6, 7, the creation times rise from r1 to r3, and the creators are u1, u2,
// u1. Counts and id lists throughout the tests rest on exactly these three live rows, so a case
// needing other rows gets a table of its own.
class TabledataReads : public ReadsTest {
 protected:
  void SetUp() override {
    ReadsTest::SetUp();
    // The base SetUp can end early, with a failed assertion or without a store. A return there
    // leaves only that function, so the condition is checked again here before the seeding uses
    // the store.
    if (HasFatalFailure() || db_ == nullptr) return;
    // The last argument names the table's functions. "driver" is the one whose per-record settings
    // are kept in table_record and come back under _settings.
    def_ = Definition("T1",
                      Json{{"name", {{"type", "string"}}},
                           {"n", {{"type", "number"}}},
                           {"parent", {{"type", "object"}, {"relate", {{"id", "P"}}}}}},
                      std::vector<std::string>{"driver"});
    // Makes name the label field, which moves its value under _label in shaped records. It is set
    // before CreateDefinition so that the stored definition has it, and def_ keeps it for the
    // structure changes below.
    def_.show_field = "name";
    CreateDefinition(def_);
    CreateDefinition(Definition("P", Json{{"name", {{"type", "string"}}}}));
    PutRows("P", {Json{{"id", "p1"}, {"name", "父"}}});
    // The archive twin and the configuration table take their structure from the same definition.
    // Both calls come before rows go into those tables: a1 is stored in the twin below, and a
    // later test writes a driver value into table_record.
    ASSERT_TRUE(tables_->ChangeTableStruct(ctx_, project_, ArchiveTable("T1"), def_));
    ASSERT_TRUE(tables_->ChangeTableRecordStruct(ctx_, project_, "table_record", def_));
    // Creation times one second apart make newest first a fixed r3, r2, r1. Equal times would
    // leave the order of the list open.
    PutRows("T1", {Json{{"id", "r1"}, {"name", "一"}, {"n", 5}, {"parent", "p1"}, {"creator", "u1"},
                        {"createTime_default", "2024-01-01 00:00:01"}},
                   Json{{"id", "r2"}, {"name", "二"}, {"n", 6}, {"parent", "p1"}, {"creator", "u2"},
                        {"createTime_default", "2024-01-01 00:00:02"}},
                   Json{{"id", "r3"}, {"name", "三"}, {"n", 7}, {"parent", "p1"}, {"creator", "u1"},
                        {"createTime_default", "2024-01-01 00:00:03"}}});
    entity::User u1;
    u1.id = "u1";
    u1.name = "用户一";
    entity::User u2 = u1;
    u2.id = "u2";
    u2.name = "用户二";
    // The creators exist as users without the administrator flag, so reads by u1 and u2 depend on
    // what a test puts into permissions_->filters.
    Put(std::vector{u1, u2});
    // a1 stands in the twin alone and r1 to r3 in the live table alone, so a read that goes to the
    // wrong table shows at once in the ids.
    PutRows(ArchiveTable("T1"), {Json{{"id", "a1"}, {"name", "旧"}, {"createTime_default", "2023-01-01 00:00:00"}}});
  }
  entity::TableSchema def_;
};

TEST_P(TabledataReads, ListIsNewestFirstWithTheCountAskedForAndTheArchiveOnlyForExactTrue) {
  auto counted = List("root", "T1", Json{{"withCount", true}});
  ASSERT_EQ(counted.status, 200) << counted.body;
  EXPECT_EQ(counted.headers.Get("Count"), "3");
  EXPECT_EQ(Ids(counted.Doc()), (std::vector<std::string>{"r3", "r2", "r1"}));

  // Json() is null, so List sends no query parameter at all. The Count header is present all the
  // same and reads 0 beside three records: here 0 means not counted, not empty.
  auto plain = List("root", "T1", Json());
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.headers.Get("Count"), "0");
  EXPECT_EQ(plain.Doc().size(), 3u);

  // The switch is a URL parameter of its own beside the query document. The archived record still
  // names T1 in _table, not the twin it was read from.
  auto archived = List("root", "T1", Json{{"withCount", true}}, "archive=true");
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(Ids(archived.Doc()), std::vector<std::string>{"a1"});
  EXPECT_EQ(archived.Doc()[0]["_table"], "T1");
  // These three spellings leave the read on the live table, seen by the count of 3 where the twin
  // would give 1.
  for (const char* other : {"archive=TRUE", "archive=1", "archive=false"}) {
    auto live = List("root", "T1", Json{{"withCount", true}}, other);
    EXPECT_EQ(live.headers.Get("Count"), "3") << other;
  }
  // An empty page still says how many there are and answers a list.
  auto none = List("root", "T1", Json{{"withCount", true}, {"filter", {{"n", 99}}}});
  // This 0 is a real count, since withCount was asked for. The body is compared as text because a
  // reply of null would also parse to something of size 0.
  EXPECT_EQ(none.headers.Get("Count"), "0");
  EXPECT_EQ(none.body, "[]");
}

// Two refusals are told apart: a name that is blank once decoded, and a name without a definition.
// The list and the read by id must give the same code for the same kind of name, and a bare + in
// the path is expected to count as blank just as %20 does.
TEST_P(TabledataReads, BlankAndUnknownTablesAreRefusedByCode) {
  struct Case {
    std::string target;
    int64_t code;
  };
  for (const auto& c : std::vector<Case>{{"/core/t/%20%20/d", 120010006},
                                         {"/core/t/+/d", 120010006},
                                         {"/core/t/nope/d", 120010007},
                                         {"/core/t/nope/d/r1", 120010007},
                                         {"/core/t/%20/d/r1", 120010006}}) {
    auto r = Call("root", c.target);
    EXPECT_EQ(r.status, 400) << c.target << " " << r.body;
    // The default 0 makes value() read the code as an int. Both codes lie below 2^31, so they
    // survive that before being compared with the 64-bit expectation.
    EXPECT_EQ(r.Doc().value("code", 0), c.code) << c.target << " " << r.body;
  }
  // T1 exists, so the missing user is the one thing that can be refused here: 401 rather than the
  // 400 of the table checks.
  EXPECT_EQ(Call("", "/core/t/T1/d").status, 401);
  EXPECT_EQ(Call("", "/core/t/T1/d/r1").status, 401);
}

// The definition and the project's department-type tables come from one read of the definitions: each table must
// still be told apart from the department-type tables read beside it.
TEST_P(TabledataReads, DepartmentTablesReadBesideTheDefinitionStayApart) {
  // The dataAuth function makes D2 and department the project's department-type tables. T4 links
  // to D2 alone, which lets the test see whether the other one slips into its records.
  CreateDefinition(Definition("D2", Json{{"name", {{"type", "string"}}}}, std::vector<std::string>{"dataAuth"}));
  CreateDefinition(Definition("department", Json{{"name", {{"type", "string"}}}}, std::vector<std::string>{"dataAuth"}));
  CreateDefinition(Definition(
      "T4", Json{{"name", {{"type", "string"}}}, {"dept", {{"type", "array"}, {"relate", {{"id", "D2"}}}}}}));
  PutRows("D2", {Json{{"id", "d1"}, {"name", "一部"}}});
  // The link is stored as JSON text holding a list of objects with an id. Shaping pairs that id
  // with the linked table, which gives {"id":"d1","table":"D2"} under _departmentInfo.
  PutRows("T4", {Json{{"id", "x1"}, {"name", "泵"}, {"dept", R"([{"id":"d1"}])"}}});

  auto records = List("root", "T4", Json());
  ASSERT_EQ(records.status, 200) << records.body;
  ASSERT_EQ(records.Doc().size(), 1u) << records.body;
  const Json rec = records.Doc()[0];
  EXPECT_EQ(rec["id"], "x1");
  // The map goes from linked table to the field holding the link. department must be absent from
  // it, as T4 has no field that points there.
  EXPECT_EQ(rec["_deptTableAndField"], Json({{"D2", "dept"}})) << rec.dump();
  EXPECT_EQ(rec["_departmentInfo"], Json::array({Json{{"id", "d1"}, {"table", "D2"}}})) << rec.dump();

  // A department-type table read itself is its own definition, not one of the others.
  auto depts = List("root", "D2", Json());
  ASSERT_EQ(depts.status, 200) << depts.body;
  // D2 is among the tables read beside the definition, so it could turn up twice or be taken for
  // another one. Its single row d1 shows that the right definition was used.
  ASSERT_EQ(depts.Doc().size(), 1u) << depts.body;
  EXPECT_EQ(depts.Doc()[0]["id"], "d1");
  // A missing table is missing, whatever department-type tables the project has.
  auto missing = List("root", "nope", Json());
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(missing.Doc().value("code", 0), 120010007) << missing.body;
}

TEST_P(TabledataReads, RecordsCarryLabelTableParentsFlagsAndTheSettingsAskedFor) {
  // A configuration row is tied to its record by tableInfo and tableData, here T1 and r1; its own
  // id c1 plays no part in the match. r2 and r3 get none, so both outcomes can be checked.
  PutRows("table_record", {Json{{"id", "c1"}, {"tableInfo", "T1"}, {"tableData", "r1"},
                                {"driver", R"({"ip":"10.0.0.1"})"}}});
  auto r = List("root", "T1", Json());
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& rec : r.Doc()) {
    EXPECT_EQ(rec["_table"], "T1") << rec.dump();
    // A parent is written as the linked table and the record id joined by a bar: the field parent
    // relates to P and holds p1, which gives "P|p1".
    EXPECT_EQ(rec["_parent"], Json::array({"P|p1"})) << rec.dump();
    EXPECT_TRUE(rec["_label"].contains("name")) << rec.dump();
    // The label field stands only under _label when the caller did not project it.
    EXPECT_FALSE(rec.contains("name")) << rec.dump();
    // Settings in a list have to be asked for. Even r1, which has a configuration row, comes
    // without the key here.
    EXPECT_FALSE(rec.contains("_settings")) << rec.dump();
    EXPECT_EQ(rec["editPermission"], true);
    EXPECT_EQ(rec["deletePermission"], true);
  }

  // Projecting name brings the label field back to the top level in addition to _label, and
  // projecting _settings joins the configuration rows in.
  auto projected = List("root", "T1", Json{{"project", {{"name", 1}, {"_settings", 1}}}});
  ASSERT_EQ(projected.status, 200) << projected.body;
  std::map<std::string, Json> by_id;
  for (const auto& rec : projected.Doc()) by_id[rec.value("id", "")] = rec;
  EXPECT_EQ(by_id["r1"]["name"], "一");
  EXPECT_EQ(by_id["r1"]["_label"], Json({{"name", "一"}}));
  EXPECT_EQ(by_id["r1"]["_settings"], Json({{"driver", {{"ip", "10.0.0.1"}}}})) << by_id["r1"].dump();
  // In a list, a record without a configuration row has no _settings key, whereas the single read
  // below answers {} for the same record. Callers of the two routes meet both forms.
  EXPECT_FALSE(by_id["r2"].contains("_settings"));

  // One record: the settings of every function, {} without a configuration row.
  auto one = Call("root", "/core/t/T1/d/r1");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Doc()["_settings"]["driver"]["ip"], "10.0.0.1");
  EXPECT_EQ(one.Doc()["_parent"], Json::array({"P|p1"}));
  EXPECT_EQ(one.Doc()["_label"], Json({{"name", "一"}}));
  EXPECT_EQ(Call("root", "/core/t/T1/d/r2").Doc()["_settings"], Json::object());
  // An unknown id is no error. The body {} is the same one a restricted caller gets for a record
  // outside his grant, so the two cannot be told apart from the reply.
  EXPECT_EQ(Call("root", "/core/t/T1/d/missing").body, "{}");
}

// Works on TableRecordStore directly, with no route or permission step between. What a row is
// expanded with depends on the projection: dotted names under tableInfo, tableData and department
// ask for parts of the definition, of the record and of the record's departments.
TEST_P(TabledataReads, ConfigurationRowsExpandTheirTableAssetAndDepartments) {
  auto def = Definition("T3", Json{{"name", {{"type", "string"}}}, {"dept", {{"type", "array"}, {"relateTo", "Department"}}}},
                        std::vector<std::string>{"driver"});
  CreateDefinition(def);
  // Both configuration tables are brought to T3's structure before any row is written, so that the
  // driver column of c1 has somewhere to go and the archive can be read under the same definition.
  ASSERT_TRUE(tables_->ChangeTableRecordStruct(ctx_, project_, "table_record", def));
  ASSERT_TRUE(tables_->ChangeTableRecordStruct(ctx_, project_, "table_record_archive", def));
  entity::Dept d1;
  d1.id = "d1";
  d1.name = "一部";
  Put(std::vector{d1});
  // Here the departments are a plain list of ids. d9 has no department row, so the two ids of a1
  // resolve to one entry; a2 stores an empty list and must come out as [], not as a missing
  // member.
  PutRows("T3", {Json{{"id", "a1"}, {"name", "泵"}, {"dept", R"(["d1","d9"])"}},
                 Json{{"id", "a2"}, {"name", "阀"}, {"dept", "[]"}}});
  // The rows cover a full configuration, one without a driver value, and one that points to a
  // table without a definition. The last must neither fail the query nor drop out of the result.
  PutRows("table_record", {Json{{"id", "c1"}, {"tableInfo", "T3"}, {"tableData", "a1"}, {"driver", "{}"}},
                           Json{{"id", "c2"}, {"tableInfo", "T3"}, {"tableData", "a2"}},
                           Json{{"id", "c3"}, {"tableInfo", "gone"}, {"tableData", "a9"}}});
  PutRows("table_record_archive", {Json{{"id", "old"}, {"tableInfo", "T3"}, {"tableData", "a1"}}});
  TableRecordStore store(Shared(), tables_);

  sql::QueryOption q;
  q.project = Json{{"tableInfo.title", 1}, {"tableData.name", 1}, {"department.name", 1}};
  std::vector<Json> rows;
  auto n = store.Query(ctx_, project_, "", def, q, rows);
  ASSERT_TRUE(n) << n.error().Text();
  std::map<std::string, Json> by_id;
  for (const auto& r : rows) by_id[r.value("id", "")] = r;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id["c1"]["tableInfo"]["title"], "T3") << by_id["c1"].dump();
  // The title was projected and the schema was not, so the expansion carries just the part asked
  // for rather than the whole definition.
  EXPECT_FALSE(by_id["c1"]["tableInfo"].contains("schema"));
  EXPECT_EQ(by_id["c1"]["tableData"]["name"], "泵") << by_id["c1"].dump();
  ASSERT_EQ(by_id["c1"]["_department"].size(), 1u) << by_id["c1"].dump();
  EXPECT_EQ(by_id["c1"]["_department"][0]["name"], "一部");
  EXPECT_EQ(by_id["c2"]["_department"], Json::array());
  // A configuration row of a table that does not exist keeps its ids.
  EXPECT_EQ(by_id["c3"]["tableInfo"], "gone");
  EXPECT_EQ(by_id["c3"]["tableData"], "a9");

  std::vector<Json> archived;
  // The store takes the archive switch as text and compares it exactly: "true" reads the archive
  // with its one row, while "True" further down reads the three live ones.
  ASSERT_TRUE(store.Query(ctx_, project_, "true", def, sql::QueryOption{}, archived));
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["id"], "old");
  std::vector<Json> live;
  ASSERT_TRUE(store.Query(ctx_, project_, "True", def, sql::QueryOption{}, live));
  EXPECT_EQ(live.size(), 3u);
}

TEST_P(TabledataReads, RestrictedReadersSeeOnlyWhatTheirGrantNames) {
  // A grant names a table, a list of record ids, and a flag that opens the whole table. r1 is
  // listed twice for u1 and must still count once, giving 2. u2 has the flag and no list and sees
  // all three rows. u3 has the whole of another table, which is worth nothing in T1.
  permissions_->filters["u1"] = {FilterTableAndData{"T1", Json::array({"r1", "r3", "r1"}), false}};
  permissions_->filters["u2"] = {FilterTableAndData{"T1", Json(), true}};
  permissions_->filters["u3"] = {FilterTableAndData{"Other", Json(), true}};

  auto mine = List("u1", "T1", Json{{"withCount", true}});
  ASSERT_EQ(mine.status, 200) << mine.body;
  // The total is taken under the grant as well. A 3 here would tell u1 of a record he may not
  // read.
  EXPECT_EQ(mine.headers.Get("Count"), "2");
  EXPECT_EQ(Ids(mine.Doc()), (std::vector<std::string>{"r3", "r1"}));
  // The grant narrows the caller's own filter; it never widens it.
  auto narrowed = List("u1", "T1", Json{{"filter", {{"n", {{"$gte", 6}}}}}});
  // n >= 6 alone matches r2 and r3, the grant allows r1 and r3, and the overlap is r3.
  EXPECT_EQ(Ids(narrowed.Doc()), std::vector<std::string>{"r3"});
  EXPECT_EQ(List("u2", "T1", Json{{"withCount", true}}).headers.Get("Count"), "3");
  // Having no grant on the table is not refused: the reply is an ordinary empty page with status
  // 200.
  auto nothing = List("u3", "T1", Json{{"withCount", true}});
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.headers.Get("Count"), "0");
  EXPECT_EQ(nothing.body, "[]");

  // Outside the grant a record reads as {} with 200; inside it reads whole.
  auto outside = Call("u1", "/core/t/T1/d/r2");
  EXPECT_EQ(outside.status, 200);
  EXPECT_EQ(outside.body, "{}");
  EXPECT_EQ(Call("u1", "/core/t/T1/d/r1").Doc().value("id", ""), "r1");
  EXPECT_EQ(Call("u3", "/core/t/T1/d/r1").body, "{}");
}

// The raw read of the backups keeps to what its user may see, under his own filter too; without a user it reads all.
TEST_P(TabledataReads, TheRawReadKeepsToTheUsersGrant) {
  // RawQuery is called on the service itself, with no token step or route in front, so the user in
  // its last argument is what decides whose grant applies.
  permissions_->filters["u1"] = {FilterTableAndData{"T1", Json::array({"r1", "r3", "r1"}), false}};
  permissions_->filters["u3"] = {FilterTableAndData{"Other", Json(), true}};
  struct Case {
    const char* user;
    Json filter;
    std::vector<std::string> want;
  };
  // For u1 the wanted ids are the overlap of the filter with r1 and r3: n >= 6 leaves r3, and
  // asking for r2 by id leaves nothing. The empty user has no grant at all and still gets the
  // three rows, because no narrowing takes place for him.
  const std::vector<Case> cases{
      {"u1", Json(), {"r1", "r3"}}, {"u1", {{"n", {{"$gte", 6}}}}, {"r3"}}, {"u1", {{"id", "r2"}}, {}},
      {"u3", Json(), {}},           {"", Json(), {"r1", "r2", "r3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.filter.dump());
    sql::QueryOption q;
    q.filter = c.filter;
    // The expected lists are written in id order, so the read asks for that order instead of
    // leaning on a default one.
    q.sort = sql::SortMap{{"id", 1}};
    auto page = module_->Service()->RawQuery(ctx_, project_, "T1", false, q, c.user);
    ASSERT_TRUE(page) << page.error().Text();
    std::vector<std::string> got;
    for (const auto& r : page->records) got.push_back(r.value("id", ""));
    EXPECT_EQ(got, c.want);
  }
  // The twin is read under the table's definition; an id without a row is null.
  auto archived = module_->Service()->RawGet(ctx_, project_, "T1", true, "a1");
  ASSERT_TRUE(archived) << archived.error().Text();
  EXPECT_EQ(archived->value("name", ""), "旧") << archived->dump();
  // r1 exists in the live table but not in the twin. The null shows that an archive read does not
  // fall back to the live row.
  auto none = module_->Service()->RawGet(ctx_, project_, "T1", true, "r1");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->is_null());
}

// The grant holds together with every shape of the caller's own filter: an id of his, a "$and" that is a document
// or no list at all, alternatives.
TEST_P(TabledataReads, TheGrantHoldsWhateverTheCallerFilters) {
  // The same filter key may be needed by the caller and by the grant at once. If one simply
  // replaced the other, a caller could lift the grant by sending that key himself; the cases below
  // try the keys where this could happen.
  permissions_->filters["u1"] = {FilterTableAndData{"T1", Json::array({"r1", "r3", "r1"}), false}};
  struct Case {
    const char* what;
    Json filter;
    std::vector<std::string> want;
  };
  // Each wanted list is the filter's own matches cut down to r1 and r3. The document under $and (n
  // >= 6) matches r2 and r3 and leaves r3; the $and list (n <= 6) and the alternatives (n 5 or 6)
  // both match r1 and r2 and leave r1. A $and of 5 adds no condition, so the whole grant remains,
  // newest first.
  const std::vector<Case> cases{
      {"his id inside the grant", {{"id", "r1"}}, {"r1"}},
      {"his id outside it", {{"id", "r2"}}, {}},
      {"his ids", {{"id", {{"$in", {"r1", "r2"}}}}}, {"r1"}},
      {"a document for $and", {{"$and", {{"n", {{"$gte", 6}}}}}}, {"r3"}},
      {"a $and that is no list", {{"$and", 5}}, {"r3", "r1"}},
      {"his own $and list", {{"$and", Json::array({Json{{"n", {{"$lte", 6}}}}})}}, {"r1"}},
      {"alternatives", {{"$or", Json::array({Json{{"n", 5}}, Json{{"n", 6}}})}}, {"r1"}},
  };
  for (const auto& c : cases) {
    auto r = List("u1", "T1", Json{{"filter", c.filter}, {"withCount", true}});
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(Ids(r.Doc()), c.want) << c.what;
    // Page and total have to come from the same combined filter, so the count is held against the
    // number of ids wanted.
    EXPECT_EQ(r.headers.Get("Count"), std::to_string(c.want.size())) << c.what;
  }
}

TEST_P(TabledataReads, EditFlagsFollowTheEditEntryAndViewEntryNarrowsTheList) {
  auto def = Definition("T2", Json{{"name", {{"type", "string"}}}});
  // Both entries are limited to "self", which the fixed permission source turns into creator = the
  // caller's id for whichever operation it is asked about.
  def.permission = Json{{"view", {{"permissionLimit", {"self"}}}}, {"edit", {{"permissionLimit", {"self"}}}}};
  CreateDefinition(def);
  PutRows("T2", {Json{{"id", "x1"}, {"creator", "u1"}}, Json{{"id", "x2"}, {"creator", "u2"}}});
  permissions_->filters["u1"] = {FilterTableAndData{"T2", Json(), true}};
  auto r = List("u1", "T2", Json());
  ASSERT_EQ(r.status, 200) << r.body;
  // The grant opens all of T2, so it alone would let x2 through as well. The view entry adds
  // creator = u1 and leaves x1.
  ASSERT_EQ(Ids(r.Doc()), std::vector<std::string>{"x1"});
  EXPECT_EQ(r.Doc()[0]["editPermission"], true);
  EXPECT_EQ(r.Doc()[0]["deletePermission"], true);
  // A true flag could also be a plain default. The recorded operations prove that the edit entry
  // was really put to the permission source.
  EXPECT_NE(std::find(permissions_->operations.begin(), permissions_->operations.end(), "edit"),
            permissions_->operations.end());
  EXPECT_EQ(Call("u1", "/core/t/T2/d/x2").body, "{}");
  // The administrator of the project is unrestricted.
  entity::User admin;
  admin.id = "boss";
  admin.name = "管理员";
  admin.is_super = true;
  Put(std::vector{admin});
  // boss has no entry in the filters and created neither row, so the two records show that the
  // administrator flag sets aside both the grant and the view entry.
  EXPECT_EQ(List("boss", "T2", Json()).Doc().size(), 2u);
}

// The list route writes a page that needs nothing after its shaping straight into the reply text. That text is
// the shaped records as the other faces answer them, encoded: the same keys in the same order (keys of capitals,
// of other scripts, the added ones taking the place of a record's own), the same values, the same flags, for the
// unrestricted caller and for a restricted one whose edit flags come from the edit entry.
TEST_P(TabledataReads, TheListTextIsTheShapedRecordsEncoded) {
  // A department-type table with one row, linked from T5 and T7, so that their shaped records
  // carry department members beside the ordinary parent link.
  CreateDefinition(Definition("D2", Json{{"name", {{"type", "string"}}}}, std::vector<std::string>{"dataAuth"}));
  // The column names test the key order. By bytes, Alpha sorts before the added members that start
  // with an underscore, and the Chinese name sorts after every ASCII one, so a writer that put the
  // added members first or last would give a different text.
  auto def = Definition("T5", Json{{"name", {{"type", "string"}}},
                                   {"Alpha", {{"type", "string"}}},
                                   {"温度", {{"type", "number"}}},
                                   {"doc", {{"type", "object"}}},
                                   {"tags", {{"type", "array"}}},
                                   {"dept", {{"type", "array"}, {"relate", {{"id", "D2"}}}}},
                                   {"parent", {{"type", "object"}, {"relate", {{"id", "P"}}}}}});
  PutRows("D2", {Json{{"id", "d1"}, {"name", "一部"}}});
  def.show_field = "name";
  // The empty view entry limits nothing while edit is limited to "self". With both rows granted,
  // u1 gets one page that holds both values of the edit flag.
  def.permission = Json{{"view", Json::object()}, {"edit", {{"permissionLimit", {"self"}}}}};
  CreateDefinition(def);
  // x1 fills every column, with a name full of characters the encoder has to escape. x2 leaves
  // most of them unset and stores text in doc that is no JSON, which must come back as a string
  // and not fail the page.
  PutRows("T5", {Json{{"id", "x1"},
                      {"name", "泵 <1> & \"a\""},
                      {"Alpha", "A"},
                      {"温度", 21},
                      {"doc", R"({"k":[1,2]})"},
                      {"tags", R"(["t1","t2"])"},
                      {"dept", R"([{"id":"d1"}])"},
                      {"parent", "p1"},
                      {"creator", "u1"},
                      {"createTime_default", "2024-01-01 00:00:02"}},
                 Json{{"id", "x2"},
                      {"name", "阀"},
                      {"doc", "not json"},
                      {"creator", "u2"},
                      {"createTime_default", "2024-01-01 00:00:01"}}});
  // Without a label field or links: most rows add nothing of their own, and a column of capitals sorts first.
  CreateDefinition(Definition("T6", Json{{"Alpha", {{"type", "string"}}}, {"beta", {{"type", "number"}}}}));
  PutRows("T6", {Json{{"id", "y1"}, {"Alpha", "A"}, {"beta", 1}, {"createTime_default", "2024-01-01 00:00:02"}},
                 Json{{"id", "y2"}, {"beta", 2}, {"createTime_default", "2024-01-01 00:00:01"}}});
  // Every value kind, a warning field, a time, a text holding the zero time (dropped like a zero time), and a
  // record holding nothing but its id: the zero values its row type answers. No permission object.
  auto rich = Definition("T7", Json{{"name", {{"type", "string"}}},
                                    {"count", {{"type", "number"}}},
                                    {"ratio", {{"type", "number"}, {"dbType", "Double"}}},
                                    {"on", {{"type", "boolean"}}},
                                    {"at", {{"type", "string"}, {"format", "datetime"}}},
                                    {"note", {{"type", "string"}}},
                                    {"alarm", {{"type", "object"}, {"relateTo", "Warning"}}},
                                    {"list", {{"type", "array"}}},
                                    {"dept", {{"type", "array"}, {"relate", {{"id", "D2"}}}}},
                                    {"parent", {{"type", "object"}, {"relate", {{"id", "P"}}}}}});
  rich.show_field = "name";
  CreateDefinition(rich);
  PutRows("T7", {Json{{"id", "z1"},
                      {"name", "甲"},
                      {"count", 3},
                      {"ratio", 1.5},
                      {"on", true},
                      {"at", "2024-02-03 04:05:06"},
                      {"note", "0001-01-01T00:00:00Z"},
                      {"alarm", R"({"confirmUser":""})"},
                      {"list", "[1,2]"},
                      {"dept", R"([{"id":"d1"}])"},
                      {"parent", "p1"},
                      {"createTime_default", "2024-01-01 00:00:02"}},
                 Json{{"id", "z2"}, {"createTime_default", "2024-01-01 00:00:01"}}});
  // Both rows of each table are granted, so the restricted pages hold the same two records as the
  // unrestricted ones. y3 names no row and must not disturb the page.
  permissions_->filters["u1"] = {FilterTableAndData{"T5", Json::array({"x1", "x2"}), false},
                                 FilterTableAndData{"T6", Json::array({"y1", "y2", "y3"}), false},
                                 FilterTableAndData{"T7", Json::array({"z1", "z2"}), false}};

  // A second service over the very stores and permission source the module uses. It can be asked
  // for either form of the page in process, while the HTTP reply comes from the module.
  TableDataDeps deps;
  deps.clock = core::SystemClock();
  deps.db = Shared();
  deps.tables = reader_tables_;
  deps.records = reader_store_;
  deps.permissions = permissions_;
  deps.root_user = "root";
  const TableDataService service(deps);
  struct Case {
    const char* what;
    std::string user;
    std::string table;
    Json query;
  };
  // A list without projection reads the id alone (and the label and link fields): the row type answers the zero
  // values of the rest. With them all named, every value is read.
  const Json kEveryColumn{
      {"project",
       {{"name", 1}, {"count", 1}, {"ratio", 1}, {"on", 1}, {"at", 1}, {"note", 1}, {"alarm", 1}, {"list", 1}}}};
  // The last entry has to stay last: its query is used again through cases.back() for the T5
  // checks at the end of the test.
  const std::vector<Case> cases{
      {"unrestricted", "root", "T5", Json::object()},
      {"unrestricted, projected", "root", "T5", Json{{"project", {{"name", 1}, {"parent", 1}, {"Alpha", 1}}}}},
      {"restricted", "u1", "T5", Json::object()},
      {"plain rows", "root", "T6", Json{{"project", {{"Alpha", 1}, {"beta", 1}}}}},
      {"plain rows, restricted", "u1", "T6", Json{{"project", {{"Alpha", 1}, {"beta", 1}}}}},
      {"every kind", "root", "T7", Json::object()},
      {"every kind, restricted", "u1", "T7", Json::object()},
      {"every kind, restricted, projected", "u1", "T7", kEveryColumn},
      {"restricted, projected", "u1", "T5", Json{{"project", {{"温度", 1}, {"doc", 1}, {"dept", 1}, {"tags", 1}}}}},
  };
  for (const auto& c : cases) {
    auto reply = List(c.user, c.table, c.query);
    ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    ASSERT_EQ(reply.Doc().size(), 2u) << c.what << ": " << reply.body;
    // The service answers either text or records, and the other member stays empty. Both forms are
    // held against one HTTP body, so three ways of producing the page are compared.
    for (bool as_text : {false, true}) {
      InputParam in;
      in.project_id = project_;
      in.user_id = c.user;
      in.table_id = c.table;
      // The input carries the query as text and as a parsed option. Both are made from the same
      // dump, so they cannot disagree.
      in.query_string = c.query.dump();
      auto q = sql::QueryOption::Parse(in.query_string);
      ASSERT_TRUE(q.has_value()) << q.error().Text();
      in.query = std::make_shared<sql::QueryOption>(std::move(*q));
      auto page = service.Query(ctx_, in, as_text);
      ASSERT_TRUE(page.has_value()) << c.what << ": " << page.error().Text();
      if (as_text) {
        // Compared as bytes, because comparing parsed documents would hide a different key order
        // or different escaping.
        EXPECT_EQ(page->text, reply.body) << c.what;
        EXPECT_TRUE(page->records.empty()) << c.what;
      } else {
        EXPECT_TRUE(page->text.empty()) << c.what;
        EXPECT_EQ(util::JsonEncode(Json(page->records)), reply.body) << c.what;
      }
    }
  }
  // The comparison above would also hold if all the forms were wrong in the same way, so the
  // values themselves are pinned here. z1 is the newer row and comes first.
  const Json kinds = List("u1", "T7", kEveryColumn).Doc();
  ASSERT_EQ(kinds.size(), 2u) << kinds.dump();
  EXPECT_EQ(kinds[0]["count"], 3) << kinds.dump();
  EXPECT_EQ(kinds[0]["ratio"], 1.5) << kinds.dump();
  EXPECT_EQ(kinds[0]["on"], true) << kinds.dump();
  EXPECT_EQ(kinds[0]["list"], Json::array({1, 2})) << kinds.dump();
  EXPECT_EQ(kinds[0]["alarm"], Json({{"confirmUser", ""}})) << kinds.dump();
  EXPECT_FALSE(kinds[0].contains("note")) << "a text holding the zero time is dropped: " << kinds.dump();
  // Only the start is compared, since the offset after the seconds depends on the time zone of the
  // machine.
  EXPECT_TRUE(kinds[0].value("at", "").starts_with("2024-02-03T04:05:06")) << "local time: " << kinds.dump();
  EXPECT_EQ(kinds[0]["_label"], Json({{"name", "甲"}})) << kinds.dump();
  // A department link counts as a parent too. The entries come from dept and parent, each as
  // table, bar and id.
  EXPECT_EQ(kinds[0]["_parent"], Json::array({"D2|d1", "P|p1"})) << kinds.dump();
  EXPECT_EQ(kinds[0]["deletePermission"], true) << kinds.dump();
  EXPECT_EQ(kinds[1]["count"], 0) << "a record without values answers its zero values: " << kinds.dump();
  EXPECT_EQ(kinds[1]["on"], false) << kinds.dump();
  EXPECT_FALSE(kinds[1].contains("at")) << "no time, no member: " << kinds.dump();
  // The unset text is left out even though it was projected, while the unset number and boolean of
  // the same record stand as 0 and false.
  EXPECT_FALSE(kinds[1].contains("name")) << kinds.dump();
  const Json shaped = List("u1", "T5", cases.back().query).Doc();
  // Both rows are granted to u1, so the creator decides about editing: x1 is his own, x2 belongs
  // to u2.
  EXPECT_EQ(shaped[0]["editPermission"], true) << shaped.dump();
  EXPECT_EQ(shaped[1]["editPermission"], false) << shaped.dump();
  EXPECT_EQ(shaped[0]["doc"], Json({{"k", {1, 2}}})) << shaped.dump();
  EXPECT_EQ(shaped[1]["doc"], "not json") << shaped.dump();
  EXPECT_EQ(shaped[0]["tags"], Json({"t1", "t2"})) << shaped.dump();
  EXPECT_EQ(shaped[0]["_parent"], Json::array({"D2|d1", "P|p1"})) << shaped.dump();
  EXPECT_FALSE(shaped[0].contains("parent")) << "read for the parents only: " << shaped.dump();
  EXPECT_EQ(shaped[0]["_departmentInfo"], Json::array({Json{{"id", "d1"}, {"table", "D2"}}})) << shaped.dump();
}

// With the entity caches the administrator answer is kept between pages and follows this process's writes of
// users, roles and role links, which forget the project's answers.
TEST_P(TabledataReads, KeptAdministratorAnswersFollowTheUserAndRoleWritesOfThisProcess) {
  // BuildModule copies the cache pointer into the module's dependencies, so the caches must be set
  // first. The module made in SetUp was built without them and is replaced by the next line.
  caches_ = std::make_shared<cache::Caches>(core::SystemClock());
  BuildModule(permissions_);
  // With one granted record, the size of the page tells the two answers apart: 1 for a restricted
  // user, 3 for an administrator.
  permissions_->filters["ua"] = {FilterTableAndData{"T1", Json::array({"r1"}), false}};
  // Rows rewritten whole: removed, then stored again.
  auto rewrite = [&](auto row) {
    // The table name comes from the row's own type, so the same lambda serves roles and users. A
    // failed assertion in it leaves just the lambda, not the test.
    ASSERT_TRUE(db_->DeleteByID(ctx_, project_, decltype(row)::TableName(), Json(row.id)));
    Put(std::vector{row});
  };
  entity::User ua;
  ua.id = "ua";
  ua.name = "用户甲";
  Put(std::vector{ua});
  auto page = [&] { return Ids(List("ua", "T1", Json()).Doc()); };
  // This read does more than check the starting point: it makes the module keep the answer that ua
  // is no administrator, which the steps below rely on.
  ASSERT_EQ(page(), std::vector<std::string>{"r1"});

  // The administrator role is granted: written, then announced as the writers do.
  entity::Role role;
  role.id = "ra";
  // The role's name is what makes it the administrator role; its id is arbitrary. Renaming it
  // further down is therefore enough to take the right away.
  role.name = std::string(entity::kSuperAdminRoleName);
  Put(std::vector{role});
  Put(std::vector{entity::UserRole{0, "ua", "ra"}});
  // Put writes to the store without telling the cache. Were three records visible already, nothing
  // would be kept between pages and the Forget calls below would prove nothing.
  EXPECT_EQ(page(), std::vector<std::string>{"r1"}) << "until announced, the kept answer serves the page";
  caches_->admin_checks.Forget(project_);
  EXPECT_EQ(page().size(), 3u) << "the next read after the write sees the administrator";

  // The role renamed: the user is restricted again on the next read.
  role.name = "操作员";
  rewrite(role);
  caches_->admin_checks.Forget(project_);
  EXPECT_EQ(page(), std::vector<std::string>{"r1"});

  // Another project's writes leave this project's answers alone; a user deleted is a user without flags.
  ua.is_super = true;
  rewrite(ua);
  // The other project's key begins with this project's own, so a Forget that matched by prefix
  // would be caught here. The stored row already makes ua an administrator, and the page still
  // shows the kept answer.
  caches_->admin_checks.Forget(project_ + "x");
  EXPECT_EQ(page(), std::vector<std::string>{"r1"});
  caches_->admin_checks.Forget(project_);
  EXPECT_EQ(page().size(), 3u);
  ASSERT_TRUE(db_->DeleteByID(ctx_, project_, entity::User::TableName(), Json("ua")));
  caches_->admin_checks.Forget(project_);
  EXPECT_EQ(page(), std::vector<std::string>{"r1"});
}

TEST_P(TabledataReads, WithoutAPermissionSourceRestrictedCallersAreRefused) {
  // Replaces the module from SetUp by one without any permission source. A restricted caller is
  // then refused with 400 instead of getting an empty page, so a missing set-up does not look like
  // a missing grant.
  BuildModule(nullptr);
  auto refused = List("u1", "T1", Json());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_FALSE(refused.Doc().value("message", "").empty());
  EXPECT_EQ(Call("u1", "/core/t/T1/d/r1").status, 400);
  // The root user needs no context.
  EXPECT_EQ(List("root", "T1", Json()).status, 200);
}

TEST_P(TabledataReads, DataSourceTablesAnswerThroughTheInterfaceNarrowedToTheGrant) {
  auto def = Definition("DS", Json{{"name", {{"type", "string"}}}}, std::vector<std::string>{"dataSource"});
  // Reads of this table go to the interface whose key stands here: gm for the list, cnt for the
  // count and g1 for one record. The fake looks these keys up in bodies.
  def.data_source = entity::DataServiceOp{};
  def.data_source->get_many = "gm";
  def.data_source->count = "cnt";
  def.data_source->get = "g1";
  def.permission = Json{{"view", {{"permissionLimit", {"self"}}}}};
  CreateDefinition(def);
  // The fake gives the same body whatever document it is sent. The narrowing seen below is
  // therefore done by the module on the reply, not by the interface.
  interfaces_->bodies["gm"] =
      R"([{"id":"a","creator":"u1"},{"id":"b","creator":"u2"},{"id":"c","creator":"u1"}])";
  interfaces_->bodies["cnt"] = "12";
  interfaces_->bodies["g1"] = R"({"id":"b","creator":"u2"})";

  const Json query = Json{{"withCount", true}, {"filter", {{"name", "x"}}}};
  auto all = List("root", "DS", query);
  ASSERT_EQ(all.status, 200) << all.body;
  // The count is the number the cnt interface answers, which is unrelated to the three records on
  // the page.
  EXPECT_EQ(all.headers.Get("Count"), "12");
  EXPECT_EQ(Ids(all.Doc()), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_FALSE(interfaces_->calls.empty());
  // The list interface is called before the count one, and for root the query document reaches it
  // unchanged.
  EXPECT_EQ(interfaces_->calls.front().key, "gm");
  EXPECT_EQ(interfaces_->calls.front().data, query);
  EXPECT_FALSE(all.Doc()[0].contains("_table"));

  // A restricted user sees only the granted records that his view entry lets through.
  permissions_->filters["u1"] = {FilterTableAndData{"DS", Json::array({"a", "b"}), false}};
  auto mine = List("u1", "DS", Json{{"filter", Json::object()}});
  ASSERT_EQ(mine.status, 200) << mine.body;
  // The grant allows a and b, the view entry (creator u1) allows a and c, and the overlap is a.
  // The single read below drops b for the same reason: it is granted, but u2 created it.
  EXPECT_EQ(Ids(mine.Doc()), std::vector<std::string>{"a"});
  EXPECT_EQ(Call("u1", "/core/t/DS/d/b").body, "{}");
  EXPECT_EQ(Call("root", "/core/t/DS/d/b").Doc(), Json::parse(interfaces_->bodies["g1"]));
  // Emptied first, so that the check after the next read speaks for that read alone: u9 has no
  // grant and is answered without the interface being called.
  interfaces_->calls.clear();
  EXPECT_EQ(List("u9", "DS", query).body, "[]");
  EXPECT_TRUE(interfaces_->calls.empty());

  // Interface failures.
  interfaces_->bodies["cnt"] = "twelve";
  // A count that is no number fails the whole read with its own code, although the list itself
  // arrived in good order.
  auto bad_count = List("root", "DS", query);
  EXPECT_EQ(bad_count.status, 400);
  EXPECT_EQ(bad_count.Doc().value("code", 0), kCodeCountNotNumber);
  // A withCount that is no boolean is no query option at all.
  EXPECT_EQ(List("root", "DS", Json{{"withCount", "true"}}).status, 400);
  // cnt still answers "twelve" at this point, yet the reply is 200 with []. When the list
  // interface gives no list, the bad count does not surface.
  interfaces_->bodies["gm"] = R"({"not":"a list"})";
  auto not_list = List("root", "DS", query);
  EXPECT_EQ(not_list.status, 200);
  EXPECT_EQ(not_list.body, "[]");
  // Without a body under its key the fake returns a failure. For the list route that ends in the
  // same empty page.
  interfaces_->bodies.erase("gm");
  EXPECT_EQ(List("root", "DS", query).body, "[]");
}

TEST_P(TabledataReads, GrpcFacesAnswerRecordsAndRawRows) {
  // The raw methods' rule is declared beside them and decided by the app's guard.
  auto guard = std::make_shared<app::RightsGuard>(
      auther_, std::make_shared<user::CallerView>(Shared(), nullptr, nullptr, nullptr, "root"));
  // The guard is captured by value, so the server's rights step shares ownership and the guard
  // outlives this statement.
  StartGrpc([guard](Ctx& c, std::string_view method, const google::protobuf::Message* request,
                    const grpcserver::ProviderRegistry& registry) { return guard->Grpc(c, method, request, registry); });
  // StartGrpc asserts inside its own function, which does not stop the test; without this check
  // the calls below would use a stub that was not made.
  if (HasFatalFailure()) return;
  // A refusal comes as the envelope with status false, or (the token step's) as a failed call.
  auto query = [&](const char* method, const std::string& user, const std::string& table, const std::string& q) {
    // A gRPC client context serves one call, so a new one is made on each use of the lambda.
    auto c = GrpcContext(user);
    ::core::QueryDataRequest req;
    req.set_table(table);
    req.set_query(q);
    api::Response out;
    grpc::Status st;
    if (std::string(method) == "Query") st = grpc_.stub->Query(c.get(), req, &out);
    else if (std::string(method) == "QueryByTableId") st = grpc_.stub->QueryByTableId(c.get(), req, &out);
    else st = grpc_.stub->QueryByDB(c.get(), req, &out);
    if (!st.ok()) out.set_status(false);
    return out;
  };

  // The raw read passes every record rule: an ordinary user's token is refused.
  auto user_raw = query("QueryByDB", "u1", "T1", R"({"filter":{"n":5}})");
  EXPECT_FALSE(user_raw.status());
  EXPECT_EQ(user_raw.code(), 401) << user_raw.info();
  // The refusal must not carry rows along with its code.
  EXPECT_TRUE(user_raw.result().empty());
  auto raw = query("QueryByDB", "root", "T1", R"({"filter":{"n":5}})");
  ASSERT_TRUE(raw.status()) << raw.info() << raw.detail();
  EXPECT_EQ(raw.count(), 0);
  Json rows = Json::parse(raw.result());
  ASSERT_EQ(rows.size(), 1u) << raw.result();
  EXPECT_EQ(rows[0]["id"], "r1");
  // Raw rows skip the shaping, so the members it adds to the Query reply below are missing here.
  EXPECT_FALSE(rows[0].contains("_table"));
  EXPECT_FALSE(rows[0].contains("_label"));

  auto listed = query("Query", "root", "T1", R"({"withCount":true})");
  ASSERT_TRUE(listed.status()) << listed.info();
  // withCount was sent and three records come back, but the count stays 0 on this face; over HTTP
  // the total travels in the Count header.
  EXPECT_EQ(listed.count(), 0);
  EXPECT_EQ(Ids(Json::parse(listed.result())), (std::vector<std::string>{"r3", "r2", "r1"}));
  EXPECT_EQ(Json::parse(listed.result())[0]["_table"], "T1");
  // An empty query text is accepted and means no options, whereas an empty table name is refused.
  EXPECT_TRUE(query("QueryByTableId", "root", "T1", "").status());
  EXPECT_FALSE(query("QueryByTableId", "root", "", "").status());
  auto bad = query("Query", "root", "T1", "{");
  EXPECT_FALSE(bad.status());
  // The text is looked for in info and detail together, since either may hold it.
  EXPECT_NE((bad.info() + bad.detail()).find("unmarshal query err,"), std::string::npos) << bad.info();
  auto anon = query("QueryByDB", "", "T1", "");
  EXPECT_FALSE(anon.status());
  // The brackets balance and the document is well formed, so it is the depth of 5000 that has to
  // be refused, with a message and without bringing the server down.
  const std::string deep = R"({"filter":{"n":)" + std::string(5000, '[') + std::string(5000, ']') + "}}";
  for (const char* method : {"Query", "QueryByDB"}) {
    auto refused = query(method, "root", "T1", deep);
    EXPECT_FALSE(refused.status()) << method;
    EXPECT_FALSE((refused.info() + refused.detail()).empty()) << method;
  }
  // The length 4 is needed: built from the literal alone, the string would end at the NUL and
  // become T1, which exists and would be answered.
  EXPECT_FALSE(query("Query", "root", std::string("T1\0x", 4), "").status());
  EXPECT_FALSE(query("QueryByDB", "root", std::string("T1\0x", 4), "").status());

  auto get = [&](const char* method, const std::string& table, const std::string& id) {
    auto c = GrpcContext("root");
    ::core::GetOrDeleteDataRequest req;
    req.set_table(table);
    req.set_id(id);
    api::Response out;
    auto st = std::string(method) == "Get" ? grpc_.stub->Get(c.get(), req, &out) : grpc_.stub->GetByDB(c.get(), req, &out);
    // A fatal assertion cannot stand in a lambda that returns a value, hence EXPECT and not
    // ASSERT.
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
  };
  auto one = get("Get", "T1", "r2");
  ASSERT_TRUE(one.status()) << one.info();
  EXPECT_EQ(Json::parse(one.result())["_table"], "T1");
  auto zero = get("GetByDB", "T1", "unknown");
  ASSERT_TRUE(zero.status()) << zero.info();
  // For an unknown id the raw read answers a record of zero values, unlike RawGet in process,
  // which gives null, and the HTTP read, which gives {}.
  EXPECT_EQ(Json::parse(zero.result())["n"], 0) << zero.result();
  auto ghost = get("GetByDB", "ghost", "r1");
  EXPECT_FALSE(ghost.status());
  // The raw face reports a table without a definition under a code of its own, not the one the
  // HTTP routes use.
  EXPECT_EQ(ghost.code(), 100030002) << ghost.info();
}

// The raw page is written from the flat page read, without a document per row: its text must stay byte for byte
// the text of the rows' documents (the form the raw read answered before) for every kind of value a row holds.
TEST_P(TabledataReads, TheRawPageTextIsTheRowDocumentsEncoded) {
  auto def = Definition("T8", Json{{"name", {{"type", "string"}}},
                                   {"big", {{"type", "number"}}},
                                   {"ratio", {{"type", "number"}, {"dbType", "Double"}}},
                                   {"on", {{"type", "boolean"}}},
                                   {"at", {{"type", "string"}, {"format", "datetime"}}},
                                   {"list", {{"type", "array"}}},
                                   {"doc", {{"type", "object"}}}});
  CreateDefinition(def);
  constexpr int64_t kBig = 9007199254740993;  // 2^53 + 1: no double holds it
  // The rows put NULL, empty and zero side by side: w1 fills every column, w2 a few, w3 nothing
  // but its id, and w4 holds an empty name, a big of 0 and an empty list text.
  PutRows("T8", {Json{{"id", "w1"},
                      {"name", "泵 <1> & \"a\"\u2028"},
                      {"big", kBig},
                      {"ratio", 0.1},
                      {"on", true},
                      {"at", "2024-02-03 04:05:06"},
                      {"list", "[1,2]"},
                      {"doc", R"({"k":"v"})"},
                      {"createTime_default", "2024-01-01 00:00:02"}},
                 Json{{"id", "w2"}, {"big", -kBig}, {"on", false}, {"createTime_default", "2024-01-01 00:00:01"}},
                 Json{{"id", "w3"}},
                 // Empty and zero values, and a time with a fraction of a second, beside the others.
                 Json{{"id", "w4"},
                      {"name", ""},
                      {"big", 0},
                      {"ratio", -2.5},
                      {"at", "2024-02-03 04:05:06.25"},
                      {"list", ""},
                      {"createTime_default", "2024-01-01 00:00:03"}}});
  StartGrpc();
  if (HasFatalFailure()) return;
  auto raw = [&](const std::string& q) {
    auto c = GrpcContext("root");
    ::core::QueryDataRequest req;
    req.set_table("T8");
    req.set_query(q);
    api::Response out;
    auto st = grpc_.stub->QueryByDB(c.get(), req, &out);
    EXPECT_TRUE(st.ok()) << q << ": " << st.error_message();
    EXPECT_TRUE(out.status()) << q << ": " << out.info() << out.detail();
    return out.result();
  };
  // The documents of the same read, as the row type forms them one by one.
  auto documents = [&](const std::string& q) {
    // The expected text takes another way than the raw page: the store builds a list of the row
    // type, FindFilter fills it through Dest(), and TakeJson turns the rows into documents that
    // are encoded at the end.
    auto option = sql::QueryOption::Parse(q);
    EXPECT_TRUE(option.has_value()) << q;
    auto list = reader_store_->GetTableEmptyStructList(project_, def);
    EXPECT_TRUE(list.has_value()) << list.error().Text();
    auto n = db_->FindFilter(ctx_, project_, "T8", *option, list->Dest());
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    auto docs = list->TakeJson();
    EXPECT_TRUE(docs.has_value()) << docs.error().Text();
    return util::JsonEncode(Json(std::move(*docs)));
  };
  // The first and the last query are used again below by position, so an entry added in front of
  // or between them would shift those checks.
  const std::vector<std::string> queries{
      R"({"sort":{"id":1}})",                                     // every column, NULLs in w2 and w3
      R"({"project":{"big":1,"on":1,"at":1},"sort":{"id":-1}})",  // some columns: the rest left out
      R"({"filter":{"id":"w3"}})",                                // a row of nothing but its id
      R"({"filter":{"id":"none"}})",                              // no row: []
  };
  for (const auto& q : queries) EXPECT_EQ(raw(q), documents(q)) << q;

  const std::string text = raw(queries[0]);
  // Looked for in the text before any parsing. Passed through a double, the number would come out
  // as 9007199254740992, one less than stored.
  EXPECT_NE(text.find("\"big\":9007199254740993"), std::string::npos) << text;
  EXPECT_NE(text.find("\"big\":-9007199254740993"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u003c1\\u003e \\u0026 \\\"a\\\"\\u2028"), std::string::npos) << text;
  Json rows = Json::parse(text);
  ASSERT_EQ(rows.size(), 4u) << text;
  EXPECT_EQ(rows[0]["ratio"], 0.1) << text;
  EXPECT_EQ(rows[0]["on"], true) << text;
  EXPECT_EQ(rows[1]["on"], false) << text;
  EXPECT_TRUE(rows[0].value("at", "").starts_with("2024-02-03T04:05:06")) << "local time: " << text;
  EXPECT_EQ(rows[0]["list"], "[1,2]") << "the raw read keeps the stored text: " << text;
  EXPECT_EQ(rows[2]["big"], 0) << "NULL reads as the zero value: " << text;
  EXPECT_EQ(rows[2]["on"], false) << text;
  EXPECT_FALSE(rows[2].contains("at")) << "no time, no member: " << text;
  EXPECT_EQ(raw(queries[3]), "[]");
}

// A column the store keeps in another type than the definition now gives (a property once a text, now a number:
// the table's column is never narrowed) reads as the definition's type on the raw page as in the row documents.
TEST_P(TabledataReads, TheRawPageReadsAColumnOfAnotherStoredTypeAsItsDefinitionSays) {
  // The order makes the case: the table is created by hand with text columns, and the definition
  // that calls code a number is stored afterwards and meets columns that already exist.
  ASSERT_TRUE(db_->CreateDB(ctx_, project_));
  sql::TableModel texts;
  texts.name = "T9";
  texts.columns = {sql::Column{.name = "id", .type = sql::ColType::kString, .size = 191, .primary = true},
                   sql::Column{.name = "code", .type = sql::ColType::kText},
                   sql::Column{.name = "label", .type = sql::ColType::kText}};
  ASSERT_TRUE(db_->CreateTable(ctx_, project_, "T9", &texts));
  // code holds digits that have to become numbers, while label holds "7" to show that digits stay
  // text where the definition says string. c3 leaves both NULL.
  PutRows("T9", {Json{{"id", "c1"}, {"code", "42"}, {"label", "7"}}, Json{{"id", "c2"}, {"code", "-7"}, {"label", "x"}},
                 Json{{"id", "c3"}}});
  auto def = Definition("T9", Json{{"code", {{"type", "number"}}}, {"label", {{"type", "string"}}}});
  CreateDefinition(def);
  StartGrpc();
  if (HasFatalFailure()) return;
  auto c = GrpcContext("root");
  ::core::QueryDataRequest req;
  req.set_table("T9");
  req.set_query(R"({"sort":{"id":1}})");
  api::Response out;
  auto st = grpc_.stub->QueryByDB(c.get(), req, &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(out.status()) << out.info() << out.detail();
  auto option = sql::QueryOption::Parse(R"({"sort":{"id":1}})");
  ASSERT_TRUE(option.has_value());
  auto list = reader_store_->GetTableEmptyStructList(project_, def);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "T9", *option, list->Dest()).has_value());
  auto docs = list->TakeJson();
  ASSERT_TRUE(docs.has_value()) << docs.error().Text();
  // The whole page is first held against the row documents, c3 with its NULLs included; the checks
  // after it pin the converted values so that a shared mistake would show.
  EXPECT_EQ(out.result(), util::JsonEncode(Json(std::move(*docs))));
  Json rows = Json::parse(out.result());
  ASSERT_EQ(rows.size(), 3u) << out.result();
  EXPECT_EQ(rows[0]["code"], 42) << out.result();
  EXPECT_EQ(rows[1]["code"], -7) << out.result();
  EXPECT_EQ(rows[0]["label"], "7") << out.result();
}

TEST_P(TabledataReads, HostileInputIsAnsweredWithAClearError) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // 2 << 20 is 2,097,152 characters. The value is well formed JSON and merely matches no row, so
  // its case expects 200 and not a refusal.
  const std::string huge(2 << 20, 'x');
  struct Case {
    const char* name;
    std::string target;
    int status;  // 0: any status from 400 to 499 with a message; -1: that, or 200 with {}
  };
  // The targets are decoded once on the way in: T%001 becomes T, a NUL and 1, and T1%25zz becomes
  // T1%zz, which would be a broken escape if it were decoded a second time. Odd bytes in a table
  // name are refused, while a CR LF or a quote in a record id is merely an id that no row has.
  const std::vector<Case> cases = {
      {"deep query", "/core/t/T1/d?query=" + system::testing::Escape(R"({"filter":{"n":)" + deep + "}}"), 0},
      {"not JSON", "/core/t/T1/d?query=%7B", 0},
      {"wrong type", "/core/t/T1/d?query=" + system::testing::Escape(R"({"limit":"ten"})"), 0},
      {"filter not a document", "/core/t/T1/d?query=" + system::testing::Escape(R"({"filter":[1]})"), 0},
      {"NUL in table", "/core/t/T%001/d", 0},
      {"CR LF in table", "/core/t/T1%0D%0AX-Evil:%201/d", 0},
      {"bad escape in table", "/core/t/T1%25zz/d", 0},
      {"huge filter value",
       "/core/t/T1/d?query=" + system::testing::Escape(Json{{"filter", {{"name", huge}}}}.dump()), 200},
      {"CR LF in record id", "/core/t/T1/d/r1%0D%0Ax", 200},
      {"NUL in record id", "/core/t/T1/d/r1%00", -1},
      {"quote in record id", "/core/t/T1/d/r1%22%27", 200},
  };
  for (const auto& c : cases) {
    auto r = Call("root", c.target);
    // A NUL in the id may be refused on the way in or looked up and not found. With 200 the body
    // has to be {}, and any other status falls through to the checks of a refusal.
    if (c.status == -1 && r.status == 200) {
      EXPECT_EQ(r.body, "{}") << c.name;
    } else if (c.status <= 0) {
      EXPECT_GE(r.status, 400) << c.name << ": " << r.body;
      EXPECT_LT(r.status, 500) << c.name << ": " << r.body;
      EXPECT_FALSE(r.Doc().value("message", "").empty()) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    }
    // If the CR LF from the path reached the reply's headers as it stands, the text after it would
    // be read as a header named X-Evil.
    EXPECT_FALSE(r.headers.Has("X-Evil")) << c.name;
  }
  // Nothing above changed the table.
  EXPECT_EQ(List("root", "T1", Json{{"withCount", true}}).headers.Get("Count"), "3");
}

// TEST_P bodies run for the parameters their suite is instantiated with. Without this line the
// tests above would have none to run on.
TABLEDATA_DIALECTS(TabledataReads);

}  // namespace
}  // namespace core::tabledata::testing
