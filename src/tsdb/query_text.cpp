/*
 * Turns caller values into quoted literals and decides whether caller-written pieces of a query
 * may go into statement text. The writers at the top quote or escape a value and never fail. The
 * checks below return a status and leave the text unchanged, so a caller places the same text it
 * had checked. Free fragments are cut into tokens by LexFragment and then searched for keywords,
 * which lets a keyword inside a quoted literal pass. Group, fill and order items are matched
 * against short fixed forms instead. A refusal has kind kInvalidInput and a message that names
 * neither the query nor the item.
 */
#include "tsdb/query_text.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "util/text_util.h"

namespace core::tsdb {
namespace {

Error QueryTextRefused(std::string text) { return KindError(ErrorKind::kInvalidInput, std::move(text)); }

// Strips blanks and tabs only; the result is a view into `s` and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Bytes from 0x80 up count as letters, so a UTF-8 name such as a Chinese tag stays one word. The
// parameter is unsigned because std::isalpha is undefined for a negative char.
bool IsWordStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IsWordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Statement and clause keywords: any of them outside a literal would start another statement (InfluxDB 1 runs
// stacked statements), write data (SELECT ... INTO) or read another measurement.
constexpr std::array<std::string_view, 12> kStatementWords = {"SELECT", "INTO",  "FROM",   "DROP", "DELETE", "CREATE",
                                                              "ALTER",  "GRANT", "REVOKE", "KILL", "SHOW",   "SET"};

// Reads a quoted literal from `i` (at the opening quote) to its closing quote; a backslash escapes the next byte.
bool ReadQuoted(std::string_view s, size_t& i, char quote) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == quote) {
      ++i;
      return true;
    }
  }
  return false;
}

bool AllDigits(std::string_view s) {
  // Empty input is no number; CheckGroupItem relies on this to refuse time() and time(m),
  // CheckFill to refuse "1." and ".5".
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::string StringLiteral(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    // The backslash needs escaping too: a value ending in one would otherwise escape the closing
    // quote. it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// CQL escapes an apostrophe by doubling it and treats a backslash as an ordinary character, so
// StringLiteral's form would not do here: it's becomes 'it''s'.
std::string CqlString(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Returns the pattern body without the enclosing slashes. The slash itself is escaped so that a
// value cannot close the literal: a/b.c becomes a\/b\.c.
std::string RegexLiteral(std::string_view value) {
  static constexpr std::string_view kSpecial = R"(\^$.|?*+()[]{}/-)";
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string QuotedName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string FluxString(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '$':
        // Flux interpolates only on "${", so a lone dollar stays as it is: "$5" is unchanged,
        // while "${x}" becomes "\${x}".
        if (i + 1 < value.size() && value[i + 1] == '{') out.push_back('\\');
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string FluxRegex(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      // The doubled braces are literal ones for fmt: a newline comes out as \x{0a}.
      out += fmt::format("\\x{{{:02x}}}", u);
    } else {
      out += RegexLiteral(std::string_view(&c, 1));
    }
  }
  return out;
}

Result<std::vector<Token>> LexFragment(std::string_view s) {
  std::vector<Token> out;
  int depth = 0;
  size_t i = 0;
  auto last_is = [&](std::string_view op) {
    return !out.empty() && out.back().kind == TokenKind::kOperator && out.back().text == op;
  };
  while (i < s.size()) {
    // Unsigned, so that UTF-8 bytes do not compare below 0x20 and get refused as control
    // characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) return Fail(QueryTextRefused("含有控制字符"));
    const size_t start = i;
    if (c == ';') return Fail(QueryTextRefused("含有分号"));
    // Tested before the operators, so a--1 is refused although it could be arithmetic; a - -1
    // passes.
    if ((c == '-' && i + 1 < s.size() && s[i + 1] == '-') || (c == '/' && i + 1 < s.size() && s[i + 1] == '*')) {
      return Fail(QueryTextRefused("含有注释"));
    }
    if (c == '\'' || c == '"') {
      if (!ReadQuoted(s, i, static_cast<char>(c))) return Fail(QueryTextRefused("引号不成对"));
      out.push_back({c == '\'' ? TokenKind::kString : TokenKind::kQuotedName, std::string(s.substr(start, i - start))});
      continue;
    }
    // A slash opens a regular expression only straight after a match operator; anywhere else it is
    // division, as in a / b. The literal becomes one token, so brackets or semicolons inside it
    // are not examined.
    if (c == '/' && (last_is("=~") || last_is("!~"))) {
      if (!ReadQuoted(s, i, '/')) return Fail(QueryTextRefused("正则表达式不成对"));
      out.push_back({TokenKind::kRegex, std::string(s.substr(start, i - start))});
      continue;
    }
    if (c == '(') {
      ++depth;
      ++i;
      out.push_back({TokenKind::kOpen, "("});
      continue;
    }
    if (c == ')') {
      // Checked at each closing bracket, since a final count alone would accept ")(".
      if (--depth < 0) return Fail(QueryTextRefused("括号不成对"));
      ++i;
      out.push_back({TokenKind::kClose, ")"});
      continue;
    }
    if (c == ',') {
      ++i;
      out.push_back({TokenKind::kComma, ","});
      continue;
    }
    // Must come before the dot case: .5 is a number, whereas the dot in a.b is a token of its own.
    if (IsDigit(static_cast<char>(c)) || (c == '.' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      while (i < s.size() && (IsDigit(s[i]) || s[i] == '.')) ++i;
      // A duration's unit (10m, 5ms, 3µs) or an exponent stays part of the number.
      while (i < s.size() && IsWordChar(static_cast<unsigned char>(s[i]))) ++i;
      out.push_back({TokenKind::kNumber, std::string(s.substr(start, i - start))});
      continue;
    }
    if (c == '.') {
      ++i;
      out.push_back({TokenKind::kDot, "."});
      continue;
    }
    if (IsWordStart(c)) {
      while (i < s.size() && IsWordChar(static_cast<unsigned char>(s[i]))) ++i;
      out.push_back({TokenKind::kWord, std::string(s.substr(start, i - start))});
      continue;
    }
    // Pairs are tried before single characters, or "<=" would split in two and "=~" would never
    // announce a regular expression. "!" and ":" are valid only as part of a pair.
    static constexpr std::array<std::string_view, 7> kTwo = {"!=", "<>", "<=", ">=", "=~", "!~", "::"};
    bool two = false;
    for (auto op : kTwo) {
      if (s.substr(i, 2) == op) {
        out.push_back({TokenKind::kOperator, std::string(op)});
        i += 2;
        two = true;
        break;
      }
    }
    if (two) continue;
    if (std::string_view("=<>+-*/%&|^").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back({TokenKind::kOperator, std::string(1, static_cast<char>(c))});
      ++i;
      continue;
    }
    // Only ASCII gets here, as bytes from 0x80 up were taken as words, so the message never shows
    // half a character.
    return Fail(QueryTextRefused(fmt::format("含有不支持的字符 '{}'", static_cast<char>(c))));
  }
  if (depth != 0) return Fail(QueryTextRefused("括号不成对"));
  return out;
}

// `words` must be in upper case, because the token is raised before comparing. Whole words are
// compared: "selected" does not match SELECT.
Status RefuseKeywords(const std::vector<Token>& tokens, std::span<const std::string_view> words) {
  for (const auto& t : tokens) {
    if (t.kind != TokenKind::kWord) continue;
    const std::string word = util::AsciiUpper(t.text);
    for (auto k : words) {
      if (word == k) return Fail(QueryTextRefused(fmt::format("不能含有关键字 {}", k)));
    }
  }
  return Ok();
}

Status CheckFragment(std::string_view text, FragmentKind kind) {
  auto tokens = LexFragment(text);
  if (!tokens) return Fail(tokens.error());
  // Text of nothing but whitespace lexes without error to no tokens, so it is refused here.
  if (tokens->empty()) return Fail(QueryTextRefused("内容为空"));
  static constexpr std::array<std::string_view, 1> kWhere = {"WHERE"};
  if (auto st = RefuseKeywords(*tokens, kStatementWords); !st) return st;
  if (kind == FragmentKind::kSelectItem) return RefuseKeywords(*tokens, kWhere);
  return Ok();
}

Status CheckGroupItem(std::string_view text) {
  std::string_view s = Trim(text);
  if (s == "*") return Ok();
  if (s.starts_with("time(") && s.ends_with(")")) {
    // Drops the five characters of "time(" and the final ")": time(10m) has 9 characters, leaving
    // 3, "10m". For time() the length is 0.
    std::string_view inner = s.substr(5, s.size() - 6);
    size_t n = 0;
    while (n < inner.size() && IsDigit(inner[n])) ++n;
    std::string_view digits = inner.substr(0, n), unit = inner.substr(n);
    static constexpr std::array<std::string_view, 13> kUnits = {"ns", "u", "µ", "µs", "us", "ms", "s",
                                                                "m",  "h", "d", "w",  "mo", "q"};
    bool known = unit == "y" || unit == "n";
    for (auto u : kUnits) known = known || unit == u;
    // The unit is everything after the digits, so a second argument is refused: time(1h,5m) gives
    // the unit "h,5m".
    if (!AllDigits(digits) || !known)
      return Fail(QueryTextRefused(fmt::format("时间分组 {} 的格式应为 time(数字单位)", s)));
    // Looks for a non-zero digit rather than converting, so a count of any length cannot overflow:
    // 00 is refused, 010 passes.
    if (digits.find_first_not_of('0') == std::string_view::npos) {
      return Fail(QueryTextRefused(fmt::format("时间分组 {} 的数字不能为 0", s)));
    }
    return Ok();
  }
  // A tag name must be exactly one token; "a,b" gives three and falls through to the refusal at
  // the end, as does text that fails to lex.
  auto tokens = LexFragment(s);
  if (tokens && tokens->size() == 1 &&
      ((*tokens)[0].kind == TokenKind::kQuotedName ||
       ((*tokens)[0].kind == TokenKind::kWord && IsWordStart(static_cast<unsigned char>(s[0]))))) {
    if ((*tokens)[0].kind == TokenKind::kQuotedName) return Ok();
    const std::string word = util::AsciiUpper(s);
    for (auto k : kStatementWords) {
      if (word == k) return Fail(QueryTextRefused(fmt::format("不能含有关键字 {}", k)));
    }
    return Ok();
  }
  return Fail(QueryTextRefused(fmt::format("分组项 {} 应为标签名或 time(数字单位)", s)));
}

Status CheckFill(std::string_view text) {
  const std::string s = util::AsciiLower(Trim(text));
  if (s == "none" || s == "null" || s == "previous" || s == "linear") return Ok();
  std::string_view n = s;
  // One leading minus is allowed, then digits with at most one dot that has digits on both sides:
  // -1.5 passes, --1 and 1e3 do not.
  if (n.starts_with('-')) n.remove_prefix(1);
  const size_t dot = n.find('.');
  if (dot == std::string_view::npos ? AllDigits(n) : AllDigits(n.substr(0, dot)) && AllDigits(n.substr(dot + 1))) {
    return Ok();
  }
  return Fail(QueryTextRefused("fill 只能是 none、null、previous、linear 或数字"));
}

Status CheckOrder(std::string_view text) {
  const std::string s = util::AsciiLower(Trim(text));
  if (s == "time") return Ok();
  // Requires a blank after "time", so "timestamp" or "timedesc" is not read as time with a
  // direction.
  if (s.starts_with("time") && s.size() > 4 && (s[4] == ' ' || s[4] == '\t')) {
    const std::string_view rest = Trim(std::string_view(s).substr(4));
    if (rest == "asc" || rest == "desc") return Ok();
  }
  return Fail(QueryTextRefused("order 只能是 time、time asc 或 time desc"));
}

}  // namespace core::tsdb
