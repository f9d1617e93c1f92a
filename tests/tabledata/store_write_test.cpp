// The transactional writes on the real databases: the record with its links and focus row in one transaction,
// zero values, the rollback on a duplicate link, and the repair of a dropped project.
#include <gtest/gtest.h>

#include "entity/table.h"
#include "fixture.h"

namespace core::tabledata::testing {
namespace {

// Calls the store's create, update and replace methods directly on a real database and reads the
// tables back to see what one call left behind. The fixture defines table D, whose parent field
// relates to table P. Its helpers derive the row value, the links and the parameters from one JSON
// document, so the three agree unless a test builds them by hand. The failure tests check the
// error code first and then that no record stayed. The drop tests remove the project that the
// setup created and watch which tables a write brings back.
class TabledataWrite : public TableDataTest {
 protected:
  void SetUp() override {
    TableDataTest::SetUp();
    // A fatal gtest assertion leaves only the function it stands in, so a failed base setup still
    // returns to this point; without the check the table would be created with no client.
    if (db_ == nullptr) return;
    def_ = Definition("D",
                      Json{{"name", {{"type", "string"}}},
                           {"n", {{"type", "number"}}},
                           {"parent", {{"type", "object"}, {"relate", {{"id", "P"}}}}}},
                      std::vector<std::string>{"device"});
    CreateDefinition(def_);
  }

  InputParam Param(const std::string& id, Json doc) {
    InputParam in;
    in.project_id = project_;
    in.table_id = "D";
    in.user_id = "u1";
    in.id = id;
    // The document is taken by value and moved, so Create and Update can pass the same const
    // document here after building the row and the links from it.
    in.doc = std::make_shared<Json>(std::move(doc));
    return in;
  }

  schema::Record Row(const Json& doc) {
    auto rec = store_->GetTableEmptyStruct(project_, def_);
    // EXPECT instead of ASSERT, because ASSERT expands to a bare return, which does not compile in
    // a function that returns a value.
    EXPECT_TRUE(rec) << rec.error().Text();
    auto st = rec->FromJson(doc);
    EXPECT_TRUE(st) << st.error().Text();
    return *rec;
  }

  Status Create(const std::string& id, const Json& doc) {
    auto rec = Row(doc);
    auto item = rec.Item();
    // Turns the parent field into link rows: for record r1 with parent "p1" the result is one link
    // from D/r1 to P/p1.
    auto links = TableDataStore::GetParentRecord(id, doc, def_);
    return store_->CreateWrap(ctx_, id, &item, Param(id, doc), links.links, true);
  }

  Status Update(const std::string& id, const Json& doc, const Json& zero_values) {
    auto rec = Row(doc);
    auto item = rec.Item();
    auto links = TableDataStore::GetParentRecord(id, doc, def_);
    // The document may clear the parent with an empty string or not mention it at all. has_change
    // goes along with the links so that the first case removes the stored links and the second
    // keeps them.
    return store_->UpdateWrap(ctx_, &item, Param(id, doc), links.links, def_, zero_values, true, links.has_change);
  }

  std::vector<entity::TableDataStatusFocus> Focus() {
    static const sql::TableModel model = entity::TableDataStatusFocus::Model();
    std::vector<sql::Row> rows;
    // The query has no filter and returns every focus row of the project, so the tests can also
    // assert that no extra row was written.
    auto n = db_->FindFilter(ctx_, project_, "table_data_focus", sql::QueryOption{}, sql::Dest(rows, &model));
    EXPECT_TRUE(n) << n.error().Text();
    std::vector<entity::TableDataStatusFocus> out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(out[i].FromRow(rows[i]));
    return out;
  }

  entity::TableSchema def_;
};

TEST_P(TabledataWrite, CreateWritesLinkAndFocusThenUpdateRewritesThem) {
  auto st = Create("r1", Json{{"id", "r1"}, {"name", "a"}, {"n", 5}, {"parent", "p1"}, {"focus", true}});
  ASSERT_TRUE(st) << st.error().Text();
  auto links = store_->QueryChildTableData(ctx_, project_, "P", Json::array({"p1"}));
  ASSERT_TRUE(links) << links.error().Text();
  ASSERT_EQ(links->size(), 1u);
  // The links are asked for from the parent's side: P/p1 must lead back to D/r1.
  EXPECT_EQ((*links)[0].table_id, "D");
  EXPECT_EQ((*links)[0].table_data_id, "r1");
  auto focus = Focus();
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0].user_id, "u1");
  EXPECT_EQ(focus[0].table_data_id, "r1");
  EXPECT_EQ(focus[0].focus, std::optional<bool>(true));

  auto grouped = store_->QueryChildTableDataByParent(ctx_, project_, "P", Json::array({"p1"}));
  ASSERT_TRUE(grouped);
  ASSERT_EQ(grouped->size(), 1u);
  EXPECT_EQ((*grouped)[0].ToJson(), (Json{{"tableId", "D"}, {"data", {"r1"}}, {"all", false}}));

  // The empty parent clears the links; the zero value is written; the boolean focus is updated.
  st = Update("r1", Json{{"id", "r1"}, {"name", "b"}, {"parent", ""}, {"focus", false}}, Json{{"n", 0}});
  ASSERT_TRUE(st) << st.error().Text();
  links = store_->QueryChildTableData(ctx_, project_, "P", Json::array({"p1"}));
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->empty());
  auto rows = Rows("D");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "b");
  // The update's document carries no n. The 0 comes only from the separate zero-value argument and
  // replaces the 5 stored by the create.
  EXPECT_EQ(rows[0]["n"], 0);
  focus = Focus();
  // Still one row: the second write changed the focus of the same user and record instead of
  // adding another.
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0].focus, std::optional<bool>(false));

  // Without a parent value the links are left alone.
  st = Update("r1", Json{{"id", "r1"}, {"parent", "p2"}}, Json());
  ASSERT_TRUE(st);
  st = Update("r1", Json{{"id", "r1"}, {"name", "c"}}, Json());
  ASSERT_TRUE(st);
  links = store_->QueryParentTableData(ctx_, project_, "D", Json::array({"r1"}));
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  // The first of these two updates set p2; the second carried only a name, so p2 must still be
  // linked.
  EXPECT_EQ((*links)[0].table_data_parent_id, "p2");
}

TEST_P(TabledataWrite, FocusDefaultsToFalseWithoutABoolean) {
  // The string "yes" is not a boolean, yet the create succeeds and the focus row is written.
  ASSERT_TRUE(Create("r1", Json{{"id", "r1"}, {"focus", "yes"}}));
  auto focus = Focus();
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0].focus, std::optional<bool>(false));
}

TEST_P(TabledataWrite, DuplicateLinkRollsTheRecordBack) {
  auto rec = Row(Json{{"id", "r2"}, {"name", "dup"}});
  auto item = rec.Item();
  entity::TableDataParent link;
  link.table_id = "D";
  link.table_data_id = "r2";
  link.table_parent_id = "P";
  link.table_data_parent_id = "p1";
  // The same link is passed twice, so the second insert collides with the first inside the
  // transaction that also holds record r2.
  auto st = store_->CreateWrap(ctx_, "r2", &item, Param("r2", Json::object()), {link, link}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120020016);
  EXPECT_EQ(st.error().status, 400);
  // This is the proof of the rollback: the error code alone would not show whether r2 had been
  // kept.
  EXPECT_TRUE(Rows("D", Json{{"id", "r2"}}).empty());
}

TEST_P(TabledataWrite, MissingRowValueWritesNothing) {
  auto st = store_->CreateWrap(ctx_, "r3", nullptr, Param("r3", Json::object()), {}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120050015);
  st = store_->ReplaceWrap(ctx_, nullptr, Param("r3", Json::object()), {}, def_, Json(), true, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120050015);
  EXPECT_TRUE(Rows("D").empty());
}

TEST_P(TabledataWrite, UpdateRecreatesADroppedProject) {
  // The setup has already created the project with table D, so the drop makes the tables disappear
  // under a store that is in use.
  ASSERT_TRUE(db_->DropDB(ctx_, project_));
  auto st = Update("r1", Json{{"id", "r1"}, {"name", "x"}, {"parent", "p1"}}, Json{{"n", 0}});
  // r1 was never created, and the call still succeeds: at this level an update that matches no
  // record is not an error.
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(TableExists(project_, "D"));
  EXPECT_TRUE(TableExists(project_, "table_record_schema"));
  EXPECT_TRUE(TableExists(project_, "table_data_focus"));
  // The update found no record; the link of the second attempt is there.
  auto links = store_->QueryChildTableData(ctx_, project_, "P", Json::array({"p1"}));
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 1u);
}

TEST_P(TabledataWrite, CreateInADroppedProjectRepairsTheLinksButNotTheRecordTable) {
  ASSERT_TRUE(db_->DropDB(ctx_, project_));
  auto st = Create("r1", Json{{"id", "r1"}, {"parent", "p1"}, {"focus", true}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120020016);
  // CreateWrap is not handed the table definition, while UpdateWrap gets def_ as an argument.
  EXPECT_FALSE(TableExists(project_, "D")) << "the create service migrates the record table itself";
  EXPECT_TRUE(TableExists(project_, "table_record_schema"));
  EXPECT_TRUE(TableExists(project_, "table_data_focus"));
  // The link table was created again, but the failed create must not leave the link from r1 to p1
  // in it.
  EXPECT_TRUE(Rows("table_record_schema").empty());
}

TEST_P(TabledataWrite, ReplaceSavesTheWholeRow) {
  ASSERT_TRUE(Create("r1", Json{{"id", "r1"}, {"name", "a"}, {"n", 5}}));
  auto rec = Row(Json{{"id", "r1"}, {"name", "z"}});
  auto item = rec.Item();
  // Saving under an existing id must overwrite: the table holds one r1 before and after, and its
  // name goes from "a" to "z".
  auto st = store_->ReplaceWrap(ctx_, &item, Param("r1", Json{{"name", "z"}}), {}, def_, Json(), true, false);
  ASSERT_TRUE(st) << st.error().Text();
  auto rows = Rows("D");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "z");
}

TABLEDATA_DIALECTS(TabledataWrite);

}  // namespace
}  // namespace core::tabledata::testing
