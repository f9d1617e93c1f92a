/*
 * Opens an XLSX package with libzip and turns its sheets into rows of displayed text. Open follows
 * the relationship parts to the workbook, lists its sheets and loads the number formats and shared
 * strings, which CellText later looks up by index. ForEachRow then unpacks one sheet part, has
 * ForEachElement cut it into row spans, parses each span with pugixml and hands the finished row
 * to the callback. Part text comes through State::Part, which applies the size limit and the
 * DOCTYPE refusal, and what is yielded is charged to counters in State that run on over all reads
 * of the workbook.
 */
#include "frame/xlsx/reader.h"

#include <zip.h>

#include <charconv>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "frame/xlsx/number_format.h"

namespace core::xlsx {

namespace {

// The status is 400 whatever the kind. The kind tells the cases apart: kTooLarge for a limit or
// budget that was exceeded, the default for a file that is malformed.
Error Refused(std::string text, ErrorKind kind = ErrorKind::kInvalidInput) {
  return WithKind(NewResponse(400, 400, Json(), std::move(text)), kind);
}

// pugixml does not resolve namespaces, so a prefix is simply part of the name; cutting at the
// first colon makes "x:row" and "row" compare equal. The result is a view into `name` and lives no
// longer than it.
std::string_view LocalName(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool LocalIs(const pugi::xml_node& n, std::string_view local) { return LocalName(n.name()) == local; }

// Answers a null node when there is no such child. pugixml's null handles have no children, no
// attributes and empty values, so callers chain lookups and loop over the result without testing
// it.
pugi::xml_node Child(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && LocalIs(c, local)) return c;
  }
  return {};
}

// An attribute by its local name ("r:id" is found as "id" when no plain "id" is present).
pugi::xml_attribute Attr(const pugi::xml_node& n, std::string_view local) {
  pugi::xml_attribute prefixed;
  for (auto a : n.attributes()) {
    std::string_view name = a.name();
    if (name == local) return a;
    // Only the first prefixed match is remembered, and the loop goes on because a plain attribute
    // further along still wins.
    if (!prefixed && LocalName(name) == local) prefixed = a;
  }
  return prefixed;
}

// Scans the raw text before any parser sees it, in any letter case and anywhere in the part, so
// the word after "<!" inside a comment or CDATA section counts as well.
bool HasDoctype(std::string_view xml) {
  for (size_t pos = xml.find("<!"); pos != std::string_view::npos; pos = xml.find("<!", pos + 2)) {
    std::string_view rest = xml.substr(pos + 2, 7);
    // Fewer than seven characters remain, so neither this "<!" nor a later one can still begin the
    // word.
    if (rest.size() < 7) return false;
    bool match = true;
    for (size_t i = 0; i < 7; ++i) {
      if (std::toupper(static_cast<unsigned char>(rest[i])) != "DOCTYPE"[i]) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

// OOXML writes characters that XML cannot hold as "_xHHHH_".
std::string DecodeEscapes(std::string s) {
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The shortest match is seven characters long, "_" to "_", so the last index looked at is i +
    // 6.
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      unsigned cp = 0;
      auto [end, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, cp, 16);
      // from_chars stops at the first character that is no hex digit, so `end` has to reach the
      // closing underscore. "_x00G1_" fails here and is copied as it stands.
      if (ec == std::errc() && end == s.data() + i + 6) {
        // Four hex digits reach at most 0xFFFF, so three UTF-8 bytes are enough. "_x00E9_" takes
        // the middle branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        // With the loop's own step this passes all seven characters. Output is not scanned again,
        // so "_x005F_x000D_" becomes the literal text "_x000D_" and not a carriage return.
        i += 6;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The text of a string item (<si>, <is>): its plain text or its runs, without the phonetic hints.
void AppendText(const pugi::xml_node& n, std::string& out) {
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view ln = LocalName(c.name());
    if (ln == "t") {
      out += c.child_value();
    } else if (ln == "r") {
      AppendText(c, out);
    }
  }
}

// A null node gives an empty string, which is how an inline string cell without its <is> element
// reads as empty.
std::string StringItem(const pugi::xml_node& n) {
  std::string out;
  AppendText(n, out);
  return DecodeEscapes(std::move(out));
}

// The default flags drop text that is only whitespace. The added flag keeps it where it is an
// element's sole content, so "<t> </t>" still yields a space while indentation between elements is
// discarded.
constexpr unsigned kParse = pugi::parse_default | pugi::parse_ws_pcdata_single;

// The namespace prefix of the part's root element ("x" for "<x:worksheet ...>"), "" when none.
std::string RootPrefix(std::string_view xml) {
  for (size_t pos = xml.find('<'); pos != std::string_view::npos; pos = xml.find('<', pos + 1)) {
    if (pos + 1 >= xml.size()) break;
    char c = xml[pos + 1];
    if (c == '?' || c == '!' || c == '/') continue;
    size_t end = xml.find_first_of(" \t\r\n>/", pos + 1);
    std::string_view name = xml.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
    auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon));
  }
  return "";
}

// Calls `fn` with the text of every element `tag` (outermost only) in document order, so that large parts are
// parsed one element at a time. Elements of that name do not nest in the parts read this way (rows, string items).
Status ForEachElement(std::string_view xml, std::string_view part, const std::string& tag,
                      const std::function<Status(std::string_view)>& fn) {
  const std::string open = "<" + tag;
  const std::string close = "</" + tag;
  size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    size_t after = pos + open.size();
    if (after >= xml.size()) break;
    char c = xml[after];
    // The name must end here, otherwise a search for "<row" would also take "<rowBreaks".
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '>' && c != '/') {
      pos = after;
      continue;
    }
    size_t i = after;
    char quote = 0;
    // Looks for the end of the start tag. A '>' inside a quoted attribute value does not end it,
    // hence the quote tracking.
    for (; i < xml.size(); ++i) {
      char ch = xml[i];
      if (quote != 0) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '>') {
        break;
      }
    }
    if (i >= xml.size()) return Fail(Refused(fmt::format("xlsx文件部件{}解析失败: 元素{}不完整", part, tag)));
    size_t end = 0;
    // A self-closing element such as <row r="5"/> has no end tag; searching for one would run on
    // into the next element and swallow it.
    if (xml[i - 1] == '/') {
      end = i + 1;
    } else {
      size_t at = xml.find(close, i);
      size_t gt = at == std::string_view::npos ? at : xml.find('>', at);
      if (gt == std::string_view::npos) {
        return Fail(Refused(fmt::format("xlsx文件部件{}解析失败: 元素{}没有结束", part, tag)));
      }
      end = gt + 1;
    }
    // The span is a view into `xml`, so the part's text has to outlive the call. An error from
    // `fn` ends the walk and is returned unchanged.
    if (auto st = fn(xml.substr(pos, end - pos)); !st) return st;
    pos = end;
  }
  return Ok();
}

std::string DirOf(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship target as a part name: absolute targets from the package root, others from the source's folder.
std::string Resolve(std::string_view base_dir, std::string_view target) {
  // Empty and "." segments are dropped and ".." removes the segment before it, so from
  // "xl/worksheets/" the target "../media/a.xml" becomes "xl/media/a.xml". A ".." at the package
  // root has nothing to remove and is ignored.
  std::string joined = target.starts_with('/') ? std::string(target.substr(1)) : std::string(base_dir) + std::string(target);
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string seg = joined.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(seg));
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

struct ZipCloser {
  void operator()(zip_t* z) const {
    // zip_discard frees the archive without writing anything back; the file is only read.
    if (z != nullptr) zip_discard(z);
  }
};

}  // namespace

// Reads the letters as a base 26 number with digits 1 to 26 and stops at the first other
// character: for "AB7", A gives 1, B gives 1 * 26 + 2 = 28, and the result is 27. Lower case
// counts the same, and the row digits are not checked.
int ColumnOf(std::string_view ref) {
  int col = 0;
  size_t i = 0;
  for (; i < ref.size(); ++i) {
    char ch = ref[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch < 'A' || ch > 'Z') break;
    col = col * 26 + (ch - 'A' + 1);
    // Stops long before `int` could overflow: the largest value carried into the next step is 1 <<
    // 24, and 26 times that still fits.
    if (col > 1 << 24) return -1;
  }
  if (i == 0) return -1;
  return col - 1;
}

// Filled by Open; afterwards only the two budget counters change. The archive stays open for the
// life of the workbook because sheet parts are unpacked when they are read, not in Open.
struct Workbook::State {
  std::unique_ptr<zip_t, ZipCloser> zip;
  ReadLimits limits;
  std::vector<Sheet> sheets;
  std::vector<std::string> strings;
  std::vector<std::string> formats;  // by cell style index
  bool date1904 = false;
  // What the workbook yielded so far, against its budget (ReadLimits::max_cells, max_text_bytes).
  mutable uint64_t cells_used = 0;
  // Mutable because the const read methods charge them. They are plain integers without a lock, so
  // one workbook must not be read from two threads at once.
  mutable uint64_t text_used = 0;

  // The charge is added before the comparison, so exactly max_cells passes and one more is
  // refused. Nothing is ever given back: reading a sheet twice costs twice, and once the budget is
  // exceeded every later charge fails too.
  Status SpendCells(uint64_t n) const {
    cells_used += n;
    if (cells_used > limits.max_cells) {
      return Fail(Refused(fmt::format("xlsx文件的单元格超过{}个", limits.max_cells), ErrorKind::kTooLarge));
    }
    return Ok();
  }
  Status SpendText(uint64_t n) const {
    text_used += n;
    if (text_used > limits.max_text_bytes) {
      return Fail(Refused(fmt::format("xlsx文件的文字超过{}字节", limits.max_text_bytes), ErrorKind::kTooLarge));
    }
    return Ok();
  }

  // The unpacked part; an absent part is nullopt. Reads at most one byte past the limit, whatever the directory
  // claims the size is.
  Result<std::optional<std::string>> Part(const std::string& name) const {
    // The name is matched without regard to letter case. Absence is not an error here; the callers
    // decide: the workbook and a sheet being read are required, while relationships, styles and
    // shared strings may be missing.
    zip_int64_t index = zip_name_locate(zip.get(), name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return std::optional<std::string>();
    zip_file_t* f = zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0);
    if (f == nullptr) {
      return Fail(Refused(fmt::format("xlsx文件部件{}无法读取: {}", name, zip_strerror(zip.get()))));
    }
    std::string out;
    char buf[1 << 16];
    while (true) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        // The message belongs to the open file, so it is copied before the file is closed.
        std::string why = zip_file_strerror(f);
        zip_fclose(f);
        return Fail(Refused(fmt::format("xlsx文件部件{}解压失败: {}", name, why)));
      }
      if (n == 0) break;
      // Checked before the append, so `out` never grows beyond max_part_bytes.
      if (out.size() + static_cast<size_t>(n) > limits.max_part_bytes) {
        zip_fclose(f);
        return Fail(Refused(fmt::format("xlsx文件部件{}解压后超过{}字节", name, limits.max_part_bytes),
                            ErrorKind::kTooLarge));
      }
      out.append(buf, static_cast<size_t>(n));
    }
    zip_fclose(f);
    if (HasDoctype(out)) return Fail(Refused(fmt::format("xlsx文件部件{}含有DOCTYPE声明,不予读取", name)));
    return std::optional<std::string>(std::move(out));
  }

  // Parses a whole part into a tree, for the small parts; sheets and shared strings go through
  // ForEachElement instead. load_buffer copies its input, so the unpacked text may be dropped on
  // return.
  Result<std::optional<pugi::xml_document>> Document(const std::string& name) const {
    auto text = Part(name);
    if (!text) return Fail(text.error());
    if (!*text) return std::optional<pugi::xml_document>();
    std::optional<pugi::xml_document> doc(std::in_place);
    // The encoding is fixed rather than detected so that the parser reads the same bytes that
    // HasDoctype scanned; a part in UTF-16 would otherwise be parsed although the byte scan could
    // not recognise its declarations.
    auto parsed = doc->load_buffer((*text)->data(), (*text)->size(), kParse, pugi::encoding_utf8);
    if (!parsed) return Fail(Refused(fmt::format("xlsx文件部件{}解析失败: {}", name, parsed.description())));
    return doc;
  }

  // Relationship id → target part, of the relationships part of `source`.
  Result<std::map<std::string, std::pair<std::string, std::string>>> Relations(const std::string& source) const {
    std::string dir = DirOf(source);
    std::string base = source.substr(dir.size());
    // For "xl/workbook.xml" this is "xl/_rels/workbook.xml.rels"; for the empty source, which
    // stands for the package itself, it is "_rels/.rels".
    auto doc = Document(dir + "_rels/" + base + ".rels");
    if (!doc) return Fail(doc.error());
    std::map<std::string, std::pair<std::string, std::string>> out;  // id → (type, part)
    if (!*doc) return out;
    for (auto r : (*doc)->document_element().children()) {
      if (!LocalIs(r, "Relationship")) continue;
      // An external target is an address outside the package, not a part name.
      if (std::string_view(Attr(r, "TargetMode").value()) == "External") continue;
      out[Attr(r, "Id").value()] = {Attr(r, "Type").value(), Resolve(dir, Attr(r, "Target").value())};
    }
    return out;
  }

  // Pushes one format for each xf in order, because a cell's "s" attribute is a position in that
  // list: s="2" takes the third xf. Its numFmtId is looked up among the workbook's own codes first
  // and then among the built-in ones, where id 2 gives "0.00".
  Status ReadStyles(const std::string& part) {
    auto doc = Document(part);
    if (!doc) return Fail(doc.error());
    if (!*doc) return Ok();
    auto root = (*doc)->document_element();
    std::map<int, std::string> custom;
    for (auto f : Child(root, "numFmts").children()) {
      if (!LocalIs(f, "numFmt")) continue;
      custom[Attr(f, "numFmtId").as_int()] = Attr(f, "formatCode").value();
    }
    for (auto xf : Child(root, "cellXfs").children()) {
      if (!LocalIs(xf, "xf")) continue;
      int id = Attr(xf, "numFmtId").as_int();
      auto it = custom.find(id);
      formats.push_back(it != custom.end() ? it->second : std::string(BuiltinNumberFormat(id)));
    }
    return Ok();
  }

  // Cells refer to shared strings by position, so every item is kept, empty ones too; skipping one
  // would shift all the strings after it.
  Status ReadStrings(const std::string& part) {
    auto text = Part(part);
    if (!text) return Fail(text.error());
    if (!*text) return Ok();
    std::string_view xml = **text;
    std::string prefix = RootPrefix(xml);
    return ForEachElement(xml, part, prefix.empty() ? "si" : prefix + ":si", [&](std::string_view span) -> Status {
      pugi::xml_document doc;
      auto parsed = doc.load_buffer(span.data(), span.size(), kParse, pugi::encoding_utf8);
      if (!parsed) return Fail(Refused(fmt::format("xlsx文件部件{}解析失败: {}", part, parsed.description())));
      std::string item = StringItem(doc.document_element());
      // An empty item still costs its keep: a part of a million "<si/>" is no cheap part.
      if (auto st = SpendText(item.size() + sizeof(std::string)); !st) return st;
      strings.push_back(std::move(item));
      return Ok();
    });
  }

  // Picks the reading by the cell's "t" attribute; the types not named here, and a missing one,
  // are taken as numbers. The text is returned uncharged, and ForEachRow pays for it.
  Result<std::string> CellText(const pugi::xml_node& c) const {
    std::string_view type = Attr(c, "t").value();
    if (type == "inlineStr") return StringItem(Child(c, "is"));
    std::string v = Child(c, "v").child_value();
    if (type == "s") {
      size_t idx = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), idx);
      // The whole value must be a decimal index within the table. "12x", an empty value and an
      // index equal to the table's size are all refused.
      if (ec != std::errc() || end != v.data() + v.size() || idx >= strings.size()) {
        return Fail(Refused(fmt::format("xlsx文件格式错误: 共享字符串序号{}不存在", v)));
      }
      return strings[idx];
    }
    if (type == "str") return DecodeEscapes(std::move(v));
    if (type == "b") return std::string(v == "1" || v == "true" ? "TRUE" : "FALSE");
    if (type == "e" || type == "d") return v;
    // A cell that carries only a style has no value and shows nothing.
    if (v.empty()) return std::string();
    size_t style = Attr(c, "s").as_uint();
    // A style index past the table falls back to "General", which also covers a workbook without a
    // styles part.
    std::string_view format = style < formats.size() ? std::string_view(formats[style]) : std::string_view("General");
    return FormatNumber(v, format, date1904);
  }
};

// These members are defined here because State is complete only in this file, and the unique_ptr
// needs the full type to destroy it. A moved-from workbook has no state, so it may only be
// assigned to or destroyed.
Workbook::Workbook(std::unique_ptr<State> state) : state_(std::move(state)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

// The reference stays valid while the state lives, also across a move of the workbook, since the
// state sits on the heap.
const std::vector<Workbook::Sheet>& Workbook::Sheets() const { return state_->sheets; }

Result<Workbook> Workbook::Open(const std::string& path, const ReadLimits& limits) {
  auto state = std::make_unique<State>();
  state->limits = limits;
  int err = 0;
  state->zip.reset(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!state->zip) {
    // No archive handle exists after a failed open, so the code is turned into text through a
    // temporary error object. The text is copied before zip_error_fini frees it.
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Fail(Refused(fmt::format("xlsx文件格式错误: 不是有效的zip文件({})", why)));
  }

  // The package's relationships name the workbook part; packages that leave them out keep it in the usual place.
  std::string workbook_part = "xl/workbook.xml";
  auto root_rels = state->Relations("");
  if (!root_rels) return Fail(root_rels.error());
  for (const auto& [id, rel] : *root_rels) {
    // The type is a URI whose front part differs between transitional and strict OOXML, so only
    // its ending is compared.
    if (rel.first.ends_with("/officeDocument")) workbook_part = rel.second;
  }
  auto wb = state->Document(workbook_part);
  if (!wb) return Fail(wb.error());
  if (!*wb) return Fail(Refused(fmt::format("xlsx文件格式错误: 缺少{}", workbook_part)));
  auto rels = state->Relations(workbook_part);
  if (!rels) return Fail(rels.error());

  auto wroot = (*wb)->document_element();
  std::string_view d1904 = Attr(Child(wroot, "workbookPr"), "date1904").value();
  state->date1904 = d1904 == "1" || d1904 == "true";
  for (auto s : Child(wroot, "sheets").children()) {
    if (!LocalIs(s, "sheet")) continue;
    auto it = rels->find(Attr(s, "id").value());
    if (it == rels->end()) continue;  // a sheet without a part has no rows to read
    // One part is one sheet: a package naming it again would have it unpacked and parsed once per name.
    for (const auto& seen : state->sheets) {
      if (seen.part == it->second.second) {
        return Fail(Refused(fmt::format("xlsx文件格式错误: 工作表{}与工作表{}指向同一部件{}", Attr(s, "name").value(),
                                        seen.name, seen.part)));
      }
    }
    state->sheets.push_back({Attr(s, "name").value(), it->second.second});
  }
  // Styles and shared strings are loaded before Open returns because CellText indexes both tables
  // for every row read later.
  for (const auto& [id, rel] : *rels) {
    if (rel.first.ends_with("/styles")) {
      if (auto st = state->ReadStyles(rel.second); !st) return Fail(st.error());
    }
  }
  for (const auto& [id, rel] : *rels) {
    if (rel.first.ends_with("/sharedStrings")) {
      if (auto st = state->ReadStrings(rel.second); !st) return Fail(st.error());
    }
  }
  return Workbook(std::move(state));
}

// Unpacks the sheet anew on each call. Rows are delivered as they are parsed, so `fn` may already
// have seen some when an error is returned; a caller that needs all or nothing must hold them back
// until the result is known.
Status Workbook::ForEachRow(size_t sheet, const std::function<Next(const Row&)>& fn) const {
  if (sheet >= state_->sheets.size()) return Fail(Refused(fmt::format("xlsx工作表序号{}不存在", sheet)));
  const Sheet& s = state_->sheets[sheet];
  auto text = state_->Part(s.part);
  if (!text) return Fail(text.error());
  if (!*text) return Fail(Refused(fmt::format("xlsx文件格式错误: 缺少{}", s.part)));
  std::string_view xml = **text;
  const std::string prefix = RootPrefix(xml);
  const ReadLimits& lim = state_->limits;

  uint32_t last = 0;
  bool stopped = false;
  Row row;
  auto st = ForEachElement(xml, s.part, prefix.empty() ? "row" : prefix + ":row", [&](std::string_view span) -> Status {
    // ForEachElement can only be ended by an error, so after a stop the remaining rows are passed
    // over here, neither parsed nor charged.
    if (stopped) return Ok();
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(span.data(), span.size(), kParse, pugi::encoding_utf8);
    if (!parsed) return Fail(Refused(fmt::format("xlsx文件部件{}解析失败: {}", s.part, parsed.description())));
    auto r = doc.document_element();
    uint64_t number = last + 1;
    // A row without a number follows the one before it. Text that is no number reads as 0 and is
    // refused by the next check, which also catches repeated and descending rows.
    if (auto a = Attr(r, "r")) number = a.as_ullong();
    if (number <= last) {
      return Fail(Refused(fmt::format("工作表{}的行号{}不在上一行{}之后", s.name, number, last)));
    }
    // Must come before the gap loop and the cast below: it bounds the number of callbacks and
    // keeps the value within 32 bits.
    if (number > lim.max_rows) {
      return Fail(Refused(fmt::format("工作表{}的行数超过{}行", s.name, lim.max_rows), ErrorKind::kTooLarge));
    }
    // Rows the sheet leaves out are rows without cells; each row counts one cell of the budget.
    if (auto spent = state_->SpendCells(number - last); !spent) return spent;
    // With the last row 3 and this one 7, four cells were charged above, and rows 4, 5 and 6 are
    // delivered empty before row 7 is read.
    for (uint32_t gap = last + 1; gap < number; ++gap) {
      row.number = gap;
      row.cells.clear();
      if (fn(row) == Next::kStop) {
        stopped = true;
        return Ok();
      }
    }
    last = static_cast<uint32_t>(number);
    row.number = last;
    row.cells.clear();
    int col = -1;
    for (auto c : r.children()) {
      if (c.type() != pugi::node_element || !LocalIs(c, "c")) continue;
      if (auto ref = Attr(c, "r")) {
        col = ColumnOf(ref.value());
        if (col < 0) return Fail(Refused(fmt::format("工作表{}第{}行的单元格位置{}无效", s.name, last, ref.value())));
      } else {
        // A cell without a reference sits directly right of the previous one, or in column A when
        // it is the first.
        ++col;
      }
      if (static_cast<uint32_t>(col) >= lim.max_columns) {
        return Fail(Refused(fmt::format("工作表{}第{}行的列数超过{}列", s.name, last, lim.max_columns),
                            ErrorKind::kTooLarge));
      }
      auto value = state_->CellText(c);
      if (!value) return Fail(value.error());
      // Skipped before the row is widened, which is why a row never ends in empty cells.
      if (value->empty()) continue;
      // A cell's text is counted with its keep, as the importers hold it.
      if (auto spent = state_->SpendText(value->size() + sizeof(std::string)); !spent) return spent;
      // Only growth is charged. A row with text in A and D pays 1 for itself, 1 for A and 3 for D,
      // 5 in all. A cell that falls inside the present width is stored in place, and a repeated
      // reference replaces the earlier text.
      if (row.cells.size() <= static_cast<size_t>(col)) {
        // The cells before this one are held too, empty or not.
        if (auto spent = state_->SpendCells(static_cast<size_t>(col) + 1 - row.cells.size()); !spent) return spent;
        row.cells.resize(static_cast<size_t>(col) + 1);
      }
      row.cells[static_cast<size_t>(col)] = std::move(*value);
    }
    if (fn(row) == Next::kStop) stopped = true;
    return Ok();
  });
  return st;
}

// Each row is copied because ForEachRow reuses a single Row object for all its callbacks. On an
// error the rows gathered so far are dropped.
Result<std::vector<Row>> Workbook::Rows(size_t sheet) const {
  std::vector<Row> out;
  auto st = ForEachRow(sheet, [&](const Row& r) {
    out.push_back(r);
    return Next::kContinue;
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace core::xlsx
