#include "frame/grpc/service_base.h"

#include <grpc/support/cpu.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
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

std::atomic<HandlerThreads*> g_threads{nullptr};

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
  HandlerThreads* threads = g_threads.load(std::memory_order_acquire);
  if (threads != nullptr && threads->Run(task)) {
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

HandlerThreads::~HandlerThreads() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    JoinEnded();
    threads.swap(threads_);
    cv_.notify_all();
  }
  for (auto& t : threads) t.join();
}

bool HandlerThreads::Run(std::function<void()>& task) {
  // Everything under the lock, the notification too: once Run returns, the caller's call may end and the server
  // that owns these threads may stop and destroy them.
  std::lock_guard lock(mu_);
  JoinEnded();
  if (stopping_) return false;
  if (idle_ > static_cast<int>(tasks_.size())) {
    tasks_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }
  tasks_.push_back(std::move(task));
  try {
    threads_.emplace_back([this] { Loop(); });
  } catch (...) {
    // No thread to be had: the task stays queued for a running one, or runs where it was received when there is none.
    if (threads_.empty()) {
      task = std::move(tasks_.back());
      tasks_.pop_back();
      return false;
    }
  }
  return true;
}

int HandlerThreads::Threads() {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size() - ended_.size());
}

void HandlerThreads::JoinEnded() {
  for (const auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();  // it has let go of the lock and is ending
    threads_.erase(it);
  }
  ended_.clear();
}

void HandlerThreads::Loop() {
  pthread_setname_np(pthread_self(), "grpc_handler");
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++idle_;
      const bool woken = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woken) {
        ended_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the lock is taken again
    lock.lock();
  }
}

void InstallHandlerThreads(HandlerThreads* threads, int ceiling) {
  g_ceiling.store(std::max(1, ceiling));
  g_threads.store(threads, std::memory_order_release);
}

UnaryRuns UnaryRunCounts() {
  HandlerThreads* threads = g_threads.load(std::memory_order_acquire);
  return UnaryRuns{g_here.load(), g_moved.load(), g_refused.load(), threads != nullptr ? threads->Threads() : 0};
}

grpc::Status ServiceBase::Unimplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", method));
}

}  // namespace core::grpcserver
