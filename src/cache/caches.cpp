/*
 * Builds every cache level on one clock and runs a thread that periodically sweeps them until
 * destruction; mu_ guards only the stop flag, as each level locks itself.
 */
#include "cache/caches.h"

namespace core::cache {

// clock_ is declared after the levels, so the move comes once they have their copies.
Caches::Caches(std::shared_ptr<Clock> clock, std::chrono::milliseconds sweep)
    : tables(RequireClock(clock, "cache::Caches")),
      table_data(clock),
      tags(clock),
      flow_types(clock),
      users(clock),
      dept_users(clock),
      depts("dept", clock),
      roles("role", clock),
      system_variables(clock),
      settings(clock),
      admin_checks(clock),
      clock_(std::move(clock)),
      sweep_(sweep),
      sweeper_([this] { RunSweeper(); }) {}

Caches::~Caches() {
  {
    // Held while setting the flag, so the sweeper cannot miss the wake-up between its check and
    // its wait.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void Caches::Sweep() {
  tables.Sweep();
  table_data.Sweep();
  tags.Sweep();
  flow_types.Sweep();
  users.Sweep();
  dept_users.Sweep();
  depts.Sweep();
  roles.Sweep();
  system_variables.Sweep();
  settings.Sweep();
  admin_checks.Sweep();
}

// The interval runs on the caches' clock, so a test's fake clock drives the sweep like the item lifetimes.
void Caches::RunSweeper() {
  std::unique_lock lk(mu_);
  auto next = clock_->Now() + sweep_;
  while (!stop_) {
    clock_->WaitUntil(lk, cv_, next);
    if (stop_) break;
    // An early wake-up keeps the same deadline.
    if (clock_->Now() < next) continue;
    // Unlocked so that stopping need not wait for mu_ during a sweep; the join still does.
    lk.unlock();
    Sweep();
    lk.lock();
    next = clock_->Now() + sweep_;
  }
}

}  // namespace core::cache
