// The shared job scheduler: six-field schedules with seconds first, "@every" durations and named descriptors, in
// local time. Every run is a task of its own; a run whose previous run of the same entry is still going is skipped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "frame/base/error.h"

namespace core::cron {

using TimePoint = std::chrono::system_clock::time_point;

// Where the scheduler reads the time and waits; tests substitute a clock they advance by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits on cv until t (by this clock) or until notified; the caller re-checks its state afterwards.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint t) = 0;
};

// The system clock.
std::shared_ptr<Clock> SystemClock();

// A parsed schedule: the next activation strictly after a given time.
class Schedule {
 public:
  virtual ~Schedule() = default;
  virtual TimePoint Next(TimePoint after) const = 0;
};

// Parses "sec min hour dom month dow" (all six required, "?" for any day), "@every <duration>" or
// "@yearly"/"@annually"/"@monthly"/"@weekly"/"@daily"/"@midnight"/"@hourly".
Result<std::unique_ptr<Schedule>> Parse(const std::string& schedule);

using EntryId = int64_t;
using Job = std::function<void()>;

class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<Clock> clock = SystemClock());
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; takes effect at once. The error is a schedule that does not parse.
  Result<EntryId> Add(const std::string& schedule, Job job);
  // Removes an entry; a run that is going is not interrupted.
  void Remove(EntryId id);
  // No run starts after Stop; runs already going are not waited for.
  void Stop();
  size_t Size();

 private:
  struct Entry;
  void Loop();

  std::shared_ptr<Clock> clock_;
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
CronHandle InitCron(std::shared_ptr<Clock> clock = SystemClock());

}  // namespace core::cron
