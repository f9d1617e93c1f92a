/*
 * Answers questions about texts and JSON values, keeping no state between calls beyond a fixed
 * table of compiled expressions. The character checks share one path: HasOutside rejects broken
 * UTF-8, then searches with the expression that Pattern picks. CheckSignature recomputes the
 * signature through MakeSignature and Sha1Hex before comparing, so both sides follow one recipe.
 * Checks that give a reason for refusing return a Result or Status, the others a plain bool.
 */
#include "util/checks.h"
#include "frame/base/codes.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "util/json_text.h"
#include "util/number_text.h"
#include "util/number_util.h"
#include "util/text_util.h"

namespace core::util {
namespace {

// Whether the text is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else return false;
    // A sequence cut off by the end of the text is invalid; stopping here also keeps the loop
    // below inside the text.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Only the shortest form counts: the bytes C0 AF decode to 0x2F, which fits in one byte, so
    // they are refused.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += n;
  }
  return true;
}

// RE2 matches whole characters, so a stray byte could slip past a negated class. The UTF-8 test
// therefore comes first and counts such a byte as outside.
bool HasOutside(std::string_view text, const RE2& outside) {
  if (text.empty()) return false;
  if (!ValidUtf8(text)) return true;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), outside);
}

// The index is not checked: callers pass 0 to 3, in the order of the list. The expressions compile
// once, on the first call, and are only read afterwards.
const RE2& Pattern(int which) {
  // Each pattern matches a character outside its allowed set.
  static const RE2 kPatterns[] = {
      RE2(R"([^0-9a-zA-Z!@#$%^&*()\-=_+\p{Han}]+)"),
      RE2(R"([^0-9a-zA-Z!@$():\-_\p{Han}]+)"),
      RE2(R"([^0-9a-zA-Z!@$:\-_\p{Han}]+)"),
      RE2(R"([^0-9a-zA-Z$:\-_\p{Han}]+)"),
  };
  return kPatterns[which];
}

// The first float that is not finite, when the value holds one.
std::optional<double> NonFinite(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return d;
    return std::nullopt;
  }
  // Lists and objects are searched depth first, so a bad number inside nested values is found too.
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (auto bad = NonFinite(e)) return bad;
    }
  }
  return std::nullopt;
}

Result<std::string> Sha1Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha1(), nullptr) != 1)
    return Fail(Errorf("签名计算失败"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each byte gives two digits, high half first: 0xA7 becomes "a7", and the 20 bytes of a SHA-1
  // become 40 digits.
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace

bool HasSpecialCharacter(std::string_view text) { return HasOutside(text, Pattern(0)); }
bool HasSpecialCharacterUid(std::string_view text) { return HasOutside(text, Pattern(1)); }
bool HasSpecialCharacterUidSystemVar(std::string_view text) { return HasOutside(text, Pattern(2)); }
bool HasSpecialCharacterTagID(std::string_view text) { return HasOutside(text, Pattern(3)); }

// A digit must come first, so ".5" fails with i at 0. "1.2.3" stops at the second point with i at
// 3, short of the end, and fails too.
bool HasOnlyNumTagID(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsAsciiDigit(s[i])) ++i;
  if (i == 0) return false;
  if (i < s.size() && s[i] == '.') ++i;
  while (i < s.size() && IsAsciiDigit(s[i])) ++i;
  return i == s.size();
}

bool HasIllegealSchema(std::string_view s) { return !s.empty() && (s[0] == '_' || s[0] == '$'); }

// "Ab1!" scores 4 and "abcd" scores 1. Characters of no class add nothing, so "----" is long
// enough yet scores 0.
Result<int> CheckPasswordStrength(std::string_view pw) {
  if (pw.size() < 4) return Fail(Errorf("密码长度小于4"));
  constexpr std::string_view kSigns = "\\.~!@#$%^&*()+_";
  bool digit = false, lower = false, upper = false, sign = false;
  for (char c : pw) {
    digit |= IsAsciiDigit(c);
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
    sign |= kSigns.find(c) != std::string_view::npos;
  }
  return int(digit) + int(lower) + int(upper) + int(sign);
}

Result<bool> IsEqualObject(const Json& a, const Json& b) {
  for (const Json* v : {&a, &b}) {
    // Both values are searched before either is encoded; when both hold a bad number, the error
    // names the one in a.
    if (auto bad = NonFinite(*v)) return Fail(Errorf(fmt::format("json: unsupported value: {}", FormatFloatG(*bad))));
  }
  return JsonEncode(a) == JsonEncode(b);
}

bool CheckExistService(const Json& deps, std::string_view service) {
  if (!deps.is_object() || deps.empty()) return false;
  auto it = deps.find("server");
  if (it == deps.end() || !it->is_array()) return false;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto name = e.find("name");
    if (name != e.end() && name->is_string() && name->get_ref<const std::string&>() == service) return true;
  }
  return false;
}

// With {"$gte": 10, "$lt": 20} the value 20 meets the first relation and misses the second, giving
// false. The threshold is read before the word is compared, so a word that sets no condition still
// fails on a threshold that is no number.
Result<bool> AnalyzeRealValueByLogicRelation(const Json& conditions, double v) {
  if (!conditions.is_object()) return true;
  for (const auto& [word, _] : conditions.items()) {
    auto t = GetFloat64NumberFromMongoDB(conditions, word);
    if (!t) return Fail(t.error());
    bool failed = (word == "$eq" && v != *t) || (word == "$neq" && v == *t) || (word == "$gt" && !(v > *t)) ||
                  (word == "$gte" && v < *t) || (word == "$lt" && !(v < *t)) || (word == "$lte" && v > *t);
    if (failed) return false;
  }
  return true;
}

std::string CallbackTokenFromEnvironment() {
  const char* env = std::getenv(kCallbackTokenEnv);
  // getenv returns null for an unset variable, which std::string must not be built from. The empty
  // token then makes MakeSignature fail.
  return env ? std::string(env) : std::string();
}

Result<std::string> MakeSignature(std::string_view token, std::string_view timestamp, std::string_view nonce) {
  if (token.empty()) return Fail(Errorf("回调令牌未配置"));
  std::array<std::string_view, 3> parts{token, timestamp, nonce};
  // Token "b", timestamp "10" and nonce "9" sort to "10", "9", "b" and hash as "109b"; the order
  // is by bytes, not by numeric value.
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (auto p : parts) joined += p;
  return Sha1Hex(joined);
}

bool CheckSignature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                    std::string_view signature) {
  auto want = MakeSignature(token, timestamp, nonce);
  // The comparison below reads the same number of bytes from both sides, so unequal lengths must
  // be turned away first.
  if (!want || want->size() != signature.size()) return false;
  return CRYPTO_memcmp(want->data(), signature.data(), signature.size()) == 0;
}

bool IsPlainSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  // Unsigned bytes matter: where char is signed, the bytes of a Han character would be negative
  // and fall under 0x20.
  for (unsigned char ch : s) {
    if (ch == '/' || ch == '\\' || ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

Status CheckProjectId(std::string_view project, std::string_view dialect) {
  auto refuse = [](std::string_view why) {
    Error cause = Errorf(fmt::format("sql: the project id cannot name a database: {}", why));
    return Fail(Wrap400Err(&cause, kCodeStore));
  };
  size_t b = 0, e = project.size();
  while (b < e && std::isspace(static_cast<unsigned char>(project[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(project[e - 1]))) --e;
  // Trimming only decides whether the id is blank; the checks below look at the id as given, outer
  // spaces included.
  if (b == e) return refuse("it is empty");
  for (unsigned char c : project) {
    if (c < 0x20 || c == 0x7f) return refuse("it holds a control character");
    if (c == '\'' || c == '"' || c == '`') return refuse("it holds a quote character");
  }
  // The limit counts bytes, not characters: 21 Han characters of 3 bytes each make 63 and fit both
  // limits, 22 make 66 and fit neither.
  size_t max = dialect == "postgres" ? 63 : 64;
  if (project.size() > max) return refuse(fmt::format("it is longer than {} bytes", max));
  // Names the servers keep for themselves: a project named so would write into (or drop) the server's own
  // catalogs or the schema every connection sees.
  std::string lower(project);
  // Lower-casing makes "PG_Data" meet the "pg_" prefix. The reserved names are refused whatever
  // the dialect.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "public" || lower == "information_schema" || lower.starts_with("pg_") || lower == "mysql" ||
      lower == "sys" || lower == "performance_schema") {
    return refuse("it is a name the database server reserves");
  }
  return Ok();
}

}  // namespace core::util
