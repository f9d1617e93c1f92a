// Polling for the tests: waits until a condition holds (or a value is there) within a bounded time.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace core::testing {

// The default bound is generous: it only ends a broken run, it is not a timing requirement of what is tested.
inline constexpr std::chrono::milliseconds kWaitLimit{30'000};
inline constexpr std::chrono::milliseconds kWaitStep{20};

// Asks the condition every `step` until it holds or `limit` has passed; whether it held. The condition is asked once
// more after the limit, so a run that was slow to come back from its last sleep still sees the final state.
template <class Pred>
bool WaitUntil(Pred&& holds, std::chrono::milliseconds limit = kWaitLimit, std::chrono::milliseconds step = kWaitStep) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

// Asks `read` (returning a std::optional) every `step` until it gives a value or `limit` has passed; the first value,
// or nullopt.
template <class Read>
auto WaitForValue(Read&& read, std::chrono::milliseconds limit = kWaitLimit, std::chrono::milliseconds step = kWaitStep)
    -> std::decay_t<decltype(read())> {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto v = read();
    if (v) return v;
    if (std::chrono::steady_clock::now() >= until) return v;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace core::testing
