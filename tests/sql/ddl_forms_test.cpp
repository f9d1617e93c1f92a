// The schema statements batched per table (and per set-up) make what they made when each ran on its own: the same
// columns, types, comments and indexes, for a new table and for a migration that adds, widens and refuses. A repair
// that meets another repair of the same table waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "schema_dump.h"
#include "sql_fixture.h"
#include "test_models.h"

namespace core::sql::testing {
namespace {

using namespace std::chrono_literals;

// A row type of the migration cases: v1 as it stood, v2 with every kind of change the migration meets.
TableModel GaugeV1() {
  TableModel m;
  m.name = "gauge";
  m.comment = "仪表";
  m.columns = {
      {"id", ColType::kString, 64, true, true, "", "主键"},
      {"name", ColType::kString, 64, false, false, "", "名称"},
      {"count", ColType::kInt, 0, false, false, "", "次数"},
      {"code", ColType::kString, 32, false, false, "", "编码"},
      {"label", ColType::kString, 128, false, false, "", "it's \"quoted\""},
  };
  m.indexes = {{"idx_gauge_name", {{"name"}}, false}};
  return m;
}

TableModel GaugeV2() {
  TableModel m = GaugeV1();
  m.columns[1].size = 191;                  // wider
  m.columns[1].comment = "新名称";          // comment changed
  m.columns[2].type = ColType::kBigInt;     // wider
  m.columns[3].type = ColType::kBigInt;     // refused by the row that holds "abc": kept as it is
  m.columns[4].size = 16;                   // narrower: kept as it is
  m.columns.push_back({"extra", ColType::kText, 0, false, false, "", "附加"});
  m.columns.push_back({"doc", ColType::kJson, 0, false, false, "", ""});
  m.columns.push_back({"level", ColType::kInt, 0, false, false, "", "等级"});
  m.indexes.push_back({"idx_gauge_level", {{"level", true}, {"id"}}, false});
  // A name the device table of the project already holds: this table's copy carries the table name.
  m.indexes.push_back({"idx_device_name", {{"name"}}, false});
  return m;
}

class DdlFormsTest : public DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (HasFatalFailure()) return;
    auto conf = ConfigFor(GetParam());
    if (GetParam() == "sqlite3") conf.Sqlite3.Path = store().core().sqlite->main_path();
    auto opened = NewDB(conf, core::SystemClock());
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    old_ = std::move(*opened);
    UseOneByOneDdl(*old_.client, true);
    old_project_ = project_ + "_old";
    extra_projects_.push_back(old_project_);
  }
  void TearDown() override {
    if (old_.cleanup) old_.cleanup();
    DialectTest::TearDown();
  }
  Store& old_store() { return dynamic_cast<Store&>(*old_.client); }

  // Runs the same steps through both forms, each into its project.
  template <class F>
  void Both(F&& f) {
    f(*old_.client, old_project_);
    f(*db_, project_);
  }
  void ExpectSameSchema() {
    auto was = DumpSchema(old_store(), old_project_);
    auto now = DumpSchema(store(), project_);
    EXPECT_FALSE(was.empty());
    ASSERT_EQ(was.size(), now.size());
    for (const auto& [table, text] : was) EXPECT_EQ(now[table], text) << "table " << table;
  }

  Opened old_;
  std::string old_project_;
};

TEST_P(DdlFormsTest, NewTablesAreMadeAsStatementByStatement) {
  TableModel device = DeviceModel(), gauge = GaugeV2();
  Both([&](Client& c, const std::string& p) {
    ASSERT_TRUE(c.CreateDB(ctx_, p).has_value());
    for (const TableModel* m : {&device, &gauge}) {
      auto st = c.CreateTable(ctx_, p, m->name, m);
      ASSERT_TRUE(st.has_value()) << st.error().Text();
    }
    // Made again: nothing changes.
    ASSERT_TRUE(c.CreateTable(ctx_, p, "gauge", &gauge).has_value());
  });
  ExpectSameSchema();
  if (GetParam() == "postgres") {
    // The clashing index name went to the second table under its own name, in both forms.
    auto idx = Sql(project_, "SELECT indexname FROM pg_indexes WHERE schemaname = $1 AND tablename = 'gauge' "
                             "ORDER BY indexname",
                   {Value::Text(project_)});
    std::vector<std::string> names;
    for (const auto& r : idx.values) names.push_back(r[0].get<std::string>());
    EXPECT_NE(std::find(names.begin(), names.end(), "gauge_idx_device_name"), names.end());
  }
}

TEST_P(DdlFormsTest, MigrationsAreMadeAsStatementByStatement) {
  TableModel device = DeviceModel(), v1 = GaugeV1(), v2 = GaugeV2();
  Both([&](Client& c, const std::string& p) {
    ASSERT_TRUE(c.CreateDB(ctx_, p).has_value());
    ASSERT_TRUE(c.CreateTable(ctx_, p, "device", &device).has_value());
    ASSERT_TRUE(c.CreateTable(ctx_, p, "gauge", &v1).has_value());
    Row row = {{"id", "g1"}, {"name", "n"}, {"count", 1}, {"code", "abc"}, {"label", "short"}};
    ASSERT_TRUE(c.Create(ctx_, p, "gauge", Item(row, &v1)).has_value());
    auto st = c.UpdateTable(ctx_, p, "gauge", &v2);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // A second run finds nothing left to do (and still refuses what it refused).
    ASSERT_TRUE(c.UpdateTable(ctx_, p, "gauge", &v2).has_value());
  });
  ExpectSameSchema();
  // The refused change left the column and its row as they were; the others went through.
  TableModel read = v1;
  Row got;
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "gauge", "g1", Dest(got, &read)).has_value());
  EXPECT_EQ(got["code"], "abc");
  auto cols = ColumnsOf(project_, "gauge");
  for (const char* c : {"extra", "doc", "level"}) EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << c;
  if (GetParam() == "postgres") {
    auto types = Sql(project_, "SELECT column_name, data_type, character_maximum_length FROM information_schema.columns "
                               "WHERE table_schema = $1 AND table_name = 'gauge' ORDER BY column_name",
                     {Value::Text(project_)});
    std::map<std::string, std::string> t;
    for (const auto& r : types.values) t[CellText(r[0])] = CellText(r[1]) + "/" + CellText(r[2]);
    EXPECT_EQ(t["name"], "character varying/191");
    EXPECT_EQ(t["count"], "bigint/NULL");
    EXPECT_EQ(t["code"], "character varying/32");
    EXPECT_EQ(t["label"], "character varying/128");
  }
}

TEST_P(DdlFormsTest, SetUpOfManyTablesMatchesAndLeavesExistingOnesAlone) {
  TableModel device = DeviceModel(), gauge = GaugeV2(), v1 = GaugeV1();
  // The old table of the project keeps its columns: a set-up never migrates.
  Both([&](Client& c, const std::string& p) {
    ASSERT_TRUE(c.CreateDB(ctx_, p).has_value());
    ASSERT_TRUE(c.CreateTable(ctx_, p, "gauge", &v1).has_value());
    std::vector<TableSpec> specs{{"device", &device}, {"gauge", &gauge}, {"device", &device},
                                               {"gauge_copy", &gauge}, {"nothing", nullptr}};
    auto st = CreateTables(ctx_, c, p, specs);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  });
  ExpectSameSchema();
  auto cols = ColumnsOf(project_, "gauge");
  EXPECT_EQ(std::find(cols.begin(), cols.end(), "extra"), cols.end());
  EXPECT_FALSE(TableExists(project_, "nothing"));
}

// A repair that finds another one at work on the same table (in any process) waits for it, then finds the table
// made and leaves it.
// PostgreSQL's wait is on the server, so another process (here: another session) holding the lock is waited for.
class RepairWaitTest : public DdlFormsTest {};

TEST_P(RepairWaitTest, RepairWaitsForTheRepairUnderWay) {
  TableModel m = DeviceModel();
  ASSERT_TRUE(db_->CreateDB(ctx_, project_).has_value());
  auto conf = ConfigFor("postgres");
  PostgresParams pp{conf.Postgres.Host, conf.Postgres.Port, conf.Postgres.User, conf.Postgres.Password,
                    conf.Postgres.DBName, "disable"};
  auto other = OpenPostgres(pp);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  Conn& held = **other;
  ASSERT_TRUE(held.Exec("BEGIN", {}).has_value());
  ASSERT_TRUE(held.Exec("SELECT pg_advisory_xact_lock(" + std::to_string(DdlLockKey(project_, "device")) + ")", {})
                  .has_value());
  auto repair = std::async(std::launch::async, [&] {
    Row row = {{"id", "d1"}, {"name", "a"}};
    return db_->Save(ctx_, project_, "device", Item(row, &m));
  });
  EXPECT_EQ(repair.wait_for(500ms), std::future_status::timeout) << "the repair did not wait";
  // The other repair makes the table with a column of its own, and ends.
  ASSERT_TRUE(held.Exec("CREATE TABLE " + store().GetTableName(project_, "device") +
                            " (\"id\" varchar(64) PRIMARY KEY, \"name\" varchar(255), \"status\" integer, "
                            "\"tableId\" varchar(64), \"department\" varchar(64), \"parent\" jsonb, \"flag\" boolean, "
                            "\"score\" double precision, \"createTime\" timestamp, \"updateTime\" timestamp, "
                            "\"theirs\" text)",
                        {})
                  .has_value());
  ASSERT_TRUE(held.Exec("COMMIT", {}).has_value());
  auto saved = repair.get();
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  // Its table was found in place, not made over.
  auto cols = ColumnsOf(project_, "device");
  EXPECT_NE(std::find(cols.begin(), cols.end(), "theirs"), cols.end());
  EXPECT_EQ(db_->Count(ctx_, project_, "device", QueryOption{}, &m).value_or(-1), 1);
}

// A set-up that fails on PostgreSQL leaves nothing: no schema, no table.
TEST_P(DdlFormsTest, SetUpThatFailsLeavesNothingOnPostgres) {
  TableModel device = DeviceModel(), gauge = GaugeV2();
  TableModel bad = DeviceModel();
  bad.name = "bad";
  bad.columns.push_back({"broken", ColType::kString, 64, false, false, "no such default", ""});  // not SQL
  std::vector<TableSpec> specs{{"device", &device}, {"gauge", &gauge}, {"bad", &bad}};
  auto st = CreateTables(ctx_, *db_, project_, specs);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code, 100030001) << st.error().Text();
  EXPECT_EQ(st.error().status, 400);
  if (GetParam() == "postgres") {
    auto n = Sql("", "SELECT count(*) FROM information_schema.schemata WHERE schema_name = $1", {Value::Text(project_)});
    EXPECT_EQ(n.values.at(0).at(0), 0) << "the failed set-up left its schema";
  } else {
    // Elsewhere the tables before the failure stay, as each statement commits on its own.
    EXPECT_TRUE(TableExists(project_, "device"));
  }
  EXPECT_FALSE(TableExists(project_, "bad"));
  // The next set-up without the faulty table succeeds.
  specs.pop_back();
  ASSERT_TRUE(CreateTables(ctx_, *db_, project_, specs).has_value());
  EXPECT_TRUE(TableExists(project_, "gauge"));
}

CORE_SQL_DIALECTS(DdlFormsTest);
INSTANTIATE_TEST_SUITE_P(Db, RepairWaitTest, ::testing::Values("postgres"), DialectName);

}  // namespace
}  // namespace core::sql::testing
