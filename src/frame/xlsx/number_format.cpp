/*
 * Turns a cell's stored number into the text a spreadsheet shows for it under a number format.
 * FormatNumber parses the value, picks one of the format's sections by sign and cuts it into
 * pieces; a section with date or time letters goes through date tokens and calendar parts, others
 * through a summary of their placeholders and a decimal rounding done on text. Input that is no
 * finite number comes back unchanged. The digit functions expect non-negative values, and
 * FormatNumeric adds the sign.
 */
#include "frame/xlsx/number_format.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "util/number_text.h"

namespace core::xlsx {

namespace {

// Compares byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which the bytes of UTF-8 text can be in a plain char.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

// Takes an optional minus and at least one digit: "-12" passes, while "", "-", "+5" and "1.0" do
// not.
bool IsInteger(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

std::optional<double> ParseDouble(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // std::from_chars takes no leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be consumed, so "12abc" is no number. The finite check turns away "inf"
  // and "nan", which std::from_chars does read.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A spreadsheet keeps 15 significant digits of what it shows; the stored binary tail ("0.30000000000000004") is
// not what the person typed.
double Round15(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return std::strtod(buf, nullptr);
}

std::string General(std::string_view raw, double v) {
  // A plain integer is shown as stored; one of 20 digits would lose its last digits on the way
  // through a double.
  if (IsInteger(raw)) return std::string(raw);
  v = Round15(v);
  if (v == 0) return "0";  // no "-0"
  return util::FormatFloatF(v);
}

// `a` (not negative) with exactly `decimals` fraction digits, rounded half up on its shortest decimal text so that
// 0.125 shows as 0.13 as it does in a spreadsheet (the binary value is a hair below).
std::pair<std::string, std::string> RoundDecimal(double a, int decimals) {
  // Working on text avoids binary error: 1.005 is stored slightly below its decimal value, yet its
  // text rounds to 1.01 at two places.
  std::string text = util::FormatFloatF(Round15(a));
  std::string ip = text, fp;
  if (auto dot = text.find('.'); dot != std::string::npos) {
    ip = text.substr(0, dot);
    fp = text.substr(dot + 1);
  }
  if (static_cast<int>(fp.size()) <= decimals) {
    fp.append(static_cast<size_t>(decimals) - fp.size(), '0');
    return {ip, fp};
  }
  // The first digit cut off decides alone: at two places 2.344 stays 2.34 and 2.345 becomes 2.35.
  const bool up = fp[static_cast<size_t>(decimals)] >= '5';
  fp.resize(static_cast<size_t>(decimals));
  if (up) {
    // Integer and fraction digits are joined so that a carry can cross the point. For 9.995 at two
    // places, "999" turns to "000", the loop runs off the front, a 1 goes in, and "1000" splits
    // into "10" and "00".
    std::string digits = ip + fp;
    int i = static_cast<int>(digits.size()) - 1;
    for (; i >= 0; --i) {
      if (digits[static_cast<size_t>(i)] == '9') {
        digits[static_cast<size_t>(i)] = '0';
      } else {
        ++digits[static_cast<size_t>(i)];
        break;
      }
    }
    if (i < 0) digits.insert(0, "1");
    // The split counts from the right, since the fraction keeps its length while the integer part
    // may have grown.
    ip = digits.substr(0, digits.size() - fp.size());
    fp = digits.substr(digits.size() - fp.size());
  }
  return {ip, fp};
}

std::string Group(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes in wherever a multiple of three digits is still to come: for 1234567 that is
    // before index 1 and index 4, giving 1,234,567.
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The format split at ";" outside quotes, escapes and brackets.
std::vector<std::string_view> Sections(std::string_view f) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  bool bracket = false;
  for (size_t i = 0; i < f.size(); ++i) {
    char ch = f[i];
    if (quoted) {
      if (ch == '"') quoted = false;
    } else if (bracket) {
      if (ch == ']') bracket = false;
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == '[') {
      bracket = true;
    } else if (ch == '\\' || ch == '_' || ch == '*') {
      // Each of these takes the next character with it, so an escaped semicolon does not split the
      // format.
      ++i;
    } else if (ch == ';') {
      out.push_back(f.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest is a section even when empty, so the result has at least one entry, and "0;-0;" has
  // an empty third one.
  out.push_back(f.substr(start));
  return out;
}

// One piece of a section: a literal text, a bracketed word or a format character.
struct Piece {
  // General, AM/PM and A/P are stored as kBracket too, though they stand in the format without
  // brackets. A kChar holds exactly one ASCII character.
  enum Kind { kLiteral, kBracket, kChar } kind;
  std::string text;
};

std::vector<Piece> Pieces(std::string_view s) {
  std::vector<Piece> out;
  auto literal = [&](std::string t) {
    if (!out.empty() && out.back().kind == Piece::kLiteral) {
      out.back().text += t;
    } else {
      out.push_back({Piece::kLiteral, std::move(t)});
    }
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '"') {
      size_t end = s.find('"', i + 1);
      // An unclosed quote runs to the end of the section.
      if (end == std::string_view::npos) end = s.size();
      literal(std::string(s.substr(i + 1, end - i - 1)));
      i = end;
    } else if (ch == '\\') {
      if (i + 1 < s.size()) {
        // One character, which may be several bytes of UTF-8.
        size_t len = 1;
        // The lead byte of a UTF-8 sequence tells its length: for an escaped "€" it is 0xE2, so
        // three bytes are copied together.
        auto lead = static_cast<unsigned char>(s[i + 1]);
        if (lead >= 0xF0) len = 4;
        else if (lead >= 0xE0) len = 3;
        else if (lead >= 0xC0) len = 2;
        literal(std::string(s.substr(i + 1, len)));
        i += len;
      }
    } else if (ch == '_') {
      literal(" ");  // room for the next character's width
      ++i;
    } else if (ch == '*') {
      ++i;  // a fill character: no width to fill here
    } else if (ch == '[') {
      size_t end = s.find(']', i + 1);
      if (end == std::string_view::npos) end = s.size();
      out.push_back({Piece::kBracket, std::string(s.substr(i + 1, end - i - 1))});
      i = end;
    } else if (IStartsWith(s.substr(i), "General")) {
      out.push_back({Piece::kBracket, "General"});
      // The loop's own increment adds the seventh letter. The word is tested before single
      // characters, or it would fall apart into format letters.
      i += 6;
    } else if (IStartsWith(s.substr(i), "AM/PM")) {
      out.push_back({Piece::kBracket, "AM/PM"});
      i += 4;
    } else if (IStartsWith(s.substr(i), "A/P")) {
      // The case of the first letter is kept because RenderDateTokens writes the marker in that
      // case.
      out.push_back({Piece::kBracket, s.substr(i, 1) == "a" ? "a/p" : "A/P"});
      i += 2;
    } else if (static_cast<unsigned char>(ch) >= 0x80) {
      // A run of non-ASCII bytes becomes literal text in one go, so "0元" needs no quotes around
      // the unit. The step back to j - 1 makes up for the loop's increment.
      size_t j = i;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
      literal(std::string(s.substr(i, j - i)));
      i = j - 1;
    } else {
      out.push_back({Piece::kChar, std::string(1, ch)});
    }
  }
  return out;
}

// The text a bracket shows: "[$€-407]" shows "€"; colours, conditions and locales show nothing.
std::string BracketText(const std::string& b) {
  if (b.empty() || b[0] != '$') return "";
  // For "$-409" the dash is at 1, the length comes to 0 and nothing is shown.
  size_t dash = b.find('-');
  return b.substr(1, dash == std::string::npos ? std::string::npos : dash - 1);
}

// Holds for one unit letter repeated, such as "h", "mm" or "SS", but not for "hm" or "Red".
bool IsElapsed(const std::string& b) {
  if (b.empty()) return false;
  char c0 = static_cast<char>(std::tolower(static_cast<unsigned char>(b[0])));
  if (c0 != 'h' && c0 != 'm' && c0 != 's') return false;
  for (char ch : b) {
    if (std::tolower(static_cast<unsigned char>(ch)) != c0) return false;
  }
  return true;
}

// Quoted text is a literal piece and is not looked at, so a number followed by "days" in quotes
// stays a number format. The letter e does not count here, because "0.00E+00" has it too.
bool IsDateSection(const std::vector<Piece>& pieces) {
  for (const auto& p : pieces) {
    if (p.kind == Piece::kBracket && (IsElapsed(p.text) || p.text == "AM/PM" || IEquals(p.text, "A/P"))) return true;
    if (p.kind != Piece::kChar) continue;
    switch (std::tolower(static_cast<unsigned char>(p.text[0]))) {
      case 'y':
      case 'm':
      case 'd':
      case 'h':
      case 's':
        return true;
      default:
        break;
    }
  }
  return false;
}

// ---- numbers ----

// What a number format shows: the literals before the first placeholder and after it, and its placeholders.
struct NumericFormat {
  std::string prefix, suffix;
  // The zeros fields count the required places, the places fields the optional ones as well:
  // "#,##0.0#" gives int_zeros 1, int_places 4, frac_zeros 1 and frac_places 2.
  int int_zeros = 0;
  int int_places = 0;
  int frac_zeros = 0;
  int frac_places = 0;
  int exp_digits = 0;
  bool exp_plus = false;
  bool sci = false;
  bool group = false;
  bool point = false;
  bool general = false;
  int percent = 0;
  bool seen_number = false;
};

NumericFormat NumericFormatOf(const std::vector<Piece>& pieces) {
  NumericFormat f;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    std::string& side = f.seen_number ? f.suffix : f.prefix;
    if (p.kind == Piece::kLiteral) {
      side += p.text;
      continue;
    }
    if (p.kind == Piece::kBracket) {
      if (p.text == "General") {
        f.general = true;
        f.seen_number = true;
      } else {
        side += BracketText(p.text);
      }
      continue;
    }
    char ch = p.text[0];
    if (ch == '0' || ch == '#' || ch == '?') {
      f.seen_number = true;
      // Tested before the point, because in "0.00E+00" the point has been seen as well and the
      // last two zeros are the exponent's width.
      if (f.sci) {
        ++f.exp_digits;
      } else if (f.point) {
        ++f.frac_places;
        if (ch == '0') ++f.frac_zeros;
      } else {
        ++f.int_places;
        if (ch == '0') ++f.int_zeros;
      }
    } else if (ch == '.' && !f.sci && !f.general) {
      f.point = true;
      f.seen_number = true;
    } else if (ch == ',' && f.seen_number && !f.point && !f.sci) {
      f.group = true;
    } else if ((ch == 'E' || ch == 'e') && i + 1 < pieces.size() && pieces[i + 1].kind == Piece::kChar &&
               (pieces[i + 1].text == "+" || pieces[i + 1].text == "-")) {
      // E starts an exponent only with a sign right behind it; otherwise it is shown as text. The
      // sign is consumed here, so it does not land in the suffix.
      f.sci = true;
      f.exp_plus = pieces[i + 1].text == "+";
      ++i;
    } else if (ch == '%') {
      // Counted as well as shown, because FormatNumeric multiplies the value by 100 for each one.
      ++f.percent;
      side += '%';
    } else if (ch == '@') {
      f.general = true;
      f.seen_number = true;
    } else {
      side += ch;
    }
  }
  return f;
}

// The digits of `a` (not negative) in scientific notation.
std::string ScientificDigits(double a, const NumericFormat& f) {
  std::string number;
  // The logarithm of zero is not finite, so zero gets exponent 0.
  int exponent = a != 0 ? static_cast<int>(std::floor(std::log10(a))) : 0;
  // Engineering-style formats ("##0.0E+0") keep the exponent a multiple of the integer places.
  if (f.int_places > 1) {
    // Rounding down, not toward zero, keeps the mantissa from falling below 1. Under "##0.0E+0",
    // 12345 has exponent 4, which becomes 3 and shows 12.3E+3; 0.05 has -2, which becomes -3 and
    // shows 50.0E-3.
    exponent = static_cast<int>(std::floor(static_cast<double>(exponent) / f.int_places)) * f.int_places;
  }
  double mant = a / std::pow(10.0, exponent);
  auto [ip, fp] = RoundDecimal(mant, f.frac_places);
  if (ip.size() > static_cast<size_t>(std::max(f.int_places, 1)) && f.int_places <= 1) {
    // Rounding carried into a new digit: 9.99 → 10.0 becomes 1.00E+1.
    ++exponent;
    // Rounded again from the value, not from the earlier text: 9.999 at two places gave 10.00, and
    // with exponent 1 the mantissa 0.9999 rounds to 1.00.
    std::tie(ip, fp) = RoundDecimal(a / std::pow(10.0, exponent), f.frac_places);
  }
  number = ip;
  if (f.frac_places > 0) number += "." + fp;
  std::string e = std::to_string(std::abs(exponent));
  if (static_cast<int>(e.size()) < f.exp_digits) e.insert(0, static_cast<size_t>(f.exp_digits) - e.size(), '0');
  number += "E";
  if (exponent < 0) {
    number += "-";
  } else if (f.exp_plus) {
    number += "+";
  }
  number += e;
  return number;
}

// The digits of `a` (not negative) in fixed notation.
std::string FixedDigits(double a, const NumericFormat& f) {
  std::string number;
  auto [ip, fp] = RoundDecimal(a, f.frac_places);
  // Optional fraction places ("#") drop their trailing zeros down to the required ones.
  while (static_cast<int>(fp.size()) > f.frac_zeros && !fp.empty() && fp.back() == '0') fp.pop_back();
  std::string_view digits = ip;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  std::string int_text(digits);
  // Without a required integer place a zero integer part vanishes: 0.5 under "#.##" shows .5.
  if (int_text == "0" && f.int_zeros == 0) int_text.clear();
  if (static_cast<int>(int_text.size()) < f.int_zeros) {
    int_text.insert(0, static_cast<size_t>(f.int_zeros) - int_text.size(), '0');
  }
  // Grouping follows the zero padding so that added zeros are grouped too: 7 under "0,000" shows
  // 0,007.
  if (f.group) int_text = Group(int_text);
  number = int_text;
  if (f.point && (!fp.empty() || f.frac_places == 0)) number += "." + fp;
  // The point stays when its optional places are all gone: 5 under "0.##" shows "5." with the
  // point.
  if (f.point && fp.empty() && f.frac_places > 0) number += ".";
  return number;
}

std::string FormatNumeric(double v, const std::vector<Piece>& pieces, bool negative_shown) {
  // Literals before the first placeholder, the number, literals after it.
  const NumericFormat f = NumericFormatOf(pieces);
  // Scaling comes before rounding: 0.256 under "0%" becomes 25.6 and shows 26%.
  for (int i = 0; i < f.percent; ++i) v *= 100;
  const bool neg = v < 0 && negative_shown;
  double a = std::fabs(v);

  std::string number;
  if (!f.seen_number) {
    number = "";  // a format of literals only shows them alone
  } else if (f.general) {
    // The empty raw text makes General skip its shortcut for stored integers and format the value
    // passed here, which has lost its sign and may have been scaled for a percent sign.
    number = General("", a);
  } else if (f.sci) {
    number = ScientificDigits(a, f);
  } else {
    number = FixedDigits(a, f);
  }
  // A value that rounds to zero shows no minus sign.
  bool all_zero = true;
  // The shown digits decide, not the value: -0.004 under "0.00" gives 0.00 and no minus. The
  // search stops at E, since a non-zero exponent does not make the mantissa non-zero.
  for (char ch : number) {
    if (ch >= '1' && ch <= '9') {
      all_zero = false;
      break;
    }
    if (ch == 'E') break;
  }
  // The minus stands before the prefix: -5 under "$0" shows -$5.
  return (neg && !all_zero ? "-" : "") + f.prefix + number + f.suffix;
}

// ---- dates ----

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The calendar date of a count of days since 1970-01-01 (proleptic Gregorian).
Civil CivilFromDays(int64_t z) {
  // Moves day 0 to 0000-03-01, so that a counted year starts in March and a leap day falls at its
  // very end.
  z += 719468;
  // The calendar repeats after 400 years, which are 146097 days. The adjustment makes the division
  // round down for negative z.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before the division by 365. For z = 0, era is 4, doe is 135080 and yoe
  // is 134991 / 365 = 369, so the March-based year is 1969.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counted from March, five months span 153 days, which this formula inverts. For z = 0, doy is
  // 306, mp is 10, d is 306 - 306 + 1 = 1 and m is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, hence the added
  // one: 1969 becomes 1970 for z = 0.
  return {y + (m <= 2 ? 1 : 0), m, d};
}

constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

struct DateToken {
  enum Kind { kLiteral, kYear, kMonth, kMinute, kDay, kHour, kSecond, kAmPm, kFraction, kElapsed } kind;
  // The length of the run of letters, 4 for "yyyy", or the number of digits for kFraction; it
  // stays 0 for literals and AM/PM.
  int count = 0;
  std::string text;  // literal text, the AM/PM spelling, the elapsed unit
};

std::string Pad(int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

// The tokens of a date format; `ampm` whether it shows AM/PM (the hours count to 12), `fraction_digits` the most
// digits of a second it shows.
std::vector<DateToken> DateTokensOf(const std::vector<Piece>& pieces, bool& ampm, int& fraction_digits) {
  std::vector<DateToken> toks;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    if (p.kind == Piece::kLiteral) {
      toks.push_back({DateToken::kLiteral, 0, p.text});
      continue;
    }
    if (p.kind == Piece::kBracket) {
      if (IsElapsed(p.text)) {
        toks.push_back({DateToken::kElapsed, static_cast<int>(p.text.size()),
                        std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(p.text[0]))))});
      } else if (p.text == "AM/PM" || IEquals(p.text, "A/P")) {
        ampm = true;
        toks.push_back({DateToken::kAmPm, 0, p.text});
      } else if (p.text != "General") {
        toks.push_back({DateToken::kLiteral, 0, BracketText(p.text)});
      }
      continue;
    }
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(p.text[0])));
    DateToken::Kind kind = DateToken::kLiteral;
    switch (lower) {
      case 'y':
      case 'e':
        kind = DateToken::kYear;
        break;
      case 'm':
        // An m starts out as a month; MarkDateMinutes decides later, when the tokens on both sides
        // are known.
        kind = DateToken::kMonth;
        break;
      case 'd':
        kind = DateToken::kDay;
        break;
      case 'h':
        kind = DateToken::kHour;
        break;
      case 's':
        kind = DateToken::kSecond;
        break;
      default:
        break;
    }
    if (kind == DateToken::kLiteral) {
      // ".0" after seconds: fractions of a second.
      if (p.text == "." && i + 1 < pieces.size() && pieces[i + 1].kind == Piece::kChar && pieces[i + 1].text == "0" &&
          !toks.empty() && (toks.back().kind == DateToken::kSecond || toks.back().kind == DateToken::kElapsed)) {
        // Takes the whole run of zeros: "ss.00" gives one fraction token of count 2. A point that
        // follows no seconds stays literal text, as in "dd.mm.yyyy".
        int n = 0;
        while (i + 1 < pieces.size() && pieces[i + 1].kind == Piece::kChar && pieces[i + 1].text == "0") {
          ++n;
          ++i;
        }
        fraction_digits = std::max(fraction_digits, n);
        toks.push_back({DateToken::kFraction, n, ""});
        continue;
      }
      if (!toks.empty() && toks.back().kind == DateToken::kLiteral) {
        toks.back().text += p.text;
      } else {
        toks.push_back({DateToken::kLiteral, 0, p.text});
      }
      continue;
    }
    // A letter extends the last token only if the piece right before it was the same letter, so
    // "mmmm" is one token of count 4.
    if (!toks.empty() && toks.back().kind == kind && toks.back().text.empty() &&
        (i > 0 && pieces[i - 1].kind == Piece::kChar &&
         std::tolower(static_cast<unsigned char>(pieces[i - 1].text[0])) == lower)) {
      ++toks.back().count;
    } else {
      toks.push_back({kind, 1, ""});
    }
  }
  return toks;
}

void MarkDateMinutes(std::vector<DateToken>& toks) {
  // "m" is the minute right after an hour or right before a second.
  for (size_t i = 0; i < toks.size(); ++i) {
    // Three or more letters ask for the month's name and are never minutes.
    if (toks[i].kind != DateToken::kMonth || toks[i].count > 2) continue;
    bool minute = false;
    // Literals are passed over and the nearest other token decides. In "m/d/yy h:mm" the first m
    // has nothing before it and a day after it, so it stays a month; the second follows an hour
    // and becomes a minute.
    for (size_t j = i; j-- > 0;) {
      if (toks[j].kind == DateToken::kLiteral) continue;
      minute = toks[j].kind == DateToken::kHour || (toks[j].kind == DateToken::kElapsed && toks[j].text == "h");
      break;
    }
    // Looks ahead only if the token before did not settle it, as in "mm:ss", where nothing stands
    // before the m.
    for (size_t j = i + 1; !minute && j < toks.size(); ++j) {
      if (toks[j].kind == DateToken::kLiteral) continue;
      minute = toks[j].kind == DateToken::kSecond || (toks[j].kind == DateToken::kElapsed && toks[j].text == "s");
      break;
    }
    if (minute) toks[i].kind = DateToken::kMinute;
  }
}

// A serial date split into what the tokens show.
struct DateParts {
  Civil civil{};
  int weekday = 0;
  int64_t hour = 0, minute = 0, second = 0;
  int64_t total_seconds = 0;  // the elapsed seconds of the whole serial
  int64_t frac_units = 0;     // the fraction of the second in units of the shown precision
};

DateParts DatePartsOf(double serial, int fraction_digits, bool date1904) {
  // Round to the shown precision once, so that 23:59:59.9 does not show as 23:59:59 of the wrong day.
  const double scale = std::pow(10.0, fraction_digits);
  // Without fraction digits, 0.999999 of a day is 86399.9136 seconds, which rounds to 86400 and
  // carries into the next day at 00:00:00.
  const double total_units = std::round(serial * 86400.0 * scale);
  const auto units = static_cast<int64_t>(total_units);
  const int64_t per_day = static_cast<int64_t>(86400 * scale);
  // Rounds down for negative counts too, so in_day stays between 0 and per_day - 1.
  int64_t day_number = units >= 0 ? units / per_day : -((-units + per_day - 1) / per_day);
  int64_t in_day = units - day_number * per_day;
  const int64_t seconds_of_day = in_day / static_cast<int64_t>(scale);
  const int64_t frac_units = in_day % static_cast<int64_t>(scale);

  DateParts out;
  Civil& civil = out.civil;
  int& weekday = out.weekday;
  if (date1904) {
    const int64_t days = day_number + (-24107);  // 1904-01-01 as days since 1970-01-01
    civil = CivilFromDays(days);
    // 1970-01-01 was a Thursday, index 4 in kDays. Adding 11 instead of 4 keeps the sum positive
    // for earlier days, where the remainder can be as low as -6.
    weekday = static_cast<int>(((days % 7) + 11) % 7);
  } else if (day_number == 60) {
    civil = {1900, 2, 29};  // the day the 1900 system counts that never was
    weekday = 3;
  } else {
    // Serial 1 is 1900-01-01; below 60 the missing leap day has not been counted yet.
    const int64_t days = (day_number < 60 ? day_number + 1 : day_number) - 25569;
    // Serial 59 gives 60 - 25569 = -25509, which is 1900-02-28, and 61 gives -25508, the first of
    // March, so 60 alone needs a case of its own.
    civil = CivilFromDays(days);
    weekday = static_cast<int>(((days % 7) + 11) % 7);
  }
  out.hour = seconds_of_day / 3600;
  out.minute = seconds_of_day / 60 % 60;
  out.second = seconds_of_day % 60;
  // Not reduced to one day: a serial of 1.5 is 129600 seconds, which "[h]:mm" shows as 36:00.
  out.total_seconds = units / static_cast<int64_t>(scale);
  out.frac_units = frac_units;
  return out;
}

std::string RenderDateTokens(const std::vector<DateToken>& toks, const DateParts& parts, bool ampm,
                             int fraction_digits) {
  const Civil& civil = parts.civil;
  const int weekday = parts.weekday;
  const int64_t hour = parts.hour, minute = parts.minute, second = parts.second;
  const int64_t total_seconds = parts.total_seconds, frac_units = parts.frac_units;
  std::string out;
  for (const auto& t : toks) {
    switch (t.kind) {
      case DateToken::kLiteral:
        out += t.text;
        break;
      case DateToken::kYear:
        // One or two letters show two digits, more show four: 2005 appears as 05 or 2005.
        out += t.count <= 2 ? Pad(civil.year % 100, 2) : Pad(civil.year, 4);
        break;
      case DateToken::kMonth:
        if (t.count <= 2) {
          out += Pad(civil.month, t.count);
        } else if (t.count == 3) {
          out += std::string(kMonths[civil.month - 1]).substr(0, 3);
        } else if (t.count == 4) {
          out += kMonths[civil.month - 1];
        } else {
          out += kMonths[civil.month - 1][0];
        }
        break;
      case DateToken::kMinute:
        out += Pad(minute, std::min(t.count, 2));
        break;
      case DateToken::kDay:
        if (t.count <= 2) {
          out += Pad(civil.day, t.count);
        } else if (t.count == 3) {
          out += std::string(kDays[static_cast<size_t>(weekday)]).substr(0, 3);
        } else {
          out += kDays[static_cast<size_t>(weekday)];
        }
        break;
      case DateToken::kHour: {
        int64_t h = hour;
        if (ampm) {
          // Hours 0 and 12 both show as 12, and 13 shows as 1; the AM/PM token reads the unchanged
          // hour.
          h %= 12;
          if (h == 0) h = 12;
        }
        out += Pad(h, std::min(t.count, 2));
        break;
      }
      case DateToken::kSecond:
        out += Pad(second, std::min(t.count, 2));
        break;
      case DateToken::kAmPm: {
        const bool pm = hour >= 12;
        if (t.text == "AM/PM" || IEquals(t.text, "AM/PM")) {
          out += pm ? "PM" : "AM";
        } else {
          const bool lower = t.text[0] == 'a';
          out += pm ? (lower ? "p" : "P") : (lower ? "a" : "A");
        }
        break;
      }
      case DateToken::kFraction: {
        // The padding keeps the value right: 0.05 s at two digits is 5 units and has to show as
        // .05. A token with fewer digits than the widest one shows the front part of the same
        // text.
        std::string f = Pad(frac_units, fraction_digits);
        out += "." + f.substr(0, static_cast<size_t>(t.count));
        break;
      }
      case DateToken::kElapsed: {
        int64_t v = t.text == "h" ? total_seconds / 3600 : t.text == "m" ? total_seconds / 60 : total_seconds;
        out += Pad(v, t.count);
        break;
      }
    }
  }
  return out;
}

std::string FormatDate(double serial, const std::vector<Piece>& pieces, bool date1904) {
  bool ampm = false;
  int fraction_digits = 0;
  std::vector<DateToken> toks = DateTokensOf(pieces, ampm, fraction_digits);
  MarkDateMinutes(toks);
  // Runs last because DatePartsOf rounds to the fraction_digits that DateTokensOf found.
  return RenderDateTokens(toks, DatePartsOf(serial, fraction_digits, date1904), ampm, fraction_digits);
}

}  // namespace

// The views point to string literals and stay valid for the whole run. An id without a case, 0
// among them, gives General.
std::string_view BuiltinNumberFormat(int id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/??";
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return "General";
  }
}

std::string FormatNumber(std::string_view raw, std::string_view format, bool date1904) {
  auto value = ParseDouble(raw);
  if (!value) return std::string(raw);
  if (format.empty() || IEquals(format, "General") || format == "@") return General(raw, *value);

  auto sections = Sections(format);
  double v = *value;
  std::string_view section = sections[0];
  // With two or more sections the second shows negatives (its own signs, the value without one) and the third
  // zeros.
  bool negative_shown = true;
  if (v < 0 && sections.size() >= 2 && !sections[1].empty()) {
    // For -5, "0.00;(0.00)" shows (5.00) from the second section; with negative_shown left true it
    // would show -(5.00).
    section = sections[1];
    negative_shown = false;
  } else if (v == 0 && sections.size() >= 3) {
    // An empty third section hides zeros: "0;-0;" leaves no pieces here, and FormatNumeric returns
    // an empty text.
    section = sections[2];
  }
  auto pieces = Pieces(section);
  // Decided for the chosen section alone, so one format may hold a date section beside a numeric
  // one.
  if (IsDateSection(pieces)) {
    // Days before the epoch have no date to show.
    if (v < 0) return General(raw, *value);
    return FormatDate(v, pieces, date1904);
  }
  return FormatNumeric(v, pieces, negative_shown);
}

}  // namespace core::xlsx
