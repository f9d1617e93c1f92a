/*
 * Rounds series values, finds the times at which periods start, and reads time text of varying
 * shape. Rounding starts with decimal text: Fixed writes the value and ReadFloat reads it back.
 * The period functions take the named fields of a point through PointValues and hand them to the
 * time builders, GetSpecificStartTime for the current period and GetSpecificTime for the next. For
 * time text, TimeFormat derives a pattern from the lengths and separators of the input, and
 * ParseTimePattern reads text by such a pattern, so the two must agree on the {..} elements.
 */
#include "util/series_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "util/number_text.h"

namespace core::util::series {
namespace {

constexpr char kNotNumber[] = "该字段不是数字";
constexpr char kNotFloat[] = "不能转浮点数,数据类型未知或错误";

// Reads back text written by fmt in fixed notation (never locale-dependent).
std::optional<double> ReadFloat(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so the end is checked too. Empty text
  // fails, which FormatRuntimeUnit relies on for non-finite values.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value in fixed notation with `digits` decimals, correctly rounded; a negative count gives the shortest text.
std::string Fixed(double v, int64_t digits) {
  if (digits < 0) return FormatFloatF(v);
  // No double has more than 1074 decimals, so the cap costs no digits, and it keeps the count
  // within int.
  return fmt::format("{:.{}f}", v, static_cast<int>(std::min<int64_t>(digits, 1074)));
}

// Rounds the exact binary value: 2.675 is stored slightly below that, so two digits give 2.67,
// where RoundFloat gives 2.68.
double Digits(double v, int n) {
  if (!std::isfinite(v)) return v;
  auto back = ReadFloat(Fixed(v, n));
  return back ? *back : v;
}

// Callers pass fields outside the calendar, such as minute 59 + 5 = 64, and leave it to Time::Date
// to carry them over. Fractions of a second are dropped.
Time Build(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
           const Zone& zone = Zone::Local()) {
  return Time::Date(year, month, day, hour, minute, second, 0, zone);
}

// A point's value as a whole number; absent or not a number fails.
Result<int64_t> PointValue(const Json& point, const char* key) {
  if (!point.is_object()) return Fail(Errorf(kNotNumber));
  auto it = point.find(key);
  if (it == point.end()) return Fail(Errorf(kNotNumber));
  auto v = GetFloatNumber(*it);
  if (!v) return Fail(v.error());
  double t = std::trunc(*v);
  // Far outside any calendar field; refused rather than overflowing the conversion.
  if (!std::isfinite(t) || std::fabs(t) > 1e15) return Fail(Errorf(kNotNumber));
  return static_cast<int64_t>(t);
}

// The values stand in the order of the keys, and callers pick them by index, so a change to a key
// list must move the indexes with it. The first bad key ends the call.
template <size_t N>
Result<std::array<int64_t, N>> PointValues(const Json& point, const char* const (&keys)[N]) {
  std::array<int64_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    auto v = PointValue(point, keys[i]);
    if (!v) return Fail(v.error());
    out[i] = *v;
  }
  return out;
}

// Keeps empty pieces, and gives one empty piece for empty text, so parts[0] always exists for the
// callers.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string YearElement(size_t n) {
  if (n == 4) return "{YYYY}";
  if (n == 2) return "{YY}";
  if (n == 1) return "{Y1}";
  return "";
}
std::string MonthDay(size_t n, const char* one, const char* two) { return n == 1 ? one : n == 2 ? two : ""; }

std::string DatePattern(std::string_view piece, char sep) {
  auto parts = Split(piece, sep);
  std::string s(1, sep);
  switch (parts.size()) {
    case 1: return YearElement(parts[0].size());
    case 2: return YearElement(parts[0].size()) + s + MonthDay(parts[1].size(), "{M}", "{MM}");
    case 3:
      // A leading piece of four characters means year first: 2024/3/5 gives {YYYY}/{M}/{D}, while
      // 3/5/24 gives {M}/{D}/{YY}.
      if (parts[0].size() == 4) {
        return "{YYYY}" + s + MonthDay(parts[1].size(), "{M}", "{MM}") + s + MonthDay(parts[2].size(), "{D}", "{DD}");
      }
      return MonthDay(parts[0].size(), "{M}", "{MM}") + s + MonthDay(parts[1].size(), "{D}", "{DD}") + s +
             (parts[2].size() == 2 ? "{YY}" : parts[2].size() == 1 ? "{Y1}" : "");
    default: return "";
  }
}

std::string TimePattern(std::string_view piece) {
  auto parts = Split(piece, ':');
  if (parts.size() > 3) return "";
  // One {h} serves both widths, as ParseTimePattern reads one or two digits for it: 9:05:30 gives
  // {h}:{mm}:{ss}.
  std::string out = parts[0].size() == 1 || parts[0].size() == 2 ? "{h}" : "";
  const char* units[][2] = {{"{m}", "{mm}"}, {"{s}", "{ss}"}};
  for (size_t i = 1; i < parts.size(); ++i) out += ":" + MonthDay(parts[i].size(), units[i - 1][0], units[i - 1][1]);
  return out;
}

// Builds the date and time part from the pieces, then uses the total length to decide what follows
// the seconds. The text is not trimmed, so a stray blank counts toward that length and can change
// the pattern.
std::string TimeFormat(std::string_view text, char sep, bool offset_needs_colon) {
  const std::string s(1, sep);
  std::string p;
  if (text.find('T') != std::string_view::npos) {
    p = "{YYYY}" + s + "{MM}" + s + "{DD}T{h}:{mm}:{ss}";
  } else {
    auto pieces = Fields(text);
    if (pieces.size() == 1) {
      p = DatePattern(pieces[0], sep);
      if (p.empty()) p = " ";
    } else if (pieces.size() == 2) {
      p = DatePattern(pieces[0], sep) + " " + TimePattern(pieces[1]);
    } else {
      // Empty text ends here too. ParseTimePattern refuses it because of the blank; an empty
      // pattern would match it and give the default date.
      p = " ";
    }
  }
  const size_t n = text.size();
  if (n == 10) p = "{YYYY}" + s + "{MM}" + s + "{DD}";
  const bool z = text.find('Z') != std::string_view::npos;
  if (!z && (!offset_needs_colon || text.find(':') != std::string_view::npos)) {
    // 19 characters of date and time plus 6 of offset, as in 2024-03-05T08:00:00+08:00. The offset
    // goes in as literal text, so it is matched and not applied; the zone comes from
    // ParseTimePattern's argument.
    if (n == 25) p += std::string(text.substr(n - 6));
    // The point and the fraction come on top: 19 + 1 + 3 + 6 = 29 characters with milliseconds,
    // and 29 - 26 gives {f3}.
    if (n >= 27) p += fmt::format("{{f{}}}", n - 26) + std::string(text.substr(n - 6));
  }
  if (z) {
    if (n == 20) p += "Z";
    // Here 19 + 1 + 3 + 1 = 24, and 24 - 21 again gives {f3}.
    if (n >= 22) p += fmt::format("{{f{}}}", n - 21) + "Z";
  }
  return p;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `min`..`max` digits at pos.
std::optional<int64_t> ReadDigits(std::string_view text, size_t& pos, size_t min, size_t max) {
  // pos moves even when too few digits are found, so the caller must give up then. With max at 9
  // or below, as ParseTimePattern passes it, v can't overflow.
  size_t start = pos;
  int64_t v = 0;
  while (pos < text.size() && pos - start < max && IsDigit(text[pos])) v = v * 10 + (text[pos++] - '0');
  if (pos - start < min) return std::nullopt;
  return v;
}

// month must be 1 to 12, as it indexes the table. The century rule makes 2000 a leap year and 1900
// not.
int DaysIn(int64_t year, int64_t month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

double FormatFloatTwoDigit(double v) { return Digits(v, 2); }
double FormatFloatThreeDigit(double v) { return Digits(v, 3); }
double FormatFloatFourDigit(double v) { return Digits(v, 4); }
Result<double> FormatFloatDigits(double v, int64_t n) {
  // Refused here because Fixed takes a negative count as a request for the shortest text.
  if (n < 0) return Fail(Errorf(fmt::format("小数位数{}为负数,无法保留", n)));
  if (!std::isfinite(v)) return v;
  auto back = ReadFloat(Fixed(v, n));
  if (!back) return Fail(Errorf("strconv.ParseFloat: invalid syntax"));
  return *back;
}

// Rounds twice: first to one decimal more than asked, as text, then half away from zero. 2.675 at
// 2 decimals scales to 267.5 and gives 2.68; 0.46 at 0 becomes 0.5 and then 1. Negative decimals
// round left of the point: 1234 at -2 gives 1200.
double RoundFloat(int64_t decimals, double v) {
  if (!std::isfinite(v)) return v;
  auto back = ReadFloat(Fixed(v, decimals + 1 < 0 ? 0 : decimals + 1));
  double x = back ? *back : v;
  double scale = std::pow(10.0, static_cast<double>(decimals));
  return std::round(x * scale) / scale;
}

Result<double> FormatRuntimeUnit(const Json& tag, double seconds) {
  const Json* show = nullptr;
  if (tag.is_object()) {
    auto it = tag.find("showSetting");
    if (it != tag.end() && it->is_object()) show = &*it;
  }
  auto text_of = [&](const char* key) -> std::string {
    if (!show) return "";
    auto it = show->find(key);
    return it != show->end() && it->is_string() ? it->get<std::string>() : "";
  };
  const std::string unit = text_of("unit");
  // Without a known unit the seconds come back as they are, and neither the policy nor `fixed` is
  // applied. "s" converts nothing but still goes on to them.
  if (unit.size() != 1) return seconds;
  double v = seconds;
  switch (unit[0]) {
    case 's': break;
    case 'm': v /= 60; break;
    case 'h': v /= 3600; break;
    case 'd': v /= 86400; break;
    default: return seconds;
  }
  int64_t fixed = 0;
  if (show) {
    auto it = show->find("fixed");
    if (it != show->end() && it->is_number()) {
      double f = std::trunc(it->get<double>());
      if (std::isfinite(f)) fixed = static_cast<int64_t>(std::clamp(f, -1e6, 1e6));
    }
  }
  const std::string policy = text_of("policy");
  if (policy == "ceil") return std::ceil(v);
  if (policy == "floor") return std::floor(v);
  if (policy == "round") return RoundFloat(fixed, v);
  // Cut toward zero to `fixed` decimals after rounding at the next one.
  std::string text = std::isfinite(v) ? Fixed(v, fixed + 1) : "";
  // 100 seconds in "m" with fixed 1: 1.666... is written "1.67" and cut to "1.6". With fixed 0,
  // "1.7" becomes "1.", which still reads as 1.
  if (!text.empty()) text.pop_back();
  auto back = ReadFloat(text);
  if (!back) return Fail(Errorf(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text)));
  return *back;
}

Result<double> GetFloatNumber(const Json& v) {
  if (v.is_null()) return Fail(Errorf(kNotNumber));
  // The util:: is needed, or the function would call itself. Null is caught first to give it the
  // not-a-number message and not util's empty-value one.
  return util::GetFloatNumber(v);
}

Result<double> GetFloatPart(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return Fail(Errorf(kNotFloat));
}

bool IsTimeGroup(std::string_view text) {
  constexpr std::string_view kHead = "time(";
  if (!text.starts_with(kHead) || !text.ends_with(")")) return false;
  // The two tests above can't match the same characters, so the text has at least six and the
  // length does not wrap.
  std::string_view body = text.substr(kHead.size(), text.size() - kHead.size() - 1);
  size_t i = 0;
  while (i < body.size() && IsDigit(body[i])) ++i;
  if (i == 0) return false;
  std::string_view unit = body.substr(i);
  return unit == "s" || unit == "m" || unit == "h" || unit == "d" || unit == "w" || unit == "mo" || unit == "y" ||
         unit == "n";
}

Result<int64_t> GetInfluxOffset(int64_t start, int64_t interval) {
  if (interval == 0) return Fail(Errorf("时间分组间隔不能为0"));
  if (interval == -1) return 0;  // also keeps INT64_MIN % -1 from overflowing
  return start % interval;
}

bool IsSameDay(const Time& a, const Time& b) {
  auto fa = a.Fields(), fb = b.Fields();
  return fa.year == fb.year && fa.month == fb.month && fa.day == fb.day;
}

Result<Time> GetSpecificStartTime(std::string_view period, const Json& point, const Time& t) {
  if (period == "minute") {
    static const char* const k[] = {"second"};
    auto v = PointValues(point, k);
    if (!v) return Fail(v.error());
    return GetFutureMinuteTimeSpecific(t, 0, (*v)[0]);
  }
  if (period == "hour") {
    static const char* const k[] = {"minute", "second"};
    auto v = PointValues(point, k);
    if (!v) return Fail(v.error());
    return GetFutureHourTimeSpecific(t, 0, (*v)[0], (*v)[1]);
  }
  if (period == "day") {
    static const char* const k[] = {"hour", "minute", "second"};
    auto v = PointValues(point, k);
    if (!v) return Fail(v.error());
    return GetFutureDayTimeSpecific(t, 0, (*v)[0], (*v)[1], (*v)[2]);
  }
  if (period == "week") {
    static const char* const k[] = {"week", "hour", "minute", "second"};
    auto v = PointValues(point, k);
    if (!v) return Fail(v.error());
    // The distance in days to the wanted weekday, backward or forward within the same week: on a
    // Wednesday (3), week 1 gives -2.
    return GetFutureDayTimeSpecific(t, (*v)[0] - t.IsoWeekday(), (*v)[1], (*v)[2], (*v)[3]);
  }
  if (period == "month") {
    static const char* const k[] = {"day", "hour", "minute", "second"};
    auto v = PointValues(point, k);
    if (!v) return Fail(v.error());
    return GetFutureMonthTimeSpecific(t, 0, (*v)[0], (*v)[1], (*v)[2], (*v)[3]);
  }
  if (period == "year") {
    static const char* const k[] = {"month", "day", "hour", "minute", "second"};
    auto v = PointValues(point, k);
    if (!v) return Fail(v.error());
    return GetFutureYearTimeSpecific(t, 0, (*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4]);
  }
  // An unknown period is no error: t comes back unchanged and the point is not looked at.
  return t;
}

Result<Time> GetSpecificTime(std::string_view period, const Json& point, const Time& t) {
  if (period == "minute") {
    static const char* const k[] = {"second"};
    auto v = PointValues(point, k);
    if (!v) return Fail(v.error());
    return GetFutureMinuteTimeSpecific(t, 1, (*v)[0]);
  }
  if (period == "hour") {
    static const char* const k[] = {"minute", "second"};
    auto v = PointValues(point, k);
    if (!v) return Fail(v.error());
    return GetFutureHourTimeSpecific(t, 1, (*v)[0], (*v)[1]);
  }
  if (period == "day" || period == "week") {
    static const char* const k[] = {"hour", "minute", "second"};
    auto v = PointValues(point, k);
    if (!v) return Fail(v.error());
    // A week is seven days on from t, and the point's "week" is not read, so t must already fall
    // on the wanted weekday.
    return GetFutureDayTimeSpecific(t, period == "day" ? 1 : 7, (*v)[0], (*v)[1], (*v)[2]);
  }
  if (period == "month") {
    static const char* const k[] = {"day", "hour", "minute", "second"};
    auto v = PointValues(point, k);
    if (!v) return Fail(v.error());
    return GetFutureMonthTimeSpecific(t, 1, (*v)[0], (*v)[1], (*v)[2], (*v)[3]);
  }
  if (period == "year") {
    static const char* const k[] = {"month", "day", "hour", "minute", "second"};
    auto v = PointValues(point, k);
    if (!v) return Fail(v.error());
    return GetFutureYearTimeSpecific(t, 1, (*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4]);
  }
  return t;
}

Time GetFutureMinuteTime(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  return Build(f.year, f.month, f.day, f.hour, f.minute + n, f.second);
}
Time GetFutureHourTime(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  return Build(f.year, f.month, f.day, f.hour + n, f.minute, f.second);
}
Time GetFutureDayTime(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  return Build(f.year, f.month, f.day + n, f.hour, f.minute, f.second);
}
Time GetFutureMonthTime(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  // The day is kept, so 31 January plus one month asks Time::Date for 31 February.
  return Build(f.year, f.month + n, f.day, f.hour, f.minute, f.second);
}
Time GetFutureYearTime(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  return Build(f.year + n, f.month, f.day, f.hour, f.minute, f.second);
}
Time GetFutureDayTimeUTC(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  return Build(f.year, f.month, f.day + n, f.hour, f.minute, f.second, Zone::Utc());
}
Time GetFutureMonthTimeUTC(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  // Hour -8 of the first day is 16:00 UTC the day before, which is midnight at UTC+8. From March
  // 2024 with n = 1 that is 2024-03-31 16:00 UTC, the start of April there.
  return Build(f.year, f.month + n, 1, -8, 0, 0, Zone::Utc());
}
Time GetFutureYearTimeUTC(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  return Build(f.year + n, 1, 1, -8, 0, 0, Zone::Utc());
}

std::string FormatTimeFormatSlash(std::string_view text) { return TimeFormat(text, '/', true); }
std::string FormatTimeFormatMDY(std::string_view text) { return TimeFormat(text, '-', false); }

Result<Time> ParseTimePattern(std::string_view pattern, std::string_view text, const Zone& zone) {
  auto bad = [&] { return Fail(Errorf(fmt::format("parsing time {:?} as {:?}: cannot parse", text, pattern))); };
  // Elements missing from the pattern keep these values: {YYYY}/{MM} on 2024/03 gives midnight on
  // 1 March.
  int64_t year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
  size_t pos = 0, i = 0;
  while (i < pattern.size()) {
    if (pattern[i] != '{') {
      if (pos >= text.size() || text[pos] != pattern[i]) return bad();
      ++pos, ++i;
      continue;
    }
    size_t close = pattern.find('}', i);
    if (close == std::string_view::npos) return bad();
    std::string_view el = pattern.substr(i + 1, close - i - 1);
    i = close + 1;
    std::optional<int64_t> v;
    if (el == "YYYY") {
      v = ReadDigits(text, pos, 4, 4);
      if (v) year = *v;
    } else if (el == "YY") {
      v = ReadDigits(text, pos, 2, 2);
      if (v) year = *v >= 69 ? 1900 + *v : 2000 + *v;
    } else if (el == "M" || el == "MM") {
      v = ReadDigits(text, pos, el.size(), 2);
      if (v) month = *v;
    } else if (el == "D" || el == "DD") {
      v = ReadDigits(text, pos, el.size(), 2);
      if (v) day = *v;
    } else if (el == "h") {
      v = ReadDigits(text, pos, 1, 2);
      if (v) hour = *v;
    } else if (el == "m" || el == "mm") {
      v = ReadDigits(text, pos, el.size(), 2);
      if (v) minute = *v;
    } else if (el == "s" || el == "ss") {
      v = ReadDigits(text, pos, el.size(), 2);
      if (v) second = *v;
    } else if (el.size() >= 2 && el[0] == 'f') {
      size_t k = 0;
      auto [p, ec] = std::from_chars(el.data() + 1, el.data() + el.size(), k);
      if (ec != std::errc() || p != el.data() + el.size() || k == 0 || k > 9) return bad();
      if (pos >= text.size() || text[pos] != '.') return bad();
      ++pos;
      v = ReadDigits(text, pos, k, k);
      if (v) {
        nanos = *v;
        // Scales to nanoseconds: 123 from {f3} is multiplied by ten six times to 123000000.
        for (size_t d = k; d < 9; ++d) nanos *= 10;
      }
    }
    // {Y1} and unknown elements match nothing.
    if (!v) return bad();
  }
  if (pos != text.size()) return bad();
  // The month test has to stay ahead of DaysIn, which indexes by it. ReadDigits gives no negative
  // values, so the clock fields need just an upper bound.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return Fail(Errorf(fmt::format("parsing time {:?}: field out of range", text)));
  }
  return Time::Date(year, month, day, hour, minute, second, nanos, zone);
}

}  // namespace core::util::series
