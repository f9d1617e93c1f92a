/*
 * Checks schedule parsing, calendar schedules and the scheduler itself in fake time. Next is
 * tested directly with fixed moments. The scheduler tests advance a FakeClock from the test thread
 * while other threads poll it, so steps of fake time are followed by a short real pause or a
 * bounded wait that lets those threads catch up. A job that sleeps in fake time ends only when the
 * clock has moved far enough, so such tests advance it once more before the scheduler is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <cstdlib>
#include <ctime>

#include "frame/cron/cron.h"
#include "frame/task/pool.h"

namespace core::cron {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test advances it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}
  TimePoint Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  // Ignores t and returns after about 1 ms of real time or on a notification, so the caller has to
  // compare Now() with its target again in a loop. lk is the caller's lock, not mu_.
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint t) override {
    // Poll: the fake time moves under the test's control.
    cv.wait_for(lk, 1ms);
  }
  // Notifies nobody: waiting threads notice the new time at their next poll.
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  // Blocks the caller (a job) until the fake time has moved by d.
  void Sleep(std::chrono::milliseconds d) {
    // mu_ is held only inside Now(), not across the wait, or Advance could not move the time and
    // the job would never return.
    auto until = Now() + d;
    while (Now() < until) std::this_thread::sleep_for(1ms);
  }

 private:
  // Guards now_, which the test thread writes while scheduler and job threads read it.
  std::mutex mu_;
  TimePoint now_;
};

// Uses the current TZ, so call it after the fixture has set the zone. std::tm counts years from
// 1900 and months from 0: February 2026 is 126 and 1. A tm_isdst of -1 lets mktime work out
// daylight saving.
TimePoint LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the zone so that the expected local times do not depend on the machine.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

TEST_F(CronTest, NextTimes) {
  // Next returns a time strictly after the one given: midnight asked from midnight gives the next
  // day. A month without the wanted day is skipped, so the 31st asked from 1 February falls on 31
  // March. Intervals under one second are raised to one second.
  struct Case {
    const char* schedule;
    TimePoint after;
    TimePoint want;
  } cases[] = {
      {"0/1 * * * * ?", LocalTime(2026, 1, 1, 0, 0, 0), LocalTime(2026, 1, 1, 0, 0, 1)},
      {"0 0 0 * * ?", LocalTime(2026, 1, 1, 0, 0, 0), LocalTime(2026, 1, 2, 0, 0, 0)},
      {"0 30 8 * * MON-FRI", LocalTime(2026, 12, 18, 9, 0, 0), LocalTime(2026, 12, 21, 8, 30, 0)},  // Fri -> Mon
      {"0 0 12 31 * ?", LocalTime(2026, 2, 1, 0, 0, 0), LocalTime(2026, 3, 31, 12, 0, 0)},
      {"15,45 * * * * ?", LocalTime(2026, 1, 1, 0, 0, 20), LocalTime(2026, 1, 1, 0, 0, 45)},
      {"@hourly", LocalTime(2026, 1, 1, 10, 5, 0), LocalTime(2026, 1, 1, 11, 0, 0)},
      {"@yearly", LocalTime(2026, 6, 1, 0, 0, 0), LocalTime(2027, 1, 1, 0, 0, 0)},
      {"@every 60s", LocalTime(2026, 1, 1, 0, 0, 0), LocalTime(2026, 1, 1, 0, 1, 0)},
      {"@every 0s", LocalTime(2026, 1, 1, 0, 0, 0), LocalTime(2026, 1, 1, 0, 0, 1)},
      {"@every 500ms", LocalTime(2026, 1, 1, 0, 0, 0), LocalTime(2026, 1, 1, 0, 0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    auto s = Parse(c.schedule);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->Next(c.after), c.want);
  }
}

TEST_F(CronTest, RefusedSchedules) {
  // A field expression needs exactly six fields, so five and seven are refused, and so is a step
  // of zero.
  for (const char* schedule : {"* * * * *", "", "61 * * * * ?", "* * * * * * *", "@every x", "@fortnightly", "0/0 * * * * ?"}) {
    EXPECT_FALSE(Parse(schedule)) << schedule;
  }
  Scheduler s(std::make_shared<FakeClock>(LocalTime(2026, 1, 1, 0, 0, 0)));
  EXPECT_FALSE(s.Add("* * * * *", [] {}));
  EXPECT_EQ(s.Size(), 0u);
}

TEST_F(CronTest, SlowJobSkipsRunsWhileItIsGoing) {
  // Starting 1 ms before a whole second keeps the steps off the due times. The first run starts
  // 500 ms after start and sleeps until 3000 ms, still 1 ms short of second 3, so seconds 1 and 2
  // are skipped. The next runs start at 3500 and 6500 ms, recorded as 3 and 6.
  auto start = LocalTime(2026, 1, 1, 0, 0, 0) - 1ms;
  auto clock = std::make_shared<FakeClock>(start);
  Scheduler s(clock);
  std::mutex mu;
  std::vector<int> runs;
  ASSERT_TRUE(s.Add("0/1 * * * * ?", [&] {
    {
      std::lock_guard lk(mu);
      runs.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - start).count()));
    }
    clock->Sleep(2500ms);
  }));
  for (int i = 0; i < 14; ++i) {  // 7 seconds in half-second steps
    clock->Advance(500ms);
    std::this_thread::sleep_for(40ms);
  }
  s.Stop();
  {
    std::lock_guard lk(mu);
    // Relative to the first run: 0, 3, 6.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1] - runs[0], 3);
    EXPECT_EQ(runs[2] - runs[0], 6);
  }
  clock->Advance(10s);  // let the last run end: the scheduler's pool joins it
}

TEST_F(CronTest, EntriesRunIndependentlyAndStopEndsThem) {
  auto clock = std::make_shared<FakeClock>(LocalTime(2026, 1, 1, 0, 0, 0));
  Scheduler s(clock);
  std::atomic<int> fast{0}, slow{0};
  ASSERT_TRUE(s.Add("@every 1s", [&] { ++fast; }));
  // Sleeps 10 fake seconds from its first run, while the clock moves only 7 before the last check.
  // It therefore starts once, and its skipped turns must not hold up the fast entry.
  ASSERT_TRUE(s.Add("@every 1s", [&] {
    ++slow;
    clock->Sleep(10s);
  }));
  for (int i = 0; i < 4; ++i) {
    clock->Advance(1000ms);
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_GE(fast.load(), 3);
  EXPECT_EQ(slow.load(), 1);
  s.Stop();
  int after_stop = fast.load();
  for (int i = 0; i < 3; ++i) {
    clock->Advance(1000ms);
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(fast.load(), after_stop);
  clock->Advance(20s);  // let the slow job end
  std::this_thread::sleep_for(20ms);
}

TEST_F(CronTest, RemovedEntryStopsRunning) {
  auto clock = std::make_shared<FakeClock>(LocalTime(2026, 1, 1, 0, 0, 0));
  Scheduler s(clock);
  std::atomic<int> n{0};
  auto id = s.Add("@every 1s", [&] { ++n; });
  ASSERT_TRUE(id);
  clock->Advance(1000ms);
  std::this_thread::sleep_for(40ms);
  s.Remove(*id);
  int seen = n.load();
  clock->Advance(3000ms);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(n.load(), seen);
  EXPECT_EQ(seen, 1);
}

// Reads the thread count of this process from Linux's /proc; substr(8) drops the label "Threads:"
// and stoi skips the blanks after it. Returns -1 when there is no such line.
int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(CronTest, PerSecondJobForAMinuteRunsOnThePoolWithoutNewThreads) {
  auto clock = std::make_shared<FakeClock>(LocalTime(2026, 1, 1, 0, 0, 0));
  auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
  Scheduler s(clock, pool);
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.Add("0/1 * * * * ?", [&] {
    std::lock_guard lk(mu);
    ran_on.insert(std::this_thread::get_id());
    ++runs;
  }));
  // Taken after the pool and the scheduler are built, so that the threads they have started belong
  // to the baseline.
  int before = ProcessThreads();
  int most = before;
  for (int i = 0; i < 60; ++i) {
    clock->Advance(1000ms);
    // Waits up to 200 polls for run i + 1 before moving the clock again; otherwise a late run
    // could overlap the next second and be skipped, and the total would fall short of 60.
    for (int w = 0; w < 200 && runs.load() < i + 1; ++w) std::this_thread::sleep_for(1ms);
    most = std::max(most, ProcessThreads());
  }
  EXPECT_EQ(runs.load(), 60);
  EXPECT_EQ(most, before) << "a run must not start a thread of its own";
  std::lock_guard lk(mu);
  EXPECT_LE(ran_on.size(), 2u);
}

// The calendar schedules of the retention plans: the first run after the moment of scheduling, then every N
// periods counted from that first run, in local time.
TEST_F(CronTest, CalendarSchedules) {
  struct Case {
    const char* what;
    Result<std::unique_ptr<Schedule>> schedule;
    std::vector<TimePoint> runs;
  };
  const auto from = LocalTime(2026, 1, 30, 10, 0, 0);  // a Friday
  std::vector<Case> cases;
  cases.push_back(
      {"every 2 days, later today",
       EveryDays(2, "12:00:00", from),
       {LocalTime(2026, 1, 30, 12, 0, 0), LocalTime(2026, 2, 1, 12, 0, 0), LocalTime(2026, 2, 3, 12, 0, 0)}});
  cases.push_back({"every day, passed today",
                   EveryDays(1, "09:59:59", from),
                   {LocalTime(2026, 1, 31, 9, 59, 59), LocalTime(2026, 2, 1, 9, 59, 59)}});
  // Weekday 1 is Monday and 5 is Friday; 7 is refused below.
  cases.push_back({"every 2 weeks on Monday",
                   EveryWeeks(2, 1, "03:00:00", from),
                   {LocalTime(2026, 2, 2, 3, 0, 0), LocalTime(2026, 2, 16, 3, 0, 0), LocalTime(2026, 3, 2, 3, 0, 0)}});
  cases.push_back({"every week on today's weekday, passed",
                   EveryWeeks(1, 5, "08:00:00", from),
                   {LocalTime(2026, 2, 6, 8, 0, 0), LocalTime(2026, 2, 13, 8, 0, 0)}});
  cases.push_back({"every 3 months on the 28th",
                   EveryMonths(3, 28, "23:59:00", from),
                   {LocalTime(2026, 2, 28, 23, 59, 0), LocalTime(2026, 5, 28, 23, 59, 0),
                    LocalTime(2026, 8, 28, 23, 59, 0), LocalTime(2026, 11, 28, 23, 59, 0)}});
  // The second run would fall on 30 February. With 28 days in that month the surplus of 2 days
  // carries over, which gives 2 March.
  cases.push_back({"every month, later this month",
                   EveryMonths(1, 30, "11:00:00", from),
                   {LocalTime(2026, 1, 30, 11, 0, 0), LocalTime(2026, 3, 2, 11, 0, 0)}});
  for (auto& c : cases) {
    ASSERT_TRUE(c.schedule.has_value()) << c.what << ": " << c.schedule.error().Text();
    TimePoint at = from;
    for (const auto& want : c.runs) {
      // Each answer is the starting point of the next question, as in a running scheduler.
      at = (*c.schedule)->Next(at);
      EXPECT_EQ(std::chrono::system_clock::to_time_t(at), std::chrono::system_clock::to_time_t(want)) << c.what;
    }
    // Asked from far ahead, the schedule keeps its rhythm: the answer is one of its own runs.
    auto late = (*c.schedule)->Next(c.runs.back() + std::chrono::hours(24 * 400));
    EXPECT_GT(late, c.runs.back() + std::chrono::hours(24 * 400)) << c.what;
  }
  for (const char* bad : {"10:30", "24:00:00", "10:60:00", "aa:bb:cc", ""}) {
    EXPECT_FALSE(EveryDays(1, bad, from).has_value()) << bad;
  }
  EXPECT_FALSE(EveryDays(0, "10:00:00", from).has_value());
  EXPECT_FALSE(EveryWeeks(1, 7, "10:00:00", from).has_value());
}

TEST_F(CronTest, CalendarJobRunsOnTheScheduler) {
  // One second before the daily run. Advancing 2 s passes 23:59:59 once, and the next run is
  // almost a day away, so the count must be exactly 1.
  auto clock = std::make_shared<FakeClock>(LocalTime(2026, 1, 1, 23, 59, 58));
  Scheduler s(clock);
  std::atomic<int> runs{0};
  auto sched = EveryDays(1, "23:59:59", clock->Now());
  ASSERT_TRUE(sched.has_value());
  ASSERT_TRUE(s.Add(std::move(*sched), [&] { ++runs; }).has_value());
  EXPECT_FALSE(s.Add(std::unique_ptr<Schedule>(), [] {}).has_value());
  clock->Advance(2000ms);
  for (int i = 0; i < 200 && runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace core::cron
