#include "util/time_util.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace core::util {
namespace {

using i128 = __int128;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Seconds of 0001-01-01 00:00:00 UTC, the zero time.
constexpr int64_t kZeroUnix = -62135596800;

constexpr i128 FloorDiv(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
constexpr i128 FloorMod(i128 a, i128 b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day counted from 1, any size).
constexpr i128 DaysFromCivil(i128 y, i128 m, i128 d) {
  y -= m <= 2 ? 1 : 0;
  i128 era = FloorDiv(y, 400);
  i128 yoe = y - era * 400;
  i128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Ymd {
  int64_t y;
  int m;
  int d;
};

constexpr Ymd CivilFromDays(i128 z) {
  z += 719468;
  i128 era = FloorDiv(z, 146097);
  i128 doe = z - era * 146097;
  i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  i128 y = yoe + era * 400;
  i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  i128 mp = (5 * doy + 2) / 153;
  i128 d = doy - (153 * mp + 2) / 5 + 1;
  i128 m = mp < 10 ? mp + 3 : mp - 9;
  return Ymd{static_cast<int64_t>(y + (m <= 2 ? 1 : 0)), static_cast<int>(m), static_cast<int>(d)};
}

// Times are kept within a billion years of the epoch: the C library's calendar fields (an int year) hold them, and
// counts taken from outside input (a filter word with a huge number, say) cannot overflow anything.
constexpr int64_t kMinUnix = static_cast<int64_t>(DaysFromCivil(-1'000'000'000, 1, 1) * 86400);
constexpr int64_t kMaxUnix = static_cast<int64_t>(DaysFromCivil(1'000'000'000, 1, 1) * 86400 - 1);

int64_t ClampUnix(i128 s) {
  if (s < kMinUnix) return kMinUnix;
  if (s > kMaxUnix) return kMaxUnix;
  return static_cast<int64_t>(s);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The instant of calendar fields in the zone, every field carried into range. The month is first brought into
// 1-12 by whole years; the rest is a count of seconds from the 1st of that month.
Time DateWide(i128 year, i128 month, i128 day, i128 hour, i128 minute, i128 second, i128 nanos, const Zone& zone) {
  i128 m = month - 1;
  year += FloorDiv(m, 12);
  m = FloorMod(m, 12) + 1;
  second += FloorDiv(nanos, kNanosPerSecond);
  nanos = FloorMod(nanos, kNanosPerSecond);
  // Keep the year within what DaysFromCivil handles without overflow before the clamp below.
  if (year > i128(4'000'000'000'000'000'000LL)) year = i128(4'000'000'000'000'000'000LL);
  if (year < -i128(4'000'000'000'000'000'000LL)) year = -i128(4'000'000'000'000'000'000LL);
  i128 days = DaysFromCivil(year, m, 1) + (day - 1);
  i128 wall = days * 86400 + hour * 3600 + minute * 60 + second;
  int64_t w = ClampUnix(wall);
  // The offset in force at the wall-clock reading taken as UTC; when the instant it gives lies in a period with a
  // different offset (a daylight-saving change in between), the offset of that period is used.
  int32_t off1 = zone.OffsetAt(w);
  int64_t utc = ClampUnix(i128(w) - off1);
  int32_t off2 = zone.OffsetAt(utc);
  if (off2 != off1) utc = ClampUnix(i128(w) - off2);
  return Time::Unix(utc, static_cast<int64_t>(nanos), zone);
}

void AppendDigits(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  out += fmt::format("{:0{}d}", v, width);
}

// One element of a time pattern.
enum class Tok { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kLiteral };

struct Token {
  Tok kind;
  size_t len;    // bytes of the pattern it takes
  int digits;    // digits of the text it takes (fraction: k)
};

Token NextToken(std::string_view p, size_t i) {
  auto at = [&](std::string_view s) { return p.substr(i, s.size()) == s; };
  if (at("YYYY")) return {Tok::kYear, 4, 4};
  if (at("MM")) return {Tok::kMonth, 2, 2};
  if (at("DD")) return {Tok::kDay, 2, 2};
  if (at("hh")) return {Tok::kHour, 2, 2};
  if (at("mm")) return {Tok::kMinute, 2, 2};
  if (at("ss")) return {Tok::kSecond, 2, 2};
  if (p[i] == '.' && i + 1 < p.size() && p[i + 1] == 'f') {
    size_t k = 1;
    while (i + 1 + k < p.size() && p[i + 1 + k] == 'f') ++k;
    return {Tok::kFraction, 1 + k, static_cast<int>(k)};
  }
  return {Tok::kLiteral, 1, 0};
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int64_t ReadDigits(std::string_view s) {
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

// ---- Zone ----

Zone Zone::Local() {
  Zone z;
  z.local_ = true;
  z.name_ = "Local";
  return z;
}

Zone Zone::Utc() { return Zone(); }

Zone Zone::Fixed(std::string name, int32_t offset_seconds) {
  Zone z;
  z.offset_ = offset_seconds;
  z.name_ = std::move(name);
  return z;
}

namespace {

int32_t CLibraryOffset(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Counts the changes of the local zone made through SetLocalZone; a thread's kept offsets belong to one count.
std::atomic<uint64_t> local_zone_changes{0};

// The local offsets of the hours a thread asked for lately. localtime_r takes the C library's one time-zone lock on
// every call, and threads that format the times of many records at once queued on it (a large share of a record
// page's processor time went to that lock's wake-ups). An hour whose first and last second have the same offset has
// it throughout (no zone changes its offset twice within an hour); an hour with a change is asked second by second.
// The environment is not read here (a look-up of TZ per conversion was a visible share of a record page): a new
// zone set through SetLocalZone drops what every thread kept.
class LocalOffsets {
 public:
  int32_t At(int64_t unix_seconds) {
    const uint64_t changes = local_zone_changes.load(std::memory_order_acquire);
    if (changes != changes_seen_) {
      for (auto& e : entries_) e.hour = kNone;
      changes_seen_ = changes;
    }
    if (unix_seconds < -kRange || unix_seconds > kRange) return CLibraryOffset(unix_seconds);
    // Within the range the floor division fits 64 bits (the 128-bit one was a visible share of a page's times),
    // and the slot is the hour's low bits (its floor remainder by the table's power-of-two size).
    const int64_t hour = (unix_seconds >= 0 ? unix_seconds : unix_seconds - 3599) / 3600;
    Entry& e = entries_[static_cast<uint64_t>(hour) & (kEntries - 1)];
    if (e.hour == hour) return e.offset;
    const int32_t first = CLibraryOffset(hour * 3600);
    if (CLibraryOffset(hour * 3600 + 3599) != first) return CLibraryOffset(unix_seconds);
    e.hour = hour;
    e.offset = first;
    return first;
  }

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kRange = int64_t{1} << 50;  // far past any date the C library converts
  struct Entry {
    int64_t hour = kNone;
    int32_t offset = 0;
  };
  static constexpr size_t kEntries = 256;
  static_assert((kEntries & (kEntries - 1)) == 0);
  uint64_t changes_seen_ = 0;
  std::array<Entry, kEntries> entries_{};
};

}  // namespace

void SetLocalZone(const char* tz) {
  // The process's zone is set at start and by tests, before the threads that convert times read it; the counter
  // below tells those threads to drop the offsets they kept.
  if (tz != nullptr) {
    setenv("TZ", tz, 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
  }
  tzset();
  local_zone_changes.fetch_add(1, std::memory_order_acq_rel);
}

int32_t Zone::OffsetAt(int64_t unix_seconds) const {
  if (!local_) return offset_;
  thread_local LocalOffsets offsets;
  return offsets.At(unix_seconds);
}

// ---- Time ----

Time::Time() : sec_(kZeroUnix), nsec_(0), zone_(Zone::Utc()) {}

Time Time::Unix(int64_t seconds, int64_t nanos, Zone zone) {
  i128 s = i128(seconds) + FloorDiv(nanos, kNanosPerSecond);
  auto ns = static_cast<int32_t>(FloorMod(nanos, kNanosPerSecond));
  return Time(ClampUnix(s), ns, std::move(zone));
}

Time Time::FromSys(std::chrono::system_clock::time_point tp, Zone zone) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(static_cast<int64_t>(FloorDiv(ns, kNanosPerSecond)), static_cast<int64_t>(FloorMod(ns, kNanosPerSecond)),
              std::move(zone));
}

Time Time::Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                int64_t nanos, const Zone& zone) {
  return DateWide(year, month, day, hour, minute, second, nanos, zone);
}

int64_t Time::UnixMilli() const {
  i128 ms = i128(sec_) * 1000 + nsec_ / 1'000'000;
  if (ms > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ms < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

std::chrono::system_clock::time_point Time::SysTime() const {
  using D = std::chrono::system_clock::duration;
  i128 ticks = (i128(sec_) * kNanosPerSecond + nsec_) * D::period::den / (D::period::num * i128(kNanosPerSecond));
  auto lo = D::min().count(), hi = D::max().count();
  if (ticks < lo) ticks = lo;
  if (ticks > hi) ticks = hi;
  return std::chrono::system_clock::time_point(D(static_cast<D::rep>(ticks)));
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time Time::In(const Zone& zone) const { return Time(sec_, nsec_, zone); }

CivilFields Time::Fields() const {
  CivilFields f;
  f.offset = zone_.OffsetAt(sec_);
  i128 wall = i128(sec_) + f.offset;
  i128 days = FloorDiv(wall, 86400);
  auto sod = static_cast<int>(FloorMod(wall, 86400));
  Ymd ymd = CivilFromDays(days);
  f.year = ymd.y;
  f.month = ymd.m;
  f.day = ymd.d;
  f.hour = sod / 3600;
  f.minute = sod / 60 % 60;
  f.second = sod % 60;
  f.nanos = nsec_;
  f.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  return f;
}

int Time::IsoWeekday() const {
  int w = Fields().weekday;
  return w == 0 ? 7 : w;
}

std::tm Time::ToTm() const {
  CivilFields f = Fields();
  std::tm tm{};
  tm.tm_year = static_cast<int>(f.year - 1900);
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_wday = f.weekday;
  tm.tm_gmtoff = f.offset;
  tm.tm_isdst = -1;
  return tm;
}

Time Time::AddSeconds(int64_t seconds) const { return Time(ClampUnix(i128(sec_) + seconds), nsec_, zone_); }

Time Time::AddNanos(int64_t nanos) const {
  i128 total = i128(nsec_) + nanos;
  i128 s = i128(sec_) + FloorDiv(total, kNanosPerSecond);
  return Time(ClampUnix(s), static_cast<int32_t>(FloorMod(total, kNanosPerSecond)), zone_);
}

Time Time::TruncateSecond() const { return Time(sec_, 0, zone_); }

std::string Time::Format(std::string_view pattern) const {
  CivilFields f = Fields();
  std::string out;
  out.reserve(pattern.size() + 8);
  for (size_t i = 0; i < pattern.size();) {
    Token t = NextToken(pattern, i);
    switch (t.kind) {
      case Tok::kYear: AppendDigits(out, f.year, 4); break;
      case Tok::kMonth: AppendDigits(out, f.month, 2); break;
      case Tok::kDay: AppendDigits(out, f.day, 2); break;
      case Tok::kHour: AppendDigits(out, f.hour, 2); break;
      case Tok::kMinute: AppendDigits(out, f.minute, 2); break;
      case Tok::kSecond: AppendDigits(out, f.second, 2); break;
      case Tok::kFraction: {
        std::string digits = fmt::format("{:09d}", f.nanos);
        digits.resize(static_cast<size_t>(t.digits), '0');
        out += '.';
        out += digits;
        break;
      }
      case Tok::kLiteral: out += pattern[i]; break;
    }
    i += t.len;
  }
  return out;
}

std::string Time::Text() const { return Format("YYYY-MM-DD hh:mm:ss"); }

std::string Time::Rfc3339() const {
  std::string out = Format("YYYY-MM-DDThh:mm:ss");
  int32_t off = zone_.OffsetAt(sec_);
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  int32_t a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
}

// ---- clock ----

Time Now(core::Clock& clock) { return Time::FromSys(clock.Now(), Zone::Local()); }

// ---- helpers ----

std::string GetFormatTimeSpanString(int64_t s) {
  if (s <= 0) return "";
  int64_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, c = s % 60;
  std::string out;
  if (d != 0) out += fmt::format("{}天", d);
  if (h != 0) out += fmt::format("{}小时", h);
  if (m != 0) out += fmt::format("{}分", m);
  if (c != 0) out += fmt::format("{}秒", c);
  return out;
}

Result<Time> ConvertStringToTime(std::string_view pattern, std::string_view text, const Zone& zone) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf(fmt::format("parsing time \"{}\" as \"{}\": {}", text, pattern, why)));
  };
  int64_t year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
  size_t at = 0;
  for (size_t i = 0; i < pattern.size();) {
    Token t = NextToken(pattern, i);
    std::string_view elem = pattern.substr(i, t.len);
    if (t.kind == Tok::kLiteral) {
      if (at >= text.size() || text[at] != pattern[i])
        return fail(fmt::format("cannot parse \"{}\" as \"{}\"", text.substr(at), elem));
      ++at;
      i += t.len;
      continue;
    }
    if (t.kind == Tok::kFraction) {
      if (at >= text.size() || text[at] != '.')
        return fail(fmt::format("cannot parse \"{}\" as \"{}\"", text.substr(at), elem));
      ++at;
    }
    std::string_view digits = text.substr(at, static_cast<size_t>(t.digits));
    if (digits.size() != static_cast<size_t>(t.digits) || !AllDigits(digits))
      return fail(fmt::format("cannot parse \"{}\" as \"{}\"", text.substr(at), elem));
    at += digits.size();
    int64_t v = t.kind == Tok::kFraction ? 0 : ReadDigits(digits);
    switch (t.kind) {
      case Tok::kYear: year = v; break;
      case Tok::kMonth: month = v; break;
      case Tok::kDay: day = v; break;
      case Tok::kHour: hour = v; break;
      case Tok::kMinute: minute = v; break;
      case Tok::kSecond: second = v; break;
      case Tok::kFraction: {
        // Digits beyond nanoseconds are matched but dropped.
        std::string ns(digits.substr(0, 9));
        ns.resize(9, '0');
        nanos = ReadDigits(ns);
        break;
      }
      case Tok::kLiteral: break;
    }
    i += t.len;
  }
  if (at != text.size()) return fail(fmt::format("extra text: \"{}\"", text.substr(at)));
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, static_cast<int>(month))) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  return Time::Date(year, month, day, hour, minute, second, nanos, zone);
}

Time GetUTCTimeNow(const Time& t) { return t.Utc(); }

std::string FormatTimeFormat(std::string_view text) {
  const size_t n = text.size();
  if (n == 4) return "YYYY";
  if (n == 7) return "YYYY-MM";
  if (n == 10) return "YYYY-MM-DD";
  std::string base = text.find('T') != std::string_view::npos ? "YYYY-MM-DDThh:mm:ss" : "YYYY-MM-DD hh:mm:ss";
  if (text.find('Z') == std::string_view::npos) {
    if (n == 25) return base + std::string(text.substr(n - 6));
    if (n >= 27) return base + "." + std::string(n - 26, 'f') + std::string(text.substr(n - 6));
    return base;
  }
  if (n == 20) return base + "Z";
  if (n >= 22) return base + "." + std::string(n - 21, 'f') + "Z";
  return base;
}

std::optional<TimeUnit> TimeUnitFromWord(std::string_view w) {
  if (w == "秒") return TimeUnit::kSecond;
  if (w == "分") return TimeUnit::kMinute;
  if (w == "时") return TimeUnit::kHour;
  if (w == "天") return TimeUnit::kDay;
  if (w == "周") return TimeUnit::kWeek;
  if (w == "月") return TimeUnit::kMonth;
  if (w == "季度") return TimeUnit::kQuarter;
  if (w == "年") return TimeUnit::kYear;
  return std::nullopt;
}

std::optional<TimeUnit> TimeUnitFromLetter(std::string_view l) {
  if (l.size() != 1) return std::nullopt;
  switch (l[0]) {
    case 's': return TimeUnit::kSecond;
    case 'm': return TimeUnit::kMinute;
    case 'h': return TimeUnit::kHour;
    case 'd': return TimeUnit::kDay;
    case 'w': return TimeUnit::kWeek;
    case 'M': return TimeUnit::kMonth;
    case 'Q': return TimeUnit::kQuarter;
    case 'Y': return TimeUnit::kYear;
    default: return std::nullopt;
  }
}

namespace {
const Zone& LocalZone() {
  static const Zone z = Zone::Local();
  return z;
}
}  // namespace

Time GetLastServeralHoursFromZero(const Time& now, int64_t n) {
  auto f = now.Local().Fields();
  return DateWide(f.year, f.month, f.day, i128(f.hour) - n, 0, 0, 0, LocalZone());
}

Time GetLastServeralMinuteFromZero(const Time& now, int64_t n) {
  auto f = now.Local().Fields();
  return DateWide(f.year, f.month, f.day, f.hour, i128(f.minute) - n, 0, 0, LocalZone());
}

Time GetUnixToOldTimeDay(const Time& now, int64_t n) {
  auto f = now.Local().Fields();
  return DateWide(f.year, f.month, i128(f.day) - n, 0, 0, 0, 0, LocalZone());
}

Time GetUnixToNewTimeDay(const Time& now, int64_t n) {
  auto f = now.Local().Fields();
  return DateWide(f.year, f.month, i128(f.day) + n, 0, 0, 0, 0, LocalZone());
}

Time GetUnixToOldYearTime(const Time& now, int64_t n, int64_t m) {
  auto f = now.Local().Fields();
  return DateWide(i128(f.year) - n, i128(f.month) - m, 1, 0, 0, 0, 0, LocalZone());
}

Time GetFutureDayTimeSpecific(const Time& ref, int64_t n, int64_t hour, int64_t minute, int64_t second) {
  auto f = ref.Fields();
  return DateWide(f.year, f.month, i128(f.day) + n, hour, minute, second, 0, LocalZone());
}

Time GetFutureMinuteTimeSpecific(const Time& ref, int64_t n, int64_t second) {
  auto f = ref.Fields();
  return DateWide(f.year, f.month, f.day, f.hour, i128(f.minute) + n, second, 0, LocalZone());
}

Time GetFutureHourTimeSpecific(const Time& ref, int64_t n, int64_t minute, int64_t second) {
  auto f = ref.Fields();
  return DateWide(f.year, f.month, f.day, i128(f.hour) + n, minute, second, 0, LocalZone());
}

Time GetFutureMonthTimeSpecific(const Time& ref, int64_t n, int64_t day, int64_t hour, int64_t minute,
                                int64_t second) {
  auto f = ref.Fields();
  return DateWide(f.year, i128(f.month) + n, day, hour, minute, second, 0, LocalZone());
}

Time GetFutureYearTimeSpecific(const Time& ref, int64_t n, int64_t month, int64_t day, int64_t hour, int64_t minute,
                               int64_t second) {
  auto f = ref.Fields();
  return DateWide(i128(f.year) + n, month, day, hour, minute, second, 0, LocalZone());
}

Time GetFutureDayTime(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  return DateWide(f.year, f.month, i128(f.day) + n, 0, 0, 0, 0, LocalZone());
}

Time GetFutureMinuteTime(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  return DateWide(f.year, f.month, f.day, f.hour, i128(f.minute) + n, 0, 0, LocalZone());
}

Time GetFutureHourTime(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  return DateWide(f.year, f.month, f.day, i128(f.hour) + n, 0, 0, 0, LocalZone());
}

Time GetFutureYearTime(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  return DateWide(i128(f.year) + n, 1, 1, 0, 0, 0, 0, LocalZone());
}

Time GetFutureMonthTime(const Time& ref, int64_t n) {
  auto f = ref.Fields();
  return DateWide(f.year, i128(f.month) + n, 1, 0, 0, 0, 0, LocalZone());
}

}  // namespace core::util
