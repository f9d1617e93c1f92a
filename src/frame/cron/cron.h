// The shared job scheduler: six-field schedules with seconds first, "@every" durations and named descriptors, in
// local time. Every run is a task of the task pool; a run whose previous run of the same entry is still going is
// skipped, so a slow job never piles up runs (or threads).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame/base/clock.h"
#include "frame/base/error.h"

namespace core::task {
class Pool;
}

namespace core::cron {

using core::Clock;
using core::TimePoint;

// A parsed schedule: the next activation strictly after a given time.
class Schedule {
 public:
  virtual ~Schedule() = default;
  virtual TimePoint Next(TimePoint after) const = 0;
};

// Parses "sec min hour dom month dow" (all six required, "?" for any day), "@every <duration>" or
// "@yearly"/"@annually"/"@monthly"/"@weekly"/"@daily"/"@midnight"/"@hourly".
Result<std::unique_ptr<Schedule>> Parse(const std::string& schedule);

// Calendar schedules in local time: every `n` days, every `n` weeks on a weekday (0 Sunday .. 6 Saturday), or every
// `n` months on a day of the month, at a time of day written "hh:mm:ss". The first run is the first such moment
// after `from`; the runs after it follow every `n` periods from that one. A time of day of another shape, or an
// `n` below 1, is refused.
Result<std::unique_ptr<Schedule>> EveryDays(int n, std::string_view hms, TimePoint from);
Result<std::unique_ptr<Schedule>> EveryWeeks(int n, int weekday, std::string_view hms, TimePoint from);
Result<std::unique_ptr<Schedule>> EveryMonths(int n, int day, std::string_view hms, TimePoint from);

// Fires once, at `at` (when that lies after the time asked about), and never again.
std::unique_ptr<Schedule> Once(TimePoint at);

using EntryId = int64_t;
using Job = std::function<void()>;

class Scheduler {
 public:
  // `clock` times the runs. Runs go to `pool`; without one the scheduler keeps a small pool of its own.
  explicit Scheduler(std::shared_ptr<Clock> clock, std::shared_ptr<task::Pool> pool = nullptr);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; takes effect at once. The error is a schedule that does not parse.
  Result<EntryId> Add(const std::string& schedule, Job job);
  // Adds a job on a schedule already made (a calendar schedule); refused only for a null schedule.
  Result<EntryId> Add(std::unique_ptr<Schedule> schedule, Job job);
  // Removes an entry; a run that is going is not interrupted.
  void Remove(EntryId id);
  // No run starts after Stop, not even one already queued in the pool; runs already going are not waited for (the
  // pool's shutdown does that).
  void Stop();
  size_t Size();

 private:
  struct Entry;
  void Loop();

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<task::Pool> pool_;
  std::shared_ptr<std::atomic<bool>> stopped_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Entry>> entries_;
  EntryId next_id_ = 1;
  bool stopped_ = false;
  std::thread loop_;
};

// The scheduler, already running, and its clean-up action (stops it).
struct CronHandle {
  std::shared_ptr<Scheduler> scheduler;
  std::function<void()> cleanup;
};
CronHandle InitCron(std::shared_ptr<Clock> clock, std::shared_ptr<task::Pool> pool);

}  // namespace core::cron
