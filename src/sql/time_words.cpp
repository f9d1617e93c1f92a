/*
 * Turns relative time words and absolute time texts in a filter into ranges or points in time, all
 * reckoned from the one instant the caller passes. FormatDynamicTimeRangeMap walks the filter,
 * Classify decides from the key whether an entry is about time, and TreatEntry picks the treatment
 * of its value. Expand then tries the forms in order: fixed words, "now" forms, counted words,
 * current-unit words and last a plain time text. Window does the calendar arithmetic for the forms
 * with a unit, and the results overwrite the filter's values.
 */
#include "sql/time_words.h"

#include <array>
#include <charconv>
#include <string_view>

#include "frame/log/log.h"
#include "sql/value.h"
#include "util/number_util.h"
#include "util/time_util.h"

namespace core::sql {
namespace {

using util::Time;
using util::TimeUnit;

// Keys taken as times when the column descriptors do not list them; the match is exact, including
// case.
constexpr std::array<std::string_view, 14> kBuiltinTimeKeys = {
    "time",        "endTime",     "printTime",   "startTime",   "createTime",  "exportTime", "handleTime",
    "modifyTime",  "updateTime",  "confirmTime", "connectTime", "processTime", "timeoutTime", "createTime_default"};

bool IsBuiltinTimeKey(std::string_view k) {
  for (auto b : kBuiltinTimeKeys)
    if (b == k) return true;
  return false;
}

// Only kTimeColumn and kBuiltin entries are expanded. kPlainColumn is kept apart from kOther so
// that a described column is never searched as an "$or" list.
enum class KeyKind { kTimeColumn, kPlainColumn, kBuiltin, kOther };

KeyKind Classify(const std::string& key, const Json& columns) {
  if (columns.is_object()) {
    auto it = columns.find(key);
    if (it != columns.end()) {
      if (it->is_object()) {
        auto f = it->find("format");
        if (f != it->end() && f->is_string() && !f->get_ref<const std::string&>().empty()) {
          return KeyKind::kTimeColumn;
        }
      }
      // A descriptor outranks the built-in names: a "createTime" described without a non-empty
      // "format" is plain, and its text is left alone.
      return KeyKind::kPlainColumn;
    }
  }
  return IsBuiltinTimeKey(key) ? KeyKind::kBuiltin : KeyKind::kOther;
}

// How a bound is written: as a time value made by TimeValue, or as the text of the time.
enum class Form { kValues, kTexts };

Json Bound(const Time& t, Form f) { return f == Form::kTexts ? Json(t.Text()) : TimeValue(t.SysTime()); }

// The range is half-open, so adjoining windows such as yesterday and today share a bound without
// both matching it.
Json RangeDoc(const Time& a, const Time& b, Form f) {
  Json d = Json::object();
  d["$gte"] = Bound(a, f);
  d["$lt"] = Bound(b, f);
  return d;
}

// The answer for a unit that is not recognised: both bounds are null. A count that cannot be used
// leaves the text as it was instead.
Json NullRange() {
  Json d = Json::object();
  d["$gte"] = nullptr;
  d["$lt"] = nullptr;
  return d;
}

void RemoveAll(std::string& s, std::string_view part) {
  // An empty part would be found at the same position again and again without erasing anything,
  // and the loop would not end.
  if (part.empty()) return;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p)) s.erase(p, part.size());
}

// Calendar facts of the present.
struct Today {
  int weekday;  // 1 Monday ... 7 Sunday
  int month;    // 1-12
};
Today ReadToday(const Time& now) {
  // Weekday and month are read in local time, so they can differ from those of the same instant in
  // another zone.
  const Time local = now.Local();
  return {local.IsoWeekday(), local.Fields().month};
}

std::optional<Json> FixedWord(std::string_view s, const Time& now) {
  using namespace util;
  // Offsets count forward in days, and both bounds are day starts: (0, 1) runs from the start of
  // today to the start of tomorrow.
  auto days = [&now](int64_t a, int64_t b) {
    return RangeDoc(GetUnixToNewTimeDay(now, a), GetUnixToNewTimeDay(now, b), Form::kValues);
  };
  // Offsets count backward in years, the opposite of the days helper: (1, 0) is the past year and
  // (-1, -2) the coming one.
  auto years = [&now](int64_t a, int64_t b) {
    return RangeDoc(GetUnixToOldYearTime(now, a, 0), GetUnixToOldYearTime(now, b, 0), Form::kValues);
  };
  if (s == "今天") return days(0, 1);
  if (s == "昨天") return days(-1, 0);
  if (s == "明天") return days(1, 2);
  if (s == "本周") {
    // On a Wednesday the weekday is 3, giving days(-2, 5): from this Monday up to, but not
    // including, the next.
    int w = ReadToday(now).weekday;
    return days(1 - w, 8 - w);
  }
  if (s == "上周") {
    int w = ReadToday(now).weekday;
    // On a Wednesday this gives days(-9, -2), which ends exactly where the current week begins.
    return days(-6 - w, 1 - w);
  }
  // The year words cover the twelve months from the 1st of the current month.
  if (s == "今年") return years(0, -1);
  if (s == "去年") return years(1, 0);
  if (s == "明年") return years(-1, -2);
  return std::nullopt;
}

enum class Dir { kBefore, kAfter, kCurrent };

// The window [start, end) of a unit around the reference instant.
std::pair<Time, Time> Window(TimeUnit u, Dir dir, bool rolling, int64_t n, const Time& r) {
  using namespace util;
  Time s = r.TruncateSecond();
  // Seconds have no aligned or rolling variant: one bound is the reference itself, the other a
  // whole second. At 10:00:05.4, ten seconds before gives 09:59:55 to 10:00:05.4, and ten after
  // gives 10:00:05.4 to 10:00:15.
  if (u == TimeUnit::kSecond) {
    if (dir == Dir::kBefore) return {s.AddSeconds(-n), r};
    if (dir == Dir::kAfter) return {r, s.AddSeconds(n)};
    return {r, s.AddSeconds(1)};
  }
  // The current unit needs neither count nor rolling flag; its window runs from the start of the
  // unit to the start of the next.
  if (dir == Dir::kCurrent) {
    Today t = ReadToday(r);
    switch (u) {
      case TimeUnit::kMinute: return {GetFutureMinuteTime(r, 0), GetFutureMinuteTime(r, 1)};
      case TimeUnit::kHour: return {GetFutureHourTime(r, 0), GetFutureHourTime(r, 1)};
      case TimeUnit::kDay: return {GetFutureDayTime(r, 0), GetFutureDayTime(r, 1)};
      case TimeUnit::kWeek: return {GetFutureDayTime(r, 1 - t.weekday), GetFutureDayTime(r, 8 - t.weekday)};
      case TimeUnit::kMonth: return {GetFutureMonthTime(r, 0), GetFutureMonthTime(r, 1)};
      case TimeUnit::kQuarter: {
        // Months already passed in the quarter: in May it is 1, so the window goes from one month
        // back to two ahead, 1 April to 1 July.
        int q = (t.month - 1) % 3;
        return {GetFutureMonthTime(r, -q), GetFutureMonthTime(r, 3 - q)};
      }
      default: return {GetFutureYearTime(r, 0), GetFutureYearTime(r, 1)};
    }
  }
  if (rolling) {
    // The helpers of this branch count forward, so a window before the reference needs a negative
    // shift.
    int64_t k = dir == Dir::kBefore ? -n : n;
    // The fields below the unit are handed back to the helper so that the shifted bound keeps
    // them: three days before 14:30:20 falls at 14:30:20, not at midnight. Weeks go as 7 days and
    // quarters as 3 months.
    CivilFields f = r.Fields();
    Time shifted;
    switch (u) {
      case TimeUnit::kMinute: shifted = GetFutureMinuteTimeSpecific(r, k, f.second); break;
      case TimeUnit::kHour: shifted = GetFutureHourTimeSpecific(r, k, f.minute, f.second); break;
      case TimeUnit::kDay: shifted = GetFutureDayTimeSpecific(r, k, f.hour, f.minute, f.second); break;
      case TimeUnit::kWeek: shifted = GetFutureDayTimeSpecific(r, 7 * k, f.hour, f.minute, f.second); break;
      case TimeUnit::kMonth:
        shifted = GetFutureMonthTimeSpecific(r, k, f.day, f.hour, f.minute, f.second);
        break;
      case TimeUnit::kQuarter:
        shifted = GetFutureMonthTimeSpecific(r, 3 * k, f.day, f.hour, f.minute, f.second);
        break;
      default: shifted = GetFutureYearTimeSpecific(r, k, f.month, f.day, f.hour, f.minute, f.second);
    }
    return dir == Dir::kBefore ? std::pair{shifted, r} : std::pair{r, shifted};
  }
  // Aligned to the start of the unit.
  bool before = dir == Dir::kBefore;
  // Here "before" ends at the start of the current unit and leaves that unit out, while "after"
  // begins there and counts it as the first. The signs differ by helper: the day helper counts
  // forward, the minute, hour and month ones backward.
  Today t = ReadToday(r);
  switch (u) {
    case TimeUnit::kMinute:
      return before ? std::pair{GetLastServeralMinuteFromZero(r, n), GetLastServeralMinuteFromZero(r, 0)}
                    : std::pair{GetLastServeralMinuteFromZero(r, 0), GetLastServeralMinuteFromZero(r, -n)};
    case TimeUnit::kHour:
      return before ? std::pair{GetLastServeralHoursFromZero(r, n), GetLastServeralHoursFromZero(r, 0)}
                    : std::pair{GetLastServeralHoursFromZero(r, 0), GetLastServeralHoursFromZero(r, -n)};
    case TimeUnit::kDay:
      return before ? std::pair{GetUnixToNewTimeDay(r, -n), GetUnixToNewTimeDay(r, 0)}
                    : std::pair{GetUnixToNewTimeDay(r, 0), GetUnixToNewTimeDay(r, n)};
    case TimeUnit::kWeek: {
      // On a Wednesday with n = 2, "before" covers day offsets -16 to -2 and "after" -2 to 12, so
      // the bounds are Mondays.
      int64_t w = t.weekday;
      return before ? std::pair{GetUnixToNewTimeDay(r, 1 - w - 7 * n), GetUnixToNewTimeDay(r, 1 - w)}
                    : std::pair{GetUnixToNewTimeDay(r, 1 - w), GetUnixToNewTimeDay(r, 1 - w + 7 * n)};
    }
    case TimeUnit::kMonth:
      return before ? std::pair{GetUnixToOldYearTime(r, 0, n), GetUnixToOldYearTime(r, 0, 0)}
                    : std::pair{GetUnixToOldYearTime(r, 0, 0), GetUnixToOldYearTime(r, 0, -n)};
    case TimeUnit::kQuarter: {
      // In May q is 1. With n = 1, "before" runs from 4 months back to 1 month back, January to
      // April; "after" runs from 1 month back to 2 ahead, April to July.
      int64_t q = (t.month - 1) % 3;
      return before ? std::pair{GetUnixToOldYearTime(r, 0, q + 3 * n), GetUnixToOldYearTime(r, 0, q)}
                    : std::pair{GetUnixToOldYearTime(r, 0, q), GetUnixToOldYearTime(r, 0, q - 3 * n)};
    }
    default: {
      // Going back m1 months reaches January, so counted years are calendar years, unlike the
      // fixed year words, which start at the current month.
      int64_t m1 = t.month - 1;
      return before ? std::pair{GetUnixToOldYearTime(r, n, m1), GetUnixToOldYearTime(r, 0, m1)}
                    : std::pair{GetUnixToOldYearTime(r, 0, m1), GetUnixToOldYearTime(r, -n, m1)};
    }
  }
}

// The count of a word: the first number in the text, as a decimal integer. A fraction, no number at all or a
// number out of range is logged and leaves the value as it was.
std::optional<int64_t> ReadCount(const std::string& text, std::string& number) {
  // The matched digits are handed out as well, because callers cut them from the text to find the
  // unit.
  number = util::GetNumberExp(text);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // Parsing must consume the whole number: for "1.5" it stops at the dot without an error code,
  // and only the end check rejects it.
  if (ec == std::errc() && p == number.data() + number.size() && !number.empty()) return n;
  const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  log::Error("时间周期转数字失败:{}", fmt::format("strconv.Atoi: parsing \"{}\": {}", number, why));
  return std::nullopt;
}

// Whether a count of a unit stays within ten thousand years of the present: every instant the window arithmetic
// makes from it then fits its integers (a larger count would overflow them).
bool CountFits(util::TimeUnit u, int64_t n) {
  // The 64-bit type matters: the limit for seconds is 316,224,000,000, beyond a 32-bit integer.
  // Years are rounded up to 366 days or 53 weeks, so the limits err on the generous side.
  static constexpr int64_t kYears = 10000;
  int64_t max = 0;
  switch (u) {
    case util::TimeUnit::kSecond: max = kYears * 366 * 86400; break;
    case util::TimeUnit::kMinute: max = kYears * 366 * 1440; break;
    case util::TimeUnit::kHour: max = kYears * 366 * 24; break;
    case util::TimeUnit::kDay: max = kYears * 366; break;
    case util::TimeUnit::kWeek: max = kYears * 53; break;
    case util::TimeUnit::kMonth: max = kYears * 12; break;
    case util::TimeUnit::kQuarter: max = kYears * 4; break;
    case util::TimeUnit::kYear: max = kYears; break;
  }
  if (n >= -max && n <= max) return true;
  log::Error("时间周期转数字失败:{}", fmt::format("the count {} is out of range", n));
  return false;
}

// What one expansion step decided.
struct Outcome {
  // kNoMatch lets the next form be tried. kUnchanged ends the search with the text kept, so a word
  // with a bad count is not parsed as an absolute time afterwards. kReplace takes the value even
  // when it is null.
  enum Kind { kNoMatch, kReplace, kUnchanged } kind = kNoMatch;
  Json value;
};
Outcome Replace(Json v) { return {Outcome::kReplace, std::move(v)}; }
Outcome Unchanged() { return {Outcome::kUnchanged, {}}; }

// Empty parts are kept, so a doubled space adds a part and changes which form NowForm sees.
std::vector<std::string> SplitSpaces(const std::string& s) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t sp = s.find(' ', pos);
    parts.push_back(s.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  return parts;
}

// Reads "now {letter}" as the current unit and "now - {count}{letter}" or "now + {count}{letter}"
// as a counted window. Texts without "now", without a space or with a bracket are left to the
// other forms.
Outcome NowForm(const std::string& s, const Time& r) {
  auto parts = SplitSpaces(s);
  if (parts.size() < 2 || s.find("now") == std::string::npos || s.find('(') != std::string::npos) return {};
  if (parts.size() == 2) {
    auto u = util::TimeUnitFromLetter(parts[1]);
    if (!u) return Replace(NullRange());
    auto [a, b] = Window(*u, Dir::kCurrent, false, 0, r);
    return Replace(RangeDoc(a, b, Form::kTexts));
  }
  if (parts.size() == 3) {
    if (parts[1] != "-" && parts[1] != "+") return Replace(Json(nullptr));
    // Only a bare "now" rolls from the exact instant; a first part with more in it selects the
    // window aligned to the unit.
    bool rolling = parts[0] == "now";
    std::string number;
    auto n = ReadCount(parts[2], number);
    if (!n) return Unchanged();
    std::string unit = parts[2];
    RemoveAll(unit, number);
    auto u = util::TimeUnitFromLetter(unit);
    if (!u) return Replace(NullRange());
    if (!CountFits(*u, *n)) return Unchanged();
    auto [a, b] = Window(*u, parts[1] == "-" ? Dir::kBefore : Dir::kAfter, rolling, *n, r);
    return Replace(RangeDoc(a, b, Form::kTexts));
  }
  return Replace(Json(nullptr));
}

bool EndsWith(std::string_view s, std::string_view e) { return s.size() >= e.size() && s.substr(s.size() - e.size()) == e; }

// 前{N}{unit} and 后{N}{unit}, aligned, or rolling with the suffix 当前.
Outcome BeforeAfter(const std::string& s, std::string_view lead, Dir dir, const Time& r, Form f) {
  std::string text = s;
  bool rolling = false;
  // The suffix is six bytes in UTF-8. It has to go before the unit is read, or it would stay
  // attached to the unit's name.
  if (text.size() >= 6 && EndsWith(text, "当前")) {
    RemoveAll(text, "当前");
    rolling = true;
  }
  std::string number;
  auto n = ReadCount(text, number);
  if (!n) return Unchanged();
  std::string unit = text;
  // Lead and number are cut as one piece: "前3天当前" has become "前3天" by now, and removing "前3"
  // leaves "天" for the unit lookup.
  RemoveAll(unit, std::string(lead) + number);
  auto u = util::TimeUnitFromWord(unit);
  if (!u) return Replace(NullRange());
  if (!CountFits(*u, *n)) return Unchanged();
  auto [a, b] = Window(*u, dir, rolling, *n, r);
  return Replace(RangeDoc(a, b, f));
}

// The expansion of one text value; nullopt leaves it unchanged.
std::optional<Json> Expand(const std::string& s, const Time& r, bool range_map) {
  // Fixed words come first because some share a lead with later forms, and they yield time values
  // even when range_map asks for texts.
  if (auto fixed = FixedWord(s, r)) return fixed;
  if (s.empty()) return Json(nullptr);
  Form f = range_map ? Form::kTexts : Form::kValues;
  Outcome o;
  // The "now" forms are known only to the range map treatment; elsewhere such a text goes on to
  // the absolute time parser.
  if (range_map) o = NowForm(s, r);
  if (o.kind == Outcome::kNoMatch && s.rfind("前", 0) == 0) o = BeforeAfter(s, "前", Dir::kBefore, r, f);
  if (o.kind == Outcome::kNoMatch && s.rfind("后", 0) == 0) o = BeforeAfter(s, "后", Dir::kAfter, r, f);
  if (o.kind == Outcome::kNoMatch && s.size() >= 6 && s.rfind("当前", 0) == 0) {
    std::string unit = s;
    RemoveAll(unit, "当前");
    auto u = util::TimeUnitFromWord(unit);
    if (!u) {
      o = Replace(NullRange());
    } else {
      auto [a, b] = Window(*u, Dir::kCurrent, false, 0, r);
      o = Replace(RangeDoc(a, b, f));
    }
  }
  if (o.kind == Outcome::kReplace) return std::move(o.value);
  if (o.kind == Outcome::kUnchanged) return std::nullopt;
  // Any other text is an absolute time in one of the layouts; one that does not parse stays as it is.
  auto t = util::ConvertStringToTime(util::FormatTimeFormat(s), s, util::Zone::Local());
  if (!t) return std::nullopt;
  return range_map ? Json(t->Text()) : TimeValue(t->SysTime());
}

void ExpandText(Json& v, const Time& r) {
  if (!v.is_string()) return;
  // The reference points into v itself; Expand has returned a value of its own before v is
  // overwritten.
  if (auto x = Expand(v.get_ref<const std::string&>(), r, true)) v = std::move(*x);
}

void ExpandEachText(Json& doc, const Time& r) {
  for (auto& [k, v] : doc.items()) ExpandText(v, r);
}

// One entry of the filter, or of a document inside the "$or" list (`swapped` for a document of an "$and" list
// inside such a document, where the two treatments of a document value trade places).
void TreatEntry(const std::string& key, Json& value, const Json& columns, const Time& r, bool swapped) {
  KeyKind kind = Classify(key, columns);
  if (kind != KeyKind::kTimeColumn && kind != KeyKind::kBuiltin) return;
  if (value.is_string()) {
    ExpandText(value, r);
    return;
  }
  if (!value.is_object()) return;
  // Time columns get the range map treatment for each operand, with text bounds and "now" forms;
  // built-in keys get FormatDynamicTimeLoopMap, with time values and no "now" forms. Swapping
  // exchanges the two, and does not affect a value that is itself a text.
  bool each = (kind == KeyKind::kTimeColumn) != swapped;
  if (each) ExpandEachText(value, r);
  else
    FormatDynamicTimeLoopMap(value, r);
}

}  // namespace

// Only texts directly in the document are expanded; nested objects and lists are passed over.
void FormatDynamicTimeLoopMap(Json& doc, const Time& r) {
  if (!doc.is_object()) return;
  for (auto& [k, v] : doc.items()) {
    if (!v.is_string()) continue;
    if (auto x = Expand(v.get_ref<const std::string&>(), r, false)) v = std::move(*x);
  }
}

// Judges by keys without reading the words, so true means only that something may change: a
// "createTime" holding a number can give true and still stay as it is. Its tests must follow those
// of FormatDynamicTimeRangeMap, or a filter that needs expanding would be reported as needing
// none.
bool MayFormatDynamicTimeRange(const Json& filter, const Json& columns) {
  if (!filter.is_object()) return false;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    // The entries FormatDynamicTimeRangeMap treats, and the "$or" lists it looks into.
    const KeyKind kind = Classify(it.key(), columns);
    if (kind == KeyKind::kTimeColumn || kind == KeyKind::kBuiltin) return true;
    if (kind == KeyKind::kOther && it.key() == "$or" && it->is_array()) return true;
  }
  return false;
}

void FormatDynamicTimeRangeMap(Json& filter, const Json& columns, const Time& r) {
  if (!filter.is_object()) return;
  for (auto& [key, value] : filter.items()) {
    if (Classify(key, columns) != KeyKind::kOther) {
      TreatEntry(key, value, columns, r, false);
      continue;
    }
    // A top-level "$and" is not searched; only the documents of an "$or" list are.
    if (key != "$or" || !value.is_array()) continue;
    for (auto& elem : value) {
      if (!elem.is_object()) continue;
      for (auto& [k, v] : elem.items()) {
        if (k == "$and" && v.is_array()) {
          for (auto& inner : v) {
            if (!inner.is_object()) continue;
            // The search ends at this depth: a further "$or" or "$and" in the inner document is
            // classified like an ordinary key.
            for (auto& [ik, iv] : inner.items()) TreatEntry(ik, iv, columns, r, true);
          }
          continue;
        }
        TreatEntry(k, v, columns, r, false);
      }
    }
  }
}

}  // namespace core::sql
