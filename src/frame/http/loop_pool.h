// The transport's event loops and the threads that run them (see LoopPool), shared by the files of the HTTP server.
#pragma once

#include <boost/asio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "frame/http/server.h"

namespace core::http {

namespace asio = boost::asio;

// Logs the exception being handled (from a catch block). Out of memory, the log line itself may throw: that is
// swallowed, so that no catch block lets a second exception escape to its thread and end the process.
void ServerLogException(const char* where) noexcept;

// ---- the loops and their threads ----

// Many event loops, each run by a thread of its own; a connection stays on the loop it was given, and its requests'
// handler chains run right on that thread, inside the completion of the read: a hand-off to another thread costs more
// than the whole chain of a simple request, and a loop of its own spares a thread the contention of a shared one.
// There is one loop per processor (by default): a loop's thread then finds several connections ready when it wakes.
// Handlers may block (SQL, Redis, gRPC). A short wait holds only the loop's few connections. A longer one is
// rescued: a watcher samples every thread each tick, and when all the threads of a loop are inside handlers and one
// of them has been inside the same handler since the previous tick, it lends the loop a spare thread, which runs the
// loop's other connections (every connection has a strand of its own, so any number of threads may run a loop) and
// goes back once the loop has a free thread again. So a handler that blocks holds its thread and its connection and,
// for a tick or two at most, the other connections of its loop; as many handlers as there are spares may block at
// once before any request waits, as on a worker pool of that size.
// Only a thread that waits counts as blocked: one the kernel holds runnable (a busy processor set preempts loop
// threads for milliseconds) or that computes would share its processors with the spare, which then only slices them
// finer and lengthens every request's wait. Such a thread gets a spare only after a long hold.
class LoopPool {
 public:
  struct Loop;
  struct Runner {
    std::atomic<uint64_t> seq{0};      // odd while the thread runs a handler
    std::atomic<Loop*> loop{nullptr};  // the loop it runs now
    std::atomic<int> stat_fd{-1};      // its thread's /proc stat file, opened by the thread (-1: none)
    uint64_t seen = 0;                 // the watcher's previous sample
    int ticks_held = 0;                // samples in a row that found it inside the same handler
    Runner() = default;
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    ~Runner() {
      if (int fd = stat_fd.load(); fd >= 0) ::close(fd);
    }
  };

  // Marks the calling thread as inside a handler for the scope's life (nothing on a thread outside the pool).
  class HandlerScope {
   public:
    HandlerScope() : r_(current_runner) {
      if (r_ && (r_->seq.load(std::memory_order_relaxed) & 1) == 0) {
        r_->seq.store(r_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      } else {
        r_ = nullptr;  // nested: the outer scope marks the thread
      }
    }
    ~HandlerScope() {
      if (r_) r_->seq.store(r_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

   private:
    Runner* r_;
  };

  struct Loop {
    explicit Loop(size_t i) : index(i) {}
    size_t index;
    asio::io_context ioc;  // locking: a spare may join its own thread
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<int> runners{1};  // threads running it, lent ones included
    std::atomic<int> busy{0};     // of those, inside a handler at the watcher's last sample
    std::atomic<int> stuck{0};    // of those, inside one handler for a whole tick (the watcher's count)
    // What it serves: its connections and websockets, the acceptor (see Use). Shared: a websocket kept by its
    // subscribers may outlive the loops.
    std::shared_ptr<std::atomic<int>> users = std::make_shared<std::atomic<int>>(0);
  };

  // Counts a connection (or the acceptor) among the users of its loop while it lives; also any other count of what
  // is open (the server's connections).
  class Use {
   public:
    Use() = default;
    explicit Use(Loop& l) : Use(l.users) {}
    explicit Use(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {
      n_->fetch_add(1, std::memory_order_relaxed);
    }
    Use(Use&& o) noexcept : n_(std::move(o.n_)) {}
    Use& operator=(Use&& o) noexcept {
      if (this != &o) {
        Release();
        n_ = std::move(o.n_);
      }
      return *this;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { Release(); }

   private:
    void Release() {
      if (n_) n_->fetch_sub(1, std::memory_order_relaxed);
      n_.reset();
    }
    std::shared_ptr<std::atomic<int>> n_;
  };

  // The loops, not yet run.
  void Create(size_t loops);
  // Starts a thread for every loop, `spares` spare threads and the watcher.
  void Run(size_t spares, std::shared_ptr<TransportStats> stats);

  Loop& First() { return *loops_.front(); }
  Loop& Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

  // Stops every loop, then joins the threads (a handler still running is waited for).
  void Stop();
  // After Stop: destroys the loops with the completion handlers they still queue. Those handlers own connections,
  // and connections own the server's state, which owns the loops: left alone, that ring would keep all of it (and
  // the engine with its handlers) alive for good. Everything bound to a loop (the acceptor) must be gone first.
  void Release() {
    std::lock_guard lk(mu_);
    if (!stopped_) return;
    loops_.clear();
  }

 private:
  static void RunGuarded(asio::io_context& ioc, auto&& step) {
    try {
      step(ioc);
    } catch (...) {
      ServerLogException("http io");
    }
  }

  // The calling thread's state file, kept open: the watcher reads it again and again, for held threads only.
  static void OpenStat(Runner& r) {
    const std::string path = "/proc/self/task/" + std::to_string(::gettid()) + "/stat";
    r.stat_fd.store(::open(path.c_str(), O_RDONLY | O_CLOEXEC), std::memory_order_release);
  }

  // Whether a thread held by a handler for a whole tick waits (asleep on a socket, a lock, a timer) rather than runs:
  // the kernel's state of it right now, anything but runnable. Without the file (no /proc) every held thread counts
  // as waiting, as it did before the state was read.
  static bool Waits(const Runner& r);
  void RunOwn(size_t i);
  void RunSpare(size_t i);

  // A spare leaves while the loop keeps a free thread without it (one outside any handler at the last sample).
  static bool Leave(Loop& l);
  void Watch();

  static constexpr auto kTick = std::chrono::milliseconds(1);
  static constexpr auto kIdleTick = std::chrono::milliseconds(10);
  static constexpr int kLongHold = 50;  // ticks
  static constexpr int kQuietSamples = 20;
  static inline thread_local Runner* current_runner = nullptr;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<Runner> runners_;
  std::vector<std::thread> threads_;
  std::thread watcher_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;                     // guards the fields below
  std::condition_variable cv_;        // the watcher's
  std::condition_variable spare_cv_;  // the idle spares'
  std::deque<Loop*> lent_;
  std::shared_ptr<TransportStats> stats_;
  int spares_idle_ = 0;
  bool stopped_ = false;
};

}  // namespace core::http
