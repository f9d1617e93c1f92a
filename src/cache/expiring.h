// The in-process level of the entity caches: an expiring map per kind, shared by every task of the process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "frame/base/clock.h"

namespace core::cache {

// How long a cached entity is trusted in process: another process's change reaches this one at most this late.
inline constexpr std::chrono::seconds kItemLifetime{60};
// How often the caches drop their expired items (they are misses already; the sweep only frees memory).
inline constexpr std::chrono::minutes kSweepInterval{10};

// A map from text keys to shared immutable values with a lifetime per item. An item past its lifetime is a miss
// even before the sweep removes it; storing under a key replaces the item and restarts its lifetime; a hit hands
// out the stored object itself (immutable, so sharing it between readers is safe). Thread-safe.
template <class V>
class ExpiringCache final {
 public:
  using Value = std::shared_ptr<const V>;

  // Lifetimes are measured with `clock` (the caches' clock).
  explicit ExpiringCache(std::shared_ptr<Clock> clock)
      : clock_(RequireClock(std::move(clock), "cache::ExpiringCache")) {}
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // The live item under the key, or nullptr.
  Value Get(const std::string& key) const {
    const TimePoint now = clock_->Now();
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || now >= it->second.expires) return nullptr;
    return it->second.value;
  }

  void Set(const std::string& key, Value value, std::chrono::milliseconds lifetime = kItemLifetime) {
    const TimePoint expires = clock_->Now() + lifetime;
    std::unique_lock lock(mu_);
    items_[key] = Entry{std::move(value), expires};
  }

  // Dropping an absent item is no error.
  void Delete(const std::string& key) {
    std::unique_lock lock(mu_);
    items_.erase(key);
  }

  void Sweep() {
    const TimePoint now = clock_->Now();
    std::unique_lock lock(mu_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (now >= it->second.expires) {
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Items held, expired ones included until the sweep.
  size_t Len() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }

 private:
  struct Entry {
    Value value;
    TimePoint expires;
  };
  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> items_;
};

}  // namespace core::cache
