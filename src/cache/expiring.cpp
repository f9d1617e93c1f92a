#include "cache/expiring.h"

#include <atomic>
#include <condition_variable>
#include <set>
#include <stop_token>
#include <thread>

namespace core::cache {

namespace {

std::atomic<ClockFn> g_clock{nullptr};

// One thread for every instance of the process: each is swept every kSweepInterval. Instances register while they
// are built, so the sweeper (a function-local static built before the first of them) outlives them all.
class Sweeper {
 public:
  static Sweeper& Instance() {
    static Sweeper s;
    return s;
  }

  void Add(Sweepable* s) {
    std::lock_guard lock(mu_);
    members_.insert(s);
  }

  // Waits for a running sweep, so an instance is never swept while it is destroyed.
  void Remove(Sweepable* s) {
    std::lock_guard lock(mu_);
    members_.erase(s);
  }

 private:
  Sweeper() : thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      // Woken only by the stop request; the interval runs on the real clock.
      wake_.wait_for(lock, stop, kSweepInterval, [] { return false; });
      if (stop.stop_requested()) break;
      for (Sweepable* s : members_) s->Sweep();
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::set<Sweepable*> members_;
  std::jthread thread_;  // last member: stopped and joined before the others go
};

}  // namespace

void SetClock(ClockFn fn) { g_clock.store(fn, std::memory_order_release); }

TimePoint Now() {
  ClockFn fn = g_clock.load(std::memory_order_acquire);
  return fn != nullptr ? fn() : std::chrono::steady_clock::now();
}

namespace detail {
void RegisterSweep(Sweepable* s) { Sweeper::Instance().Add(s); }
void UnregisterSweep(Sweepable* s) { Sweeper::Instance().Remove(s); }
}  // namespace detail

}  // namespace core::cache
