// The bounded queue a subscription owns and registers: producers offer values, the subscription's own task takes
// them. Producers never wait: a value that meets a full queue is parked for at most the grace period (3 seconds)
// and enters the queue in arrival order as soon as the subscriber makes room; one that is still parked when the
// grace period ends, or that finds the park full too, is dropped for this subscriber alone and counted. So one
// subscriber that stops reading costs its producers nothing and never delays the other subscribers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "frame/base/clock.h"

namespace core::realtime {

inline constexpr std::chrono::milliseconds kDeliveryGrace{3000};

template <class T>
class Queue {
 public:
  using Value = std::shared_ptr<const T>;

  // `capacity` values are held ready for the subscriber, as many again may wait out the grace period on `clock`.
  Queue(size_t capacity, std::shared_ptr<Clock> clock, std::chrono::milliseconds grace = kDeliveryGrace)
      : capacity_(capacity == 0 ? 1 : capacity),
        clock_(RequireClock(std::move(clock), "realtime::Queue")),
        grace_(grace) {}

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Called, outside the queue's lock, each time an offered value is ready to be taken: a subscriber that holds no
  // thread while idle schedules its drain from here. Set it before the queue is registered.
  void OnReady(std::function<void()> f) { on_ready_ = std::move(f); }

  // Producer side; never blocks. A closed queue ignores the value.
  void Offer(Value v) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      auto now = clock_->Now();
      Expire(now);
      if (parked_.empty() && ready_.size() < capacity_) {
        ready_.push_back(std::move(v));
      } else if (parked_.size() < capacity_) {
        parked_.push_back(Parked{std::move(v), now + grace_});
        return;
      } else {
        ++dropped_;
        return;
      }
    }
    cv_.notify_one();
    if (on_ready_) on_ready_();
  }

  // Subscriber side: the next value, waiting up to `wait` for one; nullopt on time-out or once closed.
  std::optional<Value> Pop(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::unique_lock lk(mu_);
    auto until = clock_->Now() + wait;
    for (;;) {
      Expire(clock_->Now());
      if (closed_) return std::nullopt;
      if (!ready_.empty()) {
        Value v = std::move(ready_.front());
        ready_.pop_front();
        while (ready_.size() < capacity_ && !parked_.empty()) {
          ready_.push_back(std::move(parked_.front().value));
          parked_.pop_front();
        }
        return v;
      }
      if (clock_->Now() >= until) return std::nullopt;
      clock_->WaitUntil(lk, cv_, until);
    }
  }

  // Ends the queue: values held are released, later offers are ignored, a waiting Pop returns.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      ready_.clear();
      parked_.clear();
    }
    cv_.notify_all();
  }

  // Values lost for this subscriber: parked past the grace period, or offered while the park was full too.
  uint64_t Dropped() {
    std::lock_guard lk(mu_);
    Expire(clock_->Now());
    return dropped_;
  }
  // Values ready to be taken (parked ones not counted).
  size_t Size() {
    std::lock_guard lk(mu_);
    return ready_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  struct Parked {
    Value value;
    TimePoint until;
  };

  // Parked values are in arrival order, so their deadlines are too.
  void Expire(TimePoint now) {
    while (!parked_.empty() && parked_.front().until <= now) {
      parked_.pop_front();
      ++dropped_;
    }
  }

  const size_t capacity_;
  const std::shared_ptr<Clock> clock_;
  const std::chrono::milliseconds grace_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Value> ready_;
  std::deque<Parked> parked_;
  uint64_t dropped_ = 0;
  bool closed_ = false;
  std::function<void()> on_ready_;
};

}  // namespace core::realtime
