// The fifty tables of a project set-up, made in one batch, are column-, type-, comment- and index-exact against the
// same tables made statement by statement; a second set-up leaves them as they are.
#include <gtest/gtest.h>

#include "auth/register_tables.h"
#include "sql/schema_dump.h"
#include "sql/sql_fixture.h"

namespace core::auth {
namespace {

using sql::testing::DialectName;

class SetupTablesTest : public sql::testing::DialectTest {};

TEST_P(SetupTablesTest, BatchedSetUpMatchesStatementByStatement) {
  auto conf = sql::testing::ConfigFor(GetParam());
  if (GetParam() == "sqlite3") conf.Sqlite3.Path = store().core().sqlite->main_path();
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  sql::UseOneByOneDdl(*opened->client, true);
  const std::string old_project = project_ + "_old";
  extra_projects_.push_back(old_project);

  auto st = InitTable(ctx_, *opened->client, old_project);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  st = InitTable(ctx_, *db_, project_);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // Once more: everything is there, nothing changes.
  st = InitTable(ctx_, *db_, project_);
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  auto was = sql::testing::DumpSchema(dynamic_cast<sql::Store&>(*opened->client), old_project);
  auto now = sql::testing::DumpSchema(store(), project_);
  EXPECT_EQ(was.size(), ProjectTables().size());
  ASSERT_EQ(now.size(), was.size());
  for (const auto& [table, text] : was) EXPECT_EQ(now[table], text) << "table " << table;
  opened->cleanup();
}

CORE_SQL_DIALECTS(SetupTablesTest);

}  // namespace
}  // namespace core::auth
