// The operation-log export: the texts of one entry alone, the two writers on files, then GET
// /core/log/export/:type in process against PostgreSQL, read back with openpyxl and pdftotext.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "entity/base.h"
#include "entity/helpers/store_fixture.h"
#include "entity/log.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/auth/token_middleware.h"
#include "frame/http/route_table.h"
#include "oplog/log_export_files.h"
#include "oplog/log_export_text.h"
#include "oplog/module.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "sql/value.h"
#include "support/log_file.h"
#include "support/process.h"
#include "support/xlsx_tool.h"
#include "system/endpoint_fixture.h"
#include "util/time_util.h"

namespace core::oplog {
namespace {

using namespace std::chrono_literals;
using system::testing::Escape;
using system::testing::Reply;
using system::testing::Serve;

// ---- helpers ----

std::string Run(const std::string& cmd) {
  // A command that cannot be started gives an empty text, and its exit code is not looked at.
  // Standard error is captured just where the command redirects it.
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// The text pdftotext reads from the document, in the order it was drawn, with every blank and line end removed:
// a cell's text wrapped over lines reads as one run again.
std::string PdfText(const std::string& path) {
  std::string raw = Run("pdftotext -raw -enc UTF-8 '" + path + "' - 2>/dev/null");
  std::string out;
  for (char ch : raw) {
    // Expected texts must be written the same way: "2024-03-01 08:00:00" followed by "登录" is
    // searched as "2024-03-0108:00:00登录".
    if (ch != ' ' && ch != '\n' && ch != '\r' && ch != '\f' && ch != '\t') out += ch;
  }
  return out;
}

// What pdftotext reports about the document while it reads it (syntax warnings and errors).
std::string PdfWarnings(const std::string& path) { return Run("pdftotext -enc UTF-8 '" + path + "' /dev/null 2>&1"); }

int PdfPages(const std::string& path) {
  const std::string info = Run("pdfinfo '" + path + "' 2>/dev/null");
  auto at = info.find("Pages:");
  // Skips the six characters of "Pages:"; atoi passes over the blanks before the number. An
  // unreadable document has no such line and counts as 0 pages.
  return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + 6);
}

std::string NoBlanks(std::string s) {
  std::erase_if(s, [](char ch) { return ch == ' ' || ch == '\n'; });
  return s;
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- the texts of one entry ----

TEST(LogExportText, OperationTimeKeepsTheOffsetOfItsText) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  };
  // The clock time is copied as written and not converted: 08:00:00+08:00 stays 08:00:00, and
  // fractions are dropped. Dates that do not exist, hour 24, a blank in place of the "T" and a
  // missing offset are refused. The last text is given its length of 22, so the zero byte and the
  // "x" after the "Z" take part.
  const std::vector<Case> cases = {
      {"2024-03-01T08:00:00+08:00", "2024-03-01 08:00:00"},
      {"2024-03-01T08:00:00Z", "2024-03-01 08:00:00"},
      {"2024-12-31T23:59:59-11:30", "2024-12-31 23:59:59"},
      {"2024-03-01T08:00:00.123456+01:00", "2024-03-01 08:00:00"},
      {"2024-02-29T00:00:00+00:00", "2024-02-29 00:00:00"},
      {"", ""},
      {"2024-03-01 08:00:00", ""},
      {"2024-03-01T08:00:00", ""},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-13-01T00:00:00Z", ""},
      {"2024-03-01T24:00:00Z", ""},
      {"yesterday", ""},
      {std::string("2024-03-01T08:00:00Z\0x", 22), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ExportTime(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LogExportText, NamesOfAnEntry) {
  struct Case {
    std::string name;
    Json entry;
    std::string user, content, sheet_object, pdf_object;
  };
  // Sheet and PDF have separate expectations because they fall back differently. With data.name ""
  // and oldData.name "o" the sheet shows "o" but the PDF keeps the empty name. With a dashboard
  // type that has just ext.name "e" the sheet shows "e" and the PDF "空". A table that is present
  // without a title gives "空" in both, while the content still finds "e".
  const std::vector<Case> cases = {
      {"nothing", Json::object(), "", "空", "空", "空"},
      {"no user", {{"type", "登录"}, {"data", {{"name", "d"}}}}, "", "d", "d", "d"},
      {"data first",
       {{"user", {{"name", "张三"}}}, {"data", {{"name", "d"}}}, {"oldData", {{"name", "o"}}}},
       "张三",
       "d",
       "d",
       "d"},
      {"empty data name", {{"data", {{"name", ""}}}, {"oldData", {{"name", "o"}}}}, "", "o", "o", ""},
      {"a number is no name", {{"data", {{"name", 5}}}, {"tableData", {{"name", "r"}}}}, "", "r", "r", "空"},
      {"type outside the groups, only the table",
       {{"type", "操作记录"}, {"table", {{"title", "T-one"}}}},
       "",
       "T-one",
       "T-one",
       "空"},
      {"table group", {{"type", "表修改"}, {"table", {{"title", "T"}}}, {"data", {{"name", "d"}}}}, "", "d", "T", "T"},
      {"table group without the table", {{"type", "表修改"}, {"oldData", {{"name", "o"}}}}, "", "o", "o", "o"},
      {"table group, the table has no title",
       {{"type", "表删除"}, {"table", Json::object()}, {"ext", {{"name", "e"}}}},
       "",
       "e",
       "空",
       "空"},
      {"event group",
       {{"type", "事件增加"}, {"event", {{"name", "ev"}}}, {"data", {{"name", "d"}}}},
       "",
       "d",
       "ev",
       "ev"},
      {"dashboard group", {{"type", "编辑资产画面"}, {"dashboard", {{"name", "db"}}}}, "", "db", "db", "db"},
      {"dashboard type without the dashboard", {{"type", "分享画面"}, {"ext", {{"name", "e"}}}}, "", "e", "e", "空"},
      {"record group",
       {{"type", "表记录修改"}, {"ext", {{"name", "rec"}}}, {"data", {{"name", "d"}}}},
       "",
       "d",
       "rec",
       "rec"},
      {"record group, ext name no text",
       {{"type", "表记录删除"}, {"ext", {{"name", 1}}}, {"data", {{"name", "d"}}}},
       "",
       "d",
       "d",
       "d"},
      {"user without name", {{"user", {{"id", "u1"}}}}, "", "空", "空", "空"},
      {"not objects", {{"user", "u1"}, {"data", "x"}, {"table", "t"}}, "", "空", "空", "空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExportUser(c.entry), c.user);
    EXPECT_EQ(ExportContent(c.entry), c.content);
    EXPECT_EQ(ExportSheetObject(c.entry), c.sheet_object);
    EXPECT_EQ(ExportPdfObject(c.entry), c.pdf_object);
  }
}

TEST(LogExportText, DescriptionLosesItsMarkupOnly) {
  struct Case {
    std::string diff, want;
  };
  // A tag runs from "<" to the next ">" with at least one character between them. So "a<>b" stays
  // whole, but in "a<>b>c" the piece "<>b>" goes and "ac" is left. Entities such as &lt; are kept
  // as they stand, no-break spaces inside become plain ones, and blanks at both ends are trimmed,
  // the ideographic space included.
  const std::vector<Case> cases = {
      {"<b>a</b>&amp;\u00a0b", "a&amp; b"},
      {"&nbsp;x&lt;y&gt;", "&nbsp;x&lt;y&gt;"},
      {"  <p>\n a \n</p>  ", "a"},
      {"a<>b", "a<>b"},
      {"a<>b>c", "ac"},
      {"a<\n>b", "ab"},
      {"<span\nclass=\"x\">t</span>", "t"},
      {"1 < 2 and 3", "1 < 2 and 3"},
      {"x > y", "x > y"},
      {"a<b", "a<b"},
      {"\u00a0\u3000 inner\u00a0space \u00a0", "inner space"},
      {"<<<>", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diff);
    EXPECT_EQ(ExportDescription(c.diff), c.want);
  }
  // Two megabytes of nested brackets: linear, and nothing left.
  const std::string nested = Repeat("<<<>", 512 * 1024);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ExportDescription(nested), "");
  // No bracket is ever closed here, so the text must come back unchanged. Searching to the end
  // again from each "<" would take quadratic time, which the limit below would show.
  EXPECT_EQ(ExportDescription(Repeat("<", 2 << 20)), Repeat("<", 2 << 20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(LogExportText, FiltersPrintInTheDefaultTextForm) {
  struct Case {
    Json value;
    std::string want;
  };
  // Keys print in sorted order and null prints as <nil>. Numbers take their shortest form, with an
  // exponent once they are large or small enough: 1000000 becomes 1e+06 and 0.00001 becomes 1e-05,
  // while -123456 and 0.0001 are written out.
  const std::vector<Case> cases = {
      {Json::object(), "map[]"},
      {Json{{"type", "登录"}, {"a", 1}}, "map[a:1 type:登录]"},
      {Json{{"$and", {{{"user", "u1"}}, {{"tableData", nullptr}}}}}, "map[$and:[map[user:u1] map[tableData:<nil>]]]"},
      {Json{{"n", 1.5}, {"big", 1000000}, {"small", 0.0001}, {"tiny", 0.00001}, {"neg", -123456}, {"b", true}},
       "map[b:true big:1e+06 n:1.5 neg:-123456 small:0.0001 tiny:1e-05]"},
      {Json{{"x", 12345678.5}}, "map[x:1.23456785e+07]"},
      {Json::array({"a", Json::array()}), "[a []]"},
      {Json(), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultText(c.value), c.want) << c.value.dump();
  // A time value prints as local clock time with its offset and zone.
  auto t = entity::ParseLocal("2024-03-01 08:00:00");
  ASSERT_TRUE(t.has_value());
  // The comparison ends after the seconds because the offset and zone that follow depend on the
  // machine's time zone.
  const std::string printed = DefaultText(Json{{"time", {{"$gte", sql::TimeValue(t->SysTime())}}}});
  EXPECT_TRUE(printed.starts_with("map[time:map[$gte:2024-03-01 08:00:00 ")) << printed;
}

TEST(LogExportText, FileNamesFollowTheClock) {
  auto t = entity::ParseLocal("2024-03-01 08:05:09");
  ASSERT_TRUE(t.has_value());
  // Each part keeps its leading zeros, so 08:05:09 becomes 080509 and the length of the name is
  // fixed; ExpectFileReply relies on that.
  EXPECT_EQ(ExportFileName(*t, ".xlsx"), "20240301-080509.xlsx");
  EXPECT_EQ(ExportFileName(*t, ".pdf"), "20240301-080509.pdf");
}

// ---- the writers ----

class LogExportFiles : public ::testing::Test {
 protected:
  core::testing::TempDir dir_;
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }
};

TEST_F(LogExportFiles, SheetFailsOnATimeItCannotRead) {
  auto w = NewSheetExport(Path("a.xlsx"));
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  // A good row goes in first, which shows that the refusals below come from the time text and not
  // from a writer that takes no rows.
  ASSERT_TRUE((*w)->Row(Ctx{}, {{"time", "2024-03-01T08:00:00+08:00"}, {"type", "登录"}}).has_value());
  // A blank in place of the "T", no time at all, and a time that is a number: the sheet stops on
  // all three, whereas the PDF writer goes on with the zero time.
  for (const Json& bad : {Json{{"time", "2024-03-01 08:00:00"}}, Json{{"type", "登录"}}, Json{{"time", 5}}}) {
    auto st = (*w)->Row(Ctx{}, bad);
    ASSERT_FALSE(st.has_value()) << bad.dump();
    EXPECT_TRUE(st.error().Text().starts_with("解析时间字符串错误:")) << st.error().Text();
    EXPECT_FALSE(st.error().IsResponse());
  }
}

TEST_F(LogExportFiles, SheetCellsAreTextsAndLongOnesAreCut) {
  const std::string path = Path("b.xlsx");
  auto w = NewSheetExport(path);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  // The limit counts characters, not bytes: "长" takes three bytes in UTF-8, so a cut at 32767
  // bytes would leave fewer than 11,000 of them. 32767 is the most a spreadsheet cell can hold.
  const std::string long_diff = Repeat("长", 40000);
  ASSERT_TRUE((*w)->Row(Ctx{}, {{"time", "2024-03-01T08:00:00Z"},
                                {"type", "1"},
                                {"remoteAddr", "1.2.3.4"},
                                {"diff", long_diff},
                                {"data", {{"name", "007"}}}})
                  .has_value());
  // The workbook is read back after Finish, which completes the file.
  ASSERT_TRUE((*w)->Finish().has_value());
  auto book = core::testing::ReadWorkbook(path);
  ASSERT_TRUE(book.is_object());
  const Json& rows = book["sheets"][0]["rows"];
  ASSERT_EQ(rows.size(), 2u);
  // "007" and "1" come back as strings with their zeros, so no cell was turned into a number. The
  // entry has no user, which leaves the second cell empty, and data.name fills both the content
  // and the object.
  EXPECT_EQ(rows[1], Json::array({"2024-03-01 08:00:00", nullptr, "1", "1.2.3.4", "007", "007", Repeat("长", 32767)}));
}

TEST_F(LogExportFiles, PdfPrintsTheZeroTimeAndWrapsLongTextsOverPages) {
  const std::string path = Path("c.pdf");
  ExportFont font;
  font.path = std::string(kDefaultExportFont);
  auto w = NewPdfExport(path, font);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  // Unlike the sheet, the PDF accepts a time it cannot read; the row still counts as written.
  ASSERT_TRUE((*w)->Row(Ctx{}, {{"time", "not a time"}, {"type", "登录"}}).has_value());
  const std::string long_text = Repeat("中文字符", 5000);  // 20,000 characters
  ASSERT_TRUE((*w)->Row(Ctx{}, {{"time", "2024-03-01T08:00:00+08:00"},
                                {"type", "表记录修改"},
                                {"diff", long_text},
                                {"user", {{"name", "张三"}}}})
                  .has_value());
  // Text the fonts cannot show is drawn as replacements, never breaks the document.
  ASSERT_TRUE(
      (*w)->Row(Ctx{}, {{"time", "2024-03-01T08:00:00Z"}, {"diff", std::string("a\x01\xff\xf0\x9f\x98\x80z\0y", 10)}})
          .has_value());
  // The capture starts after the first unreadable time was already written, yet the expected count
  // is 1 + 50 = 51. The writer must therefore count such rows and warn once for the document, not
  // at the row where the first one occurs.
  core::testing::LogFile log(Path("c.log"));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*w)->Row(Ctx{}, {{"time", "still not a time"}}).has_value());
  ASSERT_TRUE((*w)->Finish().has_value());
  // 51 times it could not read: one warning line for the document, none at error level.
  const std::string lines = log.Finish();
  EXPECT_EQ(lines.find("level=ERROR"), std::string::npos) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("解析时间字符串错误"), std::string::npos) << lines;
  EXPECT_NE(lines.find("51"), std::string::npos) << lines;
  const std::string text = PdfText(path);
  // The zero time is followed directly by the type, because this entry has no user and an empty
  // cell leaves nothing in the extracted text.
  EXPECT_NE(text.find("0001-01-0100:00:00登录"), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("2024-03-0108:00:00张三表记录修改"), std::string::npos) << text.substr(0, 400);
  // Found as one run only if nothing else is drawn between the pieces of the cell, neither at a
  // line end nor where a page ends.
  EXPECT_NE(text.find(long_text), std::string::npos);
  EXPECT_GT(PdfPages(path), 20);
  // The embedded font's ToUnicode map is one a reader takes: text extraction reports nothing about it.
  EXPECT_EQ(PdfWarnings(path), "");
}

// The dark pixels of the document's first page rendered in grey at 50 dpi.
size_t DarkPixels(const std::string& pdf) {
  // With -singlefile pdftoppm adds the ending to the given root and no page number, so "x.pdf" is
  // rendered to "x.pdf.pgm".
  const std::string out = pdf + ".pgm";
  Run("pdftoppm -gray -r 50 -f 1 -l 1 -singlefile '" + pdf + "' '" + pdf + "' 2>/dev/null");
  std::ifstream f(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // "P5\n<w> <h>\n255\n" and the pixels.
  size_t at = 0;
  // Four separators end the four header fields: the magic, the width, the height and the largest
  // value. The step after the fourth one leaves "at" on the first pixel.
  for (int fields = 0; fields < 4 && at < bytes.size(); ++at) {
    if (bytes[at] == '\n' || bytes[at] == ' ') ++fields;
  }
  size_t dark = 0;
  // A largest value of 255 means one byte for each pixel, so bytes and pixels can be counted
  // alike. If no picture was made, the result is 0.
  for (size_t i = at; i < bytes.size(); ++i) dark += static_cast<unsigned char>(bytes[i]) < 128 ? 1 : 0;
  return dark;
}

TEST_F(LogExportFiles, PdfShowsGlyphsBuiltOfParts) {
  // Most CJK glyphs of the font are composites: a document that embedded only the glyphs named by the text would
  // show these blank.
  ExportFont font;
  font.path = std::string(kDefaultExportFont);
  // Index 0 is the document with the header alone and index 1 the one with 600 characters added.
  // Comparing the two takes out the ink that both have in common.
  size_t dark[2] = {0, 0};
  for (int with_row = 0; with_row < 2; ++with_row) {
    const std::string path = Path("glyphs" + std::to_string(with_row) + ".pdf");
    auto w = NewPdfExport(path, font);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    if (with_row == 1) {
      ASSERT_TRUE((*w)->Row(Ctx{}, {{"time", "2024-03-01T08:00:00Z"}, {"diff", Repeat("字符张", 200)}}).has_value());
    }
    ASSERT_TRUE((*w)->Finish().has_value());
    dark[with_row] = DarkPixels(path);
  }
  // Measured: about 10,800 more dark pixels with the glyphs whole, about 3,400 (borders and stray parts) without.
  EXPECT_GT(dark[1], dark[0] + 7000) << dark[0] << " " << dark[1];
}

TEST_F(LogExportFiles, PdfRefusesAFontItCannotUse) {
  const std::string not_font = Path("font.ttf");
  WriteFile(not_font, "this is no font at all");
  std::filesystem::create_directory(Path("folder.ttf"));
  // A path that does not exist, a file that holds no font, a folder and an empty path. All four
  // must fail when the writer is made, before any row is given to it.
  for (const std::string& font_path : {Path("missing.ttf"), not_font, Path("folder.ttf"), std::string()}) {
    SCOPED_TRACE(font_path);
    ExportFont font;
    font.path = font_path;
    auto w = NewPdfExport(Path("d.pdf"), font);
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().Text().find("OperationLog.ExportFont"), std::string::npos) << w.error().Text();
    // Path("") is the temporary folder with a slash at its end, so this finds any path below that
    // folder in the message.
    EXPECT_EQ(w.error().Text().find(Path("")), std::string::npos) << "the reply names no server path";
  }
}

// ---- the route against PostgreSQL ----

class FixedPermissions : public LogPermissions {
 public:
  Result<std::vector<LogSelector>> GetFilterIDs(const Ctx&, std::string_view, const std::string& user) const override {
    // A user without an entry gets an empty list and not an error, so a test has to name just the
    // users whose rights matter to it.
    auto it = selectors.find(user);
    return it == selectors.end() ? std::vector<LogSelector>{} : it->second;
  }
  Result<Json> GetUserInfo(const Ctx&, std::string_view, const entity::User&) const override {
    return Json{{"tableFilterPermission", Json::array()}};
  }
  Result<std::vector<LogSelector>> QueryTableDataDeptByDept(const Ctx&, std::string_view, const std::string&,
                                                            const Json&) const override {
    return std::vector<LogSelector>{};
  }
  // Filled by Seed after BuildModule has handed the object to the module. Both hold the same
  // object through shared pointers, so later changes take effect without building the module
  // again.
  std::map<std::string, std::vector<LogSelector>> selectors;
};

class NoDepartments : public RecordDepartments {
 public:
  Result<std::vector<std::string>> QueryTableDataDept(const Ctx&, std::string_view, const entity::TableSchema&,
                                                      const std::string&) const override {
    return std::vector<std::string>{};
  }
};

// What the export reads of an entry.
const Json kProjection = {{"time", 1},    {"type", 1}, {"remoteAddr", 1}, {"diff", 1},        {"data", 1},
                          {"oldData", 1}, {"ext", 1},  {"user.name", 1},  {"table.title", 1}, {"dashboard.name", 1}};

// Each test gets a module with its routes on an in-process engine, over the store of the base
// fixture. Tests send requests with Call or Export, read the answered file back with Rows or Pdf,
// and look up what the export recorded about itself with ExportEntries.
class LogExportTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here before the store is used.
    if (HasFatalFailure()) return;
    // The module comes before the data because Seed posts two entries through the engine built
    // here.
    BuildModule(std::string(kDefaultExportFont));
    Seed();
  }

  // Can be called again within a test: it replaces the module and the engine, so later requests
  // run with the new font, while the seeded entries stay in the store.
  void BuildModule(const std::string& font) {
    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";  // nothing listens: the dependency list stays absent
    o.timeout = 1s;
    auto setting = settings::SettingStore::New(nullptr, db(), nullptr, o);
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    LogStoreDeps deps;
    deps.db = db();
    deps.settings = *setting;
    deps.departments = std::make_shared<NoDepartments>();
    LogReadDeps reads;
    reads.permissions = perms_;
    reads.export_font = font;
    // A subfolder of its own, so that ExpectFileReply can take anything found in it as a leftover
    // and not mistake the answer files, which lie one level up.
    reads.export_folder = folder_.path() + "/uploads";
    module_ = std::make_unique<Module>(auther_, core::SystemClock(), deps, "root", reads);
    http::RouteTable table({"/core/log"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    // The guard is put in front of the routes here, so that a request without a token is answered
    // with 401.
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
  }

  // Users u1 (plain, sees the records of table t2) and 张三; tables t1 "T-one" and t2; entries e1..e5 written
  // through the store, two more through POST /core/log.
  void Seed() {
    entity::User u1;
    u1.id = "u1";
    u1.name = "普通用户";
    entity::User zs;
    zs.id = "zs";
    zs.name = "张三";
    Put(std::vector<entity::User>{u1, zs});
    entity::Table t1;
    t1.id = "t1";
    t1.title = "T-one";
    entity::Table t2;
    t2.id = "t2";
    t2.title = "T-two";
    Put(std::vector<entity::Table>{t1, t2});
    auto entry = [](std::string id, std::string type, std::string time) {
      entity::Log e;
      e.id = std::move(id);
      e.type = std::move(type);
      e.remote_addr = "10.0.0.1";
      auto t = entity::ParseLocal(time);
      EXPECT_TRUE(t.has_value()) << time;
      // EXPECT does not leave the lambda, and ASSERT cannot be used in one that returns a value,
      // so the time is tested again before it is read.
      if (t) e.time = *t;
      return e;
    };
    // The five entries get rising times in the past, while the two posted ones take the current
    // time. Sorted by time they are rows 1 to 5 and then 6 and 7 of a sheet.
    auto e1 = entry("e1", "表增加", "2024-03-01 08:00:00");
    e1.user_id = "zs";
    e1.table_id = "t1";
    e1.table_data_id = "r1";
    e1.data = R"({"name":"alpha"})";
    e1.diff = "<b>a</b>&amp;\u00a0b";
    // Has neither a user nor a table_data_id. It therefore tests the empty operator cell and also
    // counts as an entry of no record, which a plain user may see.
    auto e2 = entry("e2", "操作记录", "2024-03-02 09:30:15");
    e2.table_id = "t1";
    e2.diff = "&nbsp;kept";
    auto e3 = entry("e3", "表删除", "2024-03-03 10:00:00");
    e3.user_id = "u1";
    e3.table_id = "t2";
    e3.table_data_id = "x1";
    // The name is in old_data alone, so the content "gone" shows the step from data to oldData.
    e3.old_data = R"({"name":"gone"})";
    e3.diff = "three";
    auto e4 = entry("e4", "表记录修改", "2024-03-04 11:00:00");
    e4.user_id = "zs";
    e4.table_id = "t1";
    e4.table_data_id = "r9";
    // With a table title and a name in ext both present, this entry shows which one the content
    // takes and which one the object takes.
    e4.ext = R"({"name":"记录九"})";
    e4.diff = "four";
    // A dashboard type without a dashboard: the object has to come from data.name.
    auto e5 = entry("e5", "分享画面", "2024-03-05 12:00:00");
    e5.user_id = "zs";
    e5.data = R"({"name":"shared"})";
    e5.diff = "five";
    Put(std::vector<entity::Log>{e1, e2, e3, e4, e5});
    for (const char* body : {R"({"type":"登录","diff":"posted one"})", R"({"type":"登出","diff":"posted two"})"}) {
      auto r = Call("POST", "/core/log", "zs", body);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    perms_->selectors["u1"] = {LogSelector{"t2", nullptr, true}};
  }

  std::shared_ptr<sql::Client> db() {
    // The deleter does nothing, because the client stays with the base fixture; a module that is
    // released must not delete it.
    return std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& user, std::string body = "",
             std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("x-request-project", project_);
    // An empty user sends the request without a token, which is how the tests reach the 401
    // answers.
    if (!user.empty())
      extra.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user));
    return Serve(*engine_, method, target, extra, std::move(body));
  }
  Reply Export(const std::string& type, const Json& query, const std::string& user = "root") {
    // The type goes into the path as given, so callers write it already escaped, as in "excel%20".
    // The query is escaped here.
    return Call("GET", "/core/log/export/" + type + "?query=" + Escape(query.dump()), user);
  }
  // The option selecting the seeded entries in time order.
  static Json Seeded(Json filter = Json::object()) {
    // Exports write entries of this type to the same log. Without the condition a second export in
    // a test would also list the record of the first, and the row counts would shift. It
    // overwrites any "type" the passed filter has.
    filter["type"] = {{"$ne", "导出操作日志"}};
    return {{"filter", filter}, {"project", kProjection}, {"sort", {{"time", 1}}}};
  }
  // The rows of the answered workbook.
  Json Rows(const Reply& r) {
    const std::string path = folder_.path() + "/answer.xlsx";
    WriteFile(path, r.body);
    Json book = core::testing::ReadWorkbook(path);
    EXPECT_TRUE(book.is_object()) << "openpyxl could not read the answer";
    // An empty array lets the caller fail on its own size check; reading "sheets" from something
    // that is no object would go wrong first.
    if (!book.is_object()) return Json::array();
    EXPECT_EQ(book["sheets"].size(), 1u);
    EXPECT_EQ(book["sheets"][0]["name"], "Sheet1");
    return book["sheets"][0]["rows"];
  }
  std::string Pdf(const Reply& r, int* pages = nullptr) {
    const std::string path = folder_.path() + "/answer.pdf";
    WriteFile(path, r.body);
    if (pages != nullptr) *pages = PdfPages(path);
    return PdfText(path);
  }
  // The stored entries of the exports, oldest first.
  std::vector<entity::Log> ExportEntries() {
    // The model is passed by pointer to the query, so it is kept for the whole run and built once.
    static const sql::TableModel model = entity::Log::Model();
    sql::QueryOption q;
    q.filter = Json{{"type", "导出操作日志"}};
    q.sort = {{"time", 1}};
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, "log", q, sql::Dest(rows, &model));
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    std::vector<entity::Log> out;
    for (const auto& r : rows) {
      entity::Log e;
      EXPECT_TRUE(e.FromRow(r).has_value());
      out.push_back(std::move(e));
    }
    return out;
  }
  void ExpectFileReply(const Reply& r, std::string_view ending) {
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.headers.Get("Content-Transfer-Encoding"), "binary");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache");
    const std::string disposition = r.headers.Get("Content-Disposition");
    const std::string prefix = "attachment; filename=";
    ASSERT_TRUE(disposition.starts_with(prefix)) << disposition;
    // For a sheet this is a name like "20240301-080509.xlsx": eight digits, a hyphen at index 8
    // and six digits make 15 characters before the ending. The length is asserted first, so the
    // reads by position below stay inside the text.
    const std::string name = disposition.substr(prefix.size());
    // YYYYMMDD-hhmmss and the ending, from the local clock.
    ASSERT_EQ(name.size(), 15 + ending.size()) << name;
    EXPECT_TRUE(name.ends_with(ending)) << name;
    EXPECT_EQ(name[8], '-') << name;
    // Just the year is compared, since the seconds may have moved on since the file was named.
    EXPECT_EQ(name.substr(0, 4), util::Now(*SystemClock()).Format("YYYY")) << name;
    // Nothing stays in the export folder.
    std::error_code ec;
    // With the error code given, a folder that does not exist yields an empty loop in place of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(folder_.path() + "/uploads", ec)) {
      ADD_FAILURE() << "left behind: " << e.path();
    }
  }

  core::testing::TempDir folder_;
  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<FixedPermissions> perms_ = std::make_shared<FixedPermissions>();
  // Members are destroyed in reverse order of declaration: the engine goes first, then the module
  // whose handlers it calls, then the permissions, the auther and the folder. Keep the engine
  // last.
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_P(LogExportTest, SpreadsheetHoldsOneTextRowPerEntryInTheQueryOrder) {
  auto r = Export("excel", Seeded());
  ExpectFileReply(r, ".xlsx");
  const Json rows = Rows(r);
  // One header row, five seeded entries and two posted ones.
  ASSERT_EQ(rows.size(), 8u) << rows.dump();
  EXPECT_EQ(rows[0], Json::array({"操作时间", "操作人", "操作类型", "操作IP", "内容", "操作对象", "操作内容"}));
  EXPECT_EQ(rows[1], Json::array({"2024-03-01 08:00:00", "张三", "表增加", "10.0.0.1", "alpha", "T-one", "a&amp; b"}));
  // No user: the operator cell is empty; only table.title: content and object are the title.
  EXPECT_EQ(rows[2],
            Json::array({"2024-03-02 09:30:15", nullptr, "操作记录", "10.0.0.1", "T-one", "T-one", "&nbsp;kept"}));
  EXPECT_EQ(rows[3], Json::array({"2024-03-03 10:00:00", "普通用户", "表删除", "10.0.0.1", "gone", "T-two", "three"}));
  // The two columns choose differently here: the content takes the table title before ext.name,
  // while the object of a record type takes ext.name.
  EXPECT_EQ(rows[4], Json::array({"2024-03-04 11:00:00", "张三", "表记录修改", "10.0.0.1", "T-one", "记录九", "four"}));
  EXPECT_EQ(rows[5], Json::array({"2024-03-05 12:00:00", "张三", "分享画面", "10.0.0.1", "shared", "shared", "five"}));
  // The posted ones: now, in the caller's name.
  EXPECT_EQ(rows[6][1], "张三");
  EXPECT_EQ(rows[6][2], "登录");
  EXPECT_EQ(rows[7][6], "posted two");

  // The reversed order, and a page of it.
  Json query = Seeded();
  query["sort"] = {{"time", -1}};
  // Newest first, the two posted entries lead. Skipping them and taking two gives e5 and then e4,
  // with the header as a third row.
  query["skip"] = 2;
  query["limit"] = 2;
  const Json page = Rows(Export("excel", query));
  ASSERT_EQ(page.size(), 3u) << page.dump();
  EXPECT_EQ(page[1][6], "five");
  EXPECT_EQ(page[2][6], "four");
}

// Whatever the caller projects (nothing, or columns the files do not show), the files show every column of the
// entries: the rows equal those of the full projection, and the PDF logs nothing per entry.
TEST_P(LogExportTest, TheFilesReadTheColumnsTheyShowWhateverTheProjection) {
  Json full = Seeded();
  // Five entries in time order are the seeded ones with fixed times, which keeps the posted ones
  // out of the comparison.
  full["limit"] = 5;
  const Json want = Rows(Export("excel", full));
  ASSERT_EQ(want.size(), 6u) << want.dump();
  EXPECT_EQ(want[1][0], "2024-03-01 08:00:00");
  // No projection, one column alone, the time explicitly left out, and columns that no file shows.
  // The null value stands for a query without "project".
  for (const Json& project : {Json(), Json{{"type", 1}}, Json{{"time", 0}}, Json{{"id", 1}, {"user.phone", 1}}}) {
    SCOPED_TRACE(project.dump());
    Json query = full;
    query.erase("project");
    if (!project.is_null()) query["project"] = project;
    auto r = Export("excel", query);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(Rows(r), want);
  }
  Json bare = full;
  bare.erase("project");
  // Had the time column not been read, the PDF would still answer 200 with zero times and the
  // warning would be the sign of it, so the log is captured for this one export.
  core::testing::LogFile log(folder_.path() + "/pdf.log");
  auto pdf = Export("pdf", bare);
  const std::string lines = log.Finish();
  ASSERT_EQ(pdf.status, 200);
  EXPECT_NE(Pdf(pdf).find("2024-03-0108:00:00"), std::string::npos);
  EXPECT_EQ(lines.find("解析时间字符串错误"), std::string::npos) << lines;
}

TEST_P(LogExportTest, EveryOtherTypeIsAPdf) {
  // Just the exact word "excel" gives a spreadsheet: another case, the file ending or a trailing
  // blank gives a PDF. The last two carry an escaped line end and "..", and the checks on the file
  // name and folder show that neither gets into them.
  for (const std::string type : {"pdf", "Excel", "xlsx", "excel%20", "a%0D%0Ab", "..%2F..%2Fetc"}) {
    SCOPED_TRACE(type);
    auto r = Export(type, Seeded());
    ExpectFileReply(r, ".pdf");
    ASSERT_TRUE(r.body.starts_with("%PDF-")) << r.body.substr(0, 40);
    const std::string text = Pdf(r);
    for (auto h : kExportHeaders) EXPECT_NE(text.find(h), std::string::npos) << h;
    // Each row is the seven cells run together without blanks, so the description "a&amp; b" reads
    // "a&amp;b" here.
    for (const char* row : {"2024-03-0108:00:00张三表增加10.0.0.1alphaT-onea&amp;b",
                            // PDF object of an entry outside the groups with only the table: "空".
                            "2024-03-0209:30:15操作记录10.0.0.1T-one空&nbsp;kept",
                            "2024-03-0310:00:00普通用户表删除10.0.0.1goneT-twothree",
                            "2024-03-0411:00:00张三表记录修改10.0.0.1T-one记录九four",
                            // A dashboard type without its dashboard falls back to data.name.
                            "2024-03-0512:00:00张三分享画面10.0.0.1sharedsharedfive"}) {
      EXPECT_NE(text.find(row), std::string::npos) << row << " in " << text.substr(0, 600);
    }
  }
}

TEST_P(LogExportTest, AnEmptySelectionGivesTheHeaderAndARecordOfSuccess) {
  const Json query = {{"filter", {{"type", "no such type"}}}, {"project", kProjection}};
  const Json sheet = Rows(Export("excel", query));
  ASSERT_EQ(sheet.size(), 1u) << sheet.dump();
  EXPECT_EQ(sheet[0][0], "操作时间");
  int pages = 0;
  const std::string text = Pdf(Export("pdf", query), &pages);
  // Compared as a whole and not searched, so nothing besides the seven headers may be drawn, such
  // as a title or a page number.
  EXPECT_EQ(text, NoBlanks("操作时间操作人操作类型操作IP内容操作对象操作内容")) << text;
  EXPECT_EQ(pages, 1);

  auto stored = ExportEntries();
  // One record for the sheet and one for the PDF: an export that found nothing is still recorded
  // as a success.
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& e : stored) {
    EXPECT_EQ(e.message.value_or(""), "导出操作日志");
    EXPECT_EQ(e.user_id, "root");
    const std::string diff = e.diff.value_or("");
    EXPECT_TRUE(diff.starts_with("root于")) << diff;
    // The filter stands in brackets in the form DefaultText gives it, hence the double bracket.
    // The projection of the query is not part of it.
    EXPECT_TRUE(diff.ends_with("导出操作日志[map[type:no such type]]成功")) << diff;
  }
  // The client address as the list handler reads it: the first of X-Forwarded-For.
  auto r = Call("GET", "/core/log/export/excel?query=" + Escape(query.dump()), "root", "",
                {{"X-Forwarded-For", "203.0.113.7, 10.0.0.9"}});
  ASSERT_EQ(r.status, 200);
  stored = ExportEntries();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored.back().remote_addr, "203.0.113.7");
}

TEST_P(LogExportTest, APlainUserExportsWhatHisListShows) {
  const Json query = Seeded();
  auto list = Call("GET", "/core/log?query=" + Escape(query.dump()), "u1");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> shown;
  // A missing diff becomes an empty text, and an empty cell is read as one below, so that both
  // lists compare alike.
  for (const auto& e : list.Doc()) shown.push_back(e.value("diff", ""));
  const Json rows = Rows(Export("excel", query, "u1"));
  std::vector<std::string> exported;
  for (size_t i = 1; i < rows.size(); ++i)
    exported.push_back(rows[i][6].is_string() ? rows[i][6].get<std::string>() : "");
  EXPECT_EQ(exported, shown);
  // His records (table t2) and the entries of no record, never those of other records.
  EXPECT_EQ(exported, (std::vector<std::string>{"&nbsp;kept", "three", "five", "posted one", "posted two"}));
  // The record of his export names him and the filter his rights added.
  auto stored = ExportEntries();
  // The list request before the export wrote no record of this type.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].user_id, "u1");
  const std::string diff = stored[0].diff.value_or("");
  // The caller sent no "$and", so its presence shows that the condition from his rights was joined
  // to his filter and that the record holds the filter as it ran.
  EXPECT_NE(diff.find("$and"), std::string::npos) << diff;
  EXPECT_TRUE(diff.ends_with("成功")) << diff;
}

TEST_P(LogExportTest, FailuresAreAnsweredAndRecorded) {
  // A time text in an operator that does not read: the list's own refusal, and a record of the failure.
  auto r = Export("excel", {{"filter", {{"time", {{"$gte", "not a time"}}}}}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Doc().value("code", 0), 120050006) << r.body;
  EXPECT_TRUE(r.headers.Get("Content-Disposition").empty());
  // A grouping whose "time" is no time: the spreadsheet refuses it, the PDF prints the zero time.
  const Json grouped = {{"groupBy", {{"time", "$type"}}}, {"filter", {{"type", "表增加"}}}};
  auto sheet = Export("excel", grouped);
  EXPECT_EQ(sheet.status, 400) << sheet.body;
  EXPECT_NE(sheet.Doc().value("message", "").find("解析时间字符串错误:"), std::string::npos) << sheet.body;
  auto pdf = Export("pdf", grouped);
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_NE(Pdf(pdf).find("0001-01-0100:00:00"), std::string::npos);

  auto stored = ExportEntries();
  // The refused filter, the failed sheet and the PDF that went through, in this order.
  ASSERT_EQ(stored.size(), 3u);
  auto diff = [&](size_t i) { return stored[i].diff.value_or(""); };
  // The bracket closes the printed filter, and the reason for the failure follows the comma.
  EXPECT_NE(diff(0).find("]失败，"), std::string::npos) << diff(0);
  EXPECT_NE(diff(1).find("]失败，解析时间字符串错误:"), std::string::npos) << diff(1);
  EXPECT_TRUE(diff(2).ends_with("成功")) << diff(2);
  // Markup in the filter is stored as text.
  ASSERT_EQ(Export("excel", {{"filter", {{"type", "<img src=x onerror=alert(1)>"}}}}).status, 200);
  // The filter matches no entry, so that export succeeded; what counts is that its brackets are
  // stored as &lt; and &gt;.
  stored = ExportEntries();
  EXPECT_NE(stored.back().diff.value_or("").find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos)
      << stored.back().diff.value_or("");

  // A spreadsheet export that fails after its workbook was opened gives back every descriptor it took.
  auto descriptors = [] {
    size_t n = 0;
    // The iterator holds a descriptor of its own and counts it too. As it does so on both sides of
    // the comparison, the difference is not affected.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  ASSERT_EQ(Export("excel", grouped).status, 400);  // the connections of the store are open by now
  const size_t before = descriptors();
  // Repeated a hundred times, so that even one descriptor kept for each failed export shows
  // clearly.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Export("excel", grouped).status, 400);
  EXPECT_EQ(descriptors(), before);

  // A font that cannot be used: 400 naming the setting, recorded too.
  BuildModule(folder_.path() + "/no-such-font.ttf");
  auto nofont = Export("pdf", Seeded());
  EXPECT_EQ(nofont.status, 400) << nofont.body;
  EXPECT_NE(nofont.Doc().value("message", "").find("OperationLog.ExportFont"), std::string::npos) << nofont.body;
  stored = ExportEntries();
  EXPECT_NE(stored.back().diff.value_or("").find("OperationLog.ExportFont"), std::string::npos)
      << stored.back().diff.value_or("");
  // The spreadsheet needs no font.
  EXPECT_EQ(Export("excel", Seeded()).status, 200);
}

TEST_P(LogExportTest, HostileInputIsRefusedOrExportedInTime) {
  // A "query" nested 200 deep, or no JSON at all, is answered before anything runs: no record.
  const std::string deep = Repeat("{\"a\":", 200) + "1" + Repeat("}", 200);
  // In turn: a filter nested too deeply, JSON that breaks off, an array where an object is
  // expected, and a limit that is a text.
  for (const std::string& q :
       {R"({"filter":)" + deep + "}", std::string("{"), std::string("[1]"), std::string(R"({"limit":"x"})")}) {
    auto r = Call("GET", "/core/log/export/excel?query=" + Escape(q), "root");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.Doc().contains("code")) << r.body;
  }
  EXPECT_TRUE(ExportEntries().empty());
  // Without a token: refused, nothing recorded.
  EXPECT_EQ(Call("GET", "/core/log/export/excel", "").status, 401);
  EXPECT_TRUE(ExportEntries().empty());

  // Two megabytes of nested brackets and 20,000 Chinese characters, in both formats.
  entity::Log big;
  big.id = "big1";
  big.type = "hostile";
  // Stripping the markup leaves nothing of this text, so its cell comes back empty although the
  // stored entry is two megabytes long.
  big.diff = Repeat("<<<>", 512 * 1024);
  entity::Log wide;
  wide.id = "big2";
  wide.type = "hostile";
  // 20,000 characters stay below the cell limit of 32767, so the sheet must return the text uncut.
  wide.diff = Repeat("中文字符", 5000);
  big.time = wide.time = util::Now(*SystemClock());
  Put(std::vector<entity::Log>{big, wide});
  // Both entries have the same time, so the order is asked for by id: big1 is row 1 and big2 row
  // 2.
  const Json query = {{"filter", {{"type", "hostile"}}}, {"project", kProjection}, {"sort", {{"id", 1}}}};
  const auto start = std::chrono::steady_clock::now();
  const Json rows = Rows(Export("excel", query));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][6], nullptr);
  EXPECT_EQ(rows[2][6], *wide.diff);
  int pages = 0;
  auto pdf = Export("pdf", query);
  ASSERT_EQ(pdf.status, 200) << pdf.body.substr(0, 200);
  EXPECT_NE(Pdf(pdf, &pages).find(*wide.diff), std::string::npos);
  EXPECT_GT(pages, 20);
  // One limit for both exports together with reading them back.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// Exports longer than a page hold every entry once, in the order the list gives for the sort asked for: times shared
// by entries on both sides of a page end, fractions of a second, a run of one time longer than a page, a window of
// skip and limit over several pages, orders by id and by a column that is no time.
TEST_P(LogExportTest, LongExportsKeepTheListOrderOverPages) {
  static const sql::TableModel model = entity::Log::Model();
  constexpr int kTimed = 2400;  // three to a time: entries 999-1001 and 1998-2000 share theirs
  constexpr int kRun = 1100;    // one time, before all the others
  // A day back, so that all the times lie in the past: the latest is 799 seconds after this one.
  const int64_t base = SystemClock()->Seconds() - 86400;
  // Hides the fixture's Seeded function inside this test; the queries below are therefore built by
  // hand.
  struct Seeded {
    std::string id;
    int64_t micros;  // since the epoch
    std::string addr;
  };
  std::vector<Seeded> seeded;
  std::vector<sql::Row> rows;
  for (int i = 0; i < kTimed + kRun; ++i) {
    Seeded s;
    // Ids in another order than the times.
    s.id = fmt::format("p{:05}", (i * 7919) % (kTimed + kRun));
    // Three entries in a row share a time, and the fraction changes from one group to the next.
    // For i = 4 the group is 1, which gives base + 1 second and 100123 microseconds. The run sits
    // an hour earlier, all at one instant half a second past.
    s.micros = i < kTimed ? (base + i / 3) * 1000000 + (i / 3 % 5) * 100000 + 123 : (base - 3600) * 1000000 + 500000;
    // Makes 21 addresses for 3500 entries, so long stretches share one address and the id has to
    // settle their order. With single digits, text order and number order agree.
    s.addr = fmt::format("10.0.{}.{}", i % 3, i % 7);
    entity::Log e;
    e.id = s.id;
    e.type = "paged";
    e.remote_addr = s.addr;
    // The id is stored as the description, so the last column of the sheet tells which entry each
    // row is.
    e.diff = s.id;
    sql::Row row = e.ToRow();
    // The clock time as the column holds it, with its microseconds (the store's own writes keep whole seconds).
    const auto t = util::Time::Unix(s.micros / 1000000, 0);
    // Padding to six digits keeps the value right: 123 microseconds are written .000123 and not
    // .123.
    row["time"] = fmt::format("{}.{:06}", t.Text(), s.micros % 1000000);
    rows.push_back(std::move(row));
    seeded.push_back(std::move(s));
  }
  // Saved in parts of 500 rows, seven in all, to keep each statement to a moderate size.
  for (size_t from = 0; from < rows.size(); from += 500) {
    std::vector<sql::Row> part(rows.begin() + static_cast<std::ptrdiff_t>(from),
                               rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), from + 500)));
    auto n = db_->Save(ctx_, project_, "log", sql::Item(part, &model));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  // The ids in an order: by time (either way), ties and the rest by id.
  auto order = [&](auto less) {
    std::vector<Seeded> v = seeded;
    std::stable_sort(v.begin(), v.end(), less);
    std::vector<std::string> ids;
    for (const auto& s : v) ids.push_back(s.id);
    return ids;
  };
  const auto by_id = [](const Seeded& a, const Seeded& b) { return a.id < b.id; };
  // Entries of the same time go by rising id here too, although the times fall. This list is
  // therefore not the reverse of the oldest-first one.
  const auto newest = order([](const Seeded& a, const Seeded& b) {
    return a.micros != b.micros ? a.micros > b.micros : a.id < b.id;
  });
  const auto oldest = order([](const Seeded& a, const Seeded& b) {
    return a.micros != b.micros ? a.micros < b.micros : a.id < b.id;
  });
  const auto ids = order(by_id);
  // Ids are unique, so for them the downward order is a plain reversal.
  auto ids_desc = ids;
  std::reverse(ids_desc.begin(), ids_desc.end());
  const auto by_addr = order([](const Seeded& a, const Seeded& b) {
    return a.addr != b.addr ? a.addr < b.addr : a.id < b.id;
  });
  // The end is cut to the length of the list. Skip 950 and limit 2100 take the positions 950 to
  // 3049, which start inside the run of one time and end among the timed entries.
  auto window = [](const std::vector<std::string>& v, size_t skip, size_t limit) {
    return std::vector<std::string>(v.begin() + static_cast<std::ptrdiff_t>(skip),
                                    v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), skip + limit)));
  };

  struct Case {
    const char* name;
    Json query;
    std::vector<std::string> ids;
  } cases[] = {
      {"newest first", {{"sort", {{"time", -1}}}}, newest},
      {"oldest first, a window over three pages", {{"sort", {{"time", 1}}}, {"skip", 950}, {"limit", 2100}},
       window(oldest, 950, 2100)},
      {"by id", {{"sort", {{"id", 1}}}}, ids},
      {"by id, downwards, the filter holding its own $and", {{"sort", {{"id", -1}}}, {"filter", {{"$and", {{{"type", "paged"}}}}}}},
       ids_desc},
      {"no order asked: by id", Json::object(), ids},
      {"by a column that is no time", {{"sort", {{"remoteAddr", 1}}}}, by_addr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json query = c.query;
    // Keeps the fixture's own entries and the records of the earlier exports in this loop out of
    // the result. The case with its own "$and" already selects the type.
    if (!query.contains("filter")) query["filter"] = {{"type", "paged"}};
    query["project"] = kProjection;
    const Json sheet = Rows(Export("excel", query));
    // One more row than ids, for the header. Comparing the size first keeps a missing or doubled
    // entry from printing thousands of ids.
    ASSERT_EQ(sheet.size(), c.ids.size() + 1);
    std::vector<std::string> got;
    for (size_t i = 1; i < sheet.size(); ++i) got.push_back(sheet[i][6].is_string() ? sheet[i][6].get<std::string>() : "");
    EXPECT_EQ(got, c.ids);
  }
}

// The whole fixture runs once for each listed dialect, and PostgreSQL is the one listed.
INSTANTIATE_TEST_SUITE_P(Db, LogExportTest, ::testing::Values("postgres"), core::testing::DialectLabel);

}  // namespace
}  // namespace core::oplog
