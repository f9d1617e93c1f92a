// The system variable import while its PostgreSQL server of the test's own is stopped under it: the import ends
// with an error reply, what it wrote before stays, no work file remains and the routes keep answering.
#include <gtest/gtest.h>

#include <thread>

#include "entity/helpers/store_fixture.h"
#include "excel_fixture.h"
#include "sql/private_server.h"

namespace core::settings {
namespace {

using namespace std::chrono_literals;

TEST(SystemVariableExcelFaultTest, AStoppedDatabaseEndsTheImportWithACode) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  testing::ExcelServer s;
  auto err = s.Build(opened->client, nullptr, nullptr);
  ASSERT_TRUE(err.empty()) << err;
  const std::string p = core::testing::RandomName("t_");

  constexpr int kRows = 3000;
  Json rows = Json::array({{"系统变量名称", "系统变量编号", "系统变量类型", "系统变量值"}});
  for (int i = 0; i < kRows; ++i) rows.push_back({"n" + std::to_string(i), "u" + std::to_string(i), "number", i});
  const std::string path = s.Path("many.xlsx");
  ASSERT_TRUE(core::testing::WriteSheet(path, rows));

  const SystemVariableStore& store = s.server.module->SystemVariable().Store();
  auto count = [&]() -> int64_t {
    auto page = store.Query(Ctx{}, p, sql::QueryOption{});
    return page ? static_cast<int64_t>(page->rows.size()) : -1;
  };
  testing::Answer answer;
  std::thread importer([&] { answer = s.Upload(p, "/core/systemVariable/import/excel/false", path); });
  ASSERT_TRUE(testing::WaitUntil([&] { return count() > 20; }, 60s));
  ASSERT_EQ(pg.Stop(), 0);
  importer.join();
  EXPECT_GE(answer.status, 400) << answer.body;
  EXPECT_TRUE(answer.Doc().is_object() && answer.Doc().contains("code")) << answer.body;
  EXPECT_TRUE(s.WorkFiles().empty());
  EXPECT_TRUE(std::filesystem::is_empty(s.scratch / "spool"));

  // While the database is away the downloads still answer; once it is back the written rows are there.
  EXPECT_EQ(s.Send(p, "GET", "/core/systemVariable/import/excel/template", {}).status, 200);
  ASSERT_EQ(pg.Resume(), 0);
  int64_t kept = -1;
  ASSERT_TRUE(testing::WaitUntil([&] { return (kept = count()) >= 0; }, 30s));
  EXPECT_GT(kept, 20);
  EXPECT_LT(kept, kRows);
  Json small = Json::array({rows[0], {"again", "again", "string", "x"}});
  const std::string again = s.Path("again.xlsx");
  ASSERT_TRUE(core::testing::WriteSheet(again, small));
  auto after = s.Upload(p, "/core/systemVariable/import/excel/false", again);
  EXPECT_EQ(after.status, 200) << after.body;
  opened->cleanup();
}

}  // namespace
}  // namespace core::settings
