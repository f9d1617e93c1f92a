// The server's clock as the front end reads it.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/base/clock.h"

namespace core::system {

class TimeBll {
 public:
  explicit TimeBll(std::shared_ptr<Clock> clock) : clock_(RequireClock(std::move(clock), "system::TimeBll")) {}
  // The clock's present in Unix milliseconds.
  int64_t GetTime() const;

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace core::system
