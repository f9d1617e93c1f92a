// Decimals, number coercion, time groups, calendar steps and the date-time patterns of the time-series helpers.
#include <gtest/gtest.h>

#include <cmath>

#include "util/series_util.h"

namespace core::util::series {
namespace {

// These formatters round the stored binary value, not the decimal text in the source. 0.375 is an
// exact tie between 0.37 and 0.38 and goes to the even 8.
TEST(SeriesNumber, DecimalsAreCorrectlyRounded) {
  EXPECT_EQ(FormatFloatTwoDigit(2.675), 2.67);  // the float lies just below the tie
  EXPECT_EQ(FormatFloatTwoDigit(0.125), 0.12);  // an exact tie goes to the even digit
  EXPECT_EQ(FormatFloatTwoDigit(0.375), 0.38);
  EXPECT_EQ(FormatFloatThreeDigit(1.0005), 1.0);  // 1.0005 is stored just below
  EXPECT_EQ(FormatFloatFourDigit(-3.14159265), -3.1416);
  // NaN and infinity pass through. NaN equals nothing, itself included, so it needs isnan.
  EXPECT_TRUE(std::isnan(FormatFloatTwoDigit(std::nan(""))));
  EXPECT_EQ(FormatFloatThreeDigit(HUGE_VAL), HUGE_VAL);

  // The same exact tie goes away from zero here, where FormatFloatTwoDigit gives 0.12. The two
  // functions cannot stand in for each other.
  EXPECT_EQ(RoundFloat(2, 0.125), 0.13);
  EXPECT_EQ(RoundFloat(2, -0.125), -0.13);
  EXPECT_EQ(RoundFloat(2, 2.675), 2.68);  // first written with three decimals: 2.675, then half away from zero
  EXPECT_EQ(RoundFloat(0, 2.5), 3.0);
}

TEST(SeriesNumber, RuntimeUnit) {
  auto tag = [](Json show) { return Json{{"id", "run"}, {"showSetting", std::move(show)}}; };
  struct Case {
    const char* name;
    Json tag;
    double seconds;
    double want;
  };
  // The unit divides the seconds, so 5400 in hours is 1.5, and an unknown unit leaves them as they
  // are. Ceil and floor go to a whole number, ceil even with fixed 1. Without a policy the digits
  // past fixed are cut, but after a rounding: 1.999 gives 1.99 while 1.9996 already became 2. A
  // fixed of 1.9 counts as 1, so 100 seconds, 1.667 minutes, give 1.6.
  const Case cases[] = {
      {"hours rounded", tag({{"unit", "h"}, {"policy", "round"}, {"fixed", 1}}), 5400, 1.5},
      {"hours ceil", tag({{"unit", "h"}, {"policy", "ceil"}, {"fixed", 1}}), 5400, 2},
      {"hours floor", tag({{"unit", "h"}, {"policy", "floor"}}), 5400, 1},
      {"unit of three letters", tag({{"unit", "min"}, {"policy", "round"}, {"fixed", 1}}), 5400, 5400},
      {"unknown letter", tag({{"unit", "x"}, {"fixed", 0}}), 5400.123, 5400.123},
      {"no showSetting", Json{{"id", "run"}}, 7.77, 7.77},
      {"cut, no policy", tag({{"unit", "h"}, {"fixed", 0}}), 5400, 1},
      {"cut 1.999 to 2", tag({{"unit", "s"}, {"fixed", 2}}), 1.999, 1.99},
      {"cut 1.9996 to 2", tag({{"unit", "s"}, {"fixed", 2}}), 1.9996, 2},
      {"cut negative", tag({{"unit", "s"}, {"fixed", 2}}), -1.999, -1.99},
      {"minutes, fixed cut toward zero", tag({{"unit", "m"}, {"fixed", 1.9}}), 100, 1.6},
      {"days", tag({{"unit", "d"}, {"policy", "round"}, {"fixed", 2}}), 129600, 1.5},
  };
  for (const auto& c : cases) {
    auto got = FormatRuntimeUnit(c.tag, c.seconds);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    // Allows a few units in the last place, since the wanted values are decimals without an exact
    // binary form.
    EXPECT_DOUBLE_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(FormatRuntimeUnit(tag({{"unit", "s"}, {"fixed", -1}}), 5)) << "nothing left to read back";
  EXPECT_FALSE(FormatRuntimeUnit(tag({{"unit", "s"}}), std::nan("")));
}

TEST(SeriesNumber, Coercion) {
  // Neither reader converts booleans or numeric texts, and they refuse with different messages.
  // Null gets the same answer as any other wrong type here, unlike GetFloatNumber in core::util,
  // which reports an empty value.
  for (const Json& v : {Json(true), Json("12"), Json(nullptr), Json::array(), Json::object()}) {
    auto got = GetFloatNumber(v);
    ASSERT_FALSE(got) << v.dump();
    EXPECT_EQ(got.error().Text(), "该字段不是数字") << v.dump();
    auto part = GetFloatPart(v);
    ASSERT_FALSE(part) << v.dump();
    EXPECT_EQ(part.error().Text(), "不能转浮点数,数据类型未知或错误");
  }
  for (const Json& v : {Json(3), Json(-3), Json(uint64_t{3}), Json(2.5)}) {
    auto got = GetFloatNumber(v);
    ASSERT_TRUE(got) << v.dump();
    EXPECT_EQ(*got, v.get<double>());
    auto part = GetFloatPart(v);
    ASSERT_TRUE(part) << v.dump();
    EXPECT_EQ(*part, v.get<double>());
  }
  auto i = FormatStringToNumber(" 12 ");
  ASSERT_TRUE(i);
  EXPECT_TRUE(i->is_number_integer());
  EXPECT_EQ(*i, 12);
  auto f = FormatStringToNumber("12.0");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_number_float());
  EXPECT_FALSE(FormatStringToNumber("1e3"));
}

TEST(SeriesTime, GroupsAndOffsets) {
  // The whole text must match: lower case, whole digits, a known unit, and no blank inside or
  // after.
  for (const char* yes : {"time(15m)", "time(1mo)", "time(2n)", "time(10s)", "time(3y)"}) EXPECT_TRUE(IsTimeGroup(yes)) << yes;
  for (const char* no : {"time(m)", "time(1.5h)", "TIME(1h)", "time(1q)", "time( 1h)", "time(1h) ", "time(1h"}) {
    EXPECT_FALSE(IsTimeGroup(no)) << no;
  }
  // The offset is the remainder and takes the sign of the first argument: 100 = 1 * 60 + 40, and
  // -7 = -1 * 5 - 2.
  EXPECT_EQ(GetInfluxOffset(100, 60).value(), 40);
  EXPECT_EQ(GetInfluxOffset(-7, 5).value(), -2);
  // The quotient of this pair does not fit in int64, so a bare % would be undefined behaviour. The
  // expected answer is 0.
  EXPECT_EQ(GetInfluxOffset(INT64_MIN, -1).value(), 0);
  EXPECT_FALSE(GetInfluxOffset(100, 0));
}

CivilFields F(const Time& t) { return t.Fields(); }
// Compares the fields in the time's own zone, so a caller converts first if it wants another one.
// The fraction of a second is not looked at. The fields are kept in a named object because
// std::tie binds to lvalues.
void ExpectFields(const Time& t, int64_t y, int mo, int d, int h, int mi, int s) {
  auto f = t.Fields();
  EXPECT_EQ(std::tie(f.year, f.month, f.day, f.hour, f.minute, f.second), std::tie(y, mo, d, h, mi, s))
      << t.Rfc3339();
}

TEST(SeriesTime, CalendarStepsKeepFinerFields) {
  Time jan31 = Time::Date(2023, 1, 31, 10, 15, 30, 500000000, Zone::Local());
  ExpectFields(series::GetFutureMonthTime(jan31, 1), 2023, 3, 3, 10, 15, 30);  // 31 February carries into March
  // February has 29 days in 2024, so day 31 carries to 2 March, one day earlier than in 2023.
  ExpectFields(series::GetFutureMonthTime(Time::Date(2024, 1, 31, 10, 15, 30, 0, Zone::Local()), 1), 2024, 3, 2, 10, 15, 30);
  EXPECT_EQ(series::GetFutureMonthTime(jan31, 1).Nanos(), 0) << "the fraction is dropped";
  ExpectFields(series::GetFutureMinuteTime(jan31, 50), 2023, 1, 31, 11, 5, 30);
  ExpectFields(series::GetFutureHourTime(jan31, -11), 2023, 1, 30, 23, 15, 30);
  ExpectFields(series::GetFutureDayTime(jan31, 1), 2023, 2, 1, 10, 15, 30);
  ExpectFields(series::GetFutureYearTime(jan31, -1), 2022, 1, 31, 10, 15, 30);

  // The reference's fields are read in its own zone.
  Time utc = Time::Date(2024, 3, 15, 23, 30, 0, 0, Zone::Utc());
  ExpectFields(series::GetFutureDayTime(utc, 0), 2024, 3, 15, 23, 30, 0);
  ExpectFields(series::GetFutureDayTimeUTC(utc, 1).Utc(), 2024, 3, 16, 23, 30, 0);
  Time march = Time::Date(2024, 3, 20, 5, 0, 0, 0, Zone::Local());
  // The month and year variants go to the start of their period, while GetFutureDayTimeUTC above
  // keeps the clock time. Midnight of 1 March, eight hours ahead of UTC, is 16:00 on 29 February
  // in UTC, so these two values hold only where Zone::Local() has that offset.
  EXPECT_EQ(series::GetFutureMonthTimeUTC(march, 0), Time::Date(2024, 2, 29, 16, 0, 0, 0, Zone::Utc()));
  EXPECT_EQ(series::GetFutureYearTimeUTC(march, 1), Time::Date(2024, 12, 31, 16, 0, 0, 0, Zone::Utc()));

  // Each date is read in its own zone. These instants lie 30 hours apart and still count as one
  // day, while the pair below is one hour apart and does not.
  EXPECT_TRUE(IsSameDay(Time::Date(2024, 3, 15, 23, 0, 0, 0, Zone::Utc()),
                        Time::Date(2024, 3, 15, 1, 0, 0, 0, Zone::Fixed("CST", 8 * 3600))));
  EXPECT_FALSE(IsSameDay(Time::Date(2024, 3, 15, 23, 0, 0, 0, Zone::Utc()),
                         Time::Date(2024, 3, 16, 0, 0, 0, 0, Zone::Utc())));
}

TEST(SeriesTime, SpecificPeriods) {
  // Weeks run from Monday as 1 to Sunday as 7. Sunday 10 March therefore belongs to the week begun
  // on 4 March, whose day 3 is the 6th, before the reference. From Monday the 11th, day 7 is the
  // 17th, after it.
  Time sunday = Time::Date(2024, 3, 10, 12, 0, 0, 0, Zone::Local());
  Json week = {{"week", 3}, {"hour", 8}, {"minute", 0}, {"second", 0}};
  auto start = GetSpecificStartTime("week", week, sunday);
  ASSERT_TRUE(start);
  ExpectFields(*start, 2024, 3, 6, 8, 0, 0);
  auto next = GetSpecificTime("week", week, *start);
  ASSERT_TRUE(next);
  ExpectFields(*next, 2024, 3, 13, 8, 0, 0);
  Time monday = Time::Date(2024, 3, 11, 12, 0, 0, 0, Zone::Local());
  ExpectFields(GetSpecificStartTime("week", Json{{"week", 7}, {"hour", 0}, {"minute", 0}, {"second", 0}}, monday)
                   .value(),
               2024, 3, 17, 0, 0, 0);

  struct Case {
    const char* period;
    Json point;
    int want_start[6];
    int want_next[6];
  };
  Time t = Time::Date(2024, 5, 20, 14, 30, 45, 0, Zone::Local());
  // The start sets the given fields inside the period of the reference and may lie after it: day
  // 31 gives 31 May from 20 May. One step further, 31 June carries to 1 July and 29 February 2025
  // to 1 March. An hour of 1.9 is cut to 1.
  const Case cases[] = {
      {"minute", {{"second", 10}}, {2024, 5, 20, 14, 30, 10}, {2024, 5, 20, 14, 31, 10}},
      {"hour", {{"minute", 5}, {"second", 0}}, {2024, 5, 20, 14, 5, 0}, {2024, 5, 20, 15, 5, 0}},
      {"day", {{"hour", 1.9}, {"minute", 2}, {"second", 3}}, {2024, 5, 20, 1, 2, 3}, {2024, 5, 21, 1, 2, 3}},
      {"month", {{"day", 31}, {"hour", 0}, {"minute", 0}, {"second", 0}}, {2024, 5, 31, 0, 0, 0}, {2024, 7, 1, 0, 0, 0}},
      {"year", {{"month", 2}, {"day", 29}, {"hour", 0}, {"minute", 0}, {"second", 0}}, {2024, 2, 29, 0, 0, 0},
       {2025, 3, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto s = GetSpecificStartTime(c.period, c.point, t);
    ASSERT_TRUE(s) << c.period;
    ExpectFields(*s, c.want_start[0], c.want_start[1], c.want_start[2], c.want_start[3], c.want_start[4],
                 c.want_start[5]);
    // The step is taken from the start just computed, not from the reference, so both functions
    // are tested as a chain.
    auto n = GetSpecificTime(c.period, c.point, *s);
    ASSERT_TRUE(n) << c.period;
    ExpectFields(*n, c.want_next[0], c.want_next[1], c.want_next[2], c.want_next[3], c.want_next[4], c.want_next[5]);
  }
  // An unknown period is no error: the reference comes back unchanged.
  EXPECT_EQ(GetSpecificStartTime("quarter", Json::object(), t).value(), t);

  auto missing = GetSpecificTime("day", Json{{"hour", 1}, {"minute", 2}}, t);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "该字段不是数字");
  EXPECT_FALSE(GetSpecificStartTime("day", Json{{"hour", "1"}, {"minute", 2}, {"second", 3}}, t));
  // A number too large for the field is refused here, not clamped as GetIntNumberFromMap does.
  EXPECT_FALSE(GetSpecificStartTime("day", Json{{"hour", 1e300}, {"minute", 2}, {"second", 3}}, t));
}

TEST(SeriesTime, DatePatterns) {
  struct Case {
    const char* text;
    bool slash;
    const char* pattern;
    int want[6];  // year month day hour minute second; year 0: the text is refused
  };
  // The length of each part picks its token, {M} for one digit and {MM} for two. Two-digit years
  // fall in both centuries: 24 is 2024 and 99 is 1999. Some refused rows have a well-formed
  // pattern but no such date, as 30 February; others come from texts that yield a pattern which
  // cannot read them.
  const Case cases[] = {
      {"2024/3/5", true, "{YYYY}/{M}/{D}", {2024, 3, 5, 0, 0, 0}},
      {"2024/03/05", true, "{YYYY}/{MM}/{DD}", {2024, 3, 5, 0, 0, 0}},
      {"3/5/24 8:05", true, "{M}/{D}/{YY} {h}:{mm}", {2024, 3, 5, 8, 5, 0}},
      {"12/31/99 23:59:58", true, "{MM}/{DD}/{YY} {h}:{mm}:{ss}", {1999, 12, 31, 23, 59, 58}},
      {"2024/03/05T08:05:09.123Z", true, "{YYYY}/{MM}/{DD}T{h}:{mm}:{ss}{f3}Z", {2024, 3, 5, 8, 5, 9}},
      {"2024-03-05T08:05:09+08:00", false, "{YYYY}-{MM}-{DD}T{h}:{mm}:{ss}+08:00", {2024, 3, 5, 8, 5, 9}},
      {"2024-3-5 8:5:9", false, "{YYYY}-{M}-{D} {h}:{m}:{s}", {2024, 3, 5, 8, 5, 9}},
      {"2024/2/30", true, "{YYYY}/{M}/{DD}", {0}},
      {"5/3/6", true, "{M}/{D}/{Y1}", {0}},
      {"a b c", true, " ", {0}},
      {"2024/3/5 8:05:09:01", true, "{YYYY}/{M}/{D} ", {0}},
      {"20240/3/5", true, "/{D}/{Y1}", {0}},
  };
  for (const auto& c : cases) {
    std::string p = c.slash ? FormatTimeFormatSlash(c.text) : FormatTimeFormatMDY(c.text);
    EXPECT_EQ(p, c.pattern) << c.text;
    // The pattern is derived from the very text it then reads. Z and +08:00 stand outside the
    // braces as plain characters, and the zone is passed separately.
    auto t = ParseTimePattern(p, c.text, Zone::Local());
    if (c.want[0] == 0) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    ExpectFields(*t, c.want[0], c.want[1], c.want[2], c.want[3], c.want[4], c.want[5]);
  }
  // ExpectFields stops at whole seconds, so the fraction is checked here: {f3} reads 123
  // milliseconds, which are 123000000 nanoseconds.
  auto frac = ParseTimePattern("{YYYY}/{MM}/{DD}T{h}:{mm}:{ss}{f3}Z", "2024/03/05T08:05:09.123Z", Zone::Utc());
  ASSERT_TRUE(frac);
  EXPECT_EQ(frac->Nanos(), 123000000);
}

}  // namespace
}  // namespace core::util::series
