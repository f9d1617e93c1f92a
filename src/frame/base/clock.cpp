#include "frame/base/clock.h"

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

}  // namespace core
