#include "util/time_util.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace core::util {
namespace {

// POSIX zone texts need no zone database: "CST-8" is UTC+8 without daylight saving.
void PinZone(const char* tz) { SetLocalZone(tz); }

class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override { PinZone("CST-8"); }
  void TearDown() override { PinZone("CST-8"); }
  static Time L(int64_t y, int64_t mo, int64_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0, int64_t ns = 0) {
    return Time::Date(y, mo, d, h, mi, s, ns, Zone::Local());
  }
};

TEST_F(TimeTest, FormatTimeFormatGuessesThePattern) {
  struct Case {
    const char* text;
    const char* pattern;
  } cases[] = {
      {"2024", "YYYY"},
      {"2024-05", "YYYY-MM"},
      {"2024-05-01", "YYYY-MM-DD"},
      {"2024-05-01 08:30:00", "YYYY-MM-DD hh:mm:ss"},
      {"2024-05-01T08:30:00", "YYYY-MM-DDThh:mm:ss"},
      {"2024-05-01T08:30:00Z", "YYYY-MM-DDThh:mm:ssZ"},
      {"2024-05-01T08:30:00.123Z", "YYYY-MM-DDThh:mm:ss.fffZ"},
      {"2024-05-01T08:30:00+08:00", "YYYY-MM-DDThh:mm:ss+08:00"},
      {"2024-05-01T08:30:00.123456+08:00", "YYYY-MM-DDThh:mm:ss.ffffff+08:00"},
      {"2024-05-01T08:30:00.Z", "YYYY-MM-DDThh:mm:ss"},         // 21 bytes with Z: bare base
      {"2024-05-01T08:30:00.+08:00", "YYYY-MM-DDThh:mm:ss"},    // 26 bytes without Z: bare base
      {"2024-05-01T08:30:00.1+08:00", "YYYY-MM-DDThh:mm:ss.f+08:00"},
      {"2024-05-01 08:30:00+0800", "YYYY-MM-DD hh:mm:ss"},       // 24 bytes without Z: bare base
      {"2024-05-01T08:30:00+08:0", "YYYY-MM-DDThh:mm:ss"},       // 24 bytes
      {"20240501", "YYYY-MM-DD hh:mm:ss"},
      {"", "YYYY-MM-DD hh:mm:ss"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeFormat(c.text), c.pattern) << c.text;
}

TEST_F(TimeTest, ParsesGuessedPatternsInTheGivenZone) {
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2024", L(2024, 1, 1)},
      {"2024-05", L(2024, 5, 1)},
      {"2024-05-01", L(2024, 5, 1)},
      {"2024-05-01 08:30:15", L(2024, 5, 1, 8, 30, 15)},
      {"2024-05-01T08:30:15", L(2024, 5, 1, 8, 30, 15)},
      // A trailing Z and an offset are matched as text only: the clock time is read in the caller's zone.
      {"2024-05-01T08:00:00Z", L(2024, 5, 1, 8)},
      {"2024-05-01T08:00:00-05:00", L(2024, 5, 1, 8)},
      {"2024-05-01T08:30:00.123Z", L(2024, 5, 1, 8, 30, 0, 123'000'000)},
      {"2024-05-01T08:30:00.123456+08:00", L(2024, 5, 1, 8, 30, 0, 123'456'000)},
      {"2024-02-29", L(2024, 2, 29)},
  };
  for (const auto& c : cases) {
    auto t = ConvertStringToTime(FormatTimeFormat(c.text), c.text, Zone::Local());
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(*t, c.want) << c.text << " gave " << t->Text();
    EXPECT_TRUE(t->Location().IsLocal());
  }
  // The same wall clock read in UTC names an instant eight hours later.
  auto utc = ConvertStringToTime("YYYY-MM-DD hh:mm:ss", "2024-05-01 08:00:00", Zone::Utc());
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ(utc->UnixSeconds() - L(2024, 5, 1, 8).UnixSeconds(), 8 * 3600);
}

TEST_F(TimeTest, RefusesTextsThatDoNotMatchOrNameNoDate) {
  const char* bad[] = {
      "2023-02-30",                   // no such day
      "2023-13-01",                   // no such month
      "2024-05-01 24:00:00",          // no such hour
      "2024-05-01 08:60:00",          // no such minute
      "2024-05-01 08:30:60",          // no such second
      "2024-5-01",                    // one-digit month (7 bytes but the wrong shape)
      "2024-05-01T08:30:00.Z",        // 21 bytes with Z: bare base, the tail is left over
      "2024-05-01T08:30:00.+08:00",   // 26 bytes without Z: bare base
      "2024-05-01 08:30:00+0800",     // 24 bytes: bare base
      "abcd",
      "",
  };
  for (const char* text : bad) {
    auto t = ConvertStringToTime(FormatTimeFormat(text), text, Zone::Local());
    EXPECT_FALSE(t.has_value()) << text << " gave " << (t ? t->Text() : "");
    if (!t) {
      EXPECT_NE(t.error().Text().find("parsing time"), std::string::npos);
    }
  }
  // The pattern must be met exactly: a literal that differs, and text left over.
  EXPECT_FALSE(ConvertStringToTime("YYYY-MM-DD", "2024/05/01", Zone::Local()).has_value());
  EXPECT_FALSE(ConvertStringToTime("YYYY", "20245", Zone::Local()).has_value());
}

TEST_F(TimeTest, FormatsPatternsTextAndRfc3339) {
  Time t = L(2024, 5, 1, 8, 3, 9, 120'000'000);
  EXPECT_EQ(t.Text(), "2024-05-01 08:03:09");
  EXPECT_EQ(t.Format("YYYY-MM-DDThh:mm:ss.fffZ"), "2024-05-01T08:03:09.120Z");
  EXPECT_EQ(t.Format("DD/MM/YYYY hh.ffffffffffff"), "01/05/2024 08.120000000000");
  EXPECT_EQ(t.Rfc3339(), "2024-05-01T08:03:09+08:00");
  EXPECT_EQ(t.Utc().Rfc3339(), "2024-05-01T00:03:09Z");
  EXPECT_EQ(t.In(Zone::Fixed("X", -(5 * 3600 + 30 * 60))).Rfc3339(), "2024-04-30T18:33:09-05:30");
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(L(1, 1, 1).Text(), "0001-01-01 00:00:00");
}

TEST_F(TimeTest, CalendarFieldsCarryInBothDirections) {
  struct Case {
    int64_t y, mo, d, h, mi, s;
    const char* want;
  } cases[] = {
      {2023, 2, 31, 0, 0, 0, "2023-03-03 00:00:00"},   // 31 February carries to 3 March
      {2024, 2, 31, 0, 0, 0, "2024-03-02 00:00:00"},   // leap year
      {2024, 4, 31, 0, 0, 0, "2024-05-01 00:00:00"},
      {2024, 13, 1, 0, 0, 0, "2025-01-01 00:00:00"},
      {2024, 0, 1, 0, 0, 0, "2023-12-01 00:00:00"},
      {2024, -11, 1, 0, 0, 0, "2023-01-01 00:00:00"},
      {2024, 3, 0, 0, 0, 0, "2024-02-29 00:00:00"},    // day 0 is the last day of the previous month
      {2024, 1, 1, -1, 0, 0, "2023-12-31 23:00:00"},
      {2024, 1, 1, 10, 60, 0, "2024-01-01 11:00:00"},
      {2024, 1, 1, 0, 0, -1, "2023-12-31 23:59:59"},
      {2024, 1, 1, 48, 0, 0, "2024-01-03 00:00:00"},
      {2024, 1, -365, 0, 0, 0, "2022-12-31 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(L(c.y, c.mo, c.d, c.h, c.mi, c.s).Text(), c.want) << c.want;
}

TEST_F(TimeTest, ReferenceHelpers) {
  Time ref = L(2023, 3, 31, 10, 20, 30);
  struct Case {
    Time got;
    const char* want;
  } cases[] = {
      {GetFutureMonthTimeSpecific(ref, -1, 31, 10, 20, 30), "2023-03-03 10:20:30"},
      {GetFutureYearTimeSpecific(L(2024, 2, 29, 7), -1, 2, 29, 7, 8, 9), "2023-03-01 07:08:09"},
      {GetFutureMonthTime(L(2024, 12, 17, 5), 1), "2025-01-01 00:00:00"},
      {GetFutureMonthTime(ref, -3), "2022-12-01 00:00:00"},
      {GetFutureDayTimeSpecific(ref, 1, 1, 2, 3), "2023-04-01 01:02:03"},
      {GetFutureDayTime(ref, -31), "2023-02-28 00:00:00"},
      {GetFutureMinuteTimeSpecific(ref, 45, 30), "2023-03-31 11:05:30"},
      {GetFutureMinuteTime(ref, -21), "2023-03-31 09:59:00"},
      {GetFutureHourTimeSpecific(ref, 14, 20, 30), "2023-04-01 00:20:30"},
      {GetFutureHourTime(ref, -11), "2023-03-30 23:00:00"},
      {GetFutureYearTime(ref, 1), "2024-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.Text(), c.want);
    EXPECT_TRUE(c.got.Location().IsLocal());
    EXPECT_EQ(c.got.Nanos(), 0);
  }
  // The reference's fields are read in its own zone; the result is built in the local zone.
  Time utc_ref = Time::Date(2024, 5, 31, 20, 0, 0, 0, Zone::Utc());  // 1 June 04:00 local
  EXPECT_EQ(GetFutureDayTime(utc_ref, 0).Text(), "2024-05-31 00:00:00");
}

TEST_F(TimeTest, CurrentTimeHelpersReadTheInjectedClock) {
  FakeClock clock(L(2024, 5, 15, 10, 17, 45, 500'000'000).SysTime());
  const Time now = Now(clock);
  EXPECT_EQ(now, L(2024, 5, 15, 10, 17, 45, 500'000'000));
  struct Case {
    Time got;
    const char* want;
  } cases[] = {
      {GetUnixToOldYearTime(now, 0, 0), "2024-05-01 00:00:00"},
      {GetUnixToOldYearTime(now, 0, 5), "2023-12-01 00:00:00"},
      {GetUnixToOldYearTime(now, 1, 4), "2023-01-01 00:00:00"},
      {GetUnixToOldYearTime(now, -1, 0), "2025-05-01 00:00:00"},
      {GetLastServeralHoursFromZero(now, 12), "2024-05-14 22:00:00"},
      {GetLastServeralHoursFromZero(now, 0), "2024-05-15 10:00:00"},
      {GetLastServeralMinuteFromZero(now, 20), "2024-05-15 09:57:00"},
      {GetLastServeralMinuteFromZero(now, -3), "2024-05-15 10:20:00"},
      {GetUnixToOldTimeDay(now, 15), "2024-04-30 00:00:00"},
      {GetUnixToNewTimeDay(now, 0), "2024-05-15 00:00:00"},
      {GetUnixToNewTimeDay(now, 17), "2024-06-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.Text(), c.want);
  // Wednesday.
  EXPECT_EQ(now.IsoWeekday(), 3);
  EXPECT_EQ(L(2024, 5, 12).IsoWeekday(), 7);
}

TEST_F(TimeTest, NowFollowsTheClockInTheLocalZone) {
  FakeClock clock(Time::Date(2020, 12, 31, 23, 59, 59, 0, Zone::Utc()).SysTime());
  EXPECT_TRUE(Now(clock).Location().IsLocal());
  EXPECT_EQ(Now(clock).Text(), "2021-01-01 07:59:59");
  clock.Advance(std::chrono::hours(24));
  EXPECT_EQ(Now(clock).Text(), "2021-01-02 07:59:59");
  EXPECT_GT(Now(*SystemClock()).Fields().year, 2023);
}

TEST_F(TimeTest, HugeCountsFromOutsideInputStayInRange) {
  const Time now = L(2024, 5, 15);
  // Counts come from filter words; the extreme ones must not overflow or crash.
  Time far = GetUnixToNewTimeDay(now, INT64_MAX);
  Time past = GetUnixToNewTimeDay(now, INT64_MIN);
  EXPECT_GT(far, now);
  EXPECT_LT(past, now);
  EXPECT_GT(far.Fields().year, 100'000'000);
  EXPECT_LT(past.Fields().year, -100'000'000);
  EXPECT_GT(GetFutureYearTime(now, INT64_MAX), now);
  EXPECT_LT(GetFutureMinuteTime(now, INT64_MIN), now);
}

TEST_F(TimeTest, UtcViewKeepsTheInstant) {
  Time t = L(2024, 5, 1, 8);
  Time u = GetUTCTimeNow(t);
  EXPECT_EQ(u, t);
  EXPECT_EQ(u.Location().Name(), "UTC");
  EXPECT_EQ(u.Text(), "2024-05-01 00:00:00");
}

TEST_F(TimeTest, DaylightSavingZoneReadsTheRightOffset) {
  PinZone("EST5EDT,M3.2.0,M11.1.0");
  Time winter = L(2024, 1, 15, 12);
  Time summer = L(2024, 7, 15, 12);
  EXPECT_EQ(winter.Rfc3339(), "2024-01-15T12:00:00-05:00");
  EXPECT_EQ(summer.Rfc3339(), "2024-07-15T12:00:00-04:00");
  // One day after 9 March 2024 12:00 crosses the change: still 12:00 on the wall clock, 23 hours later.
  Time before = L(2024, 3, 9, 12);
  Time after = GetFutureDayTimeSpecific(before, 1, 12, 0, 0);
  EXPECT_EQ(after.Text(), "2024-03-10 12:00:00");
  EXPECT_EQ(after.UnixSeconds() - before.UnixSeconds(), 23 * 3600);
}

// Offsets are kept per hour: every second around a change, including one at a half hour and one at an odd second,
// reads what the C library says, and a new TZ is seen at once.
TEST_F(TimeTest, LocalOffsetsMatchTheCLibraryAroundChanges) {
  auto c_offset = [](int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return static_cast<int32_t>(tm.tm_gmtoff);
  };
  struct Case {
    const char* tz;
    int64_t change;  // an instant of a change (UTC seconds)
  } cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", 1710054000},  // 2024-03-10 07:00 UTC
      {"EST5EDT,M3.2.0,M11.1.0", 1730613600},  // 2024-11-03 06:00 UTC
      {"XXX-5:30YYY-6:30,M3.2.0/2:30,M11.1.0/2:30", 1710018000 + 1800},
      {"XXX+3:17:41YYY,M3.2.0/2:00:13,M11.1.0", 0},
  };
  for (const auto& c : cases) {
    PinZone(c.tz);
    int64_t change = c.change;
    if (change == 0) {  // the odd-second zone: find its March change
      change = 1709251200;
      while (c_offset(change) == c_offset(1709251200)) change += 60;
    }
    Zone local = Zone::Local();
    for (int64_t t = change - 2 * 3600; t <= change + 2 * 3600; ++t) {
      ASSERT_EQ(local.OffsetAt(t), c_offset(t)) << c.tz << " at " << t;
    }
  }
  PinZone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(Zone::Local().OffsetAt(1720000000), -4 * 3600);
  PinZone("CST-8");
  EXPECT_EQ(Zone::Local().OffsetAt(1720000000), 8 * 3600);
}

// A thread that kept the offsets of one zone reads the next zone's once it is set, without looking at TZ itself.
TEST_F(TimeTest, ANewZoneReachesThreadsThatKeptOffsets) {
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  int32_t before = 0, after = 0;
  std::thread reader([&] {
    before = Zone::Local().OffsetAt(1720000000);
    {
      std::unique_lock lock(m);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
    }
    after = Zone::Local().OffsetAt(1720000000);
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return step == 1; });
    PinZone("EST5EDT,M3.2.0,M11.1.0");
    step = 2;
    cv.notify_all();
  }
  reader.join();
  EXPECT_EQ(before, 8 * 3600);
  EXPECT_EQ(after, -4 * 3600);
}

TEST_F(TimeTest, SpanText) {
  struct Case {
    int64_t s;
    const char* want;
  } cases[] = {{90, "1分30秒"},         {3600, "1小时"},     {86400, "1天"},  {86400 + 60, "1天1分"},
               {86400 + 3661, "1天1小时1分1秒"}, {0, ""}, {59, "59秒"}, {-5, ""},
               {10 * 86400 + 23 * 3600, "10天23小时"}};
  for (const auto& c : cases) EXPECT_EQ(GetFormatTimeSpanString(c.s), c.want) << c.s;
}

TEST(TimeUnitTest, WordsByBytesLettersByCase) {
  using U = TimeUnit;
  struct Case {
    const char* text;
    std::optional<U> word, letter;
  } cases[] = {
      {"季度", U::kQuarter, std::nullopt}, {"季", std::nullopt, std::nullopt}, {"季度 ", std::nullopt, std::nullopt},
      {"秒", U::kSecond, std::nullopt},    {"分", U::kMinute, std::nullopt},  {"时", U::kHour, std::nullopt},
      {"天", U::kDay, std::nullopt},       {"日", std::nullopt, std::nullopt}, {"周", U::kWeek, std::nullopt},
      {"月", U::kMonth, std::nullopt},     {"年", U::kYear, std::nullopt},
      {"M", std::nullopt, U::kMonth},      {"m", std::nullopt, U::kMinute},   {"s", std::nullopt, U::kSecond},
      {"h", std::nullopt, U::kHour},       {"d", std::nullopt, U::kDay},      {"w", std::nullopt, U::kWeek},
      {"Q", std::nullopt, U::kQuarter},    {"Y", std::nullopt, U::kYear},     {"y", std::nullopt, std::nullopt},
      {"D", std::nullopt, std::nullopt},   {"mm", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeUnitFromWord(c.text), c.word) << c.text;
    EXPECT_EQ(TimeUnitFromLetter(c.text), c.letter) << c.text;
  }
}

}  // namespace
}  // namespace core::util
