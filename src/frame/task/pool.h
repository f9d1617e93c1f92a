// The task pool: a fixed number of threads over a bounded queue, for the work that outlives the call that starts it
// (broker deliveries, scheduler runs, registration retries, flow triggers). Nothing here is ever dropped silently: a
// full queue makes the submitter wait, and only the shutdown gives up on tasks, counting them.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::config {
struct Config;
}

namespace core::task {

// The pool's settings (`App.Task`); a zero takes the default.
struct PoolOptions {
  int64_t workers = 0;           // threads; 0: max(4, processors)
  int64_t queue = 0;             // queued tasks before a submitter waits; 0: 10,000
  int64_t shutdown_seconds = 0;  // how long the shutdown lets queued tasks run; 0: 10

  size_t Workers() const;
  size_t Queue() const;
  std::chrono::milliseconds ShutdownTime() const;

  // From `App.Task` (`Workers`, `Queue`, `ShutdownTimeout` in seconds).
  static PoolOptions FromConfig(const config::Config& c);
};

// A task receives a context of its own (the project, module and trace of the submitter, its own cancel flag and
// deadline), never the submitter's: the request that started it may long be over.
using Task = std::function<void(const Ctx&)>;

class Pool;

// A lane of tasks that run one after another in submission order, on the pool's threads (an ordered broker
// subscription). A lane never holds more than one thread; its queue is bounded like the pool's.
class Serial : public std::enable_shared_from_this<Serial> {
 public:
  // Waits while the lane is full; fails once the pool is shutting down.
  Status Submit(const Ctx& from, Task fn, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  friend class Pool;
  struct Item {
    Ctx ctx;
    Task fn;
  };
  explicit Serial(Pool& pool) : pool_(pool) {}
  void Drain();

  Pool& pool_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::deque<Item> items_;
  bool scheduled_ = false;  // a drain step is queued or running on the pool
};

class Pool {
 public:
  explicit Pool(PoolOptions options = {});
  // Shuts down as Shutdown does, if that has not happened yet.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a task; waits while the queue is full (back-pressure). A task submitted from one of the pool's own
  // threads never waits (it would wait on itself); it is queued above the bound. Fails with kind kCancelled once
  // the shutdown has begun.
  Status Submit(const Ctx& from, Task fn, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  std::shared_ptr<Serial> NewSerial();

  // Takes no more tasks, lets the queued ones run until `drain` has passed, then cancels the contexts of the tasks
  // still running, drops what is still queued and joins every thread. Returns the number of dropped tasks. Later calls
  // return 0 at once. Must not be called from a task.
  size_t Shutdown(std::optional<std::chrono::milliseconds> drain = std::nullopt);

  size_t Workers() const { return threads_.size(); }
  // Tasks queued and not yet started (lanes count as one while they have work).
  size_t Pending();

 private:
  friend class Serial;
  struct Item {
    Ctx ctx;
    std::function<void(const Ctx&)> fn;
  };
  Status Push(Item item, bool bounded);
  bool OnWorker() const;
  void Work(size_t slot);
  bool Aborted();

  const PoolOptions options_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Item> queue_;
  bool closed_ = false;   // no new tasks
  bool aborted_ = false;  // the drain time is over: queued tasks are dropped
  size_t dropped_ = 0;
  size_t active_ = 0;  // tasks running now
  std::vector<std::shared_ptr<std::atomic<bool>>> running_;  // the cancel flag of each worker's current task
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> thread_ids_;  // fixed once the constructor returns
  std::mutex shutdown_mu_;
  bool shut_down_ = false;
};

}  // namespace core::task
