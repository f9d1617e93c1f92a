// The server's clock as the front end reads it.
#pragma once

#include <cstdint>

namespace core::system {

class TimeBll {
 public:
  // The current instant in Unix milliseconds (the process clock, which tests may pin).
  int64_t GetTime() const;
};

}  // namespace core::system
