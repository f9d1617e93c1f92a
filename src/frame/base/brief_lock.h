// Taking a lock that many threads take at once for a few instructions each (a pool's list, a table of running
// statements): a thread that finds it held tries again for a moment before it sleeps. Sleeping on a held lock costs
// the sleeper a switch and the holder a wake-up call when it lets go, many times the wait itself.
#pragma once

#include <mutex>

namespace core {

inline std::unique_lock<std::mutex> LockBriefly(std::mutex& mu) {
  constexpr int kTries = 64;  // with the pause below, a few microseconds
  for (int i = 0; i < kTries; ++i) {
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  return std::unique_lock<std::mutex>(mu);
}

}  // namespace core
