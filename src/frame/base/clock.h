// The one clock of the process. Everything that reads the time or waits for a time (the scheduler, the entity
// caches, the platform tokens, the time helpers) is handed a Clock, so a test drives every timer from one FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace core {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits on cv until t (by this clock) or until notified; the caller re-checks its state afterwards.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint t) = 0;
  // Whole seconds since the Unix epoch.
  int64_t Seconds() { return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count(); }
};

// The system clock (stateless; one shared instance is enough). Only the injector and the few readers named in
// docs/development.md call it; everything else is handed the injector's clock.
std::shared_ptr<Clock> SystemClock();

// The clock a component was handed. A null one (an options or deps struct whose clock the wiring left out) ends the
// process at once with a message naming `what`, where the component is built, rather than at its first reading of
// the time.
std::shared_ptr<Clock> RequireClock(std::shared_ptr<Clock> clock, const char* what);
Clock* RequireClock(Clock* clock, const char* what);

// A clock that moves only when told. Waiters poll it briefly, so moving it wakes them within a millisecond.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000))) : now_(start) {}
  TimePoint Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint) override {
    cv.wait_for(lk, std::chrono::milliseconds(1));
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  void Set(TimePoint t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }

 private:
  std::mutex mu_;
  TimePoint now_;
};

}  // namespace core
