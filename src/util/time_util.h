// Time values and the calendar helpers that the store, the services and the jobs share; "now" comes from a Clock.
//
// A Time is an instant (whole seconds since the Unix epoch plus nanoseconds) together with the zone in which its
// calendar fields are read. The calendar helpers build their results from calendar fields in the host's local zone
// (TZ, read through the C library); fields outside their range carry into the next larger field, in both directions
// (month 13 is January of the next year, 31 February is 3 March, hour -1 is 23:00 of the previous day).
//
// Time patterns (the result of FormatTimeFormat): YYYY four-digit year, MM month, DD day, hh 24-hour clock hour,
// mm minutes, ss seconds (each two digits), a point followed by k letters f a point and exactly k fraction digits;
// every other character stands for itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "frame/base/clock.h"
#include "frame/base/error.h"

namespace core::util {

// The zone in which calendar fields are read: the host's local zone or a fixed offset east of UTC.
class Zone {
 public:
  Zone() = default;  // UTC
  static Zone Local();
  static Zone Utc();
  static Zone Fixed(std::string name, int32_t offset_seconds);

  bool IsLocal() const { return local_; }
  // "Local", "UTC" or the name given to Fixed.
  const std::string& Name() const { return name_; }
  // Seconds east of UTC at the given instant (the local zone asks the C library, so daylight saving is honoured).
  int32_t OffsetAt(int64_t unix_seconds) const;

  friend bool operator==(const Zone& a, const Zone& b) {
    return a.local_ == b.local_ && a.offset_ == b.offset_ && a.name_ == b.name_;
  }

 private:
  bool local_ = false;
  int32_t offset_ = 0;
  std::string name_ = "UTC";
};

// Sets the process's local zone (TZ; null: unset, the host's zone), has the C library read it again and has every
// thread drop the local offsets it kept. The local zone's offsets do not look at the environment on each conversion:
// whatever changes TZ in a running process does it through here.
void SetLocalZone(const char* tz);

// Calendar fields of a time in its zone.
struct CivilFields {
  int64_t year = 1;
  int month = 1;    // 1-12
  int day = 1;      // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
  int weekday = 1;  // 0 Sunday ... 6 Saturday
  int32_t offset = 0;  // seconds east of UTC
};

class Time {
 public:
  // The zero time: 0001-01-01 00:00:00 UTC.
  Time();
  static Time Unix(int64_t seconds, int64_t nanos = 0, Zone zone = Zone::Local());
  static Time FromSys(std::chrono::system_clock::time_point tp, Zone zone = Zone::Local());
  // The instant named by calendar fields read in the zone, every field carried into range.
  static Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                   int64_t nanos, const Zone& zone);

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixMilli() const;
  // The instant as a system clock value (clamped to that type's range).
  std::chrono::system_clock::time_point SysTime() const;
  bool IsZero() const;

  const Zone& Location() const { return zone_; }
  Time In(const Zone& zone) const;
  Time Local() const { return In(Zone::Local()); }
  Time Utc() const { return In(Zone::Utc()); }

  CivilFields Fields() const;
  // 1 Monday ... 7 Sunday.
  int IsoWeekday() const;
  // The fields in the C library's form (tm_year from 1900, tm_mon from 0), as read in the time's zone.
  std::tm ToTm() const;

  Time AddSeconds(int64_t seconds) const;
  Time AddNanos(int64_t nanos) const;
  // The same instant without its fraction of a second.
  Time TruncateSecond() const;

  // The fields written by a time pattern (see the top of this file).
  std::string Format(std::string_view pattern) const;
  // "YYYY-MM-DD hh:mm:ss" in the time's zone: the time text of filters and columns.
  std::string Text() const;
  // RFC 3339 with whole seconds: "2024-05-01T08:00:00+08:00", "Z" for a zero offset.
  std::string Rfc3339() const;

  // Times compare by instant; the zone plays no part.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  Time(int64_t sec, int32_t nsec, Zone zone) : sec_(sec), nsec_(nsec), zone_(std::move(zone)) {}
  int64_t sec_;
  int32_t nsec_ = 0;
  Zone zone_;
};

// The clock's present in the local zone.
Time Now(core::Clock& clock);

// The span as days, hours, minutes and seconds: "1天1小时1分1秒", parts that are zero left out; 0 (or a negative span)
// gives the empty text.
std::string GetFormatTimeSpanString(int64_t span_seconds);
// The text parsed with the time pattern, its fields read in the zone. Fails when the text does not have the
// pattern's shape or names a date or time that does not exist.
Result<Time> ConvertStringToTime(std::string_view pattern, std::string_view text, const Zone& zone);
// The same instant read in the zone "UTC".
Time GetUTCTimeNow(const Time& t);
// The pattern of a time text, guessed from its length and its letters T and Z. Offsets and a trailing Z are matched
// as literal text and not applied: the caller's zone decides the instant.
std::string FormatTimeFormat(std::string_view text);

// The units of the relative time words.
enum class TimeUnit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };
// The unit of a unit word: "秒" "分" "时" "天" "周" "月" "季度" "年", matched as exact bytes (nothing else around).
std::optional<TimeUnit> TimeUnitFromWord(std::string_view word);
// The unit of a unit letter: "s" "m" "h" "d" "w" "M" "Q" "Y"; case matters ("M" month, "m" minute).
std::optional<TimeUnit> TimeUnitFromLetter(std::string_view letter);

// Present-time helpers: `now`'s fields are read in the local zone, the result is built there.
Time GetLastServeralHoursFromZero(const Time& now, int64_t n);     // today (current hour - n):00:00
Time GetLastServeralMinuteFromZero(const Time& now, int64_t n);    // today, current hour, (current minute - n):00
Time GetUnixToOldTimeDay(const Time& now, int64_t n);              // 00:00 of today - n days
Time GetUnixToNewTimeDay(const Time& now, int64_t n);              // 00:00 of today + n days
Time GetUnixToOldYearTime(const Time& now, int64_t n, int64_t m);  // 00:00 on the 1st of (month - m), (year - n)

// Reference-time helpers: the reference's fields are read in its own zone, the result is built in the local zone.
Time GetFutureDayTimeSpecific(const Time& ref, int64_t n, int64_t hour, int64_t minute, int64_t second);
Time GetFutureMinuteTimeSpecific(const Time& ref, int64_t n, int64_t second);
Time GetFutureHourTimeSpecific(const Time& ref, int64_t n, int64_t minute, int64_t second);
Time GetFutureMonthTimeSpecific(const Time& ref, int64_t n, int64_t day, int64_t hour, int64_t minute,
                                int64_t second);
Time GetFutureYearTimeSpecific(const Time& ref, int64_t n, int64_t month, int64_t day, int64_t hour, int64_t minute,
                               int64_t second);
Time GetFutureDayTime(const Time& ref, int64_t n);     // 00:00 of the reference's day + n
Time GetFutureMinuteTime(const Time& ref, int64_t n);  // reference's date and hour, minute + n, second 0
Time GetFutureHourTime(const Time& ref, int64_t n);    // reference's date, hour + n, minute 0
Time GetFutureYearTime(const Time& ref, int64_t n);    // 1 January 00:00 of the reference's year + n
Time GetFutureMonthTime(const Time& ref, int64_t n);   // 00:00 on the 1st of the reference's month + n

}  // namespace core::util
