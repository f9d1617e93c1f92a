// The spreadsheet reader and writer: cells read as their number format shows them, workbooks written by openpyxl
// and by our own writer, and the bounds that keep hostile uploads out.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <random>
#include <string>

#include "frame/xlsx/number_format.h"
#include "frame/xlsx/reader.h"
#include "frame/xlsx/writer.h"
#include "support/xlsx_tool.h"

namespace core::xlsx {
namespace {

namespace fs = std::filesystem;

// Rounding works on the decimal value as written, with halves going away from zero: 2.675 shows as
// 2.68, although the nearest double lies slightly below 2.675. A negative value that rounds to
// zero loses its sign, so -0.001 shows as 0.00, while General keeps the sign of -0. Text that is
// no number passes through unchanged.
TEST(XlsxNumberFormat, CellsShowAsTheirFormatDisplaysThem) {
  struct Case {
    const char* raw;
    const char* format;
    const char* shown;
  } cases[] = {
      {"12", "General", "12"},
      {"12.5", "General", "12.5"},
      {"0.30000000000000004", "General", "0.3"},
      {"1e+20", "General", "100000000000000000000"},
      {"99999999999999999999", "General", "99999999999999999999"},
      {"-0", "General", "-0"},
      {"12.5", "0.00", "12.50"},
      {"0.125", "0.00", "0.13"},
      {"2.675", "0.00", "2.68"},
      {"-0.001", "0.00", "0.00"},
      {"1234567.891", "#,##0.00", "1,234,567.89"},
      {"0.5", "#.00", ".50"},
      {"7", "000", "007"},
      {"0.256", "0%", "26%"},
      {"0.5", "0.00%", "50.00%"},
      {"-3", "0;(0)", "(3)"},
      {"-3", "0.0", "-3.0"},
      {"0", "0;-0;\"zero\"", "zero"},
      {"12345", "0.00E+00", "1.23E+04"},
      {"5", "\"$\"#,##0", "$5"},
      {"5", "[$€-407]#,##0", "€5"},
      {"5", "[Red]0.0", "5.0"},
      {"45296", "yyyy-mm-dd", "2024-01-05"},
      {"45296.5", "yyyy-mm-dd h:mm:ss", "2024-01-05 12:00:00"},
      {"45296.75", "h:mm AM/PM", "6:00 PM"},
      {"45296", "yyyy\"年\"m\"月\"d\"日\"", "2024年1月5日"},
      {"45296", "mmm d, yyyy", "Jan 5, 2024"},
      {"45296", "dddd", "Friday"},
      {"45296.999999", "yyyy-mm-dd hh:mm:ss", "2024-01-06 00:00:00"},
      {"1.5", "[h]:mm", "36:00"},
      {"0.0000115740740740741", "mm:ss.0", "00:01.0"},
      {"1", "yyyy-mm-dd", "1900-01-01"},
      {"60", "yyyy-mm-dd", "1900-02-29"},
      {"61", "yyyy-mm-dd", "1900-03-01"},
      {"45296", "mm-dd-yy", "01-05-24"},
      {"abc", "0.00", "abc"},
      {"", "0.00", ""},
  };
  // Among the date cases, serial 60 must show as 1900-02-29, a day that never existed but that the
  // 1900 date system counts; serials from 61 on depend on it. 45296.999999 lies less than a tenth
  // of a second before midnight, so rounding to whole seconds has to carry into the next day. [h]
  // counts elapsed hours instead of wrapping at 24: 1.5 days is 36:00.
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.raw, c.format), c.shown) << c.raw << " as " << c.format;
  // The third argument selects the 1904 date system, in which day 0 is 1904-01-01.
  EXPECT_EQ(FormatNumber("0", "yyyy-mm-dd", true), "1904-01-01");
  EXPECT_EQ(BuiltinNumberFormat(2), "0.00");
  EXPECT_EQ(BuiltinNumberFormat(14), "mm-dd-yy");
  // An id without a built-in format falls back to General instead of failing.
  EXPECT_EQ(BuiltinNumberFormat(300), "General");
  EXPECT_EQ(ColumnOf("A1"), 0);
  // Columns are zero-based and the letters are read as base 26 with A as 1: AB is 1 * 26 + 2 = 28,
  // less one is 27. XFD, the last column of a sheet, gives 16383 the same way.
  EXPECT_EQ(ColumnOf("AB7"), 27);
  EXPECT_EQ(ColumnOf("XFD1"), 16383);
  // A reference without letters has no column, which -1 reports; 0 would mean column A.
  EXPECT_EQ(ColumnOf("12"), -1);
}

// Gives each test a folder of its own plus two helpers: one writes a good workbook, the other
// swaps a single part of a package for hand-written XML. Tests chain the second one to build
// packages that the writer itself would not produce.
class XlsxFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes running at the same time out of each other's folder,
    // which TearDown removes whole.
    dir_ = fs::temp_directory_path() / ("xlsx-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Our own writer's workbook of the rows in one sheet.
  std::string Written(const std::string& name, const std::vector<std::vector<Cell>>& rows) {
    std::string p = Path(name);
    auto w = Writer::Create(p);
    // Checks in the helpers are EXPECT and not ASSERT, since a failing ASSERT returns without a
    // value and so compiles only in functions returning void.
    EXPECT_TRUE(w);
    auto s = w->AddSheet("Sheet1");
    EXPECT_TRUE(s);
    for (const auto& r : rows) EXPECT_TRUE(w->AppendRow(*s, r));
    EXPECT_TRUE(w->Close());
    return p;
  }

  // A copy of the package with one part replaced (or added).
  std::string WithPart(const std::string& source, const std::string& name, const std::string& part,
                       const std::string& content) {
    std::string p = Path(name);
    // The source stays untouched, so one good workbook can be the base of many variants. The new
    // name must differ from the source's name.
    fs::copy_file(source, p, fs::copy_options::overwrite_existing);
    int err = 0;
    zip_t* z = zip_open(p.c_str(), 0, &err);
    EXPECT_NE(z, nullptr);
    // libzip keeps the buffer until the archive is closed.
    auto* copy = new std::string(content);
    // The last argument, 0, tells libzip not to free the buffer, so this function keeps ownership
    // and deletes it itself.
    zip_source_t* src = zip_source_buffer(z, copy->data(), copy->size(), 0);
    // ZIP_FL_OVERWRITE replaces an entry of the same name; without it, adding a part that already
    // exists would fail. The call returns the entry's index, or -1 on error, hence the check for
    // at least 0.
    EXPECT_GE(zip_file_add(z, part.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8), 0);
    // The new content is read and compressed only here, so the buffer may be deleted after this
    // call and not before.
    EXPECT_EQ(zip_close(z), 0);
    delete copy;
    return p;
  }

  fs::path dir_;
};

// Drops the row numbers and keeps only the cell texts, so that a whole sheet can be compared with
// a nested literal.
std::vector<std::vector<std::string>> Cells(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : rows) out.push_back(r.cells);
  return out;
}

TEST_F(XlsxFiles, ReadsAWorkbookOfAnotherToolAsItsCellsShow) {
  const std::string p = Path("other.xlsx");
  // A null row leaves a gap in the sheet and a null cell leaves a gap in its row. Both must come
  // back as empty places, so that the later rows and cells keep their positions.
  nlohmann::json layout = {
      {"sheets",
       {{{"name", "First"},
         {"rows",
          {{"name", "value", "when"},
           {"n1", 12, {{"date", "2024-01-05T08:30:00"}, {"fmt", "yyyy-mm-dd hh:mm:ss"}}},
           {"n2", {{"v", 12.5}, {"fmt", "0.00"}}, {{"date", "2024-01-05T00:00:00"}, {"fmt", "yyyy-mm-dd"}}},
           nullptr,
           {nullptr, true, "tail"},
           {"big", 99999999999999999999.0, "  spaced  "}}}},
        {{"name", "第二页"}, {"rows", {{"a", nullptr, "c"}, {"中文", 0.1}}}}}}};
  ASSERT_TRUE(core::testing::WriteWorkbook(p, layout));
  auto book = Workbook::Open(p);
  ASSERT_TRUE(book) << book.error().Text();
  ASSERT_EQ(book->Sheets().size(), 2u);
  EXPECT_EQ(book->Sheets()[0].name, "First");
  EXPECT_EQ(book->Sheets()[1].name, "第二页");
  auto first = book->Rows(0);
  ASSERT_TRUE(first) << first.error().Text();
  using V = std::vector<std::vector<std::string>>;
  // Each cell comes back as text in its own number format: the same kind of date value shows with
  // or without its time, and 12.5 becomes 12.50 under 0.00. The large number is written out in
  // full digits, and the spaces around a text survive.
  EXPECT_EQ(Cells(*first), (V{{"name", "value", "when"},
                              {"n1", "12", "2024-01-05 08:30:00"},
                              {"n2", "12.50", "2024-01-05"},
                              {},
                              {"", "TRUE", "tail"},
                              {"big", "100000000000000000000", "  spaced  "}}));
  // Row numbers count from 1 as in the sheet, so the gap at index 3 is row 4.
  EXPECT_EQ((*first)[3].number, 4u);
  EXPECT_TRUE((*first)[3].Empty());
  auto second = book->Rows(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(Cells(*second), (V{{"a", "", "c"}, {"中文", "0.1"}}));

  // A callback that stops ends the walk.
  int seen = 0;
  // Stopping early counts as success: the status is true and no further row is delivered after the
  // second.
  ASSERT_TRUE(book->ForEachRow(0, [&](const Row&) { return ++seen == 2 ? Next::kStop : Next::kContinue; }));
  EXPECT_EQ(seen, 2);
}

TEST_F(XlsxFiles, OurWorkbooksReadBackInBothTools) {
  // The markup characters and both kinds of quote have to be escaped on writing and restored on
  // reading. The monostate cell stands for a blank and must still hold column A, or the text after
  // it would move one column to the left.
  const std::string p = Written("ours.xlsx", {{std::string("名称"), std::string("值")},
                                              {std::string("a&<b>\"'"), 12.5},
                                              {std::monostate{}, std::string("only second")}});
  auto book = Workbook::Open(p);
  ASSERT_TRUE(book) << book.error().Text();
  auto rows = book->Rows(0);
  ASSERT_TRUE(rows);
  using V = std::vector<std::vector<std::string>>;
  EXPECT_EQ(Cells(*rows), (V{{"名称", "值"}, {"a&<b>\"'", "12.5"}, {"", "only second"}}));
  // Reading the same file through the other tool shows that the writer's output is valid in
  // itself, and not merely understood by the reader that belongs to it.
  auto other = core::testing::ReadWorkbook(p);
  ASSERT_FALSE(other.is_null());
  EXPECT_EQ(other["sheets"][0]["name"], "Sheet1");
  EXPECT_EQ(other["sheets"][0]["rows"][1][0], "a&<b>\"'");
  EXPECT_EQ(other["sheets"][0]["rows"][1][1], "12.5");

  // A writer dropped before Close leaves no file behind.
  const std::string dropped = Path("dropped.xlsx");
  {
    auto w = Writer::Create(dropped);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->AddSheet("Sheet1"));
  }
  EXPECT_FALSE(fs::exists(dropped));
  auto w = Writer::Create(Path("names.xlsx"));
  ASSERT_TRUE(w);
  // A slash is not allowed in a sheet name, and AddSheet reports that at once instead of leaving
  // it to Close.
  EXPECT_FALSE(w->AddSheet("bad/name"));
}

TEST_F(XlsxFiles, HostilePackagesAreRefusedWithTheReadersText) {
  const std::string good = Written("good.xlsx", {{std::string("a")}});
  {
    std::ofstream(Path("plain.xlsx")) << "this is no zip";
  }
  // 2 MiB of spaces compress to very little, so only a limit on the unpacked size can catch this
  // part; it is twice the 1 MiB set below.
  const std::string bomb_text = "<sst><si><t>" + std::string(2 << 20, ' ') + "</t></si></sst>";
  ReadLimits small;
  small.max_part_bytes = 1 << 20;
  small.max_rows = 100;
  small.max_columns = 10;
  // Replacing the relationships links a shared strings part into the package. The rId1 entry has
  // to stay, because the workbook part finds its sheet through it.
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
      "Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId9\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
      "Target=\"sharedStrings.xml\"/></Relationships>";
  const std::string with_strings = WithPart(good, "strings.xlsx", "xl/_rels/workbook.xml.rels", rels);
  // The flag at_open tells where the refusal is due. Shared strings are loaded by Open, so their
  // faults show there, while a sheet part is parsed only when its rows are read, so a workbook
  // with a bad sheet still opens.
  struct Case {
    std::string name;
    std::string path;
    bool at_open;
    std::string says;
  } cases[] = {
      {"no zip", Path("plain.xlsx"), true, "不是有效的zip文件"},
      {"shared strings unpack past the limit", WithPart(with_strings, "bomb.xlsx", "xl/sharedStrings.xml", bomb_text),
       true, "解压后超过1048576字节"},
      {"a DOCTYPE with an entity",
       WithPart(good, "doctype.xlsx", "xl/worksheets/sheet1.xml",
                "<!DOCTYPE x [<!ENTITY e \"boom\">]><worksheet><sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>&e;"
                "</t></is></c></row></sheetData></worksheet>"),
       false, "DOCTYPE"},
      {"a row past the limit",
       WithPart(good, "rows.xlsx", "xl/worksheets/sheet1.xml",
                "<worksheet><sheetData><row r=\"101\"><c><v>1</v></c></row></sheetData></worksheet>"),
       false, "超过100行"},
      {"a column past the limit",
       WithPart(good, "cols.xlsx", "xl/worksheets/sheet1.xml",
                "<worksheet><sheetData><row r=\"1\"><c r=\"K1\"><v>1</v></c></row></sheetData></worksheet>"),
       false, "超过10列"},
      {"a broken row", WithPart(good, "broken.xlsx", "xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\">"),
       false, "没有结束"},
      {"a missing shared string",
       WithPart(good, "index.xlsx", "xl/worksheets/sheet1.xml",
                "<worksheet><sheetData><row><c t=\"s\"><v>7</v></c></row></sheetData></worksheet>"),
       false, "共享字符串序号7不存在"},
  };
  for (const auto& c : cases) {
    auto book = Workbook::Open(c.path, small);
    // The small limits apply to every case. The row and column cases hold a single cell each: row
    // 101 passes the limit of 100, and K1 is the 11th column where 10 are allowed, so the position
    // counts and not the number of cells present.
    Error e;
    if (c.at_open) {
      ASSERT_FALSE(book) << c.name;
      e = book.error();
    } else {
      ASSERT_TRUE(book) << c.name << ": " << book.error().Text();
      auto rows = book->Rows(0);
      ASSERT_FALSE(rows) << c.name;
      e = rows.error();
    }
    // Each refusal is an error of the input and carries status 400, with a text that names its
    // cause.
    EXPECT_EQ(e.status, 400) << c.name;
    EXPECT_NE(e.Text().find(c.says), std::string::npos) << c.name << ": " << e.Text();
  }
}

TEST_F(XlsxFiles, SharedStringsAndStylesOfThePackageAreUsed) {
  const std::string good = Written("good.xlsx", {{std::string("a")}});
  // The shared strings target takes a detour through the parent folder and a dot segment. It is
  // relative to xl/ and must resolve to xl/sharedStrings.xml.
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
      "Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
      "Target=\"styles.xml\"/><Relationship Id=\"rId9\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
      "Target=\"../xl/./sharedStrings.xml\"/></Relationships>";
  // WithPart replaces one part per call, so the package grows over four copies, each based on the
  // one before.
  std::string p = WithPart(good, "shared.xlsx", "xl/_rels/workbook.xml.rels", rels);
  p = WithPart(p, "shared2.xlsx", "xl/sharedStrings.xml",
               "<sst><si><t xml:space=\"preserve\"> </t></si><si><t>名称 &amp; 值</t></si></sst>");
  p = WithPart(p, "shared3.xlsx", "xl/styles.xml",
               "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"0.000\"/></numFmts><cellXfs>"
               "<xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"10\"/></cellXfs></styleSheet>");
  p = WithPart(p, "shared4.xlsx", "xl/worksheets/sheet1.xml",
               "<worksheet><sheetData><row r=\"1\"><c t=\"s\"><v>1</v></c><c t=\"s\"><v>0</v></c>"
               "<c s=\"1\"><v>2.5</v></c><c s=\"2\"><v>0.125</v></c><c t=\"b\"><v>0</v></c></row>"
               "</sheetData></worksheet>");
  auto book = Workbook::Open(p);
  ASSERT_TRUE(book) << book.error().Text();
  auto rows = book->Rows(0);
  ASSERT_TRUE(rows) << rows.error().Text();
  using V = std::vector<std::vector<std::string>>;
  // A cell's s attribute is an index into cellXfs and not a format id. Index 1 leads to format
  // 164, the package's own 0.000, so 2.5 shows as 2.500; index 2 leads to the built-in format 10,
  // so 0.125 shows as 12.50%. A cell of type s holds an index into the shared strings, where the
  // entry of one preserved space must survive.
  EXPECT_EQ(Cells(*rows), (V{{"名称 & 值", " ", "2.500", "12.50%", "FALSE"}}));
}

TEST_F(XlsxFiles, PrefixedPartsAndRowsWithoutNumbersRead) {
  const std::string good = Written("good.xlsx", {{std::string("a")}});
  // Elements are recognised by their local name, whatever the namespace prefix. The runs of a rich
  // text are joined, its phonetic part is left out, and the escape _x000D_ becomes a carriage
  // return.
  const std::string p = WithPart(
      good, "prefixed.xlsx", "xl/worksheets/sheet1.xml",
      "<?xml version=\"1.0\"?><x:worksheet xmlns:x=\"urn:x\"><x:sheetData><x:row><x:c t=\"inlineStr\"><x:is>"
      "<x:r><x:t>rich </x:t></x:r><x:r><x:t>text_x000D_</x:t></x:r><x:rPh><x:t>phonetic</x:t></x:rPh></x:is></x:c>"
      "<x:c t=\"str\"><x:v>formula</x:v></x:c></x:row><x:row r=\"3\"><x:c r=\"C3\"><x:v>3</x:v></x:c></x:row>"
      "</x:sheetData></x:worksheet>");
  auto book = Workbook::Open(p);
  ASSERT_TRUE(book) << book.error().Text();
  auto rows = book->Rows(0);
  ASSERT_TRUE(rows) << rows.error().Text();
  using V = std::vector<std::vector<std::string>>;
  // The first row has no number and counts as row 1. The next one says 3, so an empty row 2 is
  // filled in, and C3 gets two empty cells in front of it.
  EXPECT_EQ(Cells(*rows), (V{{"rich text\r", "formula"}, {}, {"", "", "3"}}));
}

// What a workbook yields is budgeted as a whole: a small package whose shared string is copied into every cell, one
// of a million empty shared strings, rows that reach the last column, and a sheet part named again and again are
// refused before they cost their expanded size; a sheet read twice spends the budget twice.
TEST_F(XlsxFiles, AWorkbookYieldsNoMoreThanItsBudget) {
  const std::string good = Written("good.xlsx", {{std::string("a")}});
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
      "Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId9\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
      "Target=\"sharedStrings.xml\"/></Relationships>";
  const std::string with_strings = WithPart(good, "strings.xlsx", "xl/_rels/workbook.xml.rels", rels);

  // One shared string of 1 MiB used by 200 cells of one row: 200 MiB of cells from a package of a few KB.
  std::string one_row = "<worksheet><sheetData><row r=\"1\">";
  for (int i = 0; i < 200; ++i) one_row += "<c t=\"s\"><v>0</v></c>";
  one_row += "</row></sheetData></worksheet>";
  std::string copied = WithPart(with_strings, "copied1.xlsx", "xl/sharedStrings.xml",
                                "<sst><si><t>" + std::string(1 << 20, 'x') + "</t></si></sst>");
  copied = WithPart(copied, "copied.xlsx", "xl/worksheets/sheet1.xml", one_row);
  // Proves that the package really is small, so that the size of the file could not be what gets
  // it refused.
  ASSERT_LT(fs::file_size(copied), 64u << 10);

  std::string empties = "<sst>";
  // These entries hold no characters at all, yet the text budget must refuse them. With 1200000
  // entries against 33554432 bytes, that works only if each entry is charged about 28 bytes or
  // more.
  for (int i = 0; i < 1200000; ++i) empties += "<si/>";
  empties += "</sst>";
  const std::string empty_strings = WithPart(with_strings, "empties.xlsx", "xl/sharedStrings.xml", empties);

  std::string wide = "<worksheet><sheetData>";
  // Each row holds one cell in the last column, and the padding before it counts too: 300 rows of
  // 16384 cells are 4915200, past the limit of 4000000, which is reached within row 245.
  for (int r = 1; r <= 300; ++r)
    wide += "<row r=\"" + std::to_string(r) + "\"><c r=\"XFD" + std::to_string(r) +
            "\" t=\"inlineStr\"><is><t>x</t></is></c></row>";
  wide += "</sheetData></worksheet>";
  const std::string wide_rows = WithPart(good, "wide.xlsx", "xl/worksheets/sheet1.xml", wide);

  std::string twenty = "<workbook xmlns:r=\"urn:r\"><sheets>";
  // All twenty sheets use the same relationship id and so lead to one part, which would otherwise
  // be parsed anew for each name.
  for (int i = 1; i <= 20; ++i) {
    twenty += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i) + "\" r:id=\"rId1\"/>";
  }
  twenty += "</sheets></workbook>";
  const std::string repeated = WithPart(good, "repeated.xlsx", "xl/workbook.xml", twenty);

  struct Case {
    std::string name;
    std::string path;
    bool at_open;
    std::string says;
  } cases[] = {
      {"a shared string copied into every cell", copied, false, "文字超过33554432字节"},
      {"a million empty shared strings", empty_strings, true, "文字超过33554432字节"},
      {"rows reaching the last column", wide_rows, false, "单元格超过4000000个"},
      {"one sheet part named twenty times", repeated, true, "指向同一部件"},
  };
  for (const auto& c : cases) {
    // No limits are passed here, so these cases check the defaults of ReadLimits.
    auto book = Workbook::Open(c.path);
    Error e;
    if (c.at_open) {
      ASSERT_FALSE(book) << c.name;
      e = book.error();
    } else {
      ASSERT_TRUE(book) << c.name << ": " << book.error().Text();
      // Streamed, nothing kept: the budget still ends the walk.
      auto st = book->ForEachRow(0, [](const Row&) { return Next::kContinue; });
      ASSERT_FALSE(st) << c.name;
      e = st.error();
    }
    EXPECT_EQ(e.status, 400) << c.name;
    // Running over a budget is marked as kTooLarge. The repeated sheet part is exempt from this
    // check, since it is refused for its structure and not for its size.
    EXPECT_TRUE(Is(e, ErrorKind::kTooLarge) || c.name.starts_with("one sheet")) << c.name;
    EXPECT_NE(e.Text().find(c.says), std::string::npos) << c.name << ": " << e.Text();
  }

  // The budget is the workbook's, not the walk's: reading a sheet again spends it again.
  const std::string three = Written("three.xlsx", {{std::string("a"), std::string("b")}, {std::string("c")}});
  ReadLimits tight;
  // The sheet yields 3 cells. The first read leaves 2 of the 5, so the second read, which would
  // bring the total to 6, has to fail.
  tight.max_cells = 5;
  auto book = Workbook::Open(three, tight);
  ASSERT_TRUE(book) << book.error().Text();
  auto first = book->Rows(0);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Cells(*first), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
  auto again = book->Rows(0);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("单元格超过5个"), std::string::npos) << again.error().Text();
}

// Iterating the folder takes a descriptor itself, and that one is counted too. It adds the same to
// each call, so two results can be compared but neither is an exact count.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Workbooks abandoned after a failure (a text the library refuses, an unreadable package) give back every
// descriptor and temporary file they took.
TEST_F(XlsxFiles, FailedWorkbooksReleaseTheirDescriptors) {
  const std::string too_long(40000, 'x');  // past the longest text a cell may hold
  // Taken before the first workbook is made, so that a descriptor kept by any of the steps below
  // shows up in the final comparison.
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 100; ++i) {
    const std::string p = Path("failed" + std::to_string(i) + ".xlsx");
    auto w = Writer::Create(p);
    ASSERT_TRUE(w);
    auto s1 = w->AddSheet("Sheet1");
    auto s2 = w->AddSheet("Sheet2");
    ASSERT_TRUE(s1 && s2);
    ASSERT_TRUE(w->AppendRow(*s1, {std::string("ok")}));
    // The failure comes after one sheet already has a row, so the writer is dropped at the end of
    // the round with two sheets begun and without Close.
    ASSERT_FALSE(w->AppendRow(*s2, {too_long}));
  }
  { std::ofstream(Path("plain.xlsx")) << "this is no zip"; }
  const std::string good = Written("good.xlsx", {{std::string("a")}});
  const std::string broken =
      WithPart(good, "broken.xlsx", "xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\">");
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(Workbook::Open(Path("plain.xlsx")));
    // This package is a readable zip, so Open succeeds and the failure comes in the middle of
    // parsing the sheet, when the archive is already open. The plain file above fails earlier, in
    // Open itself.
    auto book = Workbook::Open(broken);
    ASSERT_TRUE(book);
    EXPECT_FALSE(book->Rows(0));
  }
  // A hundred rounds of each kind make even one lost descriptor per round plain to see, and every
  // writer and workbook of the loops has been destroyed by now.
  EXPECT_EQ(OpenDescriptors(), before);
  // Nothing of the abandoned workbooks stays in their folder.
  size_t left = 0;
  // Matching by prefix also finds leftovers whose names merely begin with a workbook's name. The
  // good and broken packages belong in this folder and are not counted.
  for (const auto& e : fs::directory_iterator(dir_)) left += e.path().filename().string().starts_with("failed");
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace core::xlsx
