// The connection pool of the store and the watchdog that interrupts statements whose context ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/conn.h"

namespace core::sql {

struct PoolLimits {
  int64_t max_open = 0;                  // 0 or less: no limit
  int64_t max_idle = 0;                  // 0 or less: no idle connection is kept
  std::chrono::seconds max_lifetime{0};  // 0 or less: connections live for ever
};

// The seconds a connect may take under a context: what is left of its deadline (at least 1), at most `configured`.
int64_t ConnectSeconds(const Ctx& ctx, int64_t configured);

// The error of a context that ended, in the words of the platform's other services.
Error CtxError(const Ctx& ctx);

class Pool {
 public:
  // Opens a connection; the context's deadline, when it has one, bounds the connect.
  using Factory = std::function<Result<std::unique_ptr<Conn>>(const Ctx&)>;
  Pool(Factory factory, PoolLimits limits);
  ~Pool();

  // A connection: an idle one that is still young enough, else a new one while the limit allows, else waits for
  // one to come back (or for the context to end). With `fresh` the idle connections are closed and a new one is
  // opened (after a connection failed, the others of its age are suspect).
  Result<std::unique_ptr<Conn>> Acquire(const Ctx& ctx, bool fresh = false);
  // Gives a connection back: kept idle within the limits, closed otherwise (always with `discard`).
  void Release(std::unique_ptr<Conn> conn, bool discard = false);
  // Closes the idle connections; connections in use are closed when they come back.
  void Close();

  int64_t open() const;
  int64_t idle() const;
  int64_t max_open_seen() const;  // the most connections that were open at once

 private:
  bool Expired(const Conn& c) const;

  Factory factory_;
  PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int64_t open_ = 0;
  int64_t max_seen_ = 0;
  bool closed_ = false;
};

// Interrupts the statement of a connection when the context it runs under is cancelled or passes its deadline.
// The interrupt (a cancel request, KILL QUERY) is sent on a thread of its own, outside the watchdog's lock, so one
// that blocks on an unreachable server stalls no other statement. A statement that the interrupt has not ended
// after `grace` has its connection shut under it, so the caller gets its answer at the deadline even when the
// server does not answer at all.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
  ~Watchdog();

  class Guard {
   public:
    Guard() = default;
    Guard(Watchdog* w, uint64_t id) : w_(w), id_(id) {}
    Guard(Guard&& o) noexcept : w_(o.w_), id_(o.id_) { o.w_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (w_ != nullptr) w_->Remove(id_);
    }
    // Ends the watch; tells whether the statement was interrupted because its context ended.
    bool Finish() {
      if (w_ == nullptr) return false;
      bool fired = w_->Remove(id_);
      w_ = nullptr;
      return fired;
    }

   private:
    Watchdog* w_ = nullptr;
    uint64_t id_ = 0;
  };

  // Watches `conn` while the returned guard lives.
  Guard Watch(Conn* conn, const Ctx& ctx);

 private:
  struct Entry {
    Conn* conn;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool fired = false;
    bool aborted = false;
    std::chrono::steady_clock::time_point fired_at{};
  };
  struct Sender {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Ends a watch; tells whether it had fired.
  bool Remove(uint64_t id);
  void Loop();
  void ReapSenders(bool all);

  static constexpr std::chrono::milliseconds kTick{20};      // how often running statements are checked
  static constexpr std::chrono::milliseconds kLinger{1000};  // ticks kept after the last statement ended

  std::chrono::milliseconds grace_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::list<Sender> senders_;  // touched by the loop thread only
  uint64_t next_ = 1;
  bool stop_ = false;
  bool idle_ = false;  // waiting for a statement after a quiet while (only then does a new one wake the thread)
  std::thread thread_;
};

}  // namespace core::sql
