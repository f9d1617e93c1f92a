#include "oplog/log_export_text.h"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "entity/base.h"
#include "sql/value.h"
#include "util/time_util.h"

namespace core::oplog {
namespace {

// The member `key` of the entry's object `object`, when the entry holds that object and the object the member.
const Json* Member(const Json& entry, std::string_view object, std::string_view key) {
  if (!entry.is_object()) return nullptr;
  auto o = entry.find(object);
  if (o == entry.end() || !o->is_object()) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &*it;
}

bool Holds(const Json& entry, std::string_view object) {
  if (!entry.is_object()) return false;
  auto o = entry.find(object);
  return o != entry.end() && o->is_object();
}

// The member as a text, when it is one.
const std::string* TextOf(const Json* v) {
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string TextOr(const Json* v) {
  const std::string* s = TextOf(v);
  return s != nullptr ? *s : std::string();
}

// The entry's type group: its object's name when the entry holds the object (nullopt when the type is in no group
// or the object is not there).
std::optional<std::string> GroupObject(const Json& entry) {
  static const std::set<std::string, std::less<>> kTable = {"表增加", "表修改", "表删除"};
  static const std::set<std::string, std::less<>> kEvent = {"事件增加", "事件修改", "事件删除"};
  static const std::set<std::string, std::less<>> kDashboard = {
      "分享画面",     "新增表画面",   "编辑表画面",   "删除表画面",   "新增普通画面", "新增模型画面", "新增资产画面",
      "编辑普通画面", "编辑模型画面", "编辑资产画面", "删除普通画面", "删除模型画面", "删除资产画面"};
  static const std::set<std::string, std::less<>> kRecord = {"表记录增加", "表记录修改", "表记录删除"};
  const std::string type = entry.is_object() ? TextOr(entry.contains("type") ? &entry["type"] : nullptr) : "";
  if (kTable.contains(type)) {
    if (Holds(entry, "table")) return TextOr(Member(entry, "table", "title"));
  } else if (kEvent.contains(type)) {
    if (Holds(entry, "event")) return TextOr(Member(entry, "event", "name"));
  } else if (kDashboard.contains(type)) {
    if (Holds(entry, "dashboard")) return TextOr(Member(entry, "dashboard", "name"));
  } else if (kRecord.contains(type)) {
    if (const std::string* name = TextOf(Member(entry, "ext", "name"))) return *name;
  }
  return std::nullopt;
}

// An empty object name falls back to the entry's own names.
std::string FallBack(const Json& entry, std::string name) {
  if (!name.empty()) return name;
  if (const std::string* n = TextOf(Member(entry, "data", "name"))) return *n;
  if (const std::string* n = TextOf(Member(entry, "oldData", "name"))) return *n;
  return std::string(kExportNoName);
}

// The code point of the UTF-8 sequence at `s[i]` and its length; an invalid byte counts as itself (length 1).
std::pair<char32_t, size_t> Decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t cp = b0 & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

// White space as the platform's trim knows it (Unicode's White_Space property).
bool IsSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The start of the UTF-8 sequence that ends just before `end`.
size_t PrevStart(std::string_view s, size_t end) {
  size_t i = end - 1;
  for (size_t k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
  return i;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [cp, n] = Decode(s, b);
    if (!IsSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = PrevStart(s, e);
    auto [cp, n] = Decode(s, start);
    if (start + n != e || !IsSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// A float as the platform prints it by default: the shortest digits that read back, in exponent form ("1e+06")
// when the decimal exponent is below -4 or at least 6, plain otherwise.
std::string FloatText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (exp >= 0) {
    const auto whole = static_cast<size_t>(exp) + 1;
    if (digits.size() <= whole) {
      out += digits + std::string(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  } else {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

// A time as the platform prints one: local clock time, the fraction when there is one, the offset and the zone.
std::string TimeText(sql::TimePoint t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  const auto time = util::Time::Unix(secs, frac * 1000);
  std::string out = time.Text();
  if (frac != 0) {
    std::string f = fmt::format("{:06}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const int32_t off = time.Fields().offset;
  const int32_t a = off < 0 ? -off : off;
  out += fmt::format(" {}{:02}{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  out += " ";
  out += local.tm_zone != nullptr ? local.tm_zone : "UTC";
  return out;
}

void AppendDefault(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "<nil>";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += FloatText(static_cast<double>(v.get<int64_t>()));
      return;
    case Json::value_t::number_unsigned:
      out += FloatText(static_cast<double>(v.get<uint64_t>()));
      return;
    case Json::value_t::number_float:
      out += FloatText(v.get<double>());
      return;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::binary:
      if (auto t = sql::GetTimeValue(v)) {
        out += TimeText(*t);
      } else {
        out += "[";
        bool first = true;
        for (auto b : v.get_binary()) {
          if (!first) out += ' ';
          first = false;
          out += std::to_string(b);
        }
        out += "]";
      }
      return;
    case Json::value_t::array: {
      out += "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendDefault(e, out);
      }
      out += "]";
      return;
    }
    case Json::value_t::object: {
      // The document's members are kept in key order already.
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendDefault(e, out);
      }
      out += "]";
      return;
    }
  }
}

}  // namespace

Result<std::string> ExportTime(std::string_view rfc3339) {
  // The parser checks the whole text (fields in range, an offset or "Z"); the clock fields are then printed as the
  // text writes them, which is the time in the text's own offset.
  auto parsed = entity::ParseRfc3339(rfc3339);
  if (!parsed) return Fail(parsed.error());
  std::string out(rfc3339.substr(0, 19));
  out[10] = ' ';
  return out;
}

std::string ExportUser(const Json& entry) { return TextOr(Member(entry, "user", "name")); }

std::string ExportContent(const Json& entry) {
  for (std::string_view object : {"data", "oldData", "tableData"}) {
    if (const std::string* n = TextOf(Member(entry, object, "name")); n != nullptr && !n->empty()) return *n;
  }
  if (const std::string* n = TextOf(Member(entry, "table", "title")); n != nullptr && !n->empty()) return *n;
  if (const std::string* n = TextOf(Member(entry, "dashboard", "name")); n != nullptr && !n->empty()) return *n;
  if (const std::string* n = TextOf(Member(entry, "ext", "name")); n != nullptr && !n->empty()) return *n;
  return std::string(kExportNoName);
}

std::string ExportSheetObject(const Json& entry) {
  std::string name = ExportContent(entry);
  if (auto group = GroupObject(entry)) name = std::move(*group);
  return FallBack(entry, std::move(name));
}

std::string ExportPdfObject(const Json& entry) {
  std::string name;
  if (auto group = GroupObject(entry)) name = std::move(*group);
  return FallBack(entry, std::move(name));
}

std::string ExportDescription(std::string_view diff) {
  std::string kept;
  kept.reserve(diff.size());
  size_t i = 0;
  while (i < diff.size()) {
    const size_t lt = diff.find('<', i);
    if (lt == std::string_view::npos) break;
    // The nearest ">" with at least one character after the "<"; when there is none, no later "<" has one either.
    const size_t gt = lt + 2 <= diff.size() ? diff.find('>', lt + 2) : std::string_view::npos;
    if (gt == std::string_view::npos) break;
    kept.append(diff.substr(i, lt - i));
    i = gt + 1;
  }
  kept.append(diff.substr(std::min(i, diff.size())));
  std::string_view trimmed = TrimSpace(kept);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t k = 0; k < trimmed.size(); ++k) {
    if (static_cast<unsigned char>(trimmed[k]) == 0xC2 && k + 1 < trimmed.size() &&
        static_cast<unsigned char>(trimmed[k + 1]) == 0xA0) {
      out += ' ';
      ++k;
    } else {
      out += trimmed[k];
    }
  }
  return out;
}

std::string DefaultText(const Json& v) {
  std::string out;
  AppendDefault(v, out);
  return out;
}

std::string ExportFileName(const util::Time& now, std::string_view ending) {
  return now.Format("YYYYMMDD-hhmmss") + std::string(ending);
}

}  // namespace core::oplog
