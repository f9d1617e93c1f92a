// The spreadsheet import of records while the binary's PostgreSQL (a server of the test's own) is stopped for ten
// seconds under an import of 5,000 rows: the import waits for it and writes every record, no upload stays behind,
// and the binary serves the next import. Stopped again between the records
// and the department grants: the records stay, each grant written is whole, and the configuration queue's consumer
// goes on once the server is back. A record whose commit's answer is lost is stored once.
#include "record_import_core.h"
#include "sql/client.h"
#include "sql/lost_answer_relay.h"
#include "sql/private_server.h"

namespace core::archive::testing {
namespace {

TEST(RecordImportFaultTest, ADatabaseStoppedForTenSecondsIsWaitedForAndEveryRecordWritten) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  PropImportCore core;
  std::string why;
  ASSERT_TRUE(core.Start(PgAt{"127.0.0.1", std::to_string(pg.port()), "core", "", "postgres"}, &why, kImportPool))
      << why;
  const std::string project = "t_import_fault";
  std::string root;
  ASSERT_TRUE(SeedImportProject(core, project, &root, &why)) << why;
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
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
  std::thread importer([&] { answer = ImportRecords(core, project, root, "t1", book, "false/false"); });
  ASSERT_TRUE(WaitUntil([&] { return count("t1") >= 300; }, 120s));
  // Ten seconds without the database in the middle of the records: the import waits for it and goes on.
  ASSERT_EQ(pg.Stop(), 0);
  std::this_thread::sleep_for(10s);
  ASSERT_EQ(pg.Resume(), 0);
  importer.join();
  EXPECT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(answer.body.value("successCount", 0), kRows) << answer.text;
  EXPECT_EQ(answer.body.value("failCount", -1), 0) << answer.text;
  EXPECT_TRUE(core.UploadFiles().empty());
  int64_t written = -1;
  ASSERT_TRUE(WaitUntil([&] { return (written = count("t1")) >= 0; }, 30s));
  EXPECT_EQ(written, kRows);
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

// A record whose commit the server made but whose answer was lost with the connection is written, not written once
// more: the import goes on, counts it once and stores every row once with its configuration row.
TEST(RecordImportFaultTest, ARecordWhoseCommitAnswerIsLostIsStoredOnce) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  sql::testing::LostAnswerRelay relay(pg.port());
  PropImportCore core;
  std::string why;
  ASSERT_TRUE(core.Start(PgAt{"127.0.0.1", std::to_string(relay.port()), "core", "", "postgres"}, &why, kImportPool))
      << why;
  const std::string project = "t_lost_answer";
  std::string root;
  ASSERT_TRUE(SeedImportProject(core, project, &root, &why)) << why;
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();

  constexpr int kRows = 20;
  Json rows = Json::array();
  for (int i = 0; i < kRows; ++i) rows.push_back({fmt::format("f{:02}", i), fmt::format("c{}", i), "名"});
  relay.LoseAnswer(fmt::format(R"(INSERT INTO "{}"."t1")", project), 5);
  const Answer answer = ImportRecords(core, project, root, "t1", RecordBook(kTitles, rows), "false/false");
  EXPECT_EQ(relay.Lost(), 1);
  EXPECT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(answer.body.value("successCount", 0), kRows) << answer.text;
  EXPECT_EQ(answer.body.value("failCount", -1), 0) << answer.text;

  // Each sheet row is one record with its values, and one configuration row names it.
  auto stored = [&](const char* table, const char* key, const char* value) {
    sql::QueryOption q;
    q.sort = sql::SortMap{{key, 1}};
    std::vector<sql::Row> found;
    EXPECT_TRUE(opened->client->FindFilter(Ctx{}, project, table, q, sql::Dest(found)).has_value());
    std::vector<std::string> out;
    out.reserve(found.size());
    for (const auto& r : found) out.push_back(r.value(key, "") + "=" + r.value(value, ""));
    return out;
  };
  std::vector<std::string> records, configs;
  for (int i = 0; i < kRows; ++i) {
    records.push_back(fmt::format("f{:02}=c{}", i, i));
    configs.push_back(fmt::format("f{:02}=t1", i));
  }
  EXPECT_EQ(stored("t1", "id", "code"), records);
  EXPECT_EQ(stored("table_record", "tableData", "tableInfo"), configs);
  opened->cleanup();
}

TEST(RecordImportFaultTest, AStoppedDatabaseBetweenRecordsAndGrantsLeavesNoHalfGrant) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  PropImportCore core;
  std::string why;
  ASSERT_TRUE(core.Start(PgAt{"127.0.0.1", std::to_string(pg.port()), "core", "", "postgres"}, &why, kImportPool))
      << why;
  const std::string project = "t_grant_fault";
  std::string root;
  ASSERT_TRUE(SeedGrantProject(core, project, {"d1"}, &root, &why)) << why;
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  sql::Client& db = *opened->client;
  ASSERT_TRUE(db.Update(Ctx{}, project, kDeptTable, Json("d1"), sql::Item(Json{{"tableDataSetting", ""}})).has_value());
  auto count = [&](const char* table, const Json& filter = Json::object()) -> int64_t {
    sql::QueryOption q;
    q.filter = filter;
    auto n = db.FindCount(Ctx{}, project, table, q);
    return n ? *n : -1;
  };
  // d1's grant text as stored ("" before the first grant; nothing while the server is away).
  auto grant_text = [&]() -> std::optional<std::string> {
    sql::QueryOption q;
    q.filter = Json{{"id", "d1"}};
    std::vector<sql::Row> rows;
    if (!db.FindFilter(Ctx{}, project, kDeptTable, q, sql::Dest(rows)) || rows.size() != 1) return std::nullopt;
    return rows[0].value("tableDataSetting", "");
  };

  // Every record names d1: the grants are one transaction per record, after all records are written.
  constexpr int kRows = 1500;
  Json rows = Json::array();
  for (int i = 0; i < kRows; ++i) rows.push_back({fmt::format("r{}", i), fmt::format("n{}", i), R"([{"id":"d1"}])"});
  const std::string book = DeviceBook(rows);
  Answer answer;
  std::thread importer([&] {
    answer =
        ImportRecords(core, project, root, "dev", book, "false/false", "devices.xlsx", {{"columns", kDeviceColumns}});
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto t = grant_text();
        return t && !t->empty();
      },
      300s));
  ASSERT_EQ(pg.Stop(), 0);
  importer.join();
  EXPECT_EQ(answer.status, 400) << answer.text;
  EXPECT_EQ(answer.Code(), 120210005) << answer.text;
  EXPECT_TRUE(core.UploadFiles().empty());

  ASSERT_EQ(pg.Resume(), 0);
  ASSERT_TRUE(WaitUntil([&] { return count("dev") >= 0; }, 30s));
  EXPECT_EQ(count("dev"), kRows) << "the grants come after every record";
  EXPECT_EQ(count("table_record", {{"tableInfo", "dev"}}), kRows);
  // The grant as the last committed transaction left it: whole JSON, the records in creation order.
  const std::string text = grant_text().value_or("");
  const Json grants = Json::parse(text, nullptr, false);
  ASSERT_TRUE(grants.is_array() && grants.size() == 1) << text.substr(0, 300);
  const Json& sel = grants[0]["selectRecord"];
  ASSERT_TRUE(sel.is_array());
  std::cerr << sel.size() << " of " << kRows << " grants before the stop\n";
  EXPECT_GE(sel.size(), 1u);
  EXPECT_LT(sel.size(), static_cast<size_t>(kRows)) << "the stop came before the last grant";
  for (size_t i = 0; i < sel.size(); ++i) {
    ASSERT_EQ(sel[i], (Json{{"id", fmt::format("r{}", i)}, {"name", fmt::format("n{}", i)}})) << i;
  }

  // core serves again, and the queue's consumer writes the next import's settings.
  Answer after;
  const std::string next =
      DeviceBook(Json::array({{"z1", "nz"}}),
                 Json::array({FunctionSheet("设备配置", kDeviceTitles, Json::array({{"after", 502, R"({"a":1})"}}))}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        after = ImportRecords(core, project, root, "dev", next, "true/false", "devices.xlsx",
                              {{"columns", kDeviceColumns}});
        return after.status == 200;
      },
      60s))
      << after.text;
  auto device = [&]() -> Json {
    sql::QueryOption q;
    q.filter = Json{{"tableData", "z1"}};
    std::vector<sql::Row> config;
    if (!db.FindFilter(Ctx{}, project, "table_record", q, sql::Dest(config)) || config.size() != 1) return Json();
    const Json v = config[0].value("device", Json());
    return v.is_string() ? Json::parse(v.get<std::string>(), nullptr, false) : v;
  };
  EXPECT_TRUE(WaitUntil([&] { return device().is_object() && device().value("driver", "") == "after"; }, 30s))
      << device().dump();
  opened->cleanup();
}

}  // namespace
}  // namespace core::archive::testing
