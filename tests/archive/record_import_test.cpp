// The spreadsheet import of records in the running binary on PostgreSQL, with workbooks of openpyxl: what a
// well-formed sheet writes (records, configuration rows, the import entry), the cell conversions, the workbooks
// that end the import before anything is written, existing ids and key fields, unique values within a sheet and
// across parallel imports, replacing the whole table, and uploads that are no honest workbook.
#include <fstream>
#include <set>
#include <thread>

#include "entity/helpers/store_fixture.h"
#include "record_import_core.h"

namespace core::archive::testing {
namespace {

using record::testing::EnvOr;
using record::testing::StatusKiB;

std::vector<Json> Rows(const std::string& project, const std::string& table, const Json& filter = Json::object()) {
  sql::QueryOption q;
  q.filter = filter;
  std::vector<sql::Row> rows;
  auto n = core::testing::SharedStore("postgres")->FindFilter(Ctx{}, project, table, q, sql::Dest(rows));
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
  return rows;
}

// Percent-encodes a query parameter's value.
std::string ImportQueryEscape(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

Json Decoded(const Json& v) { return v.is_string() ? Json::parse(v.get<std::string>(), nullptr, false) : v; }

Json ById(const std::vector<Json>& rows, const std::string& id) {
  for (const auto& r : rows) {
    if (r.value("id", "") == id) return r;
  }
  return Json();
}

class RecordImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (EnvOr("CORE_TEST_PG_HOST", "").empty()) return;
    server = new PropImportCore();
    std::string why;
    if (!server->Start(PgAt::Shared(), &why, kImportPool)) {
      ADD_FAILURE() << why;
      delete server;
      server = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server, nullptr) << "CORE_TEST_PG_HOST is not set, or core did not start";
    project_ = core::testing::RandomName("t_");
    std::string why;
    ASSERT_TRUE(SeedImportProject(*server, project_, &root_, &why)) << why;
  }
  void TearDown() override {
    if (server != nullptr) {
      EXPECT_TRUE(server->UploadFiles().empty()) << server->UploadFiles().front();
      EXPECT_TRUE(server->StrayFiles().empty()) << server->StrayFiles().front();
    }
    if (auto* db = core::testing::SharedStore("postgres")) (void)db->DropDB(Ctx{}, project_);
  }
  Answer Import(const Json& rows, const std::string& switches = "false/false", const Json& titles = kTitles,
                const std::string& file_name = "records.xlsx") {
    return ImportRecords(*server, project_, root_, "t1", RecordBook(titles, rows), switches, file_name);
  }
  std::vector<Json> Records() { return Rows(project_, "t1"); }

  static PropImportCore* server;
  std::string project_;
  std::string root_;
};
PropImportCore* RecordImportTest::server = nullptr;

TEST_F(RecordImportTest, AWellFormedSheetWritesRecordsConfigurationRowsAndOneEntry) {
  auto a = Import(Json::array(
      {{"r1", "c1", "甲", "1", "是", "2023-01-05", "A (1,2)"}, {"r2", "c2", "乙", "2"}, {nullptr, "c3", "丙"}}));
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, Json::parse(R"({"status":"数据导入完成","successCount":3,"failCount":0,"failList":[]})"));
  auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(ById(records, "r1").value("code", ""), "c1");
  EXPECT_EQ(ById(records, "r2").value("name", ""), "乙");
  std::string fresh;
  for (const auto& r : records) {
    if (r.value("code", "") == "c3") fresh = r.value("id", "");
  }
  EXPECT_EQ(fresh.size(), 24u) << "a record without an id gets a new object id";
  for (const std::string& id : std::vector<std::string>{"r1", "r2", fresh}) {
    auto config = Rows(project_, "table_record", {{"tableData", id}});
    ASSERT_EQ(config.size(), 1u) << id;
    EXPECT_EQ(config[0].value("tableInfo", ""), "t1");
  }
  auto entries = Rows(project_, "log", {{"type", "表记录导入"}});
  ASSERT_EQ(entries.size(), 1u);
  const Json& e = entries[0];
  EXPECT_EQ(Decoded(e.value("oldData", Json())), Json::parse(R"({"name":"表:t1"})"));
  EXPECT_EQ(Decoded(e.value("data", Json())), Json::parse(R"({"name":"表记录"})"));
  EXPECT_EQ(e.value("extName", ""), "t1");
  EXPECT_TRUE(e.value("diff", "").ends_with("进行表记录导入,<span style=\"color: blue\">导入3条数据</span>"))
      << e.value("diff", "");
  EXPECT_TRUE(e.value("diff", "").starts_with("root于")) << e.value("diff", "");
  // Each creation has its change-log entry.
  EXPECT_EQ(Rows(project_, "log", {{"type", "表记录增加"}}).size(), 3u);

  // Titles only: nothing written, the entry counts 0.
  auto none = Import(Json::array());
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(none.body["successCount"], 0);
  EXPECT_EQ(none.body["failList"], Json::array());
  EXPECT_EQ(Rows(project_, "log", {{"type", "表记录导入"}}).size(), 2u);
}

// Imported texts take the form JSON writes of the project store: the equality filter that finds a created record
// finds its imported twin, apostrophes and the project id included, and both read back as they were sent.
TEST_F(RecordImportTest, ImportedTextsAreFoundAsCreatedOnesAre) {
  const std::string name = "O'Brien's pump " + project_;
  ASSERT_EQ(Import(Json::array({{"i1", "c1", name}})).status, 200);
  auto created = server->Http("POST", "/core/t/t1/d", project_, root_, Json{{"code", "c2"}, {"name", name}}.dump());
  ASSERT_EQ(created.status, 200) << created.text;
  const Json query{{"filter", {{"name", name}}}, {"project", {{"code", 1}, {"name", 1}}}, {"sort", {{"code", 1}}}};
  auto found = server->Http("GET", "/core/t/t1/d?query=" + ImportQueryEscape(query.dump()), project_, root_);
  ASSERT_EQ(found.status, 200) << found.text;
  ASSERT_EQ(found.body.size(), 2u) << found.text;
  EXPECT_EQ(found.body[0]["code"], "c1");
  EXPECT_EQ(found.body[1]["code"], "c2");
  for (const auto& r : found.body) EXPECT_EQ(r["name"], name) << found.text;
  // Stored alike.
  EXPECT_EQ(ById(Records(), "i1").value("name", ""), Rows(project_, "t1", {{"code", "c2"}}).at(0).value("name", ""));
}

TEST_F(RecordImportTest, CellsConvertByTheirColumns) {
  auto a = Import(Json::array({{"a1", "c1", "n1", "12", "是", "2023/1/5", "Main St (116.4,39.9)"},
                               {"a2", "c2", "n2", "12.0", "True", "2023-01-05"},
                               {"a3", "c3", "n3", "abc", "否"}}));
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["successCount"], 3);
  auto records = Records();
  const Json a1 = ById(records, "a1"), a2 = ById(records, "a2"), a3 = ById(records, "a3");
  EXPECT_EQ(a1["ok"], true);
  EXPECT_TRUE(a2["ok"].is_null()) << a2.dump();
  EXPECT_EQ(a3["ok"], false);
  EXPECT_EQ(a1["n"], 12);
  EXPECT_EQ(a2["n"], 12.0);
  EXPECT_TRUE(a3["n"].is_null()) << a3.dump();
  EXPECT_NE(a1.value("day", Json()).dump().find("2023-01-05"), std::string::npos) << a1.dump();
  EXPECT_EQ(a1["day"], a2["day"]);
  EXPECT_EQ(Decoded(a1["loc"]), Json::parse(R"({"name":"Main St ","lat":39.9,"lng":116.4})"));

  auto bad = Import(Json::array({{"a4", "c4", "n4", "1", "是", "2023.1.5"}}));
  EXPECT_EQ(bad.status, 400) << bad.text;
  EXPECT_EQ(bad.Code(), 120210005) << bad.text;
  EXPECT_EQ(Records().size(), 3u);
}

TEST_F(RecordImportTest, BrokenSheetsEndTheImportNamingTheirColumnOrRow) {
  Json filler = Json::array();
  for (int i = 3; i < 7; ++i) filler.push_back({fmt::format("f{}", i), fmt::format("c{}", i), "名"});
  Json empty_required = filler;
  empty_required.push_back({"f7", "c7", nullptr, "5"});
  // The same empty cell as the last of its row: the row simply ends before it.
  Json last_required = filler;
  last_required.push_back({"f7", "c7"});
  struct Case {
    const char* what;
    Json titles;
    Json rows;
    const char* named;
  };
  const std::vector<Case> cases = {
      {"two equal titles", Json::array({"ID", "编码", "编码"}), Json::array({{"x", "c"}}), "第 3 列"},
      {"equal titles at column 2", Json::array({"编码", "编码"}), Json::array({{"c"}}), "第 2 列"},
      {"a repeated id", kTitles, Json::array({{"d1", "c1", "名"}, {"d1", "c2", "名"}}), "第 4 行存在重复id"},
      {"an empty required cell in row 7", kTitles, empty_required, "第 7 行的必填字段未填"},
      {"an empty required cell ending row 7", kTitles, last_required, "第 7 行的必填字段未填"},
      {"an empty required cell ending row 7 of two titles", Json::array({"编码", "名称"}), Json::array({{"c1"}}),
       "第 3 行的必填字段未填"},
      {"a row of empty optional cells", Json::array({"编码", "数量"}), Json::array({{" ", " "}}),
       "第 3 行的必填字段未填"},
  };
  for (const auto& c : cases) {
    auto a = Import(c.rows, "false/false", c.titles);
    EXPECT_EQ(a.status, 400) << c.what << ": " << a.text;
    EXPECT_EQ(a.Code(), 120210005) << c.what << ": " << a.text;
    EXPECT_NE(a.text.find(c.named), std::string::npos) << c.what << ": " << a.text;
    EXPECT_TRUE(Records().empty()) << c.what;
  }
}

TEST_F(RecordImportTest, ExistingIdsAreRefusedOrUpdatedByTheirKeyField) {
  ASSERT_EQ(Import(Json::array({{"e1", "k1", "旧"}})).status, 200);
  const auto config_before = Rows(project_, "table_record", {{"tableData", "e1"}});
  ASSERT_EQ(config_before.size(), 1u);

  // Without notSkip an existing id is refused, with its row number; the other rows are written.
  auto refused = Import(Json::array({{"e1", "k9", "新"}, {"e2", "k2", "二"}}));
  ASSERT_EQ(refused.status, 200) << refused.text;
  EXPECT_EQ(refused.body["successCount"], 1);
  EXPECT_EQ(refused.body["failCount"], 1);
  ASSERT_EQ(refused.body["failList"].size(), 1u);
  EXPECT_TRUE(refused.body["failList"][0].value("importStatus", "").starts_with("第3行记录编号(e1)错误:"))
      << refused.text;
  EXPECT_EQ(ById(Records(), "e1").value("name", ""), "旧");

  // A taken unique value without notSkip: refused by the key.
  auto taken = Import(Json::array({{nullptr, "k1", "又"}}), "false/false?repeatField=code");
  ASSERT_EQ(taken.status, 200) << taken.text;
  EXPECT_EQ(taken.body["failList"][0].value("importStatus", ""), "唯一字段[code]值已存在") << taken.text;

  // notSkip with repeatField=code: the record holding k1 is updated in place, keeping its id and configuration row.
  auto updated = Import(Json::array({{nullptr, "k1", "新名", "7", "否"}}), "true/false?repeatField=code");
  ASSERT_EQ(updated.status, 200) << updated.text;
  EXPECT_EQ(updated.body["successCount"], 1) << updated.text;
  auto records = Records();
  EXPECT_EQ(records.size(), 2u);
  const Json e1 = ById(records, "e1");
  EXPECT_EQ(e1.value("name", ""), "新名") << e1.dump();
  EXPECT_EQ(e1["n"], 7);
  EXPECT_EQ(e1["ok"], false) << "a false value is written too";
  const auto config_after = Rows(project_, "table_record", {{"tableData", "e1"}});
  ASSERT_EQ(config_after.size(), 1u);
  EXPECT_EQ(config_after[0].value("id", ""), config_before[0].value("id", ""));
  auto changes = Rows(project_, "log", {{"type", "表记录修改"}});
  ASSERT_EQ(changes.size(), 1u);

  // notSkip with an existing id: the record of that id is updated.
  auto by_id = Import(Json::array({{"e2", "k2", "二改"}}), "true/false");
  ASSERT_EQ(by_id.status, 200) << by_id.text;
  EXPECT_EQ(ById(Records(), "e2").value("name", ""), "二改");
}

// The checks read the sheet's rows in blocks: a taken id or value deep in a later block is still found and refused
// with its own row, and every created record's change-log entry is stored before the answer.
TEST_F(RecordImportTest, TakenIdsAndValuesAreFoundInEveryBlockOfRows) {
  ASSERT_EQ(Import(Json::array({{"e1", "k1", "旧"}, {"e2", "k2", "旧"}})).status, 200);
  constexpr int kRows = 450;
  Json rows = Json::array();
  for (int i = 0; i < kRows; ++i) {
    const std::string id = i == 250 ? std::string("e1") : fmt::format("b{}", i);
    const std::string code = i == 420 ? std::string("k2") : fmt::format("bc{}", i);
    rows.push_back({id, code, "名", fmt::format("{}", i)});
  }
  auto a = Import(rows);
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["successCount"], kRows - 2);
  EXPECT_EQ(a.body["failCount"], 2);
  ASSERT_EQ(a.body["failList"].size(), 2u) << a.text;
  EXPECT_TRUE(a.body["failList"][0].value("importStatus", "").starts_with("第253行记录编号(e1)错误:")) << a.text;
  EXPECT_EQ(a.body["failList"][1].value("importStatus", ""), "唯一字段[code]值已存在") << a.text;
  EXPECT_EQ(a.body["failList"][1].value("id", ""), "b420") << a.text;
  EXPECT_EQ(ById(Records(), "e1").value("name", ""), "旧");
  EXPECT_EQ(Records().size(), static_cast<size_t>(kRows));
  EXPECT_EQ(Rows(project_, "log", {{"type", "表记录增加"}}).size(), static_cast<size_t>(kRows));
  EXPECT_EQ(Rows(project_, "log", {{"type", "表记录导入"}}).size(), 2u);
}

// A unique value is stored once whoever brings it: a sheet holding it twice, and 20 clients importing the same
// values at once, each keep one record per value; every other row is refused by the key.
TEST_F(RecordImportTest, UniqueValuesStayUniqueWithinASheetAndAcrossParallelImports) {
  auto twice = Import(Json::array({{nullptr, "d1", "甲"}, {nullptr, "d2", "乙"}, {nullptr, "d1", "丙"}}));
  ASSERT_EQ(twice.status, 200) << twice.text;
  EXPECT_EQ(twice.body["successCount"], 2) << twice.text;
  ASSERT_EQ(twice.body["failList"].size(), 1u) << twice.text;
  EXPECT_EQ(twice.body["failList"][0].value("importStatus", ""), "唯一字段[code]值已存在") << twice.text;
  EXPECT_EQ(twice.body["failList"][0].value("name", ""), "丙") << twice.text;
  std::multiset<std::string> names;
  for (const auto& r : Records()) names.insert(r.value("name", ""));
  EXPECT_EQ(names, (std::multiset<std::string>{"甲", "乙"}));

  constexpr int kClients = 20;
  const std::string book = RecordBook(kTitles, Json::array({{nullptr, "p0", "名"},
                                                            {nullptr, "p1", "名"},
                                                            {nullptr, "p2", "名"},
                                                            {nullptr, "p3", "名"},
                                                            {nullptr, "p4", "名"}}));
  std::vector<Answer> answers(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] { answers[c] = ImportRecords(*server, project_, root_, "t1", book, "false/false"); });
  }
  for (auto& t : clients) t.join();
  int64_t stored = 0;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.text;
    stored += a.body.value("successCount", 0);
    for (const auto& f : a.body.value("failList", Json::array())) {
      EXPECT_EQ(f.value("importStatus", ""), "唯一字段[code]值已存在") << a.text;
    }
  }
  EXPECT_EQ(stored, 5);
  std::multiset<std::string> codes;
  for (const auto& r : Records()) codes.insert(r.value("code", ""));
  EXPECT_EQ(codes, (std::multiset<std::string>{"d1", "d2", "p0", "p1", "p2", "p3", "p4"}));
}

TEST_F(RecordImportTest, ReplaceAllEmptiesTheTableOnlyForAWellFormedSheet) {
  ASSERT_EQ(Import(Json::array({{"o1", "k1", "一"}, {"o2", "k2", "二"}})).status, 200);
  auto refused = Import(Json::array({{"n1", "k1", "新"}}), "false/true", Json::array({"ID", "编码", "编码"}));
  EXPECT_EQ(refused.status, 400) << refused.text;
  EXPECT_EQ(refused.Code(), 120210005);
  EXPECT_EQ(Records().size(), 2u) << "every existing record is still there";

  // The switch from the query when the path segment is blank.
  auto replaced = Import(Json::array({{"n1", "k1", "新"}}), "false/%20?replaceAll=true");
  ASSERT_EQ(replaced.status, 200) << replaced.text;
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("id", ""), "n1");
  EXPECT_TRUE(Rows(project_, "table_record", {{"tableData", "o1"}}).empty());
}

TEST_F(RecordImportTest, UnknownTablesAndCallersWithoutToken) {
  const std::string book = RecordBook(kTitles, Json::array({{"x1", "c1", "名"}}));
  auto unknown = ImportRecords(*server, project_, root_, "nope", book, "false/false");
  EXPECT_EQ(unknown.status, 400) << unknown.text;
  EXPECT_EQ(unknown.Code(), 120010007) << unknown.text;
  auto anonymous = ImportRecords(*server, project_, "", "t1", book, "false/false");
  EXPECT_EQ(anonymous.status, 401) << anonymous.text;
  auto no_file = server->Http("POST", "/core/t/t1/d/import/excel/false/false", project_, root_, "--b--\r\n",
                              {"Content-Type: multipart/form-data; boundary=b"});
  EXPECT_EQ(no_file.status, 400) << no_file.text;
  auto bad_columns =
      ImportRecords(*server, project_, root_, "t1", book, "false/false", "r.xlsx", {{"columns", "{\"a\":"}});
  EXPECT_EQ(bad_columns.status, 400) << bad_columns.text;
  EXPECT_TRUE(Records().empty());
}

TEST_F(RecordImportTest, HostileUploadsGetClearAnswers) {
  // A client file name with traversal names no path: the import runs and leaves no file behind.
  auto traversal = Import(Json::array({{"h1", "c1", "名"}}), "false/false", kTitles, "../../x.xlsx");
  EXPECT_EQ(traversal.status, 200) << traversal.text;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(server->Folder()).parent_path() / "x.xlsx"));
  EXPECT_FALSE(std::filesystem::exists("fileServer/excel"));

  // No zip, and a zip that is no workbook.
  for (const std::string& bytes : std::vector<std::string>{"not a zip at all", std::string("PK\x03\x04garbage", 11)}) {
    auto a = ImportRecords(*server, project_, root_, "t1", bytes, "false/false");
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.Code(), 120210005) << a.text;
  }

  // A relation cell made to look like SQL matches no user.
  auto injected = ImportRecords(
      *server, project_, root_, "t1",
      RecordBook(Json::array({"ID", "编码", "名称", "负责人"}), Json::array({{"h2", "c2", "名", "x' or '1'='1"}})),
      "false/false");
  ASSERT_EQ(injected.status, 200) << injected.text;
  EXPECT_EQ(ById(Records(), "h2").value("owner", Json()), "") << ById(Records(), "h2").dump();
  EXPECT_EQ(Records().size(), 2u);

  // A sheet that inflates past the reader's bound (1 GiB of one row, about a megabyte deflated).
  core::testing::TempDir d;
  const std::string path = d.path() + "/bomb.xlsx";
  ASSERT_TRUE(core::testing::WriteInflatingWorkbook(path, "s"));
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_LT(bytes.size(), 8u << 20);
  const long before = StatusKiB(server->Process().pid(), "VmRSS:");
  auto bomb = ImportRecords(*server, project_, root_, "t1", bytes, "false/true");
  EXPECT_EQ(bomb.status, 400) << bomb.text.substr(0, 300);
  EXPECT_EQ(bomb.Code(), 120210005) << bomb.text.substr(0, 300);
  EXPECT_EQ(Records().size(), 2u) << "refused before anything is written, replaceAll included";
  const long peak = StatusKiB(server->Process().pid(), "VmHWM:");
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak, 256 * 1024) << "resident KiB before " << before << ", peak " << peak;
#else
  (void)before;
  (void)peak;
#endif

  // Columns nested thousands deep, and a path whose table id carries a bad escape or a NUL.
  auto deep = ImportRecords(*server, project_, root_, "t1", RecordBook(kTitles, Json::array()), "false/false", "r.xlsx",
                            {{"columns", std::string(5000, '[') + std::string(5000, ']')}});
  EXPECT_EQ(deep.status, 400) << deep.text.substr(0, 200);
  for (const char* table : {"t1%zz", "t1%00"}) {
    auto a = ImportRecords(*server, project_, root_, table, RecordBook(kTitles, Json::array()), "false/false");
    EXPECT_EQ(a.status, 400) << table << ": " << a.text;
  }
  EXPECT_EQ(Records().size(), 2u);
}

}  // namespace
}  // namespace core::archive::testing
