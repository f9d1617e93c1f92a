// The spreadsheet import of records while the binary's PostgreSQL (a server of the test's own) is stopped under an
// import of 5,000 rows: the import answers 400 / 120210005, the records written before the stop stay, no upload
// stays behind, and the binary serves the next import once the server is back.
#include "record_import_core.h"
#include "sql/client.h"
#include "sql/private_server.h"

namespace core::archive::testing {
namespace {

TEST(RecordImportFaultTest, AStoppedDatabaseEndsTheImportAndKeepsTheRecordsBefore) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  PropImportCore core;
  std::string why;
  ASSERT_TRUE(core.Start(PgAt{"127.0.0.1", std::to_string(pg.port()), "core", "", "postgres"}, &why, kImportPool))
      << why;
  const std::string project = "t_import_fault";
  std::string root;
  ASSERT_TRUE(SeedImportProject(core, project, &root, &why)) << why;
  auto opened = sql::NewDB(pg.Conf());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto count = [&](const char* table) -> int64_t {
    sql::QueryOption q;
    auto n = opened->client->FindCount(Ctx{}, project, table, q);
    return n ? *n : -1;
  };

  constexpr int kRows = 5000;
  Json rows = Json::array();
  for (int i = 0; i < kRows; ++i) rows.push_back({fmt::format("f{}", i), fmt::format("c{}", i), "名"});
  const std::string book = RecordBook(kTitles, rows);
  Answer answer;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread importer([&] { answer = ImportRecords(core, project, root, "t1", book, "false/false"); });
  ASSERT_TRUE(WaitUntil([&] { return count("t1") >= 300; }, 120s));
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(pg.Stop(), 0);
  importer.join();
  const auto t2 = std::chrono::steady_clock::now();
  std::cerr << "300 rows after " << (t1 - t0) / 1ms << " ms, answer " << (t2 - t1) / 1ms << " ms after the stop\n";
  EXPECT_EQ(answer.status, 400) << answer.text;
  EXPECT_EQ(answer.Code(), 120210005) << answer.text;
  EXPECT_TRUE(core.UploadFiles().empty());

  ASSERT_EQ(pg.Resume(), 0);
  int64_t written = -1;
  ASSERT_TRUE(WaitUntil([&] { return (written = count("t1")) >= 0; }, 30s));
  EXPECT_GE(written, 300);
  EXPECT_LT(written, kRows);
  // Every record written has its configuration row: the pair went in one transaction.
  EXPECT_EQ(count("table_record"), written);

  Answer after;
  ASSERT_TRUE(WaitUntil(
      [&] {
        after = ImportRecords(core, project, root, "t1", RecordBook(kTitles, Json::array({{"z1", "cz", "名"}})),
                              "false/false");
        return after.status == 200;
      },
      30s))
      << after.text;
  EXPECT_EQ(count("t1"), written + 1);
  EXPECT_TRUE(core.UploadFiles().empty());
  opened->cleanup();
}

}  // namespace
}  // namespace core::archive::testing
