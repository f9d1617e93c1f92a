#include "frame/base/clock.h"

#include <cstdio>
#include <cstdlib>

namespace core {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint t) override {
    cv.wait_until(lk, t);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // Stateless and never destroyed, so no thread can outlive it.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

Clock* RequireClock(Clock* clock, const char* what) {
  if (clock == nullptr) {
    // Written straight to the standard error: the logger may not be set up yet, and this must not be missed.
    std::fprintf(stderr, "core: %s was built without a clock (the wiring must hand it the injector's clock)\n", what);
    std::fflush(stderr);
    std::abort();
  }
  return clock;
}

std::shared_ptr<Clock> RequireClock(std::shared_ptr<Clock> clock, const char* what) {
  RequireClock(clock.get(), what);
  return clock;
}

}  // namespace core
