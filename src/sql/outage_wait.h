// Long writes (a restore, a record import) and the database stopping under them: a write that failed because the
// database is away waits until it answers again and is made once more, so that an outage of some seconds costs
// time, not records. The waiting is bounded per run; the run is told how long it has waited, to show it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {

// Whether a failure says the database was not reached or the connection broke, rather than a refusal of the
// statement (which no waiting changes).
inline bool StoreAway(const Error& e) { return Is(e, ErrorKind::kConnection); }

class OutageWait {
 public:
  // `probe`: a cheap read that answers Ok once the database is back. `budget`: the longest total wait of the run.
  // `on_wait(seconds, back)`: told about once a second while waiting, with the seconds this outage has lasted so
  // far, and once with `back` true when the database answers again after a wait of a second or more.
  OutageWait(const Ctx& ctx, std::function<Status()> probe, std::chrono::milliseconds budget,
             std::function<void(int64_t, bool)> on_wait = {})
      : ctx_(ctx), probe_(std::move(probe)), left_(budget), on_wait_(std::move(on_wait)) {}

  // Waits for the database: true once the probe answers (the write may be made again); false when the budget is
  // spent or the run's context is done.
  bool Wait() {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    auto last_told = start;
    for (;;) {
      if (ctx_.Done()) return false;
      auto st = probe_ ? probe_() : Status(Ok());
      const auto now = steady_clock::now();
      const auto spent = duration_cast<milliseconds>(now - start);
      if (st || !StoreAway(st.error())) {
        left_ -= spent;
        waited_total_ += spent;
        if (on_wait_ && spent >= seconds(1)) on_wait_(duration_cast<seconds>(spent).count(), true);
        return true;
      }
      if (spent >= left_) {
        left_ = milliseconds(0);
        waited_total_ += spent;
        return false;
      }
      if (on_wait_ && now - last_told >= seconds(1)) {
        last_told = now;
        on_wait_(duration_cast<seconds>(spent).count(), false);
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
  }

  // The whole time waited so far in this run.
  [[nodiscard]] std::chrono::milliseconds Waited() const { return waited_total_; }

  // Runs `fn` (answering a Result or Status) and, while it fails with the database away and the wait gets it back,
  // runs it again.
  template <class F>
  auto Retrying(F&& fn) -> decltype(fn()) {
    for (;;) {
      auto r = fn();
      if (r || !StoreAway(r.error()) || !Wait()) return r;
    }
  }

 private:
  const Ctx& ctx_;
  std::function<Status()> probe_;
  std::chrono::milliseconds left_;
  std::chrono::milliseconds waited_total_{0};
  std::function<void(int64_t, bool)> on_wait_;
};

}  // namespace core::sql
