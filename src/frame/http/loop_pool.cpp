// The loops' own threads, the spare threads and the watcher that lends them to a loop whose threads are held.
#include "frame/http/loop_pool.h"

#include <sched.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "frame/log/log.h"

namespace core::http {

void ServerLogException(const char* where) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      log::Error("{}: {}", where, e.what());
    } catch (...) {
      log::Error("{}: unknown exception", where);
    }
    // NOLINTNEXTLINE(bugprone-empty-catch): the log line itself failed; there is nothing left to tell
  } catch (...) {
  }
}

void LoopPool::Create(size_t loops) {
  for (size_t i = 0; i < loops; ++i) {
    loops_.push_back(std::make_unique<Loop>(i));
    loops_.back()->work.emplace(asio::make_work_guard(loops_.back()->ioc));
    // The loop's reactor (its epoll and event descriptors) is made now, not by its first connection: one made
    // once the process is out of descriptors would fail inside that connection's completion.
    asio::steady_timer warm(loops_.back()->ioc);
  }
}

void LoopPool::Run(size_t spares, std::shared_ptr<TransportStats> stats) {
  stats_ = std::move(stats);
  stats_->loops = static_cast<int64_t>(loops_.size());
  stats_->spares = static_cast<int64_t>(spares);
  size_t loops = loops_.size();
  runners_ = std::vector<Runner>(loops + spares);
  for (size_t i = 0; i < loops; ++i) {
    threads_.emplace_back([this, i] { RunOwn(i); });
  }
  for (size_t i = loops; i < runners_.size(); ++i) {
    threads_.emplace_back([this, i] { RunSpare(i); });
  }
  spares_idle_ = static_cast<int>(runners_.size() - loops);
  watcher_ = std::thread([this] { Watch(); });
}

void LoopPool::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || loops_.empty()) return;
    stopped_ = true;
  }
  cv_.notify_all();
  spare_cv_.notify_all();
  for (auto& l : loops_) {
    l->work.reset();
    l->ioc.stop();
  }
  if (watcher_.joinable()) watcher_.join();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

bool LoopPool::Waits(const Runner& r) {
  if (r.ticks_held >= kLongHold) return true;
  const int fd = r.stat_fd.load(std::memory_order_acquire);
  if (fd < 0) return true;
  char buf[512];
  const ssize_t n = ::pread(fd, buf, sizeof(buf), 0);
  if (n <= 0) return true;
  // "tid (name) S ...": the name may hold anything, parentheses too, so the state follows the last ')'.
  const std::string_view text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return true;
  return text[close + 2] != 'R';
}

void LoopPool::RunOwn(size_t i) {
  current_runner = &runners_[i];
  OpenStat(*current_runner);
  Loop& l = *loops_[i];
  current_runner->loop.store(&l, std::memory_order_release);
  while (!l.ioc.stopped()) RunGuarded(l.ioc, [](asio::io_context& ioc) { ioc.run(); });
}

void LoopPool::RunSpare(size_t i) {
  current_runner = &runners_[i];
  OpenStat(*current_runner);
  for (;;) {
    Loop* l = nullptr;
    {
      std::unique_lock lk(mu_);
      spare_cv_.wait(lk, [this] { return stopped_ || !lent_.empty(); });
      if (stopped_) return;
      l = lent_.front();
      lent_.pop_front();
    }
    current_runner->loop.store(l, std::memory_order_release);
    while (!l->ioc.stopped()) {
      RunGuarded(l->ioc, [](asio::io_context& ioc) { ioc.run_one_for(std::chrono::milliseconds(5)); });
      if (Leave(*l)) break;
    }
    current_runner->loop.store(nullptr, std::memory_order_release);
    if (l->ioc.stopped()) l->runners.fetch_sub(1);
    stats_->spares_busy.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    ++spares_idle_;
  }
}

bool LoopPool::Leave(Loop& l) {
  int n = l.runners.load();
  while (n - l.busy.load() >= 2) {
    if (l.runners.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void LoopPool::Watch() {
  std::vector<std::vector<const Runner*>> held(loops_.size());  // each loop's threads held for a whole tick
  std::vector<int> busy_in(loops_.size());
  std::vector<bool> held_long(loops_.size());
  int quiet = 0;           // samples in a row that found no thread in a handler
  bool exhausted = false;  // told already that no spare is left
  std::unique_lock lk(mu_);
  while (!stopped_) {
    // An idle server is sampled seldom; one that runs handlers, every tick. The busy tick is a plain sleep: a
    // wait on the condition costs two system calls each time (the lock comes back marked as wanted, so letting it
    // go calls the kernel even with nobody waiting), a thousand times a second; a stop waits out the tick.
    if (quiet > kQuietSamples) {
      cv_.wait_for(lk, kIdleTick, [this] { return stopped_; });
    } else {
      lk.unlock();
      std::this_thread::sleep_for(kTick);
      lk.lock();
    }
    if (stopped_) return;
    for (auto& h : held) h.clear();
    std::fill(busy_in.begin(), busy_in.end(), 0);
    std::fill(held_long.begin(), held_long.end(), false);
    bool busy = false;
    for (auto& r : runners_) {
      uint64_t s = r.seq.load(std::memory_order_acquire);
      Loop* l = r.loop.load(std::memory_order_acquire);
      busy = busy || (s & 1);
      if ((s & 1) && l) ++busy_in[l->index];
      if ((s & 1) && s == r.seen && l) {
        held[l->index].push_back(&r);
        if (++r.ticks_held >= kLongHold) held_long[l->index] = true;
      } else {
        r.ticks_held = 0;
      }
      r.seen = s;
    }
    quiet = busy ? 0 : std::min(quiet + 1, kQuietSamples + 1);
    size_t lent = 0;
    bool starved = false;
    for (auto& l : loops_) {
      const auto& h = held[l->index];
      l->stuck.store(static_cast<int>(h.size()));
      l->busy.store(busy_in[l->index]);
      // A loop gets a spare when none of its threads is free and one of them has been held by a handler for a
      // whole tick and waits: the loop blocks rather than computes. Its other threads may be inside handlers that
      // block just as long but began after the previous tick (handlers of a tick or two are seen held on every
      // other sample only), so what counts as free is a thread outside any handler; a loop busy with short
      // handlers, whose threads are never held for a tick, keeps to its own thread, and so does one whose held
      // thread runs or waits for a processor (until a long hold).
      // A loop all of whose connections are inside handlers has nothing for a spare to run (one would only take
      // the loop's next completions from its own thread); past a long hold it gets one anyway, for whatever else a
      // handler may wait on that the loop must run.
      // The held threads' states are read last, only for a loop that would get a spare otherwise: an idle server,
      // or one whose handlers are short, reads none.
      const bool others = l->users->load(std::memory_order_relaxed) > busy_in[l->index] || held_long[l->index];
      const bool needs = others && l->runners.load() - busy_in[l->index] < 1 &&
                         std::any_of(h.begin(), h.end(), [](const Runner* r) { return Waits(*r); });
      while (needs && l->runners.load() - busy_in[l->index] < 1) {
        if (spares_idle_ == 0) {
          starved = true;
          stats_->starved.fetch_add(1, std::memory_order_relaxed);
          break;
        }
        l->runners.fetch_add(1);
        --spares_idle_;
        lent_.push_back(l.get());
        ++lent;
        stats_->lent.fetch_add(1, std::memory_order_relaxed);
        stats_->spares_busy.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // One idle spare woken per lent loop: waking them all would have every one of them fight for the lock only
    // to find the list taken (a spare not yet waiting finds the list under the lock before it waits).
    for (size_t i = 0; i < lent; ++i) spare_cv_.notify_one();
    if (starved && !exhausted) {
      log::Warn("http: all {} spare threads are held by handlers; requests wait", runners_.size() - loops_.size());
    }
    exhausted = starved;
  }
}

}  // namespace core::http
