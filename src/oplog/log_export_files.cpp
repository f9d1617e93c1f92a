#include "oplog/log_export_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hpdf.h>
#include <hpdf_doc.h>
#include <hpdf_fontdef.h>
#include <hpdf_objects.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "frame/xlsx/writer.h"
#include "oplog/log_export_text.h"

namespace core::oplog {
namespace {

// ---- the spreadsheet ----

// The most characters a spreadsheet cell holds; a longer text is cut there (the spreadsheet tools would refuse
// the whole file otherwise).
constexpr size_t kCellChars = 32767;

std::string CellText(std::string s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (++chars > kCellChars) {
      s.resize(i);
      break;
    }
  }
  return s;
}

class SheetExport final : public ExportWriter {
 public:
  SheetExport(xlsx::Writer w, size_t sheet) : writer_(std::move(w)), sheet_(sheet) {}

  Status Row(const Ctx&, const Json& entry) override {
    const std::string* time = nullptr;
    if (auto it = entry.find("time"); it != entry.end() && it->is_string()) time = &it->get_ref<const std::string&>();
    auto when = ExportTime(time != nullptr ? *time : std::string());
    if (!when) return Fail(Errorf("解析时间字符串错误:" + when.error().Text()));
    auto text = [&entry](const char* key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::vector<xlsx::Cell> cells{CellText(std::move(*when)),
                                        CellText(ExportUser(entry)),
                                        CellText(text("type")),
                                        CellText(text("remoteAddr")),
                                        CellText(ExportContent(entry)),
                                        CellText(ExportSheetObject(entry)),
                                        CellText(ExportDescription(text("diff")))};
    size_t failed = 0;
    if (auto st = writer_.AppendRow(sheet_, cells, &failed); !st) {
      static constexpr std::array<std::string_view, 7> kWhat = {
          "写入操作时间错误:", "写入操作人错误:",   "写入操作类型错误:", "写入操作IP错误:",
          "写入内容错误:",     "写入操作对象错误:", "写入操作内容错误:"};
      return Fail(Errorf(std::string(kWhat[std::min(failed, kWhat.size() - 1)]) + st.error().Text()));
    }
    return Ok();
  }

  Status Finish() override {
    if (auto st = writer_.Close(); !st) return Fail(Errorf("读取文件错误:" + st.error().Text()));
    return Ok();
  }

 private:
  xlsx::Writer writer_;
  size_t sheet_;
};

// ---- the PDF ----

constexpr double kTableWidth = 415;
constexpr int kColumns = 10;
constexpr double kColumn = kTableWidth / kColumns;
constexpr double kLine = 14;    // line height; the line spacing is 1
constexpr double kMargin = 36;  // above and below the table on every page
// The seven cells of a row: six one column wide, the description four.
constexpr std::array<int, 7> kSpans = {1, 1, 1, 1, 1, 1, 4};

struct CellStyle {
  double size;
  double left, top, right, bottom;  // inner spacing
  bool centred;
};
constexpr CellStyle kHeaderStyle{12, 4, 4, 4, 0, true};
constexpr CellStyle kRowStyle{10, 4, 4, 1, 0, false};

// What the library reported last; its calls answer an error code as well.
struct HaruError {
  HPDF_STATUS code = HPDF_OK;
  HPDF_STATUS detail = 0;
};

void OnHaruError(HPDF_STATUS code, HPDF_STATUS detail, void* data) {
  auto* e = static_cast<HaruError*>(data);
  e->code = code;
  e->detail = detail;
}

std::string HaruText(const HaruError& e) {
  return fmt::format("PDF库错误 0x{:04X} (详情 {})", static_cast<unsigned>(e.code), static_cast<unsigned>(e.detail));
}

// The text as the font can show it: valid UTF-8 of the basic plane, control characters but the line end as
// blanks, carriage returns dropped.
std::string Drawable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      if (b0 == '\n') {
        out += '\n';
      } else if (b0 != '\r') {
        out += b0 < 0x20 || b0 == 0x7F ? ' ' : static_cast<char>(b0);
      }
      ++i;
      continue;
    }
    const size_t n = b0 >= 0xF8 ? 0 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    bool valid = n != 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (valid && n == 3) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      valid = !(b0 == 0xE0 && b1 < 0xA0) && !(b0 == 0xED && b1 >= 0xA0);  // overlong forms, surrogates
    }
    // Characters beyond the basic plane have no glyph in the report's fonts: they show as the replacement too.
    if (valid && n < 4) {
      out.append(s.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    i += valid ? n : 1;
  }
  return out;
}

size_t SequenceLength(unsigned char b0) { return b0 < 0x80 ? 1 : b0 >= 0xE0 ? 3 : 2; }

bool ReadableFont(const std::string& path, std::string* why, bool* collection) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  unsigned char magic[4] = {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool read = regular && ::read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic);
  ::close(fd);
  if (!regular) {
    *why = "不是文件";
    return false;
  }
  if (!read) {
    *why = "无法读取";
    return false;
  }
  *collection = std::memcmp(magic, "ttcf", 4) == 0;
  const bool truetype = std::memcmp(magic, "\0\1\0\0", 4) == 0 || std::memcmp(magic, "true", 4) == 0;
  if (!*collection && !truetype) {
    *why = "不是TrueType字体";
    return false;
  }
  return true;
}

// The library embeds only the glyphs the document shows, but not the parts a composite glyph is built from: most
// CJK glyphs of the fonts in use are composites, which then show blank or in part. Marks those parts (to any depth)
// as used before the font is written. `file` is the font file the definition was read from.
Status MarkComponents(HPDF_Doc doc, const char* font_name, const std::string& file) {
  HPDF_FontDef def = HPDF_GetFontDef(doc, font_name);
  if (def == nullptr || def->type != HPDF_FONTDEF_TYPE_TRUETYPE || def->attr == nullptr) {
    return Fail(Errorf("PDF字体定义不可用"));
  }
  auto* attr = static_cast<HPDF_TTFontDefAttr>(def->attr);
  if (!attr->embedding || attr->glyph_tbl.flgs == nullptr || attr->glyph_tbl.offsets == nullptr) return Ok();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf(fmt::format("读取字体文件失败:{}", std::strerror(errno))));
  const size_t glyphs = attr->num_glyphs;
  std::vector<uint16_t> work;
  for (size_t g = 0; g < glyphs; ++g) {
    if (attr->glyph_tbl.flgs[g] != 0) work.push_back(static_cast<uint16_t>(g));
  }
  std::vector<unsigned char> buf;
  while (!work.empty()) {
    const uint16_t gid = work.back();
    work.pop_back();
    const uint32_t start = attr->glyph_tbl.offsets[gid];
    uint32_t length = 4096;
    if (gid + 1u < glyphs) {
      const uint32_t next = attr->glyph_tbl.offsets[gid + 1];
      if (next <= start) continue;  // an empty glyph
      length = std::min<uint32_t>(next - start, 65536);
    }
    buf.resize(length);
    const ssize_t got = ::pread(fd, buf.data(), length, static_cast<off_t>(attr->glyph_tbl.base_offset) + start);
    if (got < 10) continue;
    auto u16 = [&buf](size_t at) { return static_cast<uint16_t>((buf[at] << 8) | buf[at + 1]); };
    if (static_cast<int16_t>(u16(0)) >= 0) continue;  // a simple glyph
    // Component records: flags, glyph index, the offsets (words or bytes) and the optional scale.
    size_t at = 10;
    for (;;) {
      if (at + 4 > static_cast<size_t>(got)) break;
      const uint16_t flags = u16(at);
      const uint16_t part = u16(at + 2);
      if (part < glyphs && attr->glyph_tbl.flgs[part] == 0) {
        attr->glyph_tbl.flgs[part] = 1;
        work.push_back(part);
      }
      at += 4 + ((flags & 0x0001) != 0 ? 4 : 2);
      if ((flags & 0x0008) != 0)
        at += 2;
      else if ((flags & 0x0040) != 0)
        at += 4;
      else if ((flags & 0x0080) != 0)
        at += 8;
      if ((flags & 0x0020) == 0) break;
    }
  }
  ::close(fd);
  return Ok();
}

// With the UTF-8 encoder the library draws each character as its UTF-16 code (Identity-H, a CID-to-glyph map
// picks the glyph), but names its encoding CMap as the font's ToUnicode map, which readers refuse ("begincidrange"
// has no place there) and then extract or search the text wrongly. The right map sends every code to itself:
// one bfrange per high byte, at most 100 to a block.
Status ReplaceToUnicode(HPDF_Doc doc, HPDF_Font font) {
  HPDF_Dict cmap = HPDF_DictStream_New(doc->mmgr, doc->xref);
  if (cmap == nullptr) return Fail(Errorf("创建PDF字体映射失败"));
  if (doc->compression_mode & HPDF_COMP_TEXT) cmap->filter = HPDF_STREAM_FILTER_FLATE_DECODE;
  std::string text =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  for (int block = 0; block < 256; block += 100) {
    const int end = std::min(block + 100, 256);
    text += fmt::format("{} beginbfrange\n", end - block);
    for (int hi = block; hi < end; ++hi) text += fmt::format("<{0:02X}00> <{0:02X}FF> <{0:02X}00>\n", hi);
    text += "endbfrange\n";
  }
  text += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  if (HPDF_Stream_WriteStr(cmap->stream, text.c_str()) != HPDF_OK ||
      HPDF_Dict_Add(font, "ToUnicode", cmap) != HPDF_OK) {
    return Fail(Errorf("创建PDF字体映射失败"));
  }
  return Ok();
}

class PdfExport final : public ExportWriter {
 public:
  ~PdfExport() override {
    if (doc_ != nullptr) HPDF_Free(doc_);
  }

  Status Open(const std::string& path, const ExportFont& font) {
    path_ = path;
    auto refused = [&font](const std::string& why) {
      log::Error("导出字体 {} 不可用: {}", font.path, why);
      return Fail(Errorf(fmt::format("导出PDF的字体不可用，请检查配置项{}", kExportFontSetting)));
    };
    std::string why;
    bool collection = false;
    if (font.path.empty()) return refused("未配置");
    if (!ReadableFont(font.path, &why, &collection)) return refused(why);
    doc_ = HPDF_New(OnHaruError, &error_);
    if (doc_ == nullptr) return Fail(Errorf("创建PDF文档失败"));
    HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
    if (HPDF_UseUTFEncodings(doc_) != HPDF_OK || HPDF_SetCurrentEncoder(doc_, "UTF-8") != HPDF_OK) {
      return Fail(Errorf("创建PDF文档失败:" + HaruText(error_)));
    }
    const char* name = collection ? HPDF_LoadTTFontFromFile2(doc_, font.path.c_str(), 0, HPDF_TRUE)
                                  : HPDF_LoadTTFontFromFile(doc_, font.path.c_str(), HPDF_TRUE);
    if (name == nullptr) return refused(HaruText(error_));
    font_name_ = name;
    font_path_ = font.path;
    // The report's one family: every cell names it.
    families_[font.family] = HPDF_GetFont(doc_, name, "UTF-8");
    font_ = families_[font.family];
    if (font_ == nullptr) return refused(HaruText(error_));
    if (auto st = ReplaceToUnicode(doc_, font_); !st) return st;
    std::vector<std::string> header(kExportHeaders.begin(), kExportHeaders.end());
    return DrawRow(Ctx{}, header, kHeaderStyle);
  }

  Status Row(const Ctx& ctx, const Json& entry) override {
    const std::string* time = nullptr;
    if (auto it = entry.find("time"); it != entry.end() && it->is_string()) time = &it->get_ref<const std::string&>();
    auto when = ExportTime(time != nullptr ? *time : std::string());
    if (!when) {
      bad_times_.Note(when.error().Text());
      when = std::string(kExportZeroTime);
    }
    auto text = [&entry](const char* key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::vector<std::string> cells{std::move(*when),
                                   ExportUser(entry),
                                   text("type"),
                                   text("remoteAddr"),
                                   ExportContent(entry),
                                   ExportPdfObject(entry),
                                   ExportDescription(text("diff"))};
    return DrawRow(ctx, cells, kRowStyle);
  }

  Status Finish() override {
    if (doc_ == nullptr) return Fail(Errorf("PDF文档已关闭"));
    bad_times_.Report("解析时间字符串错误");
    bad_wraps_.Report("生成自动换行的cell失败");
    if (auto marked = MarkComponents(doc_, font_name_.c_str(), font_path_); !marked) {
      log::Error("PDF字体补全组合字形失败: {}", marked.error().Text());
    }
    const HPDF_STATUS st = HPDF_SaveToFile(doc_, path_.c_str());
    HPDF_Free(doc_);
    doc_ = nullptr;
    if (st != HPDF_OK) {
      ::unlink(path_.c_str());
      return Fail(Errorf("写入PDF文件错误:" + HaruText(error_)));
    }
    return Ok();
  }

 private:
  // The width of one character at size 1000, measured once per character.
  Result<double> Width(std::string_view ch) {
    char32_t key = 0;
    for (unsigned char b : ch) key = (key << 8) | b;
    if (auto it = widths_.find(key); it != widths_.end()) return it->second;
    error_.code = HPDF_OK;
    HPDF_TextWidth w =
        HPDF_Font_TextWidth(font_, reinterpret_cast<const HPDF_BYTE*>(ch.data()), static_cast<HPDF_UINT>(ch.size()));
    if (error_.code != HPDF_OK) {
      HPDF_ResetError(doc_);
      return Fail(Errorf(HaruText(error_)));
    }
    widths_[key] = w.width;
    return static_cast<double>(w.width);
  }

  // The lines of a text in a cell of inner width `width`: its own line ends kept, then broken before the first
  // character that does not fit (a character wider than the cell gets a line of its own).
  Result<std::vector<std::string>> Wrap(const std::string& text, double width, double size) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    std::string line;
    double used = 0;
    size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '\n') {
        lines.push_back(std::move(line));
        line.clear();
        used = 0;
        ++i;
        continue;
      }
      const size_t n = std::min(SequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
      auto w = Width(std::string_view(text).substr(i, n));
      if (!w) return Fail(w.error());
      const double adv = *w * size / 1000;
      if (!line.empty() && used + adv > width + 1e-6) {
        lines.push_back(std::move(line));
        line.clear();
        used = 0;
      }
      line.append(text, i, n);
      used += adv;
      i += n;
    }
    lines.push_back(std::move(line));
    return lines;
  }

  double LineWidth(const std::string& line, double size) {
    double used = 0;
    for (size_t i = 0; i < line.size();) {
      const size_t n = std::min(SequenceLength(static_cast<unsigned char>(line[i])), line.size() - i);
      if (auto w = Width(std::string_view(line).substr(i, n))) used += *w * size / 1000;
      i += n;
    }
    return used;
  }

  Status NewPage() {
    page_ = HPDF_AddPage(doc_);
    if (page_ == nullptr) return Fail(Errorf("添加PDF页面失败:" + HaruText(error_)));
    HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    HPDF_Page_SetLineWidth(page_, 0.5);
    left_ = (HPDF_Page_GetWidth(page_) - kTableWidth) / 2;
    top_ = HPDF_Page_GetHeight(page_) - kMargin;
    y_ = top_;
    return Ok();
  }

  // One table row: the cells' lines, the row split over as many pages as it needs.
  Status DrawRow(const Ctx& ctx, const std::vector<std::string>& texts, const CellStyle& style) {
    std::array<std::vector<std::string>, kSpans.size()> lines;
    std::array<double, kSpans.size()> widths{};
    size_t n = 1;
    for (size_t c = 0; c < kSpans.size(); ++c) {
      widths[c] = kColumn * kSpans[c];
      const std::string drawable = Drawable(c < texts.size() ? texts[c] : std::string());
      auto wrapped = Wrap(drawable, widths[c] - style.left - style.right, style.size);
      if (!wrapped) {
        bad_wraps_.Note(wrapped.error().Text());
        wrapped = std::vector<std::string>{drawable};
      }
      lines[c] = std::move(*wrapped);
      n = std::max(n, lines[c].size());
    }
    const double fresh = top_ - kMargin - style.top - style.bottom;  // room on an empty page
    size_t k = 0;
    while (k < n) {
      if (ctx.Done()) return Fail(DoneError(ctx));
      if (page_ == nullptr || y_ - style.top - style.bottom - kLine < kMargin - 1e-6) {
        if (auto st = NewPage(); !st) return st;
      }
      auto fits = static_cast<size_t>(std::floor((y_ - kMargin - style.top - style.bottom) / kLine + 1e-6));
      // A row that would fit on a page of its own is not split: it starts on the next page.
      if (k == 0 && fits < n && static_cast<double>(n) * kLine <= fresh && y_ < top_) {
        if (auto st = NewPage(); !st) return st;
        continue;
      }
      const size_t take = std::min(fits, n - k);
      const double height = style.top + static_cast<double>(take) * kLine + style.bottom;
      double x = left_;
      for (size_t c = 0; c < kSpans.size(); ++c) {
        HPDF_Page_Rectangle(page_, x, y_ - height, widths[c], height);
        HPDF_Page_Stroke(page_);
        // Centred cells sit in the middle of a row that is drawn whole.
        const double shift = style.centred && take == n ? (static_cast<double>(n - lines[c].size())) * kLine / 2 : 0;
        HPDF_Page_BeginText(page_);
        HPDF_Page_SetFontAndSize(page_, font_, style.size);
        for (size_t i = k; i < k + take && i < lines[c].size(); ++i) {
          if (lines[c][i].empty()) continue;
          const double line_top = y_ - style.top - shift - static_cast<double>(i - k) * kLine;
          const double baseline = line_top - (kLine - style.size) / 2 - style.size * 0.85;
          double tx = x + style.left;
          if (style.centred) {
            const double inner = widths[c] - style.left - style.right;
            tx += std::max(0.0, (inner - LineWidth(lines[c][i], style.size)) / 2);
          }
          HPDF_Page_TextOut(page_, static_cast<HPDF_REAL>(tx), static_cast<HPDF_REAL>(baseline), lines[c][i].c_str());
        }
        HPDF_Page_EndText(page_);
        x += widths[c];
      }
      if (error_.code != HPDF_OK) return Fail(Errorf("绘制PDF表格失败:" + HaruText(error_)));
      y_ -= height;
      k += take;
    }
    return Ok();
  }

  // What the document shows in place of a value it could not render: one line per export and kind, never one per
  // entry (an export of many entries would write as many lines).
  struct Substituted {
    int64_t count = 0;
    std::string first;
    void Note(std::string why) {
      if (count++ == 0) first = std::move(why);
    }
    void Report(std::string_view what) const {
      if (count > 0) log::Warn("{}:{} (共{}条)", what, first, count);
    }
  };

  Substituted bad_times_;
  Substituted bad_wraps_;
  std::string path_;
  std::string font_name_;
  std::string font_path_;
  HaruError error_;
  HPDF_Doc doc_ = nullptr;
  HPDF_Page page_ = nullptr;
  HPDF_Font font_ = nullptr;
  std::unordered_map<std::string, HPDF_Font> families_;
  std::unordered_map<char32_t, double> widths_;
  double left_ = 0;
  double top_ = 0;
  double y_ = 0;
};

}  // namespace

Result<std::unique_ptr<ExportWriter>> NewSheetExport(const std::string& path) {
  auto w = xlsx::Writer::Create(path);
  if (!w) return Fail(w.error());
  auto sheet = w->AddSheet("Sheet1");
  if (!sheet) return Fail(sheet.error());
  std::vector<xlsx::Cell> header;
  for (auto h : kExportHeaders) header.emplace_back(std::string(h));
  if (auto st = w->AppendRow(*sheet, header); !st) return Fail(Errorf("设置列名错误:" + st.error().Text()));
  return std::unique_ptr<ExportWriter>(std::make_unique<SheetExport>(std::move(*w), *sheet));
}

Result<std::unique_ptr<ExportWriter>> NewPdfExport(const std::string& path, const ExportFont& font) {
  auto pdf = std::make_unique<PdfExport>();
  if (auto st = pdf->Open(path, font); !st) return Fail(st.error());
  return std::unique_ptr<ExportWriter>(std::move(pdf));
}

}  // namespace core::oplog
