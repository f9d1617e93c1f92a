// The system variable spreadsheets on PostgreSQL: templates, import, update and export over the routes, with
// workbooks written and read by openpyxl as another tool would, and uploads that are no honest workbook.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <thread>

#include "entity/helpers/store_fixture.h"
#include "excel_fixture.h"
#include "frame/xlsx/reader.h"

namespace core::settings {
namespace {

using core::testing::ReadWorkbook;
using core::testing::WriteSheet;

// These three are compared with the whole Content-Disposition header, so a change in quoting, in
// the percent-encoding of the name or in the case of its hex digits fails the tests as much as a
// different name does.
constexpr const char* kImportDisposition =
    "attachment; filename=\"%E7%B3%BB%E7%BB%9F%E5%8F%98%E9%87%8F%E6%89%B9%E9%87%8F%E5%AF%BC%E5%85%A5%E6%A8%A1%E6%9D%BF"
    ".xlsx\"";
constexpr const char* kUpdateDisposition =
    "attachment; filename=\"%E7%B3%BB%E7%BB%9F%E5%8F%98%E9%87%8F%E6%89%B9%E9%87%8F%E4%BF%AE%E6%94%B9%E6%A8%A1%E6%9D%BF"
    ".xlsx\"";
constexpr const char* kExportDisposition =
    "attachment; filename=\"%E7%B3%BB%E7%BB%9F%E5%8F%98%E9%87%8F%E6%89%B9%E9%87%8F%E5%AF%BC%E5%87%BA%E5%88%97%E8%A1%A8"
    ".xlsx\"";

// The four columns an import or update sheet starts with; Sheet() puts them in row 1. The export
// has its own header of three columns, without the type.
Json Header() { return {"系统变量名称", "系统变量编号", "系统变量类型", "系统变量值"}; }

// Joins the store fixture's database to a running server, so a test sends a workbook through the
// routes and then reads the stored rows and logs directly. The requests and the direct reads use
// the same project_, which is why the counts can be exact.
class SystemVariableExcelTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in StoreTest::SetUp() only returns from that function, so without this check
    // the server would be built on a database that did not come up.
    if (HasFatalFailure()) return;
    // The deleter does nothing because the fixture already holds this client; the default one
    // would delete it when the server lets go of its last copy.
    auto err = s_.Build(std::shared_ptr<sql::Client>(db_, [](sql::Client*) {}), nullptr, nullptr);
    ASSERT_TRUE(err.empty()) << err;
    // The import log is expected to begin with this user's name, so ImportCreatesEveryRowAndLogsIt
    // depends on this row.
    entity::User u;
    u.id = "u1";
    u.name = "张三";
    Put(std::vector<entity::User>{u});
  }

  // not_skip becomes the last segment of the route: "false" leaves a row whose number exists as it
  // is, "true" overwrites it. The name is what the client claims for the file and need not match
  // the path on disk.
  testing::Answer Import(const std::string& path, const std::string& not_skip = "false",
                         const std::string& name = "vars.xlsx", bool token = true) {
    return s_.Upload(project_, "/core/systemVariable/import/excel/" + not_skip, path, name, token);
  }
  testing::Answer Get(const std::string& target) { return s_.Send(project_, "GET", target, {}); }

  // Writes the sheet (header first) and returns its path.
  std::string Sheet(const std::string& name, Json rows) {
    // The header takes sheet row 1, so rows[0] lands in row 2; the row numbers expected in errors
    // and notes count this way.
    Json all = Json::array({Header()});
    for (auto& r : rows) all.push_back(r);
    const std::string p = s_.Path(name);
    // EXPECT rather than ASSERT, here and in the helpers below, because ASSERT returns without a
    // value and compiles only in void functions.
    EXPECT_TRUE(WriteSheet(p, all));
    return p;
  }
  entity::SystemVariable Row(const std::string& id) {
    auto row = s_.server.module->SystemVariable().Store().Get(ctx_, project_, id);
    EXPECT_TRUE(row.has_value()) << row.error().Text();
    // A missing row has already failed the test above; the empty variable only lets the caller's
    // remaining checks run.
    return row ? *row : entity::SystemVariable{};
  }
  int64_t Count() {
    auto page = s_.server.module->SystemVariable().Store().Query(ctx_, project_, sql::QueryOption{});
    EXPECT_TRUE(page.has_value());
    // -1 matches no expected count, so a failed query cannot pass for an empty table.
    return page ? static_cast<int64_t>(page->rows.size()) : -1;
  }
  std::vector<sql::Row> Logs() {
    std::vector<sql::Row> rows;
    EXPECT_TRUE(db_->FindFilter(ctx_, project_, "log", sql::QueryOption{}, sql::Dest(rows)).has_value());
    return rows;
  }
  // The rows openpyxl reads from a download.
  Json Downloaded(const testing::Answer& a) {
    // The random part keeps several downloads within one test from sharing a file.
    const std::string p = s_.Path("download-" + std::to_string(std::random_device{}()) + ".xlsx");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before openpyxl opens it.
    std::ofstream(p, std::ios::binary) << a.body;
    Json book = ReadWorkbook(p);
    std::filesystem::remove(p);
    return book;
  }

  testing::ExcelServer s_;
};

TEST_P(SystemVariableExcelTest, TemplatesDownloadWholeAndLeaveNothingBehind) {
  struct Case {
    const char* target;
    const char* disposition;
  } cases[] = {{"/core/systemVariable/import/excel/template", kImportDisposition},
               {"/core/systemVariable/update/excel/template", kUpdateDisposition}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = s_.Send(project_, "GET", c.target, {}, "", "", false);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.headers.Get("Content-Disposition"), c.disposition);
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    Json book = Downloaded(a);
    ASSERT_FALSE(book.is_null());
    ASSERT_EQ(book["sheets"].size(), 1u);
    EXPECT_EQ(book["sheets"][0]["name"], "Sheet1");
    // Both templates hold the same header and three sample rows, and the sample values are text
    // cells: "2", not 2.
    EXPECT_EQ(book["sheets"][0]["rows"], Json({Header(),
                                               {"系统变量名称1", "系统变量编号1", "number", "2"},
                                               {"系统变量名称2", "系统变量编号2", "number", "2"},
                                               {"系统变量名称3", "系统变量编号3", "number", "4"}}));
    EXPECT_TRUE(s_.WorkFiles().empty());
  }

  // Eight at once: each request has its own file, none is cut or removed under another.
  std::vector<testing::Answer> answers(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    // i is captured by value since the loop goes on changing it. Each thread writes only its own
    // element of a vector that is already full size, so no lock is needed; even indexes fetch the
    // import template, odd ones the update template.
    threads.emplace_back([&, i] { answers[i] = Get(cases[i % 2].target); });
  }
  // The answers may be read only after every thread is joined.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].status, 200) << i;
    const std::string p = s_.Path("concurrent-" + std::to_string(i) + ".xlsx");
    std::ofstream(p, std::ios::binary) << answers[i].body;
    auto book = xlsx::Workbook::Open(p);
    ASSERT_TRUE(book) << i << ": " << book.error().Text();
    auto rows = book->Rows(0);
    ASSERT_TRUE(rows) << i;
    // One header row and three sample rows.
    EXPECT_EQ(rows->size(), 4u) << i;
  }
  EXPECT_TRUE(s_.WorkFiles().empty());
  // A range of the download, as the static route answers it.
  auto ranged = s_.Send(project_, "GET", cases[0].target, {{"Range", "bytes=0-1"}});
  // Byte ranges include both ends, so 0-1 is two bytes: the "PK" that a zip file starts with.
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "PK");
}

TEST_P(SystemVariableExcelTest, ImportCreatesEveryRowAndLogsIt) {
  // A cell given as an object carries a value and a number format. 12.5 shown as 0.00 must be
  // stored as "12.5", not "12.50", and the empty number cell of u4 as "0".
  const std::string p = Sheet("import.xlsx", {{"n1", "u1", "number", 12},
                                              {"n2", "u2", "number", {{"v", 12.5}, {"fmt", "0.00"}}},
                                              {"n3", "u3", "string", "abc"},
                                              {"n4", "u4", "number", nullptr}});
  // Without a token: refused, nothing written.
  auto refused = Import(p, "false", "vars.xlsx", false);
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(Count(), 0);

  auto a = Import(p);
  ASSERT_EQ(a.status, 200) << a.body;
  // Comparing the whole document also fails on an extra or missing key.
  EXPECT_EQ(a.Doc(), Json({{"status", "数据导入完成"}, {"successCount", 4}, {"failCount", 0}, {"failList", Json::array()}}));
  struct Want {
    const char* uid;
    const char* value;
  } wants[] = {{"u1", "12"}, {"u2", "12.5"}, {"u3", "abc"}, {"u4", "0"}};
  // Row() looks up by id, so finding the rows under u1 to u4 shows that the import uses the
  // variable's number as its id.
  for (const auto& w : wants) {
    auto row = Row(w.uid);
    EXPECT_EQ(row.id, w.uid);
    EXPECT_EQ(row.uid, w.uid);
    EXPECT_EQ(row.value, w.value) << w.uid;
  }
  const std::string tail = "导入4条数据</span>";
  // Without this flag the loop would pass when no import log was written at all.
  bool logged = false;
  for (const auto& l : Logs()) {
    if (l.value("type", "") != "系统变量导入") continue;
    std::string diff = l.value("diff", "");
    EXPECT_TRUE(diff.starts_with("张三于")) << diff;
    EXPECT_TRUE(diff.size() >= tail.size() && diff.ends_with(tail)) << diff;
    logged = true;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(s_.WorkFiles().empty());

  // The existing numbers: skipped with a note, or overwritten.
  const std::string again = Sheet("again.xlsx", {{"n1", "u1", "number", 99}, {"n5", "u5", "string", "new"}});
  auto skipped = Import(again, "false");
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(skipped.Doc()["successCount"], 1);
  EXPECT_EQ(skipped.Doc()["failCount"], 1);
  EXPECT_EQ(skipped.Doc()["failList"][0]["importStatus"], "系统变量编号已存在");
  EXPECT_EQ(skipped.Doc()["failList"][0]["uid"], "u1");
  EXPECT_EQ(Row("u1").value, "12");
  // The blanks around the word must not turn it into "false".
  auto overwritten = Import(again, " true ");
  ASSERT_EQ(overwritten.status, 200) << overwritten.body;
  EXPECT_EQ(overwritten.Doc()["successCount"], 2);
  EXPECT_EQ(Row("u1").value, "99");
}

TEST_P(SystemVariableExcelTest, RowsThatStopTheImportWriteNothing) {
  struct Case {
    const char* name;
    Json rows;
    int64_t code;
    // The sheet row at fault, counting the header as row 1: the third data row is row 4.
    int index;
  } cases[] = {
      {"a repeated number in the third data row",
       {{"a", "x1", "number", 1}, {"b", "x2", "number", 2}, {"c", "x1", "number", 3}}, kCodeExcelRepeatedUID, 4},
      {"a name with a blank number", {{"a", "x1", "number", 1}, {"b", "  ", "number", 2}}, kCodeExcelBlankUID, 3},
      {"a blank type", {{"a", "x1", nullptr, 1}}, kCodeExcelBlankType, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Sheet("stop.xlsx", c.rows);
    auto a = Import(p);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.Doc().value("code", 0), c.code) << a.body;
    // The reply is checked only for its code, so the module is called directly to see the row
    // index in the error's data.
    auto direct = s_.server.module->VariableExcel().ImportExcel(ctx_, project_, "", "user", "u1", "false", p);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().data, Json({{"index", c.index}}));
    // In the first case two good rows stand before the repeated number, so the whole sheet has to
    // be checked before the first write.
    EXPECT_EQ(Count(), 0);
  }
}

TEST_P(SystemVariableExcelTest, ValuesThatDoNotConvertFailOnlyTheirRowAndBlankRowsEndTheSheet) {
  // The first value has 20 digits, more than a 64-bit integer holds, and fails alone. The third
  // row has neither name nor number and ends the sheet, so y3 is neither stored nor counted: one
  // success, one failure.
  const std::string p = Sheet("values.xlsx", {{"a", "y1", "number", "99999999999999999999"},
                                              {"b", "y2", "number", 5},
                                              {nullptr, nullptr, "string", "ignored"},
                                              {"c", "y3", "number", 6}});
  auto a = Import(p);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Doc()["successCount"], 1);
  EXPECT_EQ(a.Doc()["failCount"], 1);
  const std::string note = a.Doc()["failList"][0].value("importStatus", "");
  EXPECT_TRUE(note.starts_with("导入的表格中第2行存在错误系统变量数值:")) << note;
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Row("y2").value, "5");

  // A value that does not fit its type ends the import after the rows before it.
  const std::string typed = Sheet("typed.xlsx", {{"d", "y4", "number", 1}, {"e", "y5", "number", "abc"}});
  auto t = Import(typed);
  EXPECT_EQ(t.status, 400);
  EXPECT_EQ(t.Doc().value("code", 0), kCodeVariableValueType) << t.body;
  EXPECT_EQ(Row("y4").value, "1");
  EXPECT_EQ(Count(), 2);
}

TEST_P(SystemVariableExcelTest, UpdateChangesExistingNumbersAndListsUnknownOnes) {
  ASSERT_EQ(Import(Sheet("base.xlsx", {{"a", "z1", "number", 1}, {"b", "z2", "string", "x"}})).status, 200);
  // z1 becomes 7, "missing" is listed as failed and z2 becomes y. The row with a blank name ends
  // the sheet although it has a number, so z9 is not counted and the last row does not turn z1
  // into 8.
  const std::string p = Sheet("update.xlsx", {{"a2", "z1", "number", 7},
                                              {"c", "missing", "number", 1},
                                              {"b", "z2", "string", "y"},
                                              {nullptr, "z9", "number", 1},
                                              {"d", "z1", "number", 8}});
  auto a = s_.Upload(project_, "/core/systemVariable/update/excel", p);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Doc()["status"], "数据修改完成");
  EXPECT_EQ(a.Doc()["successCount"], 2);
  EXPECT_EQ(a.Doc()["failCount"], 1);
  EXPECT_EQ(a.Doc()["failList"][0]["reason"], "查询系统变量(missing)结果为空");
  EXPECT_EQ(Row("z1").value, "7");
  EXPECT_EQ(Row("z1").name, "a2");
  EXPECT_EQ(Row("z2").value, "y");
  EXPECT_TRUE(s_.WorkFiles().empty());
}

TEST_P(SystemVariableExcelTest, ExportListsNameNumberAndValue) {
  ASSERT_EQ(Import(Sheet("base.xlsx", {{"a", "e1", "number", {{"v", 12.5}, {"fmt", "0.00"}}},
                                       {"b", "e2", "string", "text"}}))
                .status,
            200);
  // The query's projection asks for the value field; without it the value column of the export is
  // empty, as checked below.
  auto a = Get("/core/systemVariable?format=xls&query=" + system::testing::Escape(R"({"project":{"value":1}})"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("Content-Disposition"), kExportDisposition);
  Json book = Downloaded(a);
  ASSERT_FALSE(book.is_null());
  EXPECT_EQ(book["sheets"][0]["name"], "Sheet1");
  Json rows = book["sheets"][0]["rows"];
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0], Json({"系统变量名称", "系统变量编号", "系统变量值"}));
  // The rows are compared as a set because the query asks for no order; the size check above keeps
  // a repeated row from hiding in it.
  std::set<std::string> seen;
  for (size_t i = 1; i < rows.size(); ++i) seen.insert(rows[i].dump());
  EXPECT_EQ(seen, (std::set<std::string>{Json({"a", "e1", "12.5"}).dump(), Json({"b", "e2", "text"}).dump()}));
  // Without the value in the projection the value cells stay empty.
  auto bare = Downloaded(Get("/core/systemVariable?format=xls"));
  EXPECT_EQ(bare["sheets"][0]["rows"][1][2], nullptr);

  // A single boolean variable makes the whole export fail with 400 once values are asked for, even
  // though the other two rows could be written.
  auto created = s_.server.Call(project_, "POST", "/core/systemVariable",
                                R"({"name":"flag","uid":"e3","type":"boolean","value":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto refused = Get("/core/systemVariable?format=xls&query=" + system::testing::Escape(R"({"project":{"value":1}})"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Doc().value("message", ""), "该字段不是数字") << refused.body;
  EXPECT_TRUE(s_.WorkFiles().empty());
}

// RSS of this process in KiB.
int64_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // "VmRSS:" is six characters long; atoll skips the blanks after it and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  // Where the line is missing both readings are 0, and the growth check below passes without
  // measuring anything.
  return 0;
}

TEST_P(SystemVariableExcelTest, HostileUploadsAreRefusedAndWriteNothingOutsideTheWorkFolder) {
  const std::string good = Sheet("good.xlsx", {{"a", "h1", "number", 1}});
  // A copy of the good workbook with one part replaced.
  auto with_parts = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& parts) {
    const std::string p = s_.Path(name);
    std::filesystem::copy_file(good, p, std::filesystem::copy_options::overwrite_existing);
    int err = 0;
    zip_t* z = zip_open(p.c_str(), 0, &err);
    EXPECT_NE(z, nullptr);
    for (const auto& [part, content] : parts) {
      // The last argument 0 means libzip neither copies nor frees the buffer, so the content has
      // to live until zip_close() reads it.
      zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
      // The flag replaces a part of the same name; a part the workbook lacks is added.
      EXPECT_GE(zip_file_add(z, part.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    EXPECT_EQ(zip_close(z), 0);
    return p;
  };
  auto with_part = [&](const std::string& name, const std::string& part, const std::string& content) {
    return with_parts(name, {{part, content}});
  };
  {
    std::ofstream(s_.Path("plain.xlsx")) << "name,uid\nn,u\n";
  }
  // 65 MiB of one character: a few hundred KiB packed.
  const std::string bomb = "<sst><si><t>" + std::string(65u << 20, 'a') + "</t></si></sst>";
  // Names the shared strings part explicitly, so the reader is led to the replaced one whatever
  // the copied workbook declared. rId1 is the id the repeated sheets below refer to.
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
      "Target=\"/xl/worksheets/sheet1.xml\"/><Relationship Id=\"rId9\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
      "Target=\"sharedStrings.xml\"/></Relationships>";
  const std::string bomb_path =
      with_parts("bomb.xlsx", {{"xl/_rels/workbook.xml.rels", rels}, {"xl/sharedStrings.xml", bomb}});
  // The upload itself is small, so its refusal has to come from the unpacked size.
  EXPECT_LT(std::filesystem::file_size(bomb_path), 1u << 20);
  // One shared string of 1 MiB in 600 cells of a row (a few KiB packed), and the sheet named 20 times.
  std::string copied_row = "<worksheet><sheetData><row r=\"2\">";
  // Each cell refers to shared string 0. Copied per cell, that would be 600 MiB; eight copies
  // reach the limit of 8388608 bytes and the ninth passes it.
  for (int i = 0; i < 600; ++i) copied_row += "<c t=\"s\"><v>0</v></c>";
  copied_row += "</row></sheetData></worksheet>";
  const std::string copied = with_parts(
      "copied.xlsx", {{"xl/_rels/workbook.xml.rels", rels},
                      {"xl/sharedStrings.xml", "<sst><si><t>" + std::string(1 << 20, 'x') + "</t></si></sst>"},
                      {"xl/worksheets/sheet1.xml", copied_row}});
  std::string twenty = "<workbook xmlns:r=\"urn:r\"><sheets>";
  for (int i = 1; i <= 20; ++i) {
    // Names and sheet ids differ, so only the shared r:id makes these sheets repeats of one part.
    twenty += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i) + "\" r:id=\"rId1\"/>";
  }
  twenty += "</sheets></workbook>";
  const std::string repeated =
      with_parts("repeated.xlsx", {{"xl/_rels/workbook.xml.rels", rels}, {"xl/workbook.xml", twenty}});
  // Read after the test has built its own 65 MiB string, so that memory does not count as growth
  // caused by the imports.
  const int64_t rss_before = ResidentKiB();
  struct Case {
    const char* name;
    std::string path;
    // Every case answers 400; this part of the message tells that the workbook was refused for the
    // intended reason and not an earlier one.
    const char* says;
  } cases[] = {
      {"no zip", s_.Path("plain.xlsx"), "不是有效的zip文件"},
      {"shared strings past 64 MiB", bomb_path, "解压后超过67108864字节"},
      {"a DOCTYPE entity",
       with_part("doctype.xlsx", "xl/worksheets/sheet1.xml",
                 "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><worksheet>"
                 "<sheetData><row r=\"2\"><c t=\"inlineStr\"><is><t>&x;</t></is></c></row></sheetData></worksheet>"),
       "DOCTYPE"},
      {"a shared string copied into every cell", copied, "文字超过8388608字节"},
      {"one sheet part named twenty times", repeated, "指向同一部件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Import(c.path);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_NE(a.Doc().value("message", "").find(c.says), std::string::npos) << a.body;
    EXPECT_EQ(Count(), 0);
  }
  // The bomb was never held whole: far less than its unpacked size stayed resident.
  EXPECT_LT(ResidentKiB() - rss_before, 200 * 1024);

  // A client name that climbs is only a name: the upload imports, and no file of that name appears anywhere.
  auto climbed = Import(good, "false", "../../x.xlsx");
  ASSERT_EQ(climbed.status, 200) << climbed.body;
  EXPECT_EQ(climbed.Doc()["successCount"], 1);
  // The scratch and current folders and their parents must hold no x.xlsx before the run either,
  // since a leftover file would fail this check.
  for (const auto& dir : {s_.scratch, s_.scratch.parent_path(), std::filesystem::current_path(),
                          std::filesystem::current_path().parent_path()}) {
    EXPECT_FALSE(std::filesystem::exists(dir / "x.xlsx")) << dir;
  }
  // Covers the refused uploads as well as the one that imported: neither outcome may leave a work
  // file or a spooled body.
  EXPECT_TRUE(s_.WorkFiles().empty());
  EXPECT_TRUE(std::filesystem::is_empty(s_.scratch / "spool"));
}

// TEST_P cases run only through an instantiation; the value is the dialect the store fixture is
// run with.
INSTANTIATE_TEST_SUITE_P(Dialects, SystemVariableExcelTest, ::testing::Values("postgres"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::settings
