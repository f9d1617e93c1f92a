// Helpers of the time-series side: decimals of data-point values, numbers out of loosely typed values, time groups,
// calendar steps for sampled and grouped history, and parse patterns of date-time texts written with "/" or "-".
//
// They live in their own namespace because some share a name with the store's helpers in core::util while doing
// something else: GetFloatNumber here refuses a null with "该字段不是数字", and GetFutureDayTime and its siblings here
// keep the reference's finer fields where the store's reset them to the start of the unit. The helpers that are the
// same in both are the store's own, brought in by name.
//
// Times are built from calendar fields read in the reference's own zone, without its fraction of a second, into the
// local zone (the operations ending in UTC: into UTC); fields out of range carry into the next larger unit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/base/error.h"
#include "util/number_util.h"
#include "util/time_util.h"

namespace core::util::series {

using util::FormatStringToNumber;
using util::GetFutureDayTimeSpecific;
using util::GetFutureHourTimeSpecific;
using util::GetFutureMinuteTimeSpecific;
using util::GetFutureMonthTimeSpecific;
using util::GetFutureYearTimeSpecific;
using util::Time;
using util::Zone;

// The value written with exactly N decimals (correctly rounded from the float's exact value, ties to even) and read
// back: 2.675 gives 2.67 (the float lies just below the tie), 0.125 gives 0.12. NaN and infinities come back as they
// are.
double FormatFloatTwoDigit(double v);
double FormatFloatThreeDigit(double v);
double FormatFloatFourDigit(double v);
// The same rule with n decimals; a negative n has no such text and fails.
Result<double> FormatFloatDigits(double v, int64_t n);
// Rounded half away from zero at `decimals` after first writing the value with one decimal more: 0.125 at 2 gives
// 0.13, -0.125 gives -0.13.
double RoundFloat(int64_t decimals, double v);

// A run-time total in seconds shown in the unit of the data point's showSetting ("s", "m", "h", "d") and rounded by
// its policy ("ceil", "floor", "round", else cut to `fixed` decimals). A unit that is not one of those four single
// letters gives the value unchanged. Fails when the cut text cannot be read back (NaN, infinity, nothing left).
Result<double> FormatRuntimeUnit(const Json& tag, double seconds);

// Integers and floats; anything else, null and absent included, fails with "该字段不是数字".
Result<double> GetFloatNumber(const Json& v);
// Integers of every width and sign and floats; anything else fails with "不能转浮点数,数据类型未知或错误".
Result<double> GetFloatPart(const Json& v);

// The whole text is "time(" digits one of s m h d w mo y n ")": time(15m), time(1mo), time(2n).
bool IsTimeGroup(std::string_view text);
// The start modulo the interval, with the sign of the start (-7, 5 gives -2): the offset of a group grid. An
// interval of 0 (a group such as time(0s)) has no grid and is refused.
Result<int64_t> GetInfluxOffset(int64_t start, int64_t interval);
// Same year, month and day, each read in its own zone.
bool IsSameDay(const Time& a, const Time& b);

// The point of a period ("minute", "hour", "day", "week", "month", "year") that contains t, and the point in the
// period after t. The point's values ("month", "day", "week", "hour", "minute", "second", as the type needs them)
// are read as numbers cut toward zero; the first that is absent or not a number fails. Any other type gives t.
// Weeks run Monday (1) to Sunday (7).
Result<Time> GetSpecificStartTime(std::string_view period, const Json& point, const Time& t);
Result<Time> GetSpecificTime(std::string_view period, const Json& point, const Time& t);

// The unit shifted by n, the reference's other fields kept. Call them qualified (series::GetFutureDayTime): a Time
// argument also brings the store's namesakes in by argument-dependent lookup.
Time GetFutureMinuteTime(const Time& ref, int64_t n);
Time GetFutureHourTime(const Time& ref, int64_t n);
Time GetFutureDayTime(const Time& ref, int64_t n);
Time GetFutureMonthTime(const Time& ref, int64_t n);
Time GetFutureYearTime(const Time& ref, int64_t n);
// The day shifted by n, the other fields taken as UTC fields.
Time GetFutureDayTimeUTC(const Time& ref, int64_t n);
// 00:00 at UTC+8 of the first day of the reference's month + n (of 1 January of its year + n), as a UTC time.
Time GetFutureMonthTimeUTC(const Time& ref, int64_t n);
Time GetFutureYearTimeUTC(const Time& ref, int64_t n);

// Parse patterns of date-time texts whose date parts are separated by "/" (Slash) or "-" (MDY): "2024/3/5",
// "3/5/24 8:05", "2024-03-05T08:05:09+08:00". A pattern is literal text with elements in braces: {YYYY} four-digit
// year, {YY} two-digit year (69-99 read as 19xx, 00-68 as 20xx), {M}/{D} month/day of one or two digits, {MM}/{DD}
// exactly two, {h} hour of one or two digits, {m}/{s} minute/second of one or two digits, {mm}/{ss} exactly two,
// {fN} a point and exactly N fraction digits, {Y1} a one-character year (never matches: such texts are refused). A
// trailing zone designator or offset is matched as literal text, so the wall time is read in the caller's zone.
std::string FormatTimeFormatSlash(std::string_view text);
std::string FormatTimeFormatMDY(std::string_view text);
// The text read with such a pattern in the zone; fails when the text does not have the pattern's shape or names a
// date or time that does not exist.
Result<Time> ParseTimePattern(std::string_view pattern, std::string_view text, const Zone& zone);

}  // namespace core::util::series
