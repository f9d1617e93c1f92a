// The spreadsheet import of configuration properties while the binary's PostgreSQL (a server of the test's own) is
// stopped under an import of three sheets: the import answers 400 / 120210005, the sheets written before the stop
// stay whole, no upload stays behind, and the next import after the restart goes through.
#include "prop_import_core.h"
#include "sql/client.h"
#include "sql/private_server.h"

namespace core::record::testing {
namespace {

Json Decoded(const Json& v) { return v.is_string() ? Json::parse(v.get<std::string>(), nullptr, false) : v; }

TEST(PropImportFaultTest, AStoppedDatabaseEndsTheImportAndKeepsTheSheetsBefore) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  PropImportCore core;
  std::string why;
  ASSERT_TRUE(core.Start(PgAt{"127.0.0.1", std::to_string(pg.port()), "core", "", "postgres"}, &why)) << why;
  const std::string project = "t_fault";
  std::string root, viewer;
  ASSERT_TRUE(SeedProject(core, project, &root, &viewer, &why)) << why;
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto tags_of = [&](const std::string& asset) -> int64_t {
    sql::QueryOption q;
    q.filter = Json{{"tableData", asset}};
    std::vector<sql::Row> rows;
    if (!opened->client->FindFilter(Ctx{}, project, "table_record", q, sql::Dest(rows))) return -1;
    if (rows.size() != 1) return -2;
    Json device = Decoded(rows[0].value("device", Json()));
    return device.is_object() && device.contains("tags") && device["tags"].is_array()
               ? static_cast<int64_t>(device["tags"].size())
               : 0;
  };

  // Three sheets of many data points: the stop lands after the first is written.
  constexpr int kPoints = 20000;
  Json sheets = Json::array();
  for (const char* asset : {"d1", "d2", "d3"}) {
    Json rows = Json::array({{"标识", "名称"}});
    for (int i = 0; i < kPoints; ++i) rows.push_back({fmt::format("{}_p{}", asset, i), fmt::format("点{}", i)});
    sheets.push_back(Sheet(asset, rows));
  }
  const std::string book = Workbook(Json{{"sheets", sheets}});
  const Json cols = Json::array({{{"title", "标识"}, {"name", "id"}, {"type", "string"}},
                                 {{"title", "名称"}, {"name", "name"}, {"type", "string"}}});
  Answer answer;
  std::thread importer([&] {
    answer = core.Import(project, root, "t1", {{"prop", "device.tags"}, {"columns", cols.dump()}}, book);
  });
  ASSERT_TRUE(WaitUntil([&] { return tags_of("d1") == kPoints; }, 120s));
  ASSERT_EQ(pg.Stop(), 0);
  importer.join();
  EXPECT_EQ(answer.status, 400) << answer.text;
  EXPECT_EQ(answer.Code(), 120210005) << answer.text;
  EXPECT_TRUE(core.UploadFiles().empty());

  ASSERT_EQ(pg.Resume(), 0);
  int64_t d1 = -1;
  ASSERT_TRUE(WaitUntil([&] { return (d1 = tags_of("d1")) >= 0; }, 30s));
  EXPECT_EQ(d1, kPoints);
  EXPECT_LT(tags_of("d3"), kPoints);
  // Served again once the database is back.
  Json small = Json::array({Sheet("d3", Json::array({{"标识", "名称"}, {"x1", "x"}}))});
  Answer after;
  ASSERT_TRUE(WaitUntil([&] {
    after = core.Import(project, root, "t1", {{"prop", "device.tags"}, {"columns", cols.dump()}},
                        Workbook(Json{{"sheets", small}}));
    return after.status == 200;
  }, 30s)) << after.text;
  EXPECT_EQ(tags_of("d3"), 1);
  EXPECT_TRUE(core.UploadFiles().empty());
  opened->cleanup();
}

}  // namespace
}  // namespace core::record::testing
