// A process-wide ceiling on memory that requests take at once (bodies read into memory, JSON documents being built).
// A request asks for its share before it allocates and gives it back when done; a request that would pass the
// ceiling while others hold theirs is refused, so that many concurrent large requests cannot add up to more than the
// machine has. One taker alone always gets its share: a single honest large body is never refused by the ceiling.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

namespace core::util {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A share taken; given back when the lease goes.
  class Lease {
   public:
    Lease() = default;
    Lease(MemoryBudget* b, size_t bytes) : b_(b), bytes_(bytes) {}
    Lease(Lease&& o) noexcept : b_(o.b_), bytes_(o.bytes_) { o.b_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Release();
        b_ = o.b_;
        bytes_ = o.bytes_;
        o.b_ = nullptr;
      }
      return *this;
    }
    ~Lease() { Release(); }
    size_t bytes() const { return b_ ? bytes_ : 0; }
    explicit operator bool() const { return b_ != nullptr; }
    // Takes `more` bytes beside the share already held, by the rule of Take: refused when they do not fit under the
    // ceiling beside what others hold; a lease that is the only holder always grows. An empty lease grows nothing.
    bool Grow(size_t more) {
      if (!b_ || more == 0) return b_ != nullptr;
      if (!b_->Add(more, bytes_)) return false;
      bytes_ += more;
      return true;
    }
    // Gives `less` bytes of the share back before the lease goes (memory its holder has already freed, as a buffer
    // that moved into a larger one); the rest stays held.
    void Shrink(size_t less) {
      if (!b_) return;
      less = less < bytes_ ? less : bytes_;
      b_->held_.fetch_sub(less, std::memory_order_acq_rel);
      bytes_ -= less;
    }

   private:
    void Release() {
      if (b_) b_->held_.fetch_sub(bytes_, std::memory_order_acq_rel);
      b_ = nullptr;
    }
    MemoryBudget* b_ = nullptr;
    size_t bytes_ = 0;
  };

  // Takes `bytes` when they fit under the ceiling beside what is held, or when nothing is held; empty otherwise.
  // A limit of 0 takes everything.
  std::optional<Lease> Take(size_t bytes) {
    if (!Add(bytes, 0)) return std::nullopt;
    return Lease(this, bytes);
  }

  void SetLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  size_t Held() const { return held_.load(std::memory_order_acquire); }

 private:
  // Adds `bytes` to what is held when they fit under the ceiling, or when nothing but the caller's own `own` bytes
  // is held.
  bool Add(size_t bytes, size_t own) {
    size_t held = held_.load(std::memory_order_acquire);
    while (true) {
      const size_t limit = limit_.load(std::memory_order_relaxed);
      if (limit > 0 && held > own && (bytes > limit || held > limit - bytes)) return false;
      if (held_.compare_exchange_weak(held, held + bytes, std::memory_order_acq_rel)) return true;
    }
  }

  std::atomic<size_t> limit_;
  std::atomic<size_t> held_{0};
};

// The documents built from outside JSON at once (ParseJsonBounded takes each one's estimated size while it builds).
MemoryBudget& JsonBuildBudget();
// The request bodies read into memory at once, until the request is answered (the HTTP transport, which takes each
// body's share as its bytes arrive, and the gRPC methods that decode JSON).
MemoryBudget& BodyMemoryBudget();

inline constexpr size_t kJsonBuildBudgetDefault = size_t{512} << 20;
inline constexpr size_t kBodyMemoryBudgetDefault = size_t{128} << 20;

}  // namespace core::util
