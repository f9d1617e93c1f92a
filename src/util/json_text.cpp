#include "util/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/json_bounded.h"
#include "util/memory_budget.h"
#include "util/number_text.h"

namespace core::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  const char text[6] = {'\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
                        kHex[cp & 0xF]};
  out.append(text, sizeof text);
}

// Whether none of the eight bytes at p needs an escape or a look as UTF-8: none is below 0x20 or from 0x80 on, and
// none is '"', '\\', '<', '>' or '&'. The zero-byte test may flag a byte above a flagged one, never a word with none.
bool PlainWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t x = 0;
  std::memcpy(&x, p, sizeof x);
  auto zero_in = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t flagged = x | ((x - kOnes * 0x20) & ~x) | zero_in(x ^ (kOnes * '"')) | zero_in(x ^ (kOnes * '\\')) |
                           zero_in(x ^ (kOnes * '<')) | zero_in(x ^ (kOnes * '>')) | zero_in(x ^ (kOnes * '&'));
  return (flagged & kHigh) == 0;
}

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// The decimal text of an integer, without a string of its own.
template <class Int>
void AppendDecimal(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Encode(std::string& out, const nlohmann::json& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out += '\n';
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      AppendDecimal(out, v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      AppendDecimal(out, v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatJsonFloat(v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendJsonString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary: {
      // Bytes are not produced by the system's documents; write them as a list of numbers like the library does.
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Encode(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map order: sorted by bytes
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendJsonString(out, it.key());
        out += indent.empty() ? ":" : ": ";
        Encode(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

// What both readers below answer when they stop: the parser's own error, or a bound they hit.
class JsonTextSaxStop {
 public:
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    error_ = ex.what();
    position_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool too_many() const { return too_many_; }
  const std::string& error() const { return error_; }
  size_t position() const { return position_; }

 protected:
  bool too_deep_ = false;
  bool too_many_ = false;
  std::string error_;
  size_t position_ = 0;
};

// Builds the document like the library's own DOM builder, but stops at the first value nested deeper than allowed.
class DepthLimitedSax : public JsonTextSaxStop {
 public:
  DepthLimitedSax(nlohmann::json& root, int max_depth, size_t max_values)
      : dom_(root, false), max_depth_(max_depth), max_values_(max_values) {}

  bool null() { return Count() && dom_.null(); }
  bool boolean(bool v) { return Count() && dom_.boolean(v); }
  bool number_integer(nlohmann::json::number_integer_t v) { return Count() && dom_.number_integer(v); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return Count() && dom_.number_unsigned(v); }
  bool number_float(nlohmann::json::number_float_t v, const std::string& s) {
    return Count() && dom_.number_float(v, s);
  }
  bool string(std::string& v) { return Count() && dom_.string(v); }
  bool binary(nlohmann::json::binary_t& v) { return Count() && dom_.binary(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

 private:
  bool Enter() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return Count();
  }
  bool Count() {
    if (max_values_ > 0 && ++values_ > max_values_) {
      too_many_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
  int max_depth_;
  int depth_ = 0;
  size_t max_values_;
  size_t values_ = 0;
};

// The whole part of a number literal with a fraction or an exponent, as decimal digits without leading zeros ("0"
// for none); empty when its exponent is beyond any double.
std::string JsonTextWholeDigits(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::string digits;  // the mantissa's digits, the point dropped
  int64_t point = 0;   // how many of them stand before the point
  bool seen_point = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      seen_point = true;
      continue;
    }
    digits += s[i];
    if (!seen_point) ++point;
  }
  int64_t exp = 0;
  if (i < s.size()) {
    ++i;
    bool neg = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    for (; i < s.size(); ++i) {
      exp = std::min<int64_t>(exp * 10 + (s[i] - '0'), 100000);
    }
    if (neg) exp = -exp;
  }
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";  // zero, whatever its exponent
  point += exp;
  if (point <= 0) return "0";
  if (point > 400) return {};
  std::string whole = digits.substr(0, std::min<size_t>(static_cast<size_t>(point), digits.size()));
  if (static_cast<size_t>(point) > digits.size()) whole.append(static_cast<size_t>(point) - digits.size(), '0');
  first = whole.find_first_not_of('0');
  return first == std::string::npos ? "0" : whole.substr(first);
}

// Whether the double a literal with a fraction or an exponent reads as keeps the literal's whole part exactly, as
// integer literals must be kept: 0.1 and 1.5 pass (their whole part is exact; no double keeps the fraction of 0.1
// either way), 9007199254740993.0 does not (the double is another whole number, which an integer column would
// store). Only within the range of the 64-bit integers: past it no integer column takes the value (it is refused
// there as out of range, naming the field) and a number column holds a double anyway, so 1e300 is the double
// nearest to it, as in any JSON reader.
bool JsonTextWholePartKept(double v, std::string_view s) {
  if (!std::isfinite(v)) return false;
  if (std::fabs(v) >= 18446744073709551616.0) return true;
  std::string want = JsonTextWholeDigits(s);
  return !want.empty() && fmt::format("{:.0f}", std::trunc(std::fabs(v))) == want;
}

// Counts what a document would hold, building nothing: the first pass of ParseJsonBounded. It stops at the first
// value nested deeper than allowed or past the bound on the values.
class JsonTextCountingSax : public JsonTextSaxStop {
 public:
  JsonTextCountingSax(int max_depth, size_t max_values, bool exact_integers = false)
      : max_depth_(max_depth), max_values_(max_values), exact_integers_(exact_integers) {}

  bool null() { return Count(); }
  bool boolean(bool) { return Count(); }
  bool number_integer(nlohmann::json::number_integer_t) { return Count(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return Count(); }
  bool number_float(nlohmann::json::number_float_t v, const std::string& s) {
    if (exact_integers_ && s.find_first_of(".eE") == std::string::npos && fmt::format("{:.0f}", v) != s) {
      inexact_ = true;
      return false;
    }
    if (exact_integers_ && s.find_first_of(".eE") != std::string::npos && !JsonTextWholePartKept(v, s)) {
      inexact_ = true;
      inexact_decimal_ = true;
      return false;
    }
    return Count();
  }
  bool string(std::string& v) {
    shape_.text_bytes += v.size();
    return Count();
  }
  bool binary(nlohmann::json::binary_t& v) {
    shape_.text_bytes += v.size();
    return Count();
  }
  bool start_object(std::size_t) { return Enter(false); }
  bool key(std::string& k) {
    shape_.text_bytes += k.size();
    if (exact_integers_) last_key_ = k;
    if (depth_ == 1 && !top_is_array_) ++shape_.items;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return Enter(true); }
  bool end_array() {
    --depth_;
    return true;
  }
  const JsonShape& shape() const { return shape_; }
  bool inexact() const { return inexact_; }
  [[nodiscard]] bool InexactDecimal() const { return inexact_decimal_; }
  const std::string& last_key() const { return last_key_; }

 private:
  bool Enter(bool array) {
    if (!Count()) return false;
    if (depth_ == 0) top_is_array_ = array;
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool Count() {
    // An element of the top-level array (the members of the top-level object are counted by their keys).
    if (depth_ == 1 && top_is_array_) ++shape_.items;
    if (max_values_ > 0 && shape_.values >= max_values_) {
      too_many_ = true;
      return false;
    }
    ++shape_.values;
    return true;
  }

  int max_depth_;
  int depth_ = 0;
  size_t max_values_;
  bool top_is_array_ = false;
  bool exact_integers_ = false;
  bool inexact_ = false;
  bool inexact_decimal_ = false;
  std::string last_key_;
  JsonShape shape_;
};

// The counting reader that builds the document as it goes: one pass for a text too short to reach the value bound
// or the build budget, refused by exactly what refuses it in the first of two passes.
class JsonTextCountingBuildSax : public JsonTextCountingSax {
 public:
  JsonTextCountingBuildSax(nlohmann::json& root, int max_depth, size_t max_values, bool exact_integers)
      : JsonTextCountingSax(max_depth, max_values, exact_integers), dom_(root, false) {}

  bool null() { return JsonTextCountingSax::null() && dom_.null(); }
  bool boolean(bool v) { return JsonTextCountingSax::boolean(v) && dom_.boolean(v); }
  bool number_integer(nlohmann::json::number_integer_t v) {
    return JsonTextCountingSax::number_integer(v) && dom_.number_integer(v);
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) {
    return JsonTextCountingSax::number_unsigned(v) && dom_.number_unsigned(v);
  }
  bool number_float(nlohmann::json::number_float_t v, const std::string& s) {
    return JsonTextCountingSax::number_float(v, s) && dom_.number_float(v, s);
  }
  bool string(std::string& v) { return JsonTextCountingSax::string(v) && dom_.string(v); }
  bool binary(nlohmann::json::binary_t& v) { return JsonTextCountingSax::binary(v) && dom_.binary(v); }
  bool start_object(std::size_t n) { return JsonTextCountingSax::start_object(n) && dom_.start_object(n); }
  bool key(std::string& k) { return JsonTextCountingSax::key(k) && dom_.key(k); }
  bool end_object() { return JsonTextCountingSax::end_object() && dom_.end_object(); }
  bool start_array(std::size_t n) { return JsonTextCountingSax::start_array(n) && dom_.start_array(n); }
  bool end_array() { return JsonTextCountingSax::end_array() && dom_.end_array(); }

 private:
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
};

Error JsonTextSyntaxError(const std::string& text, size_t position) {
  // The byte position rides along, for callers that must not echo the parser's text (it quotes the input).
  Error e = KindError(ErrorKind::kInvalidInput, text.empty() ? "json: invalid text" : text);
  e.data = Json{{"byte", position}};
  return e;
}

}  // namespace

std::string JsonDepthErrorText(int max_depth) { return "json: nesting depth exceeds " + std::to_string(max_depth); }

MemoryBudget& JsonBuildBudget() {
  static MemoryBudget budget(kJsonBuildBudgetDefault);
  return budget;
}

MemoryBudget& BodyMemoryBudget() {
  static MemoryBudget budget(kBodyMemoryBudgetDefault);
  return budget;
}

size_t JsonValueBound(size_t bytes) { return std::max<size_t>(size_t{1} << 20, bytes / 4); }

Result<nlohmann::json> ParseJson(std::string_view text, int max_depth) { return ParseJsonBounded(text, max_depth, 0); }

Result<nlohmann::json> ParseOutsideJson(std::string_view text, int max_depth) {
  return ParseJsonBounded(text, max_depth, JsonValueBound(text.size()));
}

Result<nlohmann::json> ParseJsonBounded(std::string_view text, int max_depth, size_t max_values) {
  return ParseJsonBounded(text, JsonBounds{max_depth, max_values, 0});
}

// Runs one of the readers above over the text: the bound it hit, else the parser's own error.
template <class Sax>
static Status JsonTextRunSax(std::string_view text, Sax& sax, int max_depth, size_t max_values) {
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {
    return Fail(KindError(ErrorKind::kInvalidInput, e.what()));
  }
  if (sax.too_deep()) return Fail(KindError(ErrorKind::kInvalidInput, JsonDepthErrorText(max_depth)));
  if (sax.too_many()) {
    return Fail(KindError(ErrorKind::kTooLarge, "json: more than " + std::to_string(max_values) + " values"));
  }
  if (!ok) return Fail(JsonTextSyntaxError(sax.error(), sax.position()));
  return Ok();
}

Result<JsonShape> MeasureJson(std::string_view text, int max_depth) {
  if (max_depth <= 0) max_depth = kJsonMaxDepth;
  JsonTextCountingSax sax(max_depth, 0);
  if (auto st = JsonTextRunSax(text, sax, max_depth, 0); !st) return Fail(st.error());
  return sax.shape();
}

// One pass that builds the document and refuses too deep a one as it goes: the texts without a bound on their values
// (stored columns, settings, peer replies) are not read twice.
static Result<nlohmann::json> JsonTextParseDepthOnly(std::string_view text, int max_depth) {
  nlohmann::json root;
  DepthLimitedSax sax(root, max_depth, 0);
  if (auto st = JsonTextRunSax(text, sax, max_depth, 0); !st) return Fail(st.error());
  return root;
}

Result<nlohmann::json> ParseJsonBounded(std::string_view text, const JsonBounds& bounds) {
  const int max_depth = bounds.max_depth <= 0 ? kJsonMaxDepth : bounds.max_depth;
  if (bounds.max_values == 0 && bounds.max_items == 0 && !bounds.exact_integers) {
    return JsonTextParseDepthOnly(text, max_depth);
  }
  auto refusal = [&](const JsonTextCountingSax& counter, Error err) -> Error {
    if (!counter.inexact()) return err;
    Error e = KindError(
        ErrorKind::kInvalidInput,
        counter.InexactDecimal()
            ? fmt::format("json: field {}: no double holds the number's whole part exactly", counter.last_key())
            : fmt::format("json: field {}: the number is out of the int64 range and no double holds "
                          "it exactly",
                          counter.last_key()));
    e.field = counter.last_key();
    return e;
  };
  auto too_many_items = [&](const JsonTextCountingSax& counter) {
    return bounds.max_items > 0 && counter.shape().items > bounds.max_items;
  };
  auto items_error = [&] {
    return KindError(ErrorKind::kTooLarge, "json: more than " + std::to_string(bounds.max_items) + " items");
  };
  // Every value takes a byte of the text at least, and so does every byte of its strings: a short text can neither
  // pass the bound on the values nor reach the estimate that asks the budget. It is read once, building as it goes,
  // and refused by the same checks in the same order as the first pass would refuse it; only the items are known
  // at its end, and a text over their bound is dropped after it was built (a short text's document is small).
  const size_t most_values = text.size() + 1;
  const bool short_text = (bounds.max_values == 0 || bounds.max_values >= most_values) &&
                          JsonShape{most_values, text.size(), 0}.EstimatedBytes() < kJsonBudgetFloor;
  if (short_text) {
    nlohmann::json root;
    JsonTextCountingBuildSax builder(root, max_depth, bounds.max_values, bounds.exact_integers);
    if (auto st = JsonTextRunSax(text, builder, max_depth, bounds.max_values); !st) {
      return Fail(refusal(builder, st.error()));
    }
    if (too_many_items(builder)) return Fail(items_error());
    return root;
  }
  // First pass: everything that refuses the text is found before a byte of the document is allocated.
  JsonTextCountingSax counter(max_depth, bounds.max_values, bounds.exact_integers);
  if (auto st = JsonTextRunSax(text, counter, max_depth, bounds.max_values); !st) {
    return Fail(refusal(counter, st.error()));
  }
  if (too_many_items(counter)) return Fail(items_error());
  // Second pass: the text is known to be sound and within its bounds; what it builds is held against the ceiling
  // of the documents built at once.
  // A small document is built without asking: the ceiling is about the large ones that add up.
  std::optional<MemoryBudget::Lease> lease;
  if (const size_t estimate = counter.shape().EstimatedBytes(); estimate >= kJsonBudgetFloor) {
    lease = JsonBuildBudget().Take(estimate);
    if (!lease) return Fail(KindError(ErrorKind::kUnavailable, "json: too many documents being read at once"));
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(KindError(ErrorKind::kInvalidInput, e.what()));
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  // The bytes written as they are: printable ASCII but the quote, the backslash and the HTML characters.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
  }();
  out += '"';
  // Those and the valid UTF-8 sequences but U+2028 and U+2029 stand as they are: each run of them is written in
  // one append (a text of CJK characters is one run, not one append per character).
  size_t run = 0;
  for (size_t i = 0;;) {
    // Eight plain bytes at a time, then one at a time: the common case of a record's texts is one pass of these.
    while (i + 8 <= s.size() && PlainWord(s.data() + i)) i += 8;
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : Utf8Len(s, i);
    const bool separator =
        n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9);
    if (c >= 0x80 && n != 0 && !separator) {
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) AppendU(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
    } else if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      AppendU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += n;
    }
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string JsonEncode(const nlohmann::json& v) {
  std::string out;
  Encode(out, v, "", 0);
  return out;
}

void AppendJson(std::string& out, const nlohmann::json& v) { Encode(out, v, "", 0); }

std::string JsonEncodeIndent(const nlohmann::json& v, std::string_view indent) {
  std::string out;
  Encode(out, v, indent, 0);
  return out;
}

}  // namespace core::util
