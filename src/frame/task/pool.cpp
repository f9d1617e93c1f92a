#include "frame/task/pool.h"

#include <algorithm>

#include "frame/config/config.h"
#include "frame/log/log.h"

namespace core::task {
namespace {

constexpr size_t kDefaultQueue = 10000;
constexpr auto kDefaultShutdown = std::chrono::seconds(10);

Ctx TaskCtx(const Ctx& from, std::optional<std::chrono::milliseconds> timeout) { return NewTaskCtx(from, timeout); }

void RunGuarded(const Ctx& ctx, const std::function<void(const Ctx&)>& fn) {
  try {
    fn(ctx);
  } catch (...) {
    // Out of memory the log line may throw too; it must not leave the worker and end the process.
    try {
      try {
        throw;
      } catch (const std::exception& e) {
        log::Error("后台任务异常: {}", e.what());
      } catch (...) {
        log::Error("后台任务异常");
      }
    } catch (...) {
    }
  }
}

Error Closed() { return KindError(ErrorKind::kCancelled, "任务池已关闭"); }

}  // namespace

size_t PoolOptions::Workers() const {
  if (workers > 0) return static_cast<size_t>(workers);
  return std::max<size_t>(4, std::thread::hardware_concurrency());
}

size_t PoolOptions::Queue() const { return queue > 0 ? static_cast<size_t>(queue) : kDefaultQueue; }

std::chrono::milliseconds PoolOptions::ShutdownTime() const {
  if (shutdown_seconds > 0) return std::chrono::seconds(shutdown_seconds);
  return kDefaultShutdown;
}

PoolOptions PoolOptions::FromConfig(const config::Config& c) {
  return PoolOptions{.workers = c.App.Task.Workers, .queue = c.App.Task.Queue,
                     .shutdown_seconds = c.App.Task.ShutdownTimeout};
}

Pool::Pool(PoolOptions options) : options_(options), capacity_(options.Queue()) {
  size_t n = options_.Workers();
  running_.resize(n);
  threads_.reserve(n);
  // The ids are recorded before any thread can look at them.
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this, i] { Work(i); });
    thread_ids_.push_back(threads_.back().get_id());
  }
}

Pool::~Pool() { Shutdown(); }

bool Pool::OnWorker() const {
  auto me = std::this_thread::get_id();
  return std::find(thread_ids_.begin(), thread_ids_.end(), me) != thread_ids_.end();
}

Status Pool::Push(Item item, bool bounded) {
  std::unique_lock lk(mu_);
  if (bounded) not_full_.wait(lk, [this] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return Fail(Closed());
  queue_.push_back(std::move(item));
  lk.unlock();
  not_empty_.notify_one();
  return Ok();
}

Status Pool::Submit(const Ctx& from, Task fn, std::optional<std::chrono::milliseconds> timeout) {
  if (!fn) return Ok();
  return Push(Item{TaskCtx(from, timeout), std::move(fn)}, !OnWorker());
}

std::shared_ptr<Serial> Pool::NewSerial() { return std::shared_ptr<Serial>(new Serial(*this)); }

size_t Pool::Pending() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

bool Pool::Aborted() {
  std::lock_guard lk(mu_);
  return aborted_;
}

void Pool::Work(size_t slot) {
  { std::lock_guard lk(mu_); }  // wait until the constructor has recorded every thread id
  for (;;) {
    Item item;
    {
      std::unique_lock lk(mu_);
      not_empty_.wait(lk, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and drained
      if (aborted_) {
        dropped_ += queue_.size();
        queue_.clear();
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
      running_[slot] = item.ctx.cancelled;
      ++active_;
    }
    not_full_.notify_one();
    RunGuarded(item.ctx, item.fn);
    std::lock_guard lk(mu_);
    running_[slot].reset();
    --active_;
  }
}

size_t Pool::Shutdown(std::optional<std::chrono::milliseconds> drain) {
  std::lock_guard once(shutdown_mu_);
  if (shut_down_) return 0;
  shut_down_ = true;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();

  // Let the queue drain (and the running tasks, lanes among them, finish) for the allowed time, then give up on what is left.
  auto until = std::chrono::steady_clock::now() + drain.value_or(options_.ShutdownTime());
  {
    std::unique_lock lk(mu_);
    while ((!queue_.empty() || active_ > 0) && std::chrono::steady_clock::now() < until) {
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lk.lock();
    }
    aborted_ = true;
    dropped_ += queue_.size();
    queue_.clear();
    // Tasks still running are told to stop; each checks its context at its next step.
    for (auto& flag : running_) {
      if (flag) flag->store(true);
    }
  }
  not_empty_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lk(mu_);
  if (dropped_ > 0) log::Warn("任务池关闭，放弃未执行的任务{}个", dropped_);
  return dropped_;
}

// ---- Serial ----------------------------------------------------------------------------------------------------------

Status Serial::Submit(const Ctx& from, Task fn, std::optional<std::chrono::milliseconds> timeout) {
  if (!fn) return Ok();
  bool schedule = false;
  {
    std::unique_lock lk(mu_);
    // The lane is bounded like the pool; a lane submitter checks the pool's state while it waits.
    while (items_.size() >= pool_.capacity_) {
      {
        std::lock_guard plk(pool_.mu_);
        if (pool_.closed_) return Fail(Closed());
      }
      if (pool_.OnWorker()) break;
      not_full_.wait_for(lk, std::chrono::milliseconds(50));
    }
    {
      std::lock_guard plk(pool_.mu_);
      if (pool_.closed_) return Fail(Closed());
    }
    items_.push_back(Item{TaskCtx(from, timeout), std::move(fn)});
    if (!scheduled_) scheduled_ = schedule = true;
  }
  if (!schedule) return Ok();
  // The lane takes one place in the pool's queue while it has work; its tasks wait in the lane.
  auto self = shared_from_this();
  auto st = pool_.Push(Pool::Item{Ctx(), [self](const Ctx&) { self->Drain(); }}, !pool_.OnWorker());
  if (!st) {
    std::lock_guard lk(mu_);
    scheduled_ = false;
    items_.clear();
  }
  return st;
}

// Runs the lane's tasks in order until it is empty; a shutdown past its drain time drops the rest.
void Serial::Drain() {
  for (;;) {
    Item item;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) {
        scheduled_ = false;
        return;
      }
      if (pool_.Aborted()) {
        std::lock_guard plk(pool_.mu_);
        pool_.dropped_ += items_.size();
        items_.clear();
        scheduled_ = false;
        return;
      }
      item = std::move(items_.front());
      items_.pop_front();
    }
    not_full_.notify_one();
    RunGuarded(item.ctx, item.fn);
  }
}

}  // namespace core::task
