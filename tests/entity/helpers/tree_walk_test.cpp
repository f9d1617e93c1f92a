// The department, catalog and self-relation walks on real databases.
#include <gtest/gtest.h>

#include <set>

#include "entity/catalog.h"
#include "entity/dept.h"
#include "entity/table.h"
#include "entity/helpers/store_fixture.h"
#include "entity/tree_walk.h"

namespace core::entity {
namespace {

using Ids = std::vector<std::string>;

// Runs the tree walks against SQLite and PostgreSQL, with rows that each test saves into its own
// project. D and C build department and catalog rows linked by a parent id, and SelfRelationTest
// does the same for a user table whose link property is found from its schema. The walks go
// downwards, from a given id to the rows that name it as parent, and collect ids into a list that
// also serves to stop repeats. The last tests cover the choice of the link property and the case
// where there is none.
entity::Dept D(std::string id, std::string parent) {
  entity::Dept d;
  d.id = id;
  d.name = "部门" + id;
  d.parent = std::move(parent);
  return d;
}

entity::Catalog C(std::string id, std::string parent) {
  entity::Catalog c;
  c.id = id;
  c.name = "目录" + id;
  c.parent = std::move(parent);
  return c;
}

class TreeWalkTest : public testing::StoreTest {};

// C hangs under B and B under A, so starting at A yields the whole chain, while the leaf C yields
// just itself: parents are not followed upwards.
TEST_P(TreeWalkTest, DepartmentChainFromEitherEnd) {
  Put(std::vector{D("A", ""), D("B", "A"), D("C", "B")});
  auto from_a = RecursionFindAssetByDept(ctx_, project_, *db_, {"A"});
  ASSERT_TRUE(from_a.has_value()) << from_a.error().Text();
  EXPECT_EQ(*from_a, (Ids{"A", "B", "C"}));
  // The given ids stay first, in their order; C is not repeated when the walk from A reaches it.
  auto from_c_a = RecursionFindAssetByDept(ctx_, project_, *db_, {"C", "A"});
  ASSERT_TRUE(from_c_a.has_value());
  EXPECT_EQ(*from_c_a, (Ids{"C", "A", "B"}));
  auto leaf = RecursionFindAssetByDept(ctx_, project_, *db_, {"C"});
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(*leaf, (Ids{"C"}));
  // The store layer's collector is the same.
  auto model_from_a = model::RecursionFindAssetByDept(ctx_, project_, *db_, {"A"});
  ASSERT_TRUE(model_from_a.has_value());
  EXPECT_EQ(*model_from_a, (Ids{"A", "B", "C"}));
}

// X and Y are each other's parent and Z is a second child of Y. From X the walk finds Y, then X
// and Z under Y; X is already listed, so it is not walked again.
TEST_P(TreeWalkTest, CycleEndsWithEachIdOnce) {
  Put(std::vector{D("X", "Y"), D("Y", "X"), D("Z", "Y")});
  auto r = RecursionFindAssetByDept(ctx_, project_, *db_, {"X"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->front(), "X");
  // X and Z come back from one query in no fixed order, so the content is compared as a set; the
  // size check then rules out repeats, which a set would hide.
  EXPECT_EQ(std::set<std::string>(r->begin(), r->end()), (std::set<std::string>{"X", "Y", "Z"}));
  EXPECT_EQ(r->size(), 3u);
  // A bare walk into an empty list: the start comes back once the cycle reaches it, and the walk ends there.
  Ids list;
  // Unlike the collector above, this call does not put the start into the list, so Y is the first
  // entry and X is added later as a child of Y.
  ASSERT_TRUE(RecursionFindOps(ctx_, list, "X", *db_, "parent", project_, "dept").has_value());
  EXPECT_EQ(list.front(), "Y");
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), (std::set<std::string>{"X", "Y", "Z"}));
  EXPECT_EQ(list.size(), 3u);
}

TEST_P(TreeWalkTest, CatalogsInPreOrder) {
  Put(std::vector{C("R", ""), C("c1", "R"), C("c2", "R"), C("c1a", "c1"), C("other", "")});
  auto r = RecursionFindCatalogByID(ctx_, project_, *db_, "R");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Siblings come in the store's order; a folder's children always follow it directly.
  Ids a{"R", "c1", "c1a", "c2"}, b{"R", "c2", "c1", "c1a"};
  EXPECT_TRUE(*r == a || *r == b) << ::testing::PrintToString(*r);
}

// Both tables hold a row A with one child, so the same start id works for either. The seed entry
// makes the outcome readable from the size: 1 means nothing was walked, more means that children
// were added.
TEST_P(TreeWalkTest, PairsOutsideTheWalkedTablesDoNothing) {
  Put(std::vector{D("A", ""), D("B", "A")});
  Put(std::vector{C("A", ""), C("K", "A")});
  struct Case {
    const char* key;
    const char* table;
    bool business_walks;
    // The two namespaces differ on catalogs: the entity walk follows them, the model walk leaves
    // the list untouched. An unsupported pair is still a success, not an error.
    bool model_walks;
  } cases[] = {
      {"parent", "dept", true, true},
      {"parent", "catalog", true, false},
      {"parent", "role", false, false},
      {"name", "dept", false, false},
  };
  for (const auto& c : cases) {
    Ids business{"seed"}, store{"seed"};
    ASSERT_TRUE(RecursionFindOps(ctx_, business, "A", *db_, c.key, project_, c.table).has_value());
    ASSERT_TRUE(model::RecursionFindOps(ctx_, store, "A", *db_, c.key, project_, c.table).has_value());
    EXPECT_EQ(business.size() > 1, c.business_walks) << c.key << "/" << c.table;
    EXPECT_EQ(store.size() > 1, c.model_walks) << c.key << "/" << c.table;
  }
}

// Nothing was saved under this random project name, so there is no data to read; the walk must
// report success with the given ids, not a store error.
TEST_P(TreeWalkTest, MissingProjectGivesTheStartingIds) {
  auto r = RecursionFindAssetByDept(ctx_, testing::RandomName("none_"), *db_, {"A", "B"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (Ids{"A", "B"}));
}

// A user table whose records point to a parent record of the same table through the property "up".
class SelfRelationTest : public testing::StoreTest {
 protected:
  // Takes pairs of id and parent id. The table model is built by hand with just the columns id and
  // up, which is what lets a later test name a property without a column.
  void PutAssets(const std::vector<std::pair<std::string, std::string>>& rows) {
    sql::TableModel m;
    m.name = table_.id;
    m.columns = {sql::Column{.name = "id", .type = sql::ColType::kString, .size = 64, .primary = true},
                 sql::Column{.name = "up", .type = sql::ColType::kString, .size = 64}};
    std::vector<sql::Row> out;
    for (const auto& [id, up] : rows) out.push_back(Json{{"id", id}, {"up", up}});
    auto n = db_->Save(ctx_, project_, table_.id, sql::Item(out, &m));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  void SetUp() override {
    // Must come first, as it sets the client and the project. A fatal failure in it returns only
    // from the base method, so the lines below still run and must not touch the client.
    StoreTest::SetUp();
    table_.id = "t_asset";
    table_.schema = Json::parse(R"({"properties": {
        "name": {"type": "string"},
        "up": {"type": "object", "relateTo": "t_asset"}}})");
  }
  entity::TableSchema table_;
};

// The row with the empty id is a child of a1 but must be neither listed nor followed: a walk from
// the empty id would match the rows whose up is empty and so pull in b1, which is unrelated to a1.
TEST_P(SelfRelationTest, WalksTheRelationPropertySkippingEmptyIds) {
  PutAssets({{"a1", ""}, {"a2", "a1"}, {"a3", "a2"}, {"", "a1"}, {"b1", ""}});
  auto r = RecursionFindAssetByDeptTable(ctx_, project_, *db_, {"a1"}, table_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (Ids{"a1", "a2", "a3"}));
}

TEST_P(SelfRelationTest, StoreErrorEndsTheWalkWithoutList) {
  PutAssets({{"a1", ""}});
  // The definition names a property that the table has no column for.
  table_.schema["properties"]["up"]["relateTo"] = "x";
  table_.schema["properties"]["missingColumn"] = Json{{"type", "array"}, {"relateTo", "t_asset"}};
  auto r = RecursionFindAssetByDeptTable(ctx_, project_, *db_, {"a1"}, table_);
  ASSERT_FALSE(r.has_value());
}

// The key is the name of a property of type object or array that refers to the table's own id,
// here T; an empty result means that there is none. A relateTo that is not a text, such as 5, is
// passed over and relate.id is used instead.
TEST(SelfRelationKey, QualifyingProperties) {
  struct Case {
    const char* property;
    const char* key;
  } cases[] = {
      {R"({"type": "object", "relateTo": "T"})", "p"},
      {R"({"type": "array", "relateTo": "T"})", "p"},
      {R"({"type": "string", "relateTo": "T"})", ""},
      {R"({"type": "object", "relateTo": "other", "relate": {"id": "T"}})", ""},  // a text relateTo decides
      {R"({"type": "object", "relateTo": 5, "relate": {"id": "T"}})", "p"},
      {R"({"type": "array", "relate": {"id": "T"}})", "p"},
      {R"({"type": "array", "relate": {"id": 7}})", ""},
      {R"({"type": "array", "relate": "T"})", ""},
      {R"({"relateTo": "T"})", ""},
  };
  for (const auto& c : cases) {
    entity::TableSchema t;
    t.id = "T";
    t.schema = Json{{"properties", {{"p", Json::parse(c.property)}}}};
    EXPECT_EQ(SelfRelationKey(t), c.key) << c.property;
  }
  entity::TableSchema no_schema;
  no_schema.id = "T";
  EXPECT_EQ(SelfRelationKey(no_schema), "");
}

// Without a relation property the ids come back exactly as given, so even the repeated x stays;
// removing repeats is part of the walk, which does not start here.
TEST(SelfRelation, NoRelationPropertyReadsNothing) {
  entity::TableSchema t;
  t.id = "T";
  t.schema = Json::parse(R"({"properties": {"name": {"type": "string"}}})");
  // An unusable project id would fail any store query: success shows that none was made.
  config::GormConf c;
  c.DBType = "sqlite3";
  c.Sqlite3.Path = testing::Env("CORE_TEST_SQLITE_DIR") + "/" + testing::RandomName("norel-") + "/core.db";
  // Checked before the store is opened, since an unset variable would turn the path above into one
  // at the file system root.
  ASSERT_FALSE(testing::Env("CORE_TEST_SQLITE_DIR").empty()) << "CORE_TEST_SQLITE_DIR is not set";
  auto opened = sql::NewDB(c, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto r = RecursionFindAssetByDeptTable(Ctx{}, "bad\"project", *opened->client, {"x", "y", "x"}, t);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (Ids{"x", "y", "x"}));
  // Runs after the last use of the client, which belongs to this test alone and not to the shared
  // store.
  opened->cleanup();
}

// The values are the dialect names that the fixture reads through GetParam; the label function
// only changes how they appear in the test names.
INSTANTIATE_TEST_SUITE_P(Db, TreeWalkTest, ::testing::Values("sqlite3", "postgres"), testing::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Db, SelfRelationTest, ::testing::Values("sqlite3", "postgres"), testing::DialectLabel);

}  // namespace
}  // namespace core::entity
