// The record store's reads on the real databases: projection rewrite and batched expansion, the single read with
// its empty objects, the checks, and hostile table ids, filter keys and relation targets.
#include <gtest/gtest.h>

#include "entity/dept.h"
#include "entity/user.h"
#include "fixture.h"
#include "tabledata/query_digest.h"

namespace core::tabledata::testing {
namespace {

// One property for each way a record can point elsewhere: "relateTo" names a built-in target,
// "relate" another table by its id, here T2. An object property stores a single id and an array
// property a list of ids, so the expansion tests cover both shapes.
Json Props() {
  return Json{{"name", {{"type", "string"}}},
              {"dept", {{"type", "object"}, {"relateTo", "Department"}}},
              {"depts", {{"type", "array"}, {"relateTo", "Department"}}},
              {"alarm", {{"type", "object"}, {"relateTo", "Warning"}}},
              {"alarms", {{"type", "array"}, {"relateTo", "Warning"}}},
              {"other", {{"type", "object"}, {"relate", {{"id", "T2"}}}}}};
}

// Seeds the same small world before each test: table T with the rows r1 and r2, table T2 that T's
// "other" points to, one user and two departments. The expected values below are read off these
// rows, so a changed seed changes many assertions.
class TabledataRead : public TableDataTest {
 protected:
  void SetUp() override {
    TableDataTest::SetUp();
    // The base set-up can end without a database, and the seeding below needs one.
    if (db_ == nullptr) return;
    def_ = Definition("T", Props());
    CreateDefinition(def_);
    CreateDefinition(Definition("T2", Json{{"name", {{"type", "string"}}}}));
    entity::User u1;
    u1.id = "u1";
    u1.name = "Ann";
    u1.phone = "555";
    Put<entity::User>({u1});
    entity::Dept d1;
    d1.id = "d1";
    d1.name = "D1";
    entity::Dept d2;
    d2.id = "d2";
    d2.name = "D2";
    Put<entity::Dept>({d1, d2});
    // Lists are stored as JSON text, hence the raw strings. The creator, dept and other of r1
    // resolve, and its depts mixes a real id with dX, which has no row. In r2 the creator u2, the
    // department dGone and the record nope lead nowhere, and depts holds the text null.
    PutRows("T", {Json{{"id", "r1"},
                       {"name", "a"},
                       {"creator", "u1"},
                       {"dept", "d1"},
                       {"depts", R"(["d1","dX"])"},
                       {"alarm", "w1"},
                       {"alarms", R"(["w1"])"},
                       {"other", "x1"}},
                  Json{{"id", "r2"},
                       {"name", "b"},
                       {"creator", "u2"},
                       {"dept", "dGone"},
                       {"depts", "null"},
                       {"alarm", "w1"},
                       {"alarms", R"(["w1"])"},
                       {"other", "nope"}}});
    PutRows("T2", {Json{{"id", "x1"}, {"name", "X"}}});
    // With an empty filter the digest rests on the definition alone, so one relate_mapping serves
    // many tests. A test that filters by a relation digests again with its own filter.
    Json no_filter = Json::object();
    digest_ = DigestDefinition(def_, no_filter);
  }

  // Sets the projection only; with no filter both rows of T come back.
  sql::QueryOption Projection(Json project) {
    sql::QueryOption q;
    q.project = std::move(project);
    return q;
  }

  entity::TableSchema def_;
  // Belongs to def_: the reads take the definition and this mapping together, so the two must
  // describe the same properties.
  QueryDigest digest_;
};

// A sub-key of the creator is enough to expand it: "creator.phone" alone brings the user with id,
// name and phone. Relation fields behave differently, as the next test shows.
TEST_P(TabledataRead, ProjectionExpandsCreatorAndRelationsInOneReadEach) {
  auto got =
      QueryById("T", Projection(Json{{"name", 1}, {"creator.phone", 1}, {"depts", 1}}), digest_.relate_mapping, def_);
  ASSERT_EQ(got.size(), 2u);
  const Json& r1 = got["r1"];
  EXPECT_EQ(r1["name"], "a");
  ASSERT_TRUE(r1["creator"].is_object()) << r1.dump();
  EXPECT_EQ(r1["creator"]["id"], "u1");
  EXPECT_EQ(r1["creator"]["name"], "Ann");
  EXPECT_EQ(r1["creator"]["phone"], "555");
  // Only the found department is placed; the stored JSON text of a list becomes a list.
  ASSERT_TRUE(r1["depts"].is_array()) << r1.dump();
  ASSERT_EQ(r1["depts"].size(), 1u);
  EXPECT_EQ(r1["depts"][0]["id"], "d1");
  EXPECT_FALSE(r1.contains("dept")) << "not projected";

  // r2 shows the fallbacks of a projected read: an id that finds no user is left as it was stored,
  // while a list always comes back as a list.
  const Json& r2 = got["r2"];
  EXPECT_EQ(r2["creator"], "u2") << "an unknown creator stays its id";
  EXPECT_EQ(r2["depts"], Json::array()) << "the text null is an empty list";
}

// Asking for "dept.name" without "dept" yields no dept at all, neither the object nor its id. Once
// "dept" is projected too, d1 becomes the department object and dGone, which has no row, remains a
// string.
TEST_P(TabledataRead, RelationSubKeyAloneIsDroppedAndWithTheFieldExpands) {
  auto alone = QueryById("T", Projection(Json{{"dept.name", 1}}), digest_.relate_mapping, def_);
  EXPECT_FALSE(alone["r1"].contains("dept")) << alone["r1"].dump();
  auto both = QueryById("T", Projection(Json{{"dept", 1}, {"dept.name", 1}}), digest_.relate_mapping, def_);
  EXPECT_EQ(both["r1"]["dept"]["name"], "D1");
  EXPECT_EQ(both["r2"]["dept"], "dGone") << "an id without a row stays the id";
}

TEST_P(TabledataRead, WarningFieldsFollowTheDependencyList) {
  // Without the warning service in the dependency list no call goes out: the list field is
  // emptied, while the single field keeps its stored id.
  auto got = QueryById("T", Projection(Json{{"alarms", 1}, {"alarm", 1}}), digest_.relate_mapping, def_);
  EXPECT_EQ(got["r1"]["alarms"], Json::array());
  EXPECT_EQ(got["r1"]["alarm"], "w1");
  EXPECT_TRUE(warnings_->calls.empty());

  // The rows stay as seeded and only the dependency list changes, so the different answer comes
  // from the deployment alone.
  Build(WarningDeployed());
  got = QueryById("T", Projection(Json{{"alarms", 1}}), digest_.relate_mapping, def_);
  ASSERT_EQ(got["r1"]["alarms"].size(), 1u) << got["r1"].dump();
  EXPECT_EQ(got["r1"]["alarms"][0]["desc"], "温度过高");
  EXPECT_FALSE(got["r1"]["alarms"][0].contains("notInTheForm")) << "read into the warning form";
  // Both r1 and r2 name w1, yet there is one call and its filter holds w1 once: the ids of all
  // rows are gathered and deduplicated before the service is asked.
  ASSERT_EQ(warnings_->calls.size(), 1u);
  const auto& call = warnings_->calls[0];
  EXPECT_EQ(call.archive, "false");
  EXPECT_EQ(call.token, "");
  EXPECT_EQ(call.project, project_);
  EXPECT_EQ(call.query["filter"]["id"], Json::array({"w1"}));
  EXPECT_TRUE(call.query["project"].contains("desc")) << "every warning column is read";
}

TEST_P(TabledataRead, LooseFilterSelectsByTheRelationField) {
  sql::QueryOption q;
  q.filter = Json{{"deptId", "d1"}};
  q.project = Json{{"dept", 1}};
  // The digest gets its own copy of the filter, leaving q.filter for NormalizeQuery to rewrite.
  Json filter = q.filter;
  QueryDigest d = DigestDefinition(def_, filter);
  // Rewrites q in place: {"deptId": "d1"} becomes {"dept": "d1"}, the column that really exists.
  // Only r1 stores d1 there, since r2 has dGone, so one row is expected.
  auto st = NormalizeQuery(q, d, ColumnMapOf(def_));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(q.filter, (Json{{"dept", "d1"}}));
  auto got = QueryById("T", q, d.relate_mapping, def_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["r1"]["dept"]["id"], "d1");
  EXPECT_EQ(got["r1"]["dept"]["name"], "D1");
}

// The single read takes no projection and expands each relation in the mapping. It also differs
// from Query on a miss: a single reference that finds nothing becomes an empty object, not the
// bare id.
TEST_P(TabledataRead, GetExpandsEverythingAndEmptiesWhatIsMissing) {
  auto r1 = store_->Get(ctx_, project_, "T", "r1", def_, digest_.relate_mapping);
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ((*r1)["creator"]["phone"], "555");
  EXPECT_EQ((*r1)["dept"]["name"], "D1");
  ASSERT_EQ((*r1)["depts"].size(), 1u);
  EXPECT_EQ((*r1)["other"]["name"], "X");
  EXPECT_EQ((*r1)["alarm"], Json::object()) << "warning service not deployed";
  EXPECT_EQ((*r1)["alarms"], Json::array());

  auto r2 = store_->Get(ctx_, project_, "T", "r2", def_, digest_.relate_mapping);
  ASSERT_TRUE(r2) << r2.error().Text();
  ASSERT_TRUE((*r2)["creator"].is_object());
  EXPECT_EQ((*r2)["creator"].value("id", ""), "") << "a missing user is an empty user form";
  ASSERT_TRUE((*r2)["dept"].is_object());
  EXPECT_EQ((*r2)["dept"].value("id", ""), "");
  ASSERT_TRUE((*r2)["other"].is_object());
  EXPECT_EQ((*r2)["other"]["id"], "") << "an empty record of the related type";

  // An unknown record id is no error: the read succeeds with a record whose id is empty. Callers
  // have to look at the id to tell a miss from a hit.
  auto none = store_->Get(ctx_, project_, "T", "nothing", def_, digest_.relate_mapping);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["id"], "");

  auto user = store_->Get(ctx_, project_, "user", "u1", def_, {});
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)["name"], "Ann");

  // A missing table, unlike a missing record, does fail here with a code of its own. Query treats
  // the same situation as an empty result, as MissingTableReadsEmpty shows.
  auto missing = store_->Get(ctx_, project_, "T_missing", "r1", Definition("T_missing", Json()), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 100030002);
}

// "name" and "Name" differ only in case, which both reads refuse. Tbad is never created, yet the
// code is not the one Get gives for a missing table, so the definition is judged first.
TEST_P(TabledataRead, CaseOnlyDifferentPropertiesFailTheRead) {
  auto bad = Definition("Tbad", Json{{"name", {{"type", "string"}}}, {"Name", {{"type", "string"}}}});
  std::vector<Json> out;
  auto n = store_->Query(ctx_, project_, "Tbad", sql::QueryOption{}, {}, bad, out);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code, 120200029);
  auto g = store_->Get(ctx_, project_, "Tbad", "x", bad, {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().code, 120200029);
}

TEST_P(TabledataRead, ChecksAnswerTheirCodes) {
  struct Case {
    const char* what;
    Status st;
    int64_t code;
  };
  // The checks run while this array is built, against r1 named "a" and r2 named "b"; code 0 stands
  // for success. The record's own id excludes its row from the search: "a" is taken for r2 but
  // free for r1. With a null id nothing is excluded, so "b" counts as taken through r2.
  const Case cases[] = {
      {"blank table id", store_->CheckCollection(ctx_, project_, "  "), 120010006},
      {"unknown table", store_->CheckCollection(ctx_, project_, "nope"), 120010007},
      {"known table", store_->CheckCollection(ctx_, project_, "T"), 0},
      {"blank record id", store_->CheckID(ctx_, project_, "T", " ", ""), 120010004},
      {"taken id", store_->CheckID(ctx_, project_, "T", "r1", ""), 120010005},
      {"own id", store_->CheckID(ctx_, project_, "T", "r1", "r1"), 0},
      {"taken name", store_->CheckName(ctx_, project_, "T", "r2", "a"), 120010003},
      {"own name", store_->CheckName(ctx_, project_, "T", "r1", "a"), 0},
      {"blank name", store_->CheckName(ctx_, project_, "T", "r1", ""), 120010002},
      {"taken value", store_->CheckUniqueField(ctx_, project_, "T", "r2", "name", "a", "名称"), 120010008},
      {"empty list text", store_->CheckUniqueField(ctx_, project_, "T", "r2", "name", "[]", "名称"), 0},
      {"null id counts all", store_->CheckUniqueField(ctx_, project_, "T", Json(), "name", "b", "名称"), 120010008},
  };
  for (const auto& c : cases) {
    if (c.code == 0) {
      EXPECT_TRUE(c.st) << c.what << ": " << c.st.error().Text();
    } else {
      ASSERT_FALSE(c.st) << c.what;
      EXPECT_EQ(c.st.error().code, c.code) << c.what;
      EXPECT_EQ(c.st.error().status, 400) << c.what;
    }
  }
  auto unknown = store_->CheckCollection(ctx_, project_, "nope");
  EXPECT_EQ(unknown.error().data, (Json{{"id", "nope"}}));
}

// Row a lists d1 and d2, row b lists d2 again, and the answer names each department once. A
// definition without user relations gives an empty list, not an error.
TEST_P(TabledataRead, DepartmentIdsOfRecords) {
  auto def = Definition("Tu", Json{{"owner", {{"type", "array"}, {"relateTo", "Department"}}}});
  CreateDefinition(def);
  PutRows("Tu", {Json{{"id", "a"}, {"owner", R"(["d1","d2"])"}}, Json{{"id", "b"}, {"owner", R"(["d2"])"}}});
  auto ids = store_->QueryTableDataDept(ctx_, project_, Json::array({"a", "b"}), def);
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"d1", "d2"}));
  auto none = store_->QueryTableDataUser(ctx_, project_, Json::array({"a"}), def);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Table ids, filter keys and relation targets from outside reach SQL only as quoted identifiers and bound values.
TEST_P(TabledataRead, HostileNamesNeverLeaveTheirQuotes) {
  // The last name carries its length because a plain literal would end at the NUL; the eight
  // characters count that NUL.
  const std::string hostile[] = {
      "x\"; DROP TABLE \"table\"; --", "x`; DROP TABLE `table`; --", "x'); DELETE FROM \"T\"; --", "line\r\nbreak",
      std::string("nul\0byte", 8),
  };
  for (const auto& id : hostile) {
    // Each name is tried as a table and as the archive twin derived from it, since both end up as
    // identifiers.
    for (const auto& table : {id, ArchiveTable(id)}) {
      std::vector<Json> out;
      auto n = store_->Query(ctx_, project_, table, sql::QueryOption{}, {}, Definition(id, Json()), out);
      // Databases differ in which names they accept, so two outcomes pass: an empty result, or a
      // refusal with status 400. Rows or another status would fail the test.
      if (n) {
        EXPECT_TRUE(out.empty());
      } else {
        EXPECT_EQ(n.error().status, 400) << n.error().Text();
      }
      auto g = store_->Get(ctx_, project_, table, id, Definition(id, Json()), {});
      if (!g) {
        EXPECT_EQ(g.error().status, 400) << g.error().Text();
      }
    }
    sql::QueryOption q;
    // Here the name stands in the key position of the filter, where a column is expected; T has no
    // such column, so no row may match.
    q.filter = Json{{id, "a"}};
    std::vector<Json> out;
    auto n = store_->Query(ctx_, project_, "T", q, {}, def_, out);
    if (n) {
      EXPECT_TRUE(out.empty()) << id;
    }
    sql::QueryOption by_value;
    by_value.filter = Json{{"name", id}};
    n = store_->Query(ctx_, project_, "T", by_value, {}, def_, out);
    if (n) {
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_EQ(n.error().status, 400) << "PostgreSQL refuses NUL in text: " << n.error().Text();
    }

    // The mapping sends "other" to a table of that name. If the read succeeds, both rows must
    // still carry their stored ids x1 and nope as strings.
    n = store_->Query(ctx_, project_, "T", Projection(Json{{"other", 1}}), RelateMapping{{"other", id}}, def_, out);
    if (n) {
      ASSERT_EQ(out.size(), 2u);
      for (const auto& r : out) EXPECT_TRUE(r["other"].is_string()) << "nothing found, the ids stay";
    } else {
      EXPECT_EQ(n.error().status, 400) << n.error().Text();
    }
  }
  // The names above try to drop "table" and empty T, so both are checked at the end, after every
  // position has been tried.
  EXPECT_TRUE(TableExists(project_, "table"));
  EXPECT_EQ(Rows("T").size(), 2u);
}

TEST_P(TabledataRead, DeeplyNestedFilterIsRefused) {
  Json deep = "v";
  // Far past the store's limit, yet shallow enough for the document's own recursive copies on any stack.
  for (int i = 0; i < 500; ++i) deep = Json{{"$and", Json::array({deep})}};
  sql::QueryOption q;
  q.filter = deep;
  std::vector<Json> out;
  auto n = store_->Query(ctx_, project_, "T", q, {}, def_, out);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().status, 400);
}

// The twin has its own table name but no definition of its own: it is registered with T's, and the
// reads pass T's definition and mapping along with the twin's name. Relations therefore expand
// there as in T, for example u1 to Ann.
TEST_P(TabledataRead, ArchiveTwinReadsThroughTheTablesType) {
  ASSERT_TRUE(tables_->ChangeTableStruct(ctx_, project_, ArchiveTable("T"), def_));
  PutRows(ArchiveTable("T"), {Json{{"id", "old"}, {"name", "archived"}, {"creator", "u1"}}});
  auto got = QueryById(ArchiveTable("T"), Projection(Json{{"name", 1}, {"creator", 1}}), digest_.relate_mapping, def_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["old"]["name"], "archived");
  EXPECT_EQ(got["old"]["creator"]["name"], "Ann");
  auto one = store_->Get(ctx_, project_, ArchiveTable("T"), "old", def_, digest_.relate_mapping);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ((*one)["name"], "archived");
}

TEST_P(TabledataRead, MissingTableReadsEmpty) {
  std::vector<Json> out;
  auto n = store_->Query(ctx_, project_, "Tnone", sql::QueryOption{}, {}, Definition("Tnone", Json()), out);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(out.empty());
}

// TEST_P bodies run only for the parameters a suite is instantiated with, so the tests above
// depend on this line.
TABLEDATA_DIALECTS(TabledataRead);

}  // namespace
}  // namespace core::tabledata::testing
