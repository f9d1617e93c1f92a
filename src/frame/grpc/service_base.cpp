#include "frame/grpc/service_base.h"

#include <grpc/support/cpu.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "frame/grpc/chain.h"
#include "frame/log/log.h"

namespace core::grpcserver {
namespace {

// The library runs a server's callbacks on clamp(processors / 2, 2, 16) threads of its own, which also poll for the
// calls; one of them is always left polling.
int InPlaceLimit() {
  static const int limit = std::max(1, std::clamp(static_cast<int>(gpr_cpu_num_cores()) / 2, 2, 16) - 1);
  return limit;
}

std::atomic<int> g_running{0};   // admitted handlers running now
std::atomic<int> g_here_now{0};  // of those, on the threads that received them
std::atomic<long long> g_here{0};
std::atomic<long long> g_moved{0};
std::atomic<long long> g_refused{0};
std::atomic<int> g_ceiling{256};

// Threads for the handlers that cannot run where their call was received: started as they are needed and ended
// after a while without work.
class HandlerThreads {
 public:
  // False, leaving the task, when no thread was idle and none could be started. The callers' ceiling bounds the
  // threads: never more run than handlers are admitted.
  bool Run(std::function<void()>& task) {
    std::unique_lock lock(mu_);
    if (idle_ > static_cast<int>(tasks_.size())) {
      tasks_.push_back(std::move(task));
      lock.unlock();
      cv_.notify_one();
      return true;
    }
    tasks_.push_back(std::move(task));
    ++threads_;
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (...) {
      // No thread to be had: the task stays queued for a running one, or runs here when there is none.
      --threads_;
      if (threads_ == 0) {
        task = std::move(tasks_.back());
        tasks_.pop_back();
        return false;
      }
    }
    return true;
  }

  int Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "grpc_handler");
    std::unique_lock lock(mu_);
    for (;;) {
      if (tasks_.empty()) {
        ++idle_;
        const bool woken = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !tasks_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int threads_ = 0;
  int idle_ = 0;
};

// Kept for the life of the process: its threads are detached and may still wait on it while the process ends.
HandlerThreads& Threads() {
  static auto* threads = new HandlerThreads();
  return *threads;
}

}  // namespace

namespace unary {

Place Admit() {
  if (g_running.fetch_add(1, std::memory_order_acq_rel) >= g_ceiling.load(std::memory_order_relaxed)) {
    g_running.fetch_sub(1, std::memory_order_acq_rel);
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return Place::kRefused;
  }
  if (g_here_now.fetch_add(1, std::memory_order_acq_rel) < InPlaceLimit()) {
    g_here.fetch_add(1, std::memory_order_relaxed);
    return Place::kHere;
  }
  g_here_now.fetch_sub(1, std::memory_order_acq_rel);
  return Place::kThread;
}

void Done(Place place) {
  if (place == Place::kHere) g_here_now.fetch_sub(1, std::memory_order_acq_rel);
  g_running.fetch_sub(1, std::memory_order_acq_rel);
}

bool MoveToThread(std::function<void()>& task) {
  if (Threads().Run(task)) {
    g_moved.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  g_here.fetch_add(1, std::memory_order_relaxed);
  return false;
}

grpc::Status Failed() noexcept {
  try {
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
      log::Error("[panic]: {} in a gRPC handler", e.what());
    } catch (...) {
      log::Error("[panic]: unknown exception in a gRPC handler");
    }
    // NOLINTNEXTLINE(bugprone-empty-catch): the log line itself failed; there is nothing left to tell
  } catch (...) {
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, kUnknownRequestError,
                      UnknownReasonDetails(grpc::StatusCode::INTERNAL, kUnknownRequestError));
}

grpc::Status Exhausted() { return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Server Threadpool Exhausted"); }

}  // namespace unary

UnaryRuns UnaryRunCounts() { return UnaryRuns{g_here.load(), g_moved.load(), g_refused.load(), Threads().Threads()}; }

void SetHandlerThreadLimit(int threads) { g_ceiling.store(std::max(1, threads)); }

grpc::Status ServiceBase::Unimplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", method));
}

}  // namespace core::grpcserver
