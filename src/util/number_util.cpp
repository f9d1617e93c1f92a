/*
 * Turns loosely typed values and text into int64_t or double, with failures returned as Result
 * errors. The readers of a document go through Lookup to a pointer, and IntOf or FloatOf then
 * picks the conversion by the JSON kind, so an absent key and a null end in the same error. Text
 * goes through ParseFloat or ParseInt, which accept it as a whole or not at all and word their
 * errors alike. IsNumber and GetNumberExp stand apart: they scan characters and convert nothing.
 */
#include "util/number_util.h"

#include <fmt/format.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "util/text_util.h"

namespace core::util {
namespace {

constexpr char kEmpty[] = "该字段值为空";
constexpr char kNotNumber[] = "该字段不是数字";

std::string Quote(std::string_view s) { return fmt::format("\"{}\"", s); }

Error SyntaxError(std::string_view fn, std::string_view s) {
  return Errorf(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, Quote(s)));
}
Error RangeError(std::string_view fn, std::string_view s) {
  return Errorf(fmt::format("strconv.{}: parsing {}: value out of range", fn, Quote(s)));
}

// Plain decimal notation: optional sign, digits with an optional fraction (or a fraction alone), optional exponent.
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && IsAsciiDigit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && IsAsciiDigit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && IsAsciiDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

// Made once on first use and kept for the life of the process. With it strtod_l reads "." as the
// decimal point whatever locale the program has set.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

Result<double> ParseFloat(std::string_view s) {
  // The check comes first because strtod also takes leading blanks, hex, "inf" and "nan", and
  // stops quietly at the first character it can't use.
  if (!IsDecimalFloat(s)) return Fail(SyntaxError("ParseFloat", s));
  std::string text(s);
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would be taken for
  // this call's.
  errno = 0;
  double v = strtod_l(text.c_str(), nullptr, CLocale());
  // Underflow reads as the nearest representable value (zero or a subnormal); only overflow is an error.
  if (errno == ERANGE && std::isinf(v)) return Fail(RangeError("ParseFloat", s));
  return v;
}

Result<int64_t> ParseInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return Fail(SyntaxError("ParseInt", s));
  unsigned __int128 v = 0;
  bool over = false;
  for (; i < s.size(); ++i) {
    if (!IsAsciiDigit(s[i])) return Fail(SyntaxError("ParseInt", s));
    // After an overflow the loop goes on just to check the remaining characters, so twenty nines
    // followed by "x" is a syntax error and not a range error. Adding no more digits keeps v
    // within 128 bits.
    if (!over) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) over = true;
    }
  }
  // The negative side reaches one further: 9223372036854775808 passes with a minus sign and is out
  // of range without it.
  const auto limit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (over || v > limit) return Fail(RangeError("ParseInt", s));
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

// Decodes the code point at s[i] (invalid bytes count as one byte, no code point).
size_t DecodeAt(std::string_view s, size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // The lead byte gives its low bits and each following byte adds six: E3 80 80 starts as 3,
  // becomes 0xC0, then 0x3000, the ideographic space.
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return n;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // From the front.
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    size_t n = DecodeAt(s, b, cp);
    if (!IsUnicodeSpace(cp)) break;
    b += n;
  }
  s.remove_prefix(b);
  // From the back: find the start of the last code point each time.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    size_t n = DecodeAt(s, start, cp);
    // The code point must end exactly at the end of the text. For the bytes 20 80 the step back
    // lands on the blank, which is one byte long and not two, so trimming stops and the stray byte
    // stays.
    if (start + n != s.size() || !IsUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// The pointer leads into doc and holds only while doc lives unchanged. A stored null comes back as
// a non-null pointer, which is why IntOf and FloatOf test for both.
const Json* Lookup(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(std::string(key));
  return it == doc.end() ? nullptr : &*it;
}

int64_t TruncateToInt(double f) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(f)) return 0;
  // 2^63 is the first float above the range; -2^63 itself is in range.
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// Gives a result for any number and no range error: 2.9 becomes 2, -2.9 becomes -2, and
// 18446744073709551615 is cut to 9223372036854775807.
Result<int64_t> IntOf(const Json* v) {
  if (!v || v->is_null()) return Fail(Errorf(kEmpty));
  switch (v->type()) {
    case Json::value_t::number_integer: return v->get<int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = v->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: return TruncateToInt(v->get<double>());
    default: return Fail(Errorf(kNotNumber));
  }
}

Result<double> FloatOf(const Json* v) {
  if (!v || v->is_null()) return Fail(Errorf(kEmpty));
  switch (v->type()) {
    case Json::value_t::number_integer: return static_cast<double>(v->get<int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v->get<uint64_t>());
    case Json::value_t::number_float: return v->get<double>();
    default: return Fail(Errorf(kNotNumber));
  }
}

}  // namespace

std::string FieldType::String() const {
  if (value == "string" || value == "boolean" || value == "integer" || value == "float") return value;
  return "UNKNOWN";
}

Result<double> GetFloatNumber(const Json& v) { return FloatOf(&v); }
Result<int64_t> GetIntNumberFromMap(const Json& doc, std::string_view key) { return IntOf(Lookup(doc, key)); }
Result<int64_t> GetIntNumberFromMongoDB(const Json& doc, std::string_view key) { return IntOf(Lookup(doc, key)); }
Result<double> GetFloat64NumberFromMap(const Json& doc, std::string_view key) { return FloatOf(Lookup(doc, key)); }
Result<double> GetFloat64NumberFromMongoDB(const Json& doc, std::string_view key) {
  return FloatOf(Lookup(doc, key));
}

Result<double> GetFloat(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      auto f = ParseFloat(s);
      if (!f) return Fail(Errorf(fmt::format("转换值 {} 到 {} 错误,{}", s, kFieldTypeFloat.String(), f.error().Text())));
      return *f;
    }
    case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    default: return Fail(Errorf("不能转浮点数,数据类型未知或错误"));
  }
}

Result<Json> FormatStringToNumber(std::string_view text) {
  std::string_view s = TrimUnicodeSpace(text);
  // The point alone picks the parser, and with it the kind of the result: "12" gives an integer,
  // "12.0" a float, and "1e3" fails as an integer while "1.0e3" gives 1000. Text of blanks only is
  // empty by now and fails in ParseInt.
  if (s.find('.') == std::string_view::npos) {
    auto i = ParseInt(s);
    if (!i) return Fail(i.error());
    return Json(*i);
  }
  auto f = ParseFloat(s);
  if (!f) return Fail(f.error());
  return Json(*f);
}

bool IsNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  size_t start = i;
  while (i < n && IsAsciiDigit(s[i])) ++i;
  if (i == start) return false;
  if (i == n) return true;
  if (s[i] != '.') return false;
  size_t frac = ++i;
  while (i < n && IsAsciiDigit(s[i])) ++i;
  return i > frac && i == n;
}

std::string GetNumberExp(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    size_t start = i;
    // The minus counts whenever a digit follows it, whatever comes before: "a-5" gives "-5". In
    // "10-5" the run "10" is found first.
    if (s[i] == '-' && i + 1 < s.size() && IsAsciiDigit(s[i + 1])) {
      ++i;
    } else if (!IsAsciiDigit(s[i])) {
      continue;
    }
    while (i < s.size() && IsAsciiDigit(s[i])) ++i;
    // The point is taken only with a digit behind it, so "3." gives "3".
    if (i + 1 < s.size() && s[i] == '.' && IsAsciiDigit(s[i + 1])) {
      ++i;
      while (i < s.size() && IsAsciiDigit(s[i])) ++i;
    }
    return std::string(s.substr(start, i - start));
  }
  return "";
}

}  // namespace core::util
