#include "sql/pool.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "frame/base/brief_lock.h"

namespace core::sql {
namespace {

// How long a connection sits idle before it is looked at in full when handed out again.
constexpr std::chrono::seconds kIdleLook{1};

}  // namespace

Error CtxError(const Ctx& ctx) {
  if (ctx.Cancelled()) return KindError(ErrorKind::kCancelled, "context canceled");
  return KindError(ErrorKind::kDeadline, "context deadline exceeded");
}

Pool::Pool(Factory factory, PoolLimits limits) : factory_(std::move(factory)), limits_(limits) {
  // An idle connection beyond the open limit could never be handed out.
  if (limits_.max_open > 0 && limits_.max_idle > limits_.max_open) limits_.max_idle = limits_.max_open;
}

Pool::~Pool() { Close(); }

int64_t ConnectSeconds(const Ctx& ctx, int64_t configured) {
  if (!ctx.deadline) return configured;
  auto left = std::chrono::ceil<std::chrono::seconds>(*ctx.deadline - std::chrono::steady_clock::now()).count();
  return std::clamp<int64_t>(left, 1, configured);
}

bool Pool::Expired(const Conn& c) const {
  return limits_.max_lifetime.count() > 0 && std::chrono::steady_clock::now() - c.created_at >= limits_.max_lifetime;
}

Result<std::unique_ptr<Conn>> Pool::Acquire(const Ctx& ctx, bool fresh) {
  const std::thread::id me = std::this_thread::get_id();
  auto lk = LockBriefly(mu_);
  for (;;) {
    if (closed_) return Fail(Errorf("sql: database is closed"));
    if (ctx.Done()) return Fail(CtxError(ctx));
    while (!idle_.empty()) {
      // The connection this thread used last, when it is idle; else the one given back last.
      auto own = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& c) { return c->released_by == me; });
      auto pick = own == idle_.rend() ? std::prev(idle_.end()) : std::prev(own.base());
      std::unique_ptr<Conn> c = std::move(*pick);
      idle_.erase(pick);
      // After a connection failed under a statement the idle ones are as old as it: none is trusted. The look at
      // the socket is a system call: made outside the lock, which every statement of the process takes twice, and
      // only for a connection that sat idle a while (a server that closed it has said so by then); one back
      // just now that the server has closed since fails its statement with a connection error, which the store
      // runs once more on a fresh connection.
      bool drop = fresh || Expired(*c);
      if (!drop) {
        const bool look = std::chrono::steady_clock::now() - c->released_at >= kIdleLook;
        lk.unlock();
        drop = look ? c->Broken() : c->Lost();
        if (!drop) return c;
        lk.lock();
      }
      --open_;
      lk.unlock();
      c.reset();
      lk.lock();
      cv_.notify_one();
    }
    if (limits_.max_open <= 0 || open_ < limits_.max_open) {
      ++open_;
      if (open_ > max_seen_) max_seen_ = open_;
      lk.unlock();
      auto c = factory_(ctx);
      if (!c) {
        lk.lock();
        --open_;
        cv_.notify_one();
        return Fail(c.error());
      }
      return std::move(*c);
    }
    // At the limit: wait for a connection to come back, looking at the context now and then.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;
    cv_.wait_until(lk, until);
  }
}

void Pool::Release(std::unique_ptr<Conn> conn, bool discard) {
  if (!conn) return;
  // Outside the lock, as in Acquire; the socket is looked at only after a failed statement (a connection whose
  // statements succeeded was fine a moment ago).
  const bool usable = !discard && !(conn->failed ? conn->Broken() : conn->Lost()) && !Expired(*conn);
  conn->failed = false;
  conn->released_at = std::chrono::steady_clock::now();
  conn->released_by = std::this_thread::get_id();
  auto lk = LockBriefly(mu_);
  bool keep = usable && !closed_ && limits_.max_idle > 0 && static_cast<int64_t>(idle_.size()) < limits_.max_idle;
  if (keep) {
    idle_.push_back(std::move(conn));
    cv_.notify_one();
    return;
  }
  --open_;
  cv_.notify_one();
  lk.unlock();
  conn.reset();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int64_t>(idle.size());
  }
  cv_.notify_all();
  idle.clear();
}

int64_t Pool::open() const {
  std::lock_guard lk(mu_);
  return open_;
}

int64_t Pool::idle() const {
  std::lock_guard lk(mu_);
  return static_cast<int64_t>(idle_.size());
}

int64_t Pool::max_open_seen() const {
  std::lock_guard lk(mu_);
  return max_seen_;
}

Watchdog::Watchdog(std::chrono::milliseconds grace) : grace_(grace), thread_([this] { Loop(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  ReapSenders(true);
}

Watchdog::Guard Watchdog::Watch(Conn* conn, const Ctx& ctx) {
  auto lk = LockBriefly(mu_);
  uint64_t id = next_++;
  entries_.emplace(id, Entry{conn, ctx.cancelled, ctx.deadline});
  if (idle_) cv_.notify_all();
  return Guard(this, id);
}

bool Watchdog::Remove(uint64_t id) {
  auto lk = LockBriefly(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  bool fired = it->second.fired;
  entries_.erase(it);
  return fired;
}

void Watchdog::ReapSenders(bool all) {
  for (auto it = senders_.begin(); it != senders_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = senders_.erase(it);
    } else {
      ++it;
    }
  }
}

void Watchdog::Loop() {
  std::unique_lock lk(mu_);
  auto last_busy = std::chrono::steady_clock::now();
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    if (entries_.empty() && senders_.empty()) {
      // Between statements the thread keeps its regular tick for a while before it waits for the next one: a
      // statement that had to wake it would pay a wake-up of another thread each time a server runs one statement
      // after another, and a new statement needs nothing sooner than the tick.
      if (now - last_busy < kLinger) {
        cv_.wait_for(lk, kTick);
        continue;
      }
      idle_ = true;
      cv_.wait(lk, [&] { return stop_ || !entries_.empty(); });
      idle_ = false;
      last_busy = std::chrono::steady_clock::now();
      continue;
    }
    last_busy = now;
    std::vector<std::function<void()>> to_send;
    for (auto& [id, e] : entries_) {
      if (e.fired) {
        // The interrupt has had its time and the statement still runs: the server does not answer.
        if (!e.aborted && now - e.fired_at >= grace_) {
          e.aborted = true;
          e.conn->Abort();  // a socket shutdown: never blocks
        }
        continue;
      }
      bool done = (e.cancelled && e.cancelled->load(std::memory_order_relaxed)) || (e.deadline && now >= *e.deadline);
      if (!done) continue;
      e.fired = true;
      e.fired_at = now;
      // An interrupt that never blocks runs here, under the lock (the connection cannot go away meanwhile); one
      // that reaches the server on a connection of its own is self-contained and runs outside it.
      if (auto f = e.conn->Canceller()) {
        to_send.push_back(std::move(f));
      } else {
        e.conn->Interrupt();
      }
    }
    lk.unlock();
    ReapSenders(false);
    for (auto& f : to_send) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t([f = std::move(f), done] {
        f();
        done->store(true);
      });
      senders_.push_back({std::move(t), std::move(done)});
    }
    lk.lock();
    if (stop_) break;
    cv_.wait_for(lk, kTick);
  }
}

}  // namespace core::sql
