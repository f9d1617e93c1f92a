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

// How many handlers may run on the threads that received their calls. In gRPC 1.51 (Debian 12) a callback server
// whose poller does not run in the background (epoll1, the Linux default) takes its callbacks from the library's
// "callback alternative" completion queue (grpc::CompletionQueue::CallbackAlternativeCQ), which
// clamp(processors / 2, 2, 16) threads named "nexting_thread" drain; those threads also poll for the next calls, and
// one set of them serves every server and client of the process. The number is copied from there, one less, so that
// one thread is always left to receive. A later library may size that pool otherwise: then this follows it by hand.
int InPlaceLimit() {
  static const int limit = std::max(1, std::clamp(static_cast<int>(gpr_cpu_num_cores()) / 2, 2, 16) - 1);
  return limit;
}

// Handlers running in place now, over every server: they hold the library's one pool of callback threads.
std::atomic<int> g_in_place_now{0};

}  // namespace

UnaryAdmission::UnaryAdmission(int ceiling) : ceiling_(std::max(1, ceiling)) {}

UnaryAdmission::~UnaryAdmission() = default;

unary::Place UnaryAdmission::Admit() {
  if (running_.fetch_add(1, std::memory_order_acq_rel) >= ceiling_) {
    running_.fetch_sub(1, std::memory_order_acq_rel);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return unary::Place::kRefused;
  }
  if (g_in_place_now.fetch_add(1, std::memory_order_acq_rel) < InPlaceLimit()) {
    here_.fetch_add(1, std::memory_order_relaxed);
    return unary::Place::kHere;
  }
  g_in_place_now.fetch_sub(1, std::memory_order_acq_rel);
  return unary::Place::kThread;
}

void UnaryAdmission::Done(unary::Place place) {
  if (place == unary::Place::kHere) g_in_place_now.fetch_sub(1, std::memory_order_acq_rel);
  running_.fetch_sub(1, std::memory_order_acq_rel);
}

bool UnaryAdmission::MoveToThread(std::function<void()>& task) {
  if (threads_.Run(task)) {
    moved_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  here_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

UnaryRuns UnaryAdmission::Counts() {
  return UnaryRuns{here_.load(), moved_.load(), refused_.load(), threads_.Threads()};
}

namespace unary {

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

Status ServiceBase::ServeWith(UnaryAdmission* admission) {
  UnaryAdmission* none = nullptr;
  if (admission_.compare_exchange_strong(none, admission, std::memory_order_acq_rel) || none == admission) {
    return Ok();
  }
  return Fail(Errorf("grpc service is already served by another server"));
}

void ServiceBase::Release(UnaryAdmission* admission) {
  admission_.compare_exchange_strong(admission, nullptr, std::memory_order_acq_rel);
}

grpc::Status ServiceBase::Unimplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", method));
}

}  // namespace core::grpcserver
