#include "frame/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <limits>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "frame/base/processors.h"
#include "frame/http/context.h"
#include "frame/http/engine.h"
#include "frame/http/gathering_stream.h"
#include "frame/http/multipart.h"
#include "frame/http/reply.h"
#include "frame/http/websocket.h"
#include "frame/log/log.h"
#include "util/memory_budget.h"

namespace core::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

// Logs the exception being handled (from a catch block). Out of memory, the log line itself may throw: that is
// swallowed, so that no catch block lets a second exception escape to its thread and end the process.
void ServerLogException(const char* where) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      log::Error("{}: {}", where, e.what());
    } catch (...) {
      log::Error("{}: unknown exception", where);
    }
  } catch (...) {
  }
}

// ---- the loops and their threads ----

// Many event loops, each run by a thread of its own; a connection stays on the loop it was given, and its requests'
// handler chains run right on that thread, inside the completion of the read: a hand-off to another thread costs more
// than the whole chain of a simple request, and a loop of its own spares a thread the contention of a shared one.
// There is one loop per processor (by default): a loop's thread then finds several connections ready when it wakes.
// Handlers may block (SQL, Redis, gRPC). A short wait holds only the loop's few connections. A longer one is
// rescued: a watcher samples every thread each tick, and when all the threads of a loop are inside handlers and one
// of them has been inside the same handler since the previous tick, it lends the loop a spare thread, which runs the
// loop's other connections (every connection has a strand of its own, so any number of threads may run a loop) and
// goes back once the loop has a free thread again. So a handler that blocks holds its thread and its connection and,
// for a tick or two at most, the other connections of its loop; as many handlers as there are spares may block at
// once before any request waits, as on a worker pool of that size.
// Only a thread that waits counts as blocked: one the kernel holds runnable (a busy processor set preempts loop
// threads for milliseconds) or that computes would share its processors with the spare, which then only slices them
// finer and lengthens every request's wait. Such a thread gets a spare only after a long hold.
class LoopPool {
 public:
  struct Loop;
  struct Runner {
    std::atomic<uint64_t> seq{0};      // odd while the thread runs a handler
    std::atomic<Loop*> loop{nullptr};  // the loop it runs now
    std::atomic<int> stat_fd{-1};      // its thread's /proc stat file, opened by the thread (-1: none)
    uint64_t seen = 0;                 // the watcher's previous sample
    int ticks_held = 0;                // samples in a row that found it inside the same handler
    Runner() = default;
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    ~Runner() {
      if (int fd = stat_fd.load(); fd >= 0) ::close(fd);
    }
  };

  // Marks the calling thread as inside a handler for the scope's life (nothing on a thread outside the pool).
  class HandlerScope {
   public:
    HandlerScope() : r_(current_) {
      if (r_ && (r_->seq.load(std::memory_order_relaxed) & 1) == 0) {
        r_->seq.store(r_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      } else {
        r_ = nullptr;  // nested: the outer scope marks the thread
      }
    }
    ~HandlerScope() {
      if (r_) r_->seq.store(r_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

   private:
    Runner* r_;
  };

  struct Loop {
    explicit Loop(size_t i) : index(i) {}
    size_t index;
    asio::io_context ioc;  // locking: a spare may join its own thread
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<int> runners{1};  // threads running it, lent ones included
    std::atomic<int> busy{0};     // of those, inside a handler at the watcher's last sample
    std::atomic<int> stuck{0};    // of those, inside one handler for a whole tick (the watcher's count)
    // What it serves: its connections and websockets, the acceptor (see Use). Shared: a websocket kept by its
    // subscribers may outlive the loops.
    std::shared_ptr<std::atomic<int>> users = std::make_shared<std::atomic<int>>(0);
  };

  // Counts a connection (or the acceptor) among the users of its loop while it lives; also any other count of what
  // is open (the server's connections).
  class Use {
   public:
    Use() = default;
    explicit Use(Loop& l) : Use(l.users) {}
    explicit Use(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {
      n_->fetch_add(1, std::memory_order_relaxed);
    }
    Use(Use&& o) noexcept : n_(std::move(o.n_)) {}
    Use& operator=(Use&& o) noexcept {
      if (this != &o) {
        Release();
        n_ = std::move(o.n_);
      }
      return *this;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { Release(); }

   private:
    void Release() {
      if (n_) n_->fetch_sub(1, std::memory_order_relaxed);
      n_.reset();
    }
    std::shared_ptr<std::atomic<int>> n_;
  };

  // The loops, not yet run.
  void Create(size_t loops) {
    for (size_t i = 0; i < loops; ++i) {
      loops_.push_back(std::make_unique<Loop>(i));
      loops_.back()->work.emplace(asio::make_work_guard(loops_.back()->ioc));
      // The loop's reactor (its epoll and event descriptors) is made now, not by its first connection: one made
      // once the process is out of descriptors would fail inside that connection's completion.
      asio::steady_timer warm(loops_.back()->ioc);
    }
  }
  // Starts a thread for every loop, `spares` spare threads and the watcher.
  void Run(size_t spares, std::shared_ptr<TransportStats> stats) {
    stats_ = std::move(stats);
    stats_->loops = static_cast<int64_t>(loops_.size());
    stats_->spares = static_cast<int64_t>(spares);
    size_t loops = loops_.size();
    runners_ = std::vector<Runner>(loops + spares);
    for (size_t i = 0; i < loops; ++i) {
      threads_.emplace_back([this, i] { RunOwn(i); });
    }
    for (size_t i = loops; i < runners_.size(); ++i) {
      threads_.emplace_back([this, i] { RunSpare(i); });
    }
    spares_idle_ = static_cast<int>(runners_.size() - loops);
    watcher_ = std::thread([this] { Watch(); });
  }

  Loop& First() { return *loops_.front(); }
  Loop& Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

  // Stops every loop, then joins the threads (a handler still running is waited for).
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_ || loops_.empty()) return;
      stopped_ = true;
    }
    cv_.notify_all();
    spare_cv_.notify_all();
    for (auto& l : loops_) {
      l->work.reset();
      l->ioc.stop();
    }
    if (watcher_.joinable()) watcher_.join();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }
  // After Stop: destroys the loops with the completion handlers they still queue. Those handlers own connections,
  // and connections own the server's state, which owns the loops: left alone, that ring would keep all of it (and
  // the engine with its handlers) alive for good. Everything bound to a loop (the acceptor) must be gone first.
  void Release() {
    std::lock_guard lk(mu_);
    if (!stopped_) return;
    loops_.clear();
  }

 private:
  static void RunGuarded(asio::io_context& ioc, auto&& step) {
    try {
      step(ioc);
    } catch (...) {
      ServerLogException("http io");
    }
  }

  // The calling thread's state file, kept open: the watcher reads it again and again, for held threads only.
  static void OpenStat(Runner& r) {
    const std::string path = "/proc/self/task/" + std::to_string(::gettid()) + "/stat";
    r.stat_fd.store(::open(path.c_str(), O_RDONLY | O_CLOEXEC), std::memory_order_release);
  }

  // Whether a thread held by a handler for a whole tick waits (asleep on a socket, a lock, a timer) rather than runs:
  // the kernel's state of it right now, anything but runnable. Without the file (no /proc) every held thread counts
  // as waiting, as it did before the state was read.
  static bool Waits(const Runner& r) {
    if (r.ticks_held >= kLongHold) return true;
    const int fd = r.stat_fd.load(std::memory_order_acquire);
    if (fd < 0) return true;
    char buf[512];
    const ssize_t n = ::pread(fd, buf, sizeof(buf), 0);
    if (n <= 0) return true;
    // "tid (name) S ...": the name may hold anything, parentheses too, so the state follows the last ')'.
    const std::string_view text(buf, static_cast<size_t>(n));
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) return true;
    return text[close + 2] != 'R';
  }

  void RunOwn(size_t i) {
    current_ = &runners_[i];
    OpenStat(*current_);
    Loop& l = *loops_[i];
    current_->loop.store(&l, std::memory_order_release);
    while (!l.ioc.stopped()) RunGuarded(l.ioc, [](asio::io_context& ioc) { ioc.run(); });
  }

  void RunSpare(size_t i) {
    current_ = &runners_[i];
    OpenStat(*current_);
    for (;;) {
      Loop* l = nullptr;
      {
        std::unique_lock lk(mu_);
        spare_cv_.wait(lk, [this] { return stopped_ || !lent_.empty(); });
        if (stopped_) return;
        l = lent_.front();
        lent_.pop_front();
      }
      current_->loop.store(l, std::memory_order_release);
      while (!l->ioc.stopped()) {
        RunGuarded(l->ioc, [](asio::io_context& ioc) { ioc.run_one_for(std::chrono::milliseconds(5)); });
        if (Leave(*l)) break;
      }
      current_->loop.store(nullptr, std::memory_order_release);
      if (l->ioc.stopped()) l->runners.fetch_sub(1);
      stats_->spares_busy.fetch_sub(1, std::memory_order_relaxed);
      std::lock_guard lk(mu_);
      ++spares_idle_;
    }
  }

  // A spare leaves while the loop keeps a free thread without it (one outside any handler at the last sample).
  static bool Leave(Loop& l) {
    int n = l.runners.load();
    while (n - l.busy.load() >= 2) {
      if (l.runners.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

  void Watch() {
    std::vector<std::vector<const Runner*>> held(loops_.size());  // each loop's threads held for a whole tick
    std::vector<int> busy_in(loops_.size());
    std::vector<bool> held_long(loops_.size());
    int quiet = 0;           // samples in a row that found no thread in a handler
    bool exhausted = false;  // told already that no spare is left
    std::unique_lock lk(mu_);
    while (!stopped_) {
      // An idle server is sampled seldom; one that runs handlers, every tick. The busy tick is a plain sleep: a
      // wait on the condition costs two system calls each time (the lock comes back marked as wanted, so letting it
      // go calls the kernel even with nobody waiting), a thousand times a second; a stop waits out the tick.
      if (quiet > kQuietSamples) {
        cv_.wait_for(lk, kIdleTick, [this] { return stopped_; });
      } else {
        lk.unlock();
        std::this_thread::sleep_for(kTick);
        lk.lock();
      }
      if (stopped_) return;
      for (auto& h : held) h.clear();
      std::fill(busy_in.begin(), busy_in.end(), 0);
      std::fill(held_long.begin(), held_long.end(), false);
      bool busy = false;
      for (auto& r : runners_) {
        uint64_t s = r.seq.load(std::memory_order_acquire);
        Loop* l = r.loop.load(std::memory_order_acquire);
        busy = busy || (s & 1);
        if ((s & 1) && l) ++busy_in[l->index];
        if ((s & 1) && s == r.seen && l) {
          held[l->index].push_back(&r);
          if (++r.ticks_held >= kLongHold) held_long[l->index] = true;
        } else {
          r.ticks_held = 0;
        }
        r.seen = s;
      }
      quiet = busy ? 0 : std::min(quiet + 1, kQuietSamples + 1);
      size_t lent = 0;
      bool starved = false;
      for (auto& l : loops_) {
        const auto& h = held[l->index];
        l->stuck.store(static_cast<int>(h.size()));
        l->busy.store(busy_in[l->index]);
        // A loop gets a spare when none of its threads is free and one of them has been held by a handler for a
        // whole tick and waits: the loop blocks rather than computes. Its other threads may be inside handlers that
        // block just as long but began after the previous tick (handlers of a tick or two are seen held on every
        // other sample only), so what counts as free is a thread outside any handler; a loop busy with short
        // handlers, whose threads are never held for a tick, keeps to its own thread, and so does one whose held
        // thread runs or waits for a processor (until a long hold).
        // A loop all of whose connections are inside handlers has nothing for a spare to run (one would only take
        // the loop's next completions from its own thread); past a long hold it gets one anyway, for whatever else a
        // handler may wait on that the loop must run.
        // The held threads' states are read last, only for a loop that would get a spare otherwise: an idle server,
        // or one whose handlers are short, reads none.
        const bool others = l->users->load(std::memory_order_relaxed) > busy_in[l->index] || held_long[l->index];
        const bool needs = others && l->runners.load() - busy_in[l->index] < 1 &&
                           std::any_of(h.begin(), h.end(), [](const Runner* r) { return Waits(*r); });
        while (needs && l->runners.load() - busy_in[l->index] < 1) {
          if (spares_idle_ == 0) {
            starved = true;
            stats_->starved.fetch_add(1, std::memory_order_relaxed);
            break;
          }
          l->runners.fetch_add(1);
          --spares_idle_;
          lent_.push_back(l.get());
          ++lent;
          stats_->lent.fetch_add(1, std::memory_order_relaxed);
          stats_->spares_busy.fetch_add(1, std::memory_order_relaxed);
        }
      }
      // One idle spare woken per lent loop: waking them all would have every one of them fight for the lock only
      // to find the list taken (a spare not yet waiting finds the list under the lock before it waits).
      for (size_t i = 0; i < lent; ++i) spare_cv_.notify_one();
      if (starved && !exhausted) {
        log::Warn("http: all {} spare threads are held by handlers; requests wait", runners_.size() - loops_.size());
      }
      exhausted = starved;
    }
  }

  static constexpr auto kTick = std::chrono::milliseconds(1);
  static constexpr auto kIdleTick = std::chrono::milliseconds(10);
  static constexpr int kLongHold = 50;  // ticks
  static constexpr int kQuietSamples = 20;
  static inline thread_local Runner* current_ = nullptr;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<Runner> runners_;
  std::vector<std::thread> threads_;
  std::thread watcher_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;        // the watcher's
  std::condition_variable spare_cv_;  // the idle spares'
  std::deque<Loop*> lent_;
  std::shared_ptr<TransportStats> stats_;
  int spares_idle_ = 0;
  bool stopped_ = false;
};

// The "Date" header, rebuilt once a second per thread.
const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

struct Proxy {
  asio::ip::address net;
  unsigned prefix = 0;
};

bool InRange(const asio::ip::address& a, const Proxy& p) {
  if (a.is_v4() != p.net.is_v4()) {
    if (a.is_v6() && a.to_v6().is_v4_mapped() && p.net.is_v4()) {
      return InRange(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), p);
    }
    return false;
  }
  // Each address's bytes are taken once: begin() and end() of two separate to_bytes() temporaries would span two
  // different arrays.
  auto bytes_of = [](const asio::ip::address& x) {
    if (x.is_v4()) {
      auto b = x.to_v4().to_bytes();
      return std::vector<unsigned char>(b.begin(), b.end());
    }
    auto b = x.to_v6().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  };
  auto bytes_a = bytes_of(a);
  auto bytes_n = bytes_of(p.net);
  unsigned bits = p.prefix;
  for (size_t i = 0; i < bytes_a.size() && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((bytes_a[i] & mask) != (bytes_n[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

// ---- the server state ----

class Session;
class WebSocketImpl;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<const Engine> engine;
  ServerOptions opts;
  LoopPool pool;
  std::optional<tcp::acceptor> acceptor;  // on a strand of the first loop
  LoopPool::Use acceptor_use;
  std::vector<Proxy> proxies;
  std::atomic<int> in_flight{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> closing{false};  // the grace is over: streamed replies give up
  std::shared_ptr<TransportStats> stats;
  std::optional<asio::thread_pool> handler_pool;  // only with ServerOptions::handler_pool
  std::string upload_dir;
  bool started = false;
  bool stopped = false;
  int port = 0;
  // A connection's watch for its client hanging up: while a handler runs, the socket and the flag of the request
  // being handled, set once the client has closed or reset the connection (see Reap). It belongs to the connection
  // and is registered once with it: a request sets and clears it under the connection's own lock, so that no request
  // takes a lock that the requests of every other connection take too.
  struct HangupWatch {
    std::mutex mu;  // guards the fields below
    int fd = -1;
    std::shared_ptr<std::atomic<bool>> flag;  // null between handlers
  };
  // Open connections and websockets: how each is closed and, for a connection, the deadline its current read or
  // write runs against (steady-clock nanoseconds, 0 while none runs; see Session::Arm). A websocket also says how it
  // ends once the loops have stopped (`ender`; see Stop).
  struct Tracked {
    std::function<void()> closer;
    std::atomic<int64_t>* deadline = nullptr;
    std::function<void()> ender;
    HangupWatch* hangup = nullptr;  // a connection's (null for a websocket); lives as long as the entry
  };
  std::mutex live_mu;
  std::unordered_map<void*, Tracked> live;
  // The reaper: closes the connections whose read or write went past its deadline. One sweep a tick in place of a
  // timer per socket operation, whose arming and cancelling cost the loops a timerfd update and a completion for
  // every read and write of every request.
  std::thread reaper;
  std::mutex reaper_mu;
  std::condition_variable reaper_cv;
  bool reaper_stop = false;

  // Open connections and websockets (each holds a LoopPool::Use of it), and the cap Start derived.
  std::shared_ptr<std::atomic<int>> connections = std::make_shared<std::atomic<int>>(0);
  size_t connection_cap = 0;  // 0: none
  // Accepts that failed since the last log line, and when that line was written; the pause after a failure that
  // is the process's own (descriptors, buffers) runs on this timer.
  uint64_t accept_failed = 0;
  std::chrono::steady_clock::time_point accept_logged{};
  std::optional<asio::steady_timer> accept_pause;
  uint64_t cap_refused = 0;  // the same for the connections answered 503 past the cap
  std::chrono::steady_clock::time_point cap_logged{};

  // The body budget's shares held by each client address (see Session::GrowBodyShare).
  std::mutex share_mu;
  std::unordered_map<std::string, size_t> share_by_address;
  size_t AddressShareCap() const {
    return opts.body_share_per_address ? opts.body_share_per_address : util::BodyMemoryBudget().Limit() / 4;
  }
  // Adds `more` to what `address` holds when it stays under the address's cap, or when the address holds nothing
  // but the caller's own `own` bytes.
  bool TakeAddressShare(const std::string& address, size_t own, size_t more) {
    const size_t cap = AddressShareCap();
    std::lock_guard lk(share_mu);
    size_t& held = share_by_address[address];
    if (cap > 0 && held > own && held + more > cap) return false;
    held += more;
    return true;
  }
  void GiveAddressShare(const std::string& address, size_t bytes) {
    std::lock_guard lk(share_mu);
    auto it = share_by_address.find(address);
    if (it == share_by_address.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) share_by_address.erase(it);
  }

  // What waits to be written to the websockets, all together and per owner (see WebSocketImpl::Queue). Counted
  // with atomics on every send; the registry of connections is only walked once a ceiling is passed, to pick the
  // connections to close.
  struct SendLedger {
    std::atomic<size_t> total{0};
    std::mutex mu;  // guards the fields below
    std::unordered_map<std::string, std::weak_ptr<std::atomic<size_t>>> owners;
    std::unordered_set<WebSocketImpl*> sockets;
  };
  SendLedger sends;
  std::shared_ptr<std::atomic<size_t>> OwnerShare(const std::string& owner) {
    std::lock_guard lk(sends.mu);
    if (sends.owners.size() > 4096) std::erase_if(sends.owners, [](const auto& e) { return e.second.expired(); });
    auto& weak = sends.owners[owner];
    auto share = weak.lock();
    if (!share) {
      share = std::make_shared<std::atomic<size_t>>(0);
      weak = share;
    }
    return share;
  }
  // Closes connections with the most waiting until the scope past its ceiling holds again (the owner's first).
  void Shed(const std::shared_ptr<std::atomic<size_t>>& owner);

  void Accept();
  void OnAccept(boost::system::error_code ec, tcp::socket sock, LoopPool::Loop& loop);
  void AcceptFailed(boost::system::error_code ec);
  static constexpr auto kAcceptPause = std::chrono::milliseconds(100);
  static constexpr auto kAcceptLogInterval = std::chrono::seconds(1);
  std::string ClientIP(const std::string& peer, const Headers& h) const;
  bool Trusted(const std::string& ip) const {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(ip, ec);
    if (ec) return false;
    for (const auto& p : proxies) {
      if (InRange(a, p)) return true;
    }
    return false;
  }
  void Track(void* key, std::function<void()> closer, HangupWatch* hangup = nullptr) {
    std::lock_guard lk(live_mu);
    live[key] = Tracked{std::move(closer), nullptr, nullptr, hangup};
  }
  // How a tracked websocket ends if it is still open once the loops have stopped.
  void EndAtStop(void* key, std::function<void()> ender) {
    std::lock_guard lk(live_mu);
    if (auto it = live.find(key); it != live.end()) it->second.ender = std::move(ender);
  }
  // A tracked connection is closed (by its closer) once the deadline it keeps here has passed.
  void Expire(void* key, std::atomic<int64_t>* deadline) {
    std::lock_guard lk(live_mu);
    if (auto it = live.find(key); it != live.end()) it->second.deadline = deadline;
  }
  // Every tick, closes what went past its deadline (a timeout is known within a tick of it).
  void Reap() {
    auto shortest = std::min(opts.idle_timeout, opts.header_timeout);
    auto tick =
        std::clamp<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(shortest) / 4,
                                              std::chrono::milliseconds(10), std::chrono::milliseconds(250));
    std::vector<std::function<void()>> due;
    std::vector<pollfd> watched;
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    std::unique_lock lk(reaper_mu);
    while (!reaper_cv.wait_for(lk, tick, [this] { return reaper_stop; })) {
      const int64_t now = SteadyNanos();
      watched.clear();
      flags.clear();
      {
        std::lock_guard live_lk(live_mu);
        for (auto& [key, t] : live) {
          if (t.hangup) {
            // The entry goes before its connection does (the connection's destructor untracks it under live_mu).
            std::lock_guard watch_lk(t.hangup->mu);
            if (t.hangup->flag && t.hangup->fd >= 0) {
              watched.push_back(pollfd{t.hangup->fd, POLLRDHUP, 0});
              flags.push_back(t.hangup->flag);
            }
          }
          if (t.deadline == nullptr) continue;
          int64_t d = t.deadline->load(std::memory_order_relaxed);
          // A deadline moved on since it was read belongs to a later step: that step is left alone.
          if (d != 0 && d <= now && t.deadline->compare_exchange_strong(d, 0)) due.push_back(t.closer);
        }
      }
      for (auto& f : due) f();
      due.clear();
      // A request's bytes waiting to be read show as POLLIN only; a closed or reset connection as POLLRDHUP,
      // POLLHUP or POLLERR. A socket closed meanwhile at worst flags a request that has already ended.
      if (!watched.empty() && ::poll(watched.data(), watched.size(), 0) > 0) {
        for (size_t i = 0; i < watched.size(); ++i) {
          if ((watched[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) flags[i]->store(true);
        }
      }
      flags.clear();  // a request that has ended is not kept alive by the sweep
    }
  }
  void StopReaper() {
    {
      std::lock_guard lk(reaper_mu);
      reaper_stop = true;
    }
    reaper_cv.notify_all();
    if (reaper.joinable()) reaper.join();
  }
  static int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Untrack(void* key) {
    std::lock_guard lk(live_mu);
    live.erase(key);
  }
};

std::string Server::Impl::ClientIP(const std::string& peer, const Headers& h) const {
  if (proxies.empty() || !Trusted(peer)) return peer;
  auto from_header = [&](std::string_view name) -> std::string {
    std::string all;
    for (const auto& v : h.Values(name)) {
      if (!all.empty()) all += ",";
      all += v;
    }
    if (all.empty()) return "";
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find(',', start);
      if (end == std::string::npos) end = all.size();
      std::string item = all.substr(start, end - start);
      size_t b = item.find_first_not_of(" \t");
      size_t e = item.find_last_not_of(" \t");
      items.push_back(b == std::string::npos ? "" : item.substr(b, e - b + 1));
      start = end + 1;
    }
    for (size_t i = items.size(); i-- > 0;) {
      boost::system::error_code ec;
      asio::ip::make_address(items[i], ec);
      if (ec) return "";
      if (i == 0 || !Trusted(items[i])) return items[i];
    }
    return "";
  };
  std::string ip = from_header("X-Forwarded-For");
  if (ip.empty()) ip = from_header("X-Real-IP");
  return ip.empty() ? peer : ip;
}

// A marker of a request in progress: the graceful stop waits for these.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<Server::Impl> s) : s_(std::move(s)) {
    s_->in_flight.fetch_add(1);
    s_->stats->in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  ~InFlight() {
    s_->stats->in_flight.fetch_sub(1, std::memory_order_relaxed);
    s_->in_flight.fetch_sub(1);
  }
  InFlight(const InFlight&) = delete;

 private:
  std::shared_ptr<Server::Impl> s_;
};

// ---- websocket ----

class WebSocketImpl : public WebSocket, public std::enable_shared_from_this<WebSocketImpl> {
 public:
  WebSocketImpl(std::shared_ptr<Server::Impl> srv, std::string remote) : srv_(std::move(srv)), remote_(std::move(remote)) {}
  ~WebSocketImpl() override {
    srv_->Untrack(this);
    std::lock_guard lk(srv_->sends.mu);
    srv_->sends.sockets.erase(this);
    if (!shed_) DischargeLocked(charged_.load());
  }

  void OnMessage(MessageHandler h) override {
    std::lock_guard lk(mu_);
    on_message_ = std::move(h);
  }
  void OnClose(CloseHandler h) override {
    std::lock_guard lk(mu_);
    on_close_ = std::move(h);
  }
  Status Send(std::string message) override { return Queue(std::move(message), false); }
  Status SendBinary(std::string message) override { return Queue(std::move(message), true); }
  void Close() override {
    close_requested_ = true;
    std::lock_guard lk(mu_);
    if (!started_) return;  // the handshake completion sees the request
    auto self = shared_from_this();
    asio::post(*strand_, [self] {
      if (!self->accepted_ || self->writing_) return;  // the handshake or the write in progress closes after it
      self->TakeIncoming();
      if (!self->queue_.empty()) return self->DoWrite();
      self->DoClose();
    });
  }
  bool Closed() const override { return finished_.load(); }
  size_t Pending() const override { return pending_count_.load(); }
  size_t PendingBytes() const override { return pending_bytes_.load(); }
  bool Backlogged() const override {
    return pending_count_.load() >= srv_->opts.websocket_send_frames / 2 ||
           pending_bytes_.load() >= srv_->opts.websocket_send_bytes / 2;
  }
  const std::string& RemoteAddr() const override { return remote_; }
  void SetOwner(std::string owner) override {
    if (owner.empty()) return;
    auto share = srv_->OwnerShare(owner);
    std::lock_guard lk(mu_);
    if (owner_share_ || charged_.load() > 0) return;  // once, before anything waits
    owner_share_ = std::move(share);
    owner_key_.store(owner_share_.get(), std::memory_order_release);
  }
  // What waits for this connection as the ceilings count it.
  size_t Charged() const { return charged_.load(std::memory_order_relaxed); }
  const std::atomic<size_t>* OwnerShareOf() const { return owner_key_.load(std::memory_order_acquire); }
  // Past a shared ceiling: the waiting messages no longer count (the connection is closed without writing them).
  void Shed(bws::close_code code) {
    {
      std::lock_guard lk(mu_);
      if (shed_) return;
      shed_ = true;
      DischargeLocked(charged_.load());
    }
    srv_->stats->websockets_shed.fetch_add(1, std::memory_order_relaxed);
    Overflow(code, "send ceiling passed");
  }

  // Takes the stream over and runs the handshake (on the connection's strand).
  void Start(beast::tcp_stream stream, bhttp::request<bhttp::string_body> req, LoopPool::Use use, LoopPool::Use slot) {
    use_ = std::move(use);
    slot_ = std::move(slot);
    {
      std::lock_guard lk(mu_);
      ws_.emplace(std::move(stream));
      strand_.emplace(ws_->get_executor());
      for (auto& m : incoming_) queue_.push_back(std::move(m));
      incoming_.clear();
      started_ = true;
    }
    ws_->set_option(bws::stream_base::timeout::suggested(beast::role_type::server));
    ws_->read_message_max(16u << 20);
    {
      std::lock_guard lk(srv_->sends.mu);
      srv_->sends.sockets.insert(this);
    }
    std::weak_ptr<WebSocketImpl> weak = shared_from_this();
    srv_->Track(this, [weak] {
      if (auto s = weak.lock()) {
        asio::post(*s->strand_, [s] {
          beast::error_code ec;
          beast::get_lowest_layer(*s->ws_).socket().close(ec);
        });
      }
    });
    srv_->EndAtStop(this, [weak] {
      if (auto s = weak.lock()) s->Finish("server stopped");
    });
    auto self = shared_from_this();
    auto held = std::make_shared<bhttp::request<bhttp::string_body>>(std::move(req));
    ws_->async_accept(*held, [self, held](beast::error_code ec) {
      if (ec) return self->Finish(ec.message());
      if (self->overflowed_.load()) {
        self->accepted_ = true;
        self->SendCloseCode();
        return self->Finish("send bound passed");
      }
      self->accepted_ = true;
      self->TakeIncoming();
      if (!self->queue_.empty()) self->DoWrite();
      else if (self->close_requested_) self->DoClose();
      self->DoRead();
    });
  }

 private:
  Status Queue(std::string message, bool binary) {
    if (finished_.load() || close_requested_.load()) return Fail(Errorf("websocket: close sent"));
    const size_t bytes = message.size();
    const size_t frames = pending_count_.fetch_add(1) + 1;
    const size_t total = pending_bytes_.fetch_add(bytes) + bytes;
    if (frames > srv_->opts.websocket_send_frames || (total > srv_->opts.websocket_send_bytes && total != bytes)) {
      // The client does not read what it is sent: the connection ends rather than the server holding more for it.
      pending_count_.fetch_sub(1);
      pending_bytes_.fetch_sub(bytes);
      Overflow(bws::close_code::policy_error, "send bound passed");
      return Fail(KindError(ErrorKind::kTooLarge, "websocket: the client reads too slowly; connection closed"));
    }
    std::shared_ptr<std::atomic<size_t>> owner;
    bool over = false;
    {
      std::lock_guard lk(mu_);
      if (finished_.load() || shed_) {
        pending_count_.fetch_sub(1);
        pending_bytes_.fetch_sub(bytes);
        return Fail(Errorf("websocket: close sent"));
      }
      incoming_.emplace_back(std::move(message), binary);
      // What waits here counts against the shared ceilings too, under the same lock as the queue it is in.
      charged_.fetch_add(bytes, std::memory_order_relaxed);
      const size_t all = srv_->sends.total.fetch_add(bytes, std::memory_order_relaxed) + bytes;
      const size_t mine = owner_share_ ? owner_share_->fetch_add(bytes, std::memory_order_relaxed) + bytes : 0;
      const size_t all_cap = srv_->opts.websocket_send_total_bytes, owner_cap = srv_->opts.websocket_send_owner_bytes;
      over = (all_cap > 0 && all > all_cap) || (owner_share_ && owner_cap > 0 && mine > owner_cap);
      if (over) owner = owner_share_;
      // Before the handshake began the messages wait for it; after it, one hand-over to the strand per burst.
      if (started_ && !take_posted_) {
        take_posted_ = true;
        asio::post(*strand_, [self = shared_from_this()] {
          self->TakeIncoming();
          if (self->accepted_ && !self->writing_) self->DoWrite();
        });
      }
    }
    if (over) srv_->Shed(owner);
    return Ok();
  }

  // Under mu_: `bytes` of what waits here no longer count against the shared ceilings (written, or given up).
  void DischargeLocked(size_t bytes) {
    if (bytes == 0) return;
    charged_.fetch_sub(bytes, std::memory_order_relaxed);
    srv_->sends.total.fetch_sub(bytes, std::memory_order_relaxed);
    if (owner_share_) owner_share_->fetch_sub(bytes, std::memory_order_relaxed);
  }

  // Past a send bound: nothing more is queued and the connection is closed without writing what waits; the close
  // frame with `code` goes out first when no write is under way (a frame cut by a stalled write cannot be followed
  // by another one).
  void Overflow(bws::close_code code, const char* why) {
    if (overflowed_.exchange(true)) return;
    close_code_ = code;
    close_requested_ = true;
    log::Warn("websocket {}: {} ({} frames, {} bytes waiting); closing with {}", remote_, why, pending_count_.load(),
              pending_bytes_.load(), static_cast<int>(code));
    std::lock_guard lk(mu_);
    if (!started_) return;  // the handshake completion sees it
    asio::post(*strand_, [self = shared_from_this(), why] {
      self->SendCloseCode();
      self->Finish(why);
    });
  }

  // On the strand, right before the connection is dropped: the close frame, if the socket takes it at once.
  void SendCloseCode() {
    if (!accepted_ || writing_ || !ws_ || ws_->next_layer().Unsent() > 0) return;
    const auto code = static_cast<uint16_t>(close_code_.load());
    const char frame[4] = {static_cast<char>(0x88), 2, static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    (void)::send(beast::get_lowest_layer(*ws_).socket().native_handle(), frame, sizeof(frame),
                 MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // On the strand: the messages queued by the senders join the write queue, in the order they were queued.
  void TakeIncoming() {
    std::lock_guard lk(mu_);
    take_posted_ = false;
    for (auto& m : incoming_) queue_.push_back(std::move(m));
    incoming_.clear();
  }

  // Every message queued (up to kWriteBatchBytes, at least one) framed into one buffer and written at once.
  void DoWrite() {
    if (finished_.load() || closing_) return;
    if (!ws_->is_open()) {
      // The peer's close frame was read: the stream answers it and the read fails next; nothing more is written.
      writing_ = false;
      return;
    }
    writing_ = true;
    std::string batch;
    size_t n = 0;
    for (; n < queue_.size() && (n == 0 || batch.size() < kWriteBatchBytes); ++n) {
      AppendFrame(batch, queue_[n].first, queue_[n].second);
    }
    auto self = shared_from_this();
    ws_->next_layer().Write(std::move(batch), [self, n](beast::error_code ec) {
      if (self->finished_.load()) return;  // the queue was let go of
      if (ec) {
        self->writing_ = false;
        return self->Finish(ec.message());
      }
      size_t written = 0;
      for (size_t i = 0; i < n; ++i) written += self->queue_[i].first.size();
      self->queue_.erase(self->queue_.begin(), self->queue_.begin() + static_cast<std::ptrdiff_t>(n));
      self->pending_count_.fetch_sub(n);
      self->pending_bytes_.fetch_sub(written);
      {
        std::lock_guard lk(self->mu_);
        if (!self->shed_) self->DischargeLocked(written);
      }
      self->TakeIncoming();
      if (!self->queue_.empty()) return self->DoWrite();
      self->writing_ = false;
      if (self->close_requested_) self->DoClose();
    });
  }

  // One unmasked, unfragmented frame, as a server sends it (no extension is negotiated).
  static void AppendFrame(std::string& out, const std::string& payload, bool binary) {
    out += static_cast<char>(binary ? 0x82 : 0x81);
    const uint64_t len = payload.size();
    if (len < 126) {
      out += static_cast<char>(len);
    } else if (len <= 0xffff) {
      out += static_cast<char>(126);
      out += static_cast<char>(len >> 8);
      out += static_cast<char>(len & 0xff);
    } else {
      out += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xff);
    }
    out += payload;
  }

  void DoClose() {
    if (finished_.load() || closing_) return;
    closing_ = true;
    auto self = shared_from_this();
    ws_->async_close(bws::close_code::normal, [self](beast::error_code) { self->Finish(""); });
  }

  void DoRead() {
    auto self = shared_from_this();
    ws_->async_read(rbuf_, [self](beast::error_code ec, size_t) {
      if (ec) {
        if (ec == bws::error::closed) return self->Finish("");
        return self->Finish(ec.message());
      }
      std::string msg = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      bool binary = self->ws_->got_binary();
      MessageHandler h;
      {
        std::lock_guard lk(self->mu_);
        h = self->on_message_;
      }
      if (!h) return self->DoRead();
      // On the thread that read it: the handler may block, holding this connection (its own sends are written once
      // it returns); the next message is read when it returns.
      try {
        LoopPool::HandlerScope blocking;
        h(msg, binary);
      } catch (...) {
        ServerLogException("websocket handler");
      }
      if (!self->finished_.load()) self->DoRead();
    });
  }

  // The end of the connection, once: on the strand (every caller holds the websocket), or from Stop once no loop
  // runs.
  void Finish(const std::string& reason) {
    if (finished_.exchange(true)) return;
    if (ws_) {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
      // The completions of the writes still waiting hold this websocket and are kept by its own stream: a write
      // whose socket completion is dropped with a stopped loop would leave the two owning each other.
      ws_->next_layer().Abandon();
    }
    srv_->Untrack(this);
    {
      std::lock_guard lk(srv_->sends.mu);
      srv_->sends.sockets.erase(this);
    }
    CloseHandler h;
    std::deque<std::pair<std::string, bool>> dropped;  // freed outside the lock
    std::vector<std::pair<std::string, bool>> dropped_incoming;
    {
      std::lock_guard lk(mu_);
      h = std::move(on_close_);
      // What still waits is never written: its memory and its place under the ceilings come back now, not when the
      // last holder of this websocket lets it go.
      if (!shed_) DischargeLocked(charged_.load());
      shed_ = true;
      dropped.swap(queue_);
      dropped_incoming.swap(incoming_);
      size_t bytes = 0;
      for (const auto& m : dropped) bytes += m.first.size();
      for (const auto& m : dropped_incoming) bytes += m.first.size();
      pending_count_.fetch_sub(dropped.size() + dropped_incoming.size());
      pending_bytes_.fetch_sub(bytes);
    }
    if (!h) return;
    try {
      LoopPool::HandlerScope blocking;
      h(reason);
    } catch (...) {
      ServerLogException("websocket close handler");
    }
  }

  std::shared_ptr<Server::Impl> srv_;
  std::string remote_;
  // Bytes of queued messages framed into one write (a burst beyond it takes several).
  static constexpr size_t kWriteBatchBytes = 256 * 1024;

  std::optional<bws::stream<GatheringStream<beast::tcp_stream>>> ws_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  beast::flat_buffer rbuf_;
  std::deque<std::pair<std::string, bool>> queue_;  // on the strand: the messages to write, in order
  std::vector<std::pair<std::string, bool>> incoming_;  // guarded by mu_: queued by the senders, not yet taken
  bool started_ = false;     // guarded by mu_
  bool take_posted_ = false;  // guarded by mu_: a hand-over of `incoming_` to the strand is on its way
  bool accepted_ = false;
  bool writing_ = false;
  bool closing_ = false;
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> finished_{false};
  std::atomic<size_t> pending_count_{0};  // queued messages not yet written
  std::atomic<size_t> pending_bytes_{0};  // their bytes
  std::atomic<bool> overflowed_{false};   // a send passed the bound: the connection is being closed
  std::atomic<bws::close_code> close_code_{bws::close_code::policy_error};
  std::atomic<size_t> charged_{0};        // changed under mu_: what waits here as the shared ceilings count it
  std::shared_ptr<std::atomic<size_t>> owner_share_;  // guarded by mu_ (set once): the owner's count, if any
  std::atomic<const std::atomic<size_t>*> owner_key_{nullptr};  // the same, for the walk that picks whom to close
  bool shed_ = false;                     // guarded by mu_: nothing here counts against the ceilings any more
  std::mutex mu_;
  MessageHandler on_message_;
  CloseHandler on_close_;
  LoopPool::Use use_;  // the connection's place among its loop's users
  LoopPool::Use slot_;  // its place among the server's open connections
};

void Server::Impl::Shed(const std::shared_ptr<std::atomic<size_t>>& owner) {
  const size_t all_cap = opts.websocket_send_total_bytes;
  const size_t owner_cap = opts.websocket_send_owner_bytes;
  std::lock_guard lk(sends.mu);
  for (;;) {
    const bool owner_over = owner && owner_cap > 0 && owner->load(std::memory_order_relaxed) > owner_cap;
    const bool all_over = all_cap > 0 && sends.total.load(std::memory_order_relaxed) > all_cap;
    if (!owner_over && !all_over) return;
    // The slowest reader of the scope: the connection with the most waiting.
    std::shared_ptr<WebSocketImpl> slowest;
    size_t most = 0;
    for (WebSocketImpl* ws : sends.sockets) {
      if (owner_over && ws->OwnerShareOf() != owner.get()) continue;
      const size_t charged = ws->Charged();
      if (charged <= most) continue;
      if (auto held = ws->weak_from_this().lock()) {
        slowest = std::move(held);
        most = charged;
      }
    }
    if (!slowest) return;
    sends.sockets.erase(slowest.get());
    slowest->Shed(owner_over ? bws::close_code::policy_error : bws::close_code::try_again_later);
  }
}

// ---- one connection ----

// A body read into memory whose buffer grows with the bytes that arrive: a declared length reserves nothing ahead
// (the body of the string type reserves all of it at once), so a client that declares much and sends little makes
// the server hold only what it sent. The buffer grows by doubling, never past the declared length.
struct ArrivingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      declared_ = length ? *length : 0;
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const size_t n = asio::buffer_size(buffers);
      const size_t len = body_.size();
      if (n > body_.max_size() - len) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      if (len + n > body_.capacity()) {
        size_t want = std::max(len + n, std::max<size_t>(body_.capacity() * 2, kFirstReserve));
        if (declared_ >= len + n) want = std::min<size_t>(want, static_cast<size_t>(declared_));
        body_.reserve(want);
      }
      body_.resize(len + n);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.data() + len, n), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    static constexpr size_t kFirstReserve = 4096;
    value_type& body_;
    std::uint64_t declared_ = 0;
  };
};

// The reply to a body refused because the bodies being read at once hold the process-wide ceiling.
Error BusyError() {
  return WithKind(NewResponse(503, 503, Json::object(), "服务器繁忙: 同时读取的请求体过多, 请稍后重试"),
                  ErrorKind::kUnavailable);
}

// The reply to a body over its route's limit: a JSON error that names the limit.
Error TooLargeError(size_t limit) {
  return WithKind(NewResponse(413, 413, Json{{"limit", static_cast<uint64_t>(limit)}},
                              fmt::format("请求体超过 {} 字节的限制", limit)),
                  ErrorKind::kTooLarge);
}

// A request's flag in its connection's hang-up watch while its handler runs (thrown past or not).
class HangupScope {
 public:
  HangupScope(Server::Impl::HangupWatch& w, int fd, std::shared_ptr<std::atomic<bool>> flag) : w_(w) {
    std::lock_guard lk(w_.mu);
    w_.fd = fd;
    w_.flag = std::move(flag);
  }
  ~HangupScope() {
    std::shared_ptr<std::atomic<bool>> done;  // let go of outside the lock
    std::lock_guard lk(w_.mu);
    w_.fd = -1;
    done = std::move(w_.flag);
  }
  HangupScope(const HangupScope&) = delete;
  HangupScope& operator=(const HangupScope&) = delete;

 private:
  Server::Impl::HangupWatch& w_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::Impl> srv, LoopPool::Use use, LoopPool::Use slot)
      : stream_(std::move(socket)),
        srv_(std::move(srv)),
        timer_(stream_.get_executor()),
        use_(std::move(use)),
        slot_(std::move(slot)) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = ep.address().to_string();
      remote_port_ = ep.port();
    }
  }
  ~Session() {
    srv_->Untrack(this);
    ReleaseBodyShare();
  }

  void Run() {
    // Writes tried right away (see WriteSerialized) return at once when the socket is full.
    beast::error_code ec;
    if (stream_.socket().non_blocking(true, ec)) {
      log::Warn("http: connection from {} dropped: {}", remote_ip_, ec.message());
      return Close();
    }
    std::weak_ptr<Session> weak = shared_from_this();
    srv_->Track(
        this,
        [weak] {
          if (auto s = weak.lock()) {
            asio::post(s->stream_.get_executor(), [s] {
              beast::error_code ec;
              s->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
              s->stream_.close();
            });
          }
        },
        &hangup_watch_);
    srv_->Expire(this, &deadline_);
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

  // A connection past the server's cap: answered 503 and closed, without reading a request.
  void RunRefused() {
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    std::weak_ptr<Session> weak = shared_from_this();
    srv_->Track(this, [weak] {
      if (auto s = weak.lock()) asio::post(s->stream_.get_executor(), [s] { s->Close(); });
    });
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // Written as it stands, without a log line each: a flood of them is counted in the acceptor's line.
      const std::string text = "服务器繁忙: 连接数已达上限, 请稍后重试";
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::service_unavailable, 11);
      res->set(bhttp::field::content_type, "application/json; charset=utf-8");
      res->set(bhttp::field::retry_after, "1");
      res->set(bhttp::field::connection, "close");
      res->body() = Json{{"code", 503}, {"message", text}, {"field", ""}, {"detail", text}}.dump();
      res->prepare_payload();
      // A short linger: the connection holds a descriptor while the process has few to spare.
      self->SendAndLinger(res, std::chrono::milliseconds(500));
    });
  }

 private:
  using HeaderParser = bhttp::request_parser<bhttp::empty_body>;
  using StringParser = bhttp::request_parser<ArrivingBody>;
  using StreamParser = bhttp::request_parser<bhttp::buffer_body>;

  // ---- reading ----

  void DoRead() {
    if (srv_->stopping.load()) return Close();
    hparser_.emplace();
    hparser_->header_limit(static_cast<std::uint32_t>(srv_->opts.header_limit));
    // The body's limit depends on the route, known once the header is in (see OnHeader).
    hparser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    sparser_.reset();
    bparser_.reset();
    sink_.reset();
    if (buffer_.size() > 0) {
      // A pipelined request, already read: taken on a turn of the loop of its own, so that a long pipeline does not
      // nest each request's handling inside the previous one's.
      return asio::post(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
    }
    // Between requests the connection may stay quiet for the idle timeout; once a request starts, its whole header
    // must arrive within the header timeout.
    Arm(srv_->opts.idle_timeout);
    WaitReadable();
  }

  // The next request is read once the socket has it, by the loop. The client sends it only after reading the
  // reply, so a read tried at once would nearly always find nothing; the loop tries one only if the previous read
  // did not drain the socket, and otherwise waits for the socket's readiness as it stands registered. (A wait for
  // readiness followed by a read costs a system call more: each wait re-arms the socket's registration.)
  void WaitReadable() {
    stream_.socket().async_read_some(buffer_.prepare(kReadChunk),
                                     [self = shared_from_this()](beast::error_code ec, size_t n) {
                                       self->buffer_.commit(n);
                                       if (ec) return self->OnReadError(ec);
                                       self->ReadHeader();
                                     });
  }

  void ReadHeader() {
    // A header already whole in the buffer (nearly always: it came in one read) is parsed right here; only one still
    // incomplete waits for the socket.
    if (!hparser_) return Close();
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(hparser_->put(buffer_.data(), ec));
      if (ec != bhttp::error::need_more && (ec || hparser_->is_header_done())) return OnHeader(ec);
    }
    Arm(srv_->opts.header_timeout);
    bhttp::async_read_header(stream_, buffer_, *hparser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->Disarm();  // the step is over: what follows runs against no deadline
      self->OnHeader(ec);
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    auto& req = hparser_->get();
    head_ = req.method() == bhttp::verb::head;
    version_ = req.version();
    // The route decides how its body is read and how large it may be.
    std::string method(req.method_string());
    std::string target_text(req.target());
    std::string_view target = target_text;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto decoded = Unescape(target.substr(0, target.find('?')), false);
    BodyOptions body;
    std::string pattern;
    if (decoded) std::tie(body, pattern) = srv_->engine->RouteBody(method, *decoded);
    mode_ = body.mode;
    limit_ = body.limit ? body.limit : (mode_ == BodyMode::kMemory ? srv_->opts.body_limit : srv_->opts.upload_limit);
    if (!pattern.empty()) {
      const auto& overrides = srv_->opts.route_body_limits;
      if (auto it = overrides.find(method + " " + pattern); it != overrides.end()) limit_ = it->second;
    }
    // What the log line of a refusal before the handler names: the route, the project and the address.
    refusal_method_ = method;
    refusal_route_ = std::move(pattern);
    refusal_project_ = std::string(req["x-request-project"]);
    refusal_user_.clear();
    // A route refuses a caller it does not serve (no token, a token that fails, a caller without the route's right)
    // before the first body byte: nothing is read, spooled or held.
    if ((body.token_required || body.token_read || body.right != Who::kAnyCaller) && !hparser_->is_done() && decoded) {
      if (auto refused = HeadTokenRefusal(req, method, *decoded, target, body); refused) return RefuseError(*refused);
    }
    if (mode_ == BodyMode::kMultipart) {
      auto boundary = MultipartBoundary(std::string(req[bhttp::field::content_type]));
      // A route that takes a form also answers a request without one: its handler finds no form.
      if (!boundary) {
        mode_ = BodyMode::kMemory;
      } else {
        sink_ = NewMultipartSink(std::move(*boundary), UploadLimits{srv_->upload_dir});
      }
    } else if (mode_ == BodyMode::kFile) {
      sink_ = NewFileSink(std::string(req[bhttp::field::content_type]), UploadLimits{srv_->upload_dir});
    }
    // Exact paths with a limit of their own (route rows that declare one).
    if (decoded) {
      for (const auto& [limited, limit] : srv_->opts.path_body_limits) {
        if (*decoded == limited) {
          limit_ = limit;
          break;
        }
      }
    }
    // A declared length over the limit is refused before a byte of the body is read.
    if (auto len = hparser_->content_length(); len && *len > limit_) return RefuseError(TooLargeError(limit_));
    // A body read into memory takes its share of the process-wide ceiling as its bytes arrive (see GrowBodyShare),
    // so that many large bodies at once cannot add up past what the machine holds, and one that trickles holds only
    // what it sent.
    if (mode_ == BodyMode::kMemory && !hparser_->is_done()) {
      auto lease = util::BodyMemoryBudget().Take(0);
      if (!lease) return RefuseError(BusyError());
      body_lease_ = std::move(*lease);
      share_address_ = ShareAddress(req);
    }
    auto expect = req[bhttp::field::expect];
    if (!hparser_->is_done() && beast::iequals(expect, "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      Arm(srv_->opts.idle_timeout);
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec2, size_t) {
        self->Disarm();
        if (ec2) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  // The refusal of a request by its route's token rule and right, from its head alone; empty when it may go on.
  std::optional<Error> HeadTokenRefusal(const bhttp::request_header<>& req, const std::string& method,
                                        const std::string& path, std::string_view target, const BodyOptions& body) {
    if (!srv_->opts.head_token_check) return std::nullopt;
    Request r;
    r.method = method;
    for (const auto& f : req) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    r.path = path;
    if (size_t q = target.find('?'); q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    r.query = ParseQuery(r.raw_query);
    r.remote_ip = remote_ip_;
    r.client_ip = srv_->ClientIP(remote_ip_, r.headers);
    Context c(std::move(r));
    // The route's ":id" for the rights that look at the item.
    (void)srv_->engine->RouteBody(method, path, &c.MutablePathParams());
    auto refused = srv_->opts.head_token_check(c, body);
    refusal_user_ = c.ctx().user_id;
    return refused;
  }

  // The client's address, as the shares of the body budget are counted per address: behind a trusted proxy, the
  // address it names.
  std::string ShareAddress(const bhttp::request_header<>& req) const {
    if (srv_->proxies.empty()) return remote_ip_;
    Headers h;
    for (const char* name : {"X-Forwarded-For", "X-Real-IP"}) {
      for (auto [it, end] = req.equal_range(name); it != end; ++it) h.Add(name, std::string(it->value()));
    }
    return srv_->ClientIP(remote_ip_, h);
  }

  // The body's share follows what its buffer holds; false (the body is refused) when the budget or the client's
  // address has no room for it beside what the others hold.
  bool GrowBodyShare() {
    if (!body_lease_) return true;  // no body being read into memory
    const size_t now = sparser_->get().body().capacity();
    const size_t held = body_lease_.bytes();
    if (now <= held) return true;
    const size_t more = now - held;
    if (!srv_->TakeAddressShare(share_address_, address_share_, more)) return false;
    address_share_ += more;
    return body_lease_.Grow(more);
  }
  void ReleaseBodyShare() {
    body_lease_ = {};
    if (address_share_ > 0) srv_->GiveAddressShare(share_address_, address_share_);
    address_share_ = 0;
  }

  void ReadBody() {
    if (sink_) {
      bparser_.emplace(std::move(*hparser_));
      bparser_->body_limit(limit_);
      if (chunk_.empty()) chunk_.resize(256 << 10);
      return ReadStreamStep();
    }
    sparser_.emplace(std::move(*hparser_));
    sparser_->body_limit(limit_);
    ReadMemoryStep();
  }

  // Each step waits at most the idle timeout: a slow body is fine as long as its bytes keep coming.
  void ReadMemoryStep() {
    // What the buffer holds of the body is taken without a wait.
    while (sparser_ && !sparser_->is_done() && buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = sparser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more || (!ec && used == 0)) break;
      if (ec) return OnReadError(ec);
    }
    if (!GrowBodyShare()) return RefuseError(BusyError());
    if (sparser_->is_done()) {
      auto done = sparser_->release();
      auto msg = std::make_shared<bhttp::request<bhttp::string_body>>(std::move(done.base()));
      msg->body() = std::move(done.body());
      return Dispatch(std::move(msg), nullptr);
    }
    Arm(srv_->opts.idle_timeout);
    bhttp::async_read_some(stream_, buffer_, *sparser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->Disarm();
      if (ec) return self->OnReadError(ec);
      if (!self->GrowBodyShare()) return self->RefuseError(BusyError());
      self->ReadMemoryStep();
    });
  }

  void ReadStreamStep() {
    if (bparser_->is_done()) return FinishStream();
    auto& b = bparser_->get().body();
    b.data = chunk_.data();
    b.size = chunk_.size();
    Arm(srv_->opts.idle_timeout);
    bhttp::async_read_some(stream_, buffer_, *bparser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->Disarm();
      size_t got = self->chunk_.size() - self->bparser_->get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        self->sink_.reset();  // its files go with it
        return self->OnReadError(ec);
      }
      if (got > 0) {
        if (auto st = self->sink_->Feed(std::string_view(self->chunk_.data(), got)); !st) {
          self->sink_.reset();
          return self->RefuseError(self->BodyError(st.error()));
        }
      }
      self->ReadStreamStep();
    });
  }

  void FinishStream() {
    auto form = sink_->Finish();
    sink_.reset();
    if (!form) return RefuseError(BodyError(form.error()));
    auto msg = std::make_shared<bhttp::request<bhttp::string_body>>(std::move(bparser_->release().base()));
    Dispatch(std::move(msg), std::move(*form));
  }

  Error BodyError(const Error& e) {
    if (Is(e, ErrorKind::kTooLarge)) return WrapResponse(e, 413, 413, Json::object(), e.Text());
    if (Is(e, ErrorKind::kInvalidInput)) return WrapResponse(e, 400, 400, Json::object(), e.Text());
    log::Error("http upload {}: {}", remote_ip_, e.Text());
    return errs::InternalServer();
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return Close();
    }
    if (ec == bhttp::error::body_limit) return RefuseError(TooLargeError(limit_));
    if (ec == bhttp::error::header_limit) return Refuse(431, "431 Request Header Fields Too Large");
    return Refuse(400, "400 Bad Request");
  }

  void Dispatch(std::shared_ptr<bhttp::request<bhttp::string_body>> msg, std::shared_ptr<UploadForm> form) {
    Disarm();
    keep_alive_ = msg->keep_alive();
    auto flight = std::make_shared<InFlight>(srv_);
    auto arrived = std::chrono::steady_clock::now();
    if (srv_->handler_pool) {
      // The measured alternative: the handler on the bounded pool; the reply is written back on the loop.
      on_pool_ = true;
      asio::post(*srv_->handler_pool, [self = shared_from_this(), msg = std::move(msg), form = std::move(form),
                                       flight = std::move(flight), arrived]() mutable {
        try {
          self->Handle(std::move(msg), std::move(form), std::move(flight), arrived);
        } catch (...) {
          ServerLogException("http handler");
          asio::post(self->stream_.get_executor(), [self] { self->AnswerFailure(); });
        }
      });
      return;
    }
    // Right here, on the thread that finished the read (see LoopPool).
    try {
      LoopPool::HandlerScope blocking;
      Handle(std::move(msg), std::move(form), std::move(flight), arrived);
    } catch (...) {
      ServerLogException("http handler");
      AnswerFailure();
    }
  }

  // A request whose work threw past every step (out of memory while its request or reply was built): it is
  // answered 500 and the connection closed; when not even that can be built, the connection is closed.
  void AnswerFailure() {
    ReleaseBodyShare();
    try {
      RefuseError(errs::InternalServer());
    } catch (...) {
      Close();
    }
  }

  // On the connection's strand.
  void Handle(std::shared_ptr<bhttp::request<bhttp::string_body>> msg, std::shared_ptr<UploadForm> form,
              std::shared_ptr<InFlight> flight, std::chrono::steady_clock::time_point arrived) {
    Request r;
    r.method = std::string(msg->method_string());
    r.target = std::string(msg->target());
    r.version = msg->version();
    for (const auto& f : *msg) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    r.host = r.headers.Get("Host");
    r.body = std::move(msg->body());
    r.remote_ip = remote_ip_;
    r.remote_port = remote_port_;
    std::string_view target = r.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t scheme = target.find("//") + 2;
      size_t slash = target.find('/', scheme);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    r.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    auto decoded = Unescape(r.raw_path, false);
    if (!decoded || r.raw_path.empty()) {
      Response bad;
      bad.status = 400;
      bad.headers.Set("Content-Type", "text/plain; charset=utf-8");
      bad.body = "400 Bad Request";
      keep_alive_ = false;
      return Reply(std::move(bad), std::move(flight));
    }
    r.path = std::move(*decoded);
    r.query = ParseQuery(r.raw_query);
    r.client_ip = srv_->ClientIP(remote_ip_, r.headers);

    Context c(std::move(r));
    c.SetForm(std::move(form));
    auto& ctx = c.ctx();
    ctx.project_id = GetProjectID(c);
    if (srv_->opts.timeout.count() > 0) ctx.deadline = arrived + srv_->opts.timeout;
    std::shared_ptr<WebSocketImpl> ws;
    c.SetUpgrader([&](Context&) -> Result<std::shared_ptr<WebSocket>> {
      ws = std::make_shared<WebSocketImpl>(srv_, remote_ip_);
      return std::static_pointer_cast<WebSocket>(ws);
    });

    {
      auto hangup = std::make_shared<std::atomic<bool>>(false);
      c.SetHangupFlag(hangup);
      HangupScope watching(hangup_watch_, stream_.socket().native_handle(), std::move(hangup));
      srv_->engine->Serve(c);
    }
    ReleaseBodyShare();  // the body was read and handled; the reply is not counted against the body ceiling

    if (ws) {
      // After this completion has unwound, so that the stream is moved out of no operation of its own.
      auto self = shared_from_this();
      asio::post(stream_.get_executor(), [self, ws, msg, flight] {
        // The connection now belongs to the websocket; this session ends here.
        self->srv_->Untrack(self.get());
        ws->Start(std::move(self->stream_), std::move(*msg), std::move(self->use_), std::move(self->slot_));
      });
      return;
    }
    // A producer still needs the request's context: it runs before the context is cancelled.
    if (c.Res().producer && !head_) {
      WriteProduced(std::move(c.Res()), std::move(flight));
      ctx.Cancel();
      return;
    }
    ctx.Cancel();  // work started on behalf of the request sees that it is over
    // The request's temporary files go before its reply does: a client that sees the reply sees them gone.
    c.SetForm(nullptr);
    Reply(std::move(c.Res()), std::move(flight));
  }

  void Reply(Response r, std::shared_ptr<InFlight> flight) {
    if (!on_pool_) return Write(std::move(r), std::move(flight));
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), r = std::move(r), flight = std::move(flight)]() mutable {
                 self->Write(std::move(r), std::move(flight));
               });
  }

  // ---- writing ----

  // The status line and headers of a reply; `length` -1: chunked (or, for HTTP/1.0, until the connection closes).
  bhttp::response<bhttp::empty_body> Head(Response& r, int64_t length, bool& keep) {
    bhttp::response<bhttp::empty_body> res;
    res.version(version_);
    res.result(static_cast<unsigned>(r.status));
    std::string head_length;
    for (auto& [k, v] : r.headers.Items()) {
      if (EqualsFold(k, "Content-Length")) {
        head_length = v;
        continue;
      }
      if (EqualsFold(k, "Transfer-Encoding")) continue;  // the transport frames the body itself
      res.insert(k, v);
    }
    if (!r.headers.Has("Date")) res.set(bhttp::field::date, HttpDate());
    keep = keep_alive_ && !srv_->stopping.load();
    bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
    if (no_body) {
      res.erase(bhttp::field::content_length);
    } else if (length >= 0) {
      res.set(bhttp::field::content_length, std::to_string(length));
    } else if (version_ >= 11) {
      res.set(bhttp::field::transfer_encoding, "chunked");
    } else {
      keep = false;
    }
    if (!no_body && r.Streamed() && !r.headers.Has("Content-Type")) {
      res.set(bhttp::field::content_type, "application/octet-stream");
    }
    res.keep_alive(keep);
    return res;
  }

  static std::string HeadText(const bhttp::response<bhttp::empty_body>& res) {
    std::ostringstream os;
    os << res.base();
    return os.str();
  }

  void Write(Response r, std::shared_ptr<InFlight> flight) {
    flight_ = std::move(flight);
    if (r.producer) {
      // HEAD: the headers the GET would have, no body.
      bool keep = false;
      auto res = Head(r, -1, keep);
      keep_ = keep;
      out_ = HeadText(res);
      out_pos_ = 0;
      return WriteOut([self = shared_from_this()] { self->AfterWrite(); });
    }
    if (r.stream) {
      bool keep = false;
      int64_t size = r.stream->Size();
      auto res = Head(r, size, keep);
      keep_ = keep;
      chunked_ = size < 0 && version_ >= 11;
      out_ = HeadText(res);
      out_pos_ = 0;
      bool no_body = head_ || r.status < 200 || r.status == 204 || r.status == 304;
      if (no_body) return WriteOut([self = shared_from_this()] { self->AfterWrite(); });
      src_ = std::move(r.stream);
      if (const auto* span = src_->File(); span && span->length > 0) {
        file_fd_ = span->fd;
        file_off_ = span->offset;
        file_left_ = span->length;
        return WriteOut([self = shared_from_this()] { self->SendFileStep(); });
      }
      return WriteOut([self = shared_from_this()] { self->PullStep(); });
    }

    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(r.status));
    std::string head_length;
    for (auto& [k, v] : r.headers.Items()) {
      if (EqualsFold(k, "Content-Length")) {
        head_length = v;
        continue;
      }
      res->insert(k, v);
    }
    if (!r.headers.Has("Date")) res->set(bhttp::field::date, HttpDate());
    bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
    if (no_body) {
      res->erase(bhttp::field::content_length);
    } else if (head_) {
      res->set(bhttp::field::content_length, head_length.empty() ? std::to_string(r.body.size()) : head_length);
    } else {
      if (!r.body.empty() && !r.headers.Has("Content-Type")) {
        res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      res->body() = std::move(r.body);
      res->content_length(res->body().size());
    }
    keep_ = keep_alive_ && !srv_->stopping.load();
    res->keep_alive(keep_);
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
    WriteSerialized(res, sr);
  }

  // A partial write per step, each within the idle timeout: a slow reader is fine while it reads.
  void WriteSerialized(std::shared_ptr<bhttp::response<bhttp::string_body>> res,
                       std::shared_ptr<bhttp::response_serializer<bhttp::string_body>> sr) {
    // Written right here while the socket takes it (a reply nearly always fits its buffer); a full socket is waited
    // for. No completion to queue and no extra turn of the loop for the common case.
    beast::error_code ec;
    while (!sr->is_done() && !ec) bhttp::write_some(stream_.socket(), *sr, ec);
    if (!ec) return AfterWrite();
    if (ec != asio::error::would_block && ec != asio::error::try_again) return Close();
    WriteSerializedAsync(res, sr);
  }

  void WriteSerializedAsync(const std::shared_ptr<bhttp::response<bhttp::string_body>>& res,
                            const std::shared_ptr<bhttp::response_serializer<bhttp::string_body>>& sr) {
    Arm(srv_->opts.idle_timeout);
    bhttp::async_write_some(stream_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, size_t) {
      self->Disarm();
      if (ec) return self->Close();
      if (!sr->is_done()) return self->WriteSerializedAsync(res, sr);
      self->AfterWrite();
    });
  }

  void AfterWrite() {
    flight_.reset();
    src_.reset();
    if (!keep_) return Close();
    DoRead();
  }

  // Writes out_ from out_pos_, then runs `then`.
  template <class F>
  void WriteOut(F then) {
    if (out_pos_ >= out_.size()) {
      out_.clear();
      out_pos_ = 0;
      return then();
    }
    Arm(srv_->opts.idle_timeout);
    auto step = [self = shared_from_this(), then = std::move(then)](beast::error_code ec, size_t n) mutable {
      self->Disarm();
      if (ec) return self->Close();
      self->out_pos_ += n;
      self->WriteOut(std::move(then));
    };
    stream_.async_write_some(asio::buffer(out_.data() + out_pos_, out_.size() - out_pos_), std::move(step));
  }

  // The next piece of a pulled body, framed as a chunk when the length is unknown.
  void PullStep() {
    if (srv_->stopping.load() && srv_->closing.load()) return Close();
    if (pull_buf_.empty()) pull_buf_.resize(kPullChunk);
    auto n = src_->Read(pull_buf_.data(), pull_buf_.size());
    if (!n) {
      // The headers are out: all that is left is to end the connection, so the peer sees a short body.
      log::Error("http reply body: {}", n.error().Text());
      return Close();
    }
    if (*n == 0) {
      if (chunked_) out_ = "0\r\n\r\n";
      out_pos_ = 0;
      return WriteOut([self = shared_from_this()] { self->AfterWrite(); });
    }
    out_.clear();
    if (chunked_) out_ = fmt::format("{:x}\r\n", *n);
    out_.append(pull_buf_.data(), *n);
    if (chunked_) out_ += "\r\n";
    out_pos_ = 0;
    WriteOut([self = shared_from_this()] { self->PullStep(); });
  }

  // The kernel copies the file to the socket; while the socket is full the step waits for it (within the idle
  // timeout). A step sends a few MiB at most, then lets the loop's other connections run.
  void SendFileStep() {
    int sock = stream_.socket().native_handle();
    if (!stream_.socket().non_blocking()) {
      beast::error_code ec;
      stream_.socket().non_blocking(true, ec);
    }
    int64_t budget = kSendFileStep;
    while (file_left_ > 0 && budget > 0) {
      off_t off = static_cast<off_t>(file_off_);
      size_t want = static_cast<size_t>(std::min<int64_t>(std::min(file_left_, budget), int64_t{1} << 30));
      ssize_t n = ::sendfile(sock, file_fd_, &off, want);
      if (n > 0) {
        file_off_ += n;
        file_left_ -= n;
        budget -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitWritable();
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && file_off_ == src_->File()->offset) {
        // Not a file the kernel can send from: read it instead.
        return PullStep();
      }
      if (n == 0) log::Error("http reply body: the file shrank while it was sent");
      return Close();
    }
    if (file_left_ == 0) return AfterWrite();
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->SendFileStep(); });
  }

  void WaitWritable() {
    // A timer that fired just as the socket became writable must not cancel a later wait: each wait has its number.
    uint64_t gen = ++wait_gen_;
    timer_.expires_after(srv_->opts.idle_timeout);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->wait_gen_) return;  // cancelled: the socket became writable
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      ++self->wait_gen_;
      self->timer_.cancel();
      if (ec) return self->Close();
      self->SendFileStep();
    });
  }

  // ---- a produced body: written from the handler's thread, blocking on the socket ----

  class ProducerWriter : public BodyWriter {
   public:
    explicit ProducerWriter(Session& s) : s_(s) {}
    Status Write(std::string_view data) override {
      if (data.empty()) return Ok();
      if (s_.chunked_) {
        std::string head = fmt::format("{:x}\r\n", data.size());
        if (auto st = s_.SendBlocking(head); !st) return st;
        if (auto st = s_.SendBlocking(data); !st) return st;
        return s_.SendBlocking("\r\n");
      }
      return s_.SendBlocking(data);
    }

   private:
    Session& s_;
  };

  // Sends every byte; waits for the socket at most the idle timeout without progress, and gives up when the server
  // stops.
  Status SendBlocking(std::string_view data) {
    int sock = stream_.socket().native_handle();
    auto idle_until = std::chrono::steady_clock::now() + srv_->opts.idle_timeout;
    while (!data.empty()) {
      ssize_t n = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        idle_until = std::chrono::steady_clock::now() + srv_->opts.idle_timeout;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(KindError(ErrorKind::kConnection, std::string("http: send: ") + std::strerror(errno)));
      }
      if (srv_->closing.load()) return Fail(KindError(ErrorKind::kCancelled, "http: server stopping"));
      auto now = std::chrono::steady_clock::now();
      if (now >= idle_until) return Fail(KindError(ErrorKind::kDeadline, "http: peer stalled"));
      auto wait = std::min<int64_t>(
          200, std::chrono::duration_cast<std::chrono::milliseconds>(idle_until - now).count() + 1);
      pollfd p{sock, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(wait));
    }
    return Ok();
  }

  void WriteProduced(Response r, std::shared_ptr<InFlight> flight) {
    flight_ = std::move(flight);
    bool keep = false;
    auto res = Head(r, -1, keep);
    keep_ = keep;
    chunked_ = version_ >= 11;
    auto st = SendBlocking(HeadText(res));
    if (st) {
      ProducerWriter w(*this);
      st = r.producer(w);
      if (!st) log::Warn("http reply body ({}): {}", remote_ip_, st.error().Text());
    }
    if (st && chunked_) st = SendBlocking("0\r\n\r\n");
    if (!st) {
      flight_.reset();
      return Close();
    }
    AfterWrite();
  }

  // ---- refusals ----

  void RefuseError(const Error& err) {
    Context c;
    c.Req().method = refusal_method_.empty() ? (head_ ? "HEAD" : "GET") : refusal_method_;
    if (!refusal_project_.empty()) c.Req().headers.Add("x-request-project", refusal_project_);
    c.Req().remote_ip = remote_ip_;
    c.Req().client_ip = remote_ip_;
    if (!refusal_route_.empty()) c.SetChain(nullptr, refusal_route_);
    c.ctx().user_id = refusal_user_;
    ResError(c, err);
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(c.Res().status));
    for (auto& [k, v] : c.Res().headers.Items()) {
      if (!EqualsFold(k, "Content-Length")) res->insert(k, v);
    }
    res->set(bhttp::field::connection, "close");
    res->body() = std::move(c.Res().body);
    res->prepare_payload();
    SendAndLinger(res);
  }

  void Refuse(int status, const char* text) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    res->body() = text;
    res->prepare_payload();
    SendAndLinger(res);
  }

  // The refusal may come while the client is still sending its body: closing at once would reset the connection and
  // the client might never read the answer. So the send side is shut and what still arrives is read and dropped for
  // a moment.
  void SendAndLinger(std::shared_ptr<bhttp::response<bhttp::string_body>> res,
                     std::chrono::milliseconds linger = std::chrono::seconds(2)) {
    Disarm();
    ReleaseBodyShare();
    stream_.expires_after(std::chrono::seconds(10));
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res, linger](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->linger_until_ = std::chrono::steady_clock::now() + linger;
      self->Drain();
    });
  }

  void Drain() {
    if (std::chrono::steady_clock::now() >= linger_until_) return Close();
    if (chunk_.empty()) chunk_.resize(64 << 10);
    stream_.expires_at(linger_until_);
    stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  // The deadline of the read or write about to start (the server's reaper closes the connection past it).
  // Refusals, which end the connection anyway, keep the stream's own timer.
  void Arm(std::chrono::seconds timeout) {
    deadline_.store(Server::Impl::SteadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count(),
                    std::memory_order_relaxed);
  }
  void Disarm() { deadline_.store(0, std::memory_order_relaxed); }

  void Close() {
    Disarm();
    beast::error_code ec;
    timer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
    flight_.reset();
    src_.reset();
  }

  static constexpr size_t kReadChunk = 8192;
  static constexpr size_t kPullChunk = 256 << 10;
  static constexpr int64_t kSendFileStep = 4 << 20;

  beast::tcp_stream stream_;
  std::shared_ptr<Server::Impl> srv_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<HeaderParser> hparser_;
  std::optional<StringParser> sparser_;
  std::optional<StreamParser> bparser_;
  std::unique_ptr<BodySink> sink_;
  std::vector<char> chunk_;
  BodyMode mode_ = BodyMode::kMemory;
  util::MemoryBudget::Lease body_lease_;  // the share of the body being read into memory
  std::string refusal_method_;   // the request's method, route and project, for the log line of a refusal
  std::string refusal_route_;
  std::string refusal_project_;
  std::string refusal_user_;
  std::string share_address_;             // the client's address its share counts against
  size_t address_share_ = 0;              // what the share counts against that address
  size_t limit_ = 0;
  std::string remote_ip_;
  int remote_port_ = 0;
  bool keep_alive_ = true;
  bool on_pool_ = false;
  bool keep_ = false;
  bool head_ = false;
  bool chunked_ = false;
  unsigned version_ = 11;
  std::shared_ptr<InFlight> flight_;
  std::shared_ptr<BodySource> src_;
  std::vector<char> pull_buf_;
  std::string out_;
  size_t out_pos_ = 0;
  uint64_t wait_gen_ = 0;
  int file_fd_ = -1;
  int64_t file_off_ = 0;
  int64_t file_left_ = 0;
  std::chrono::steady_clock::time_point linger_until_;
  std::atomic<int64_t> deadline_{0};
  Server::Impl::HangupWatch hangup_watch_;
  LoopPool::Use use_;  // handed to the websocket that takes the connection over
  LoopPool::Use slot_;  // its place among the server's open connections (empty for one refused at the cap)
};

void Server::Impl::Accept() {
  // Each connection on a strand of its own: its steps never run at once, yet any pool thread may run them.
  if (!acceptor) return;
  auto& loop = pool.Next();
  acceptor->async_accept(asio::make_strand(loop.ioc),
                         [self = shared_from_this(), &loop](beast::error_code ec, tcp::socket sock) {
                           self->OnAccept(ec, std::move(sock), loop);
                         });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket sock, LoopPool::Loop& loop) {
  if (ec) {
    if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
    return AcceptFailed(ec);
  }
  // Whatever the new connection's start throws (out of memory) costs that connection only, never the acceptor.
  try {
    boost::system::error_code e;
    if (sock.set_option(tcp::no_delay(true), e)) log::Warn("http: no-delay refused: {}", e.message());
    const bool over = connection_cap > 0 && static_cast<size_t>(connections->load()) >= connection_cap;
    auto session = std::make_shared<Session>(std::move(sock), shared_from_this(), LoopPool::Use(loop),
                                             over ? LoopPool::Use() : LoopPool::Use(connections));
    if (over) {
      stats->refused_connections.fetch_add(1, std::memory_order_relaxed);
      ++cap_refused;
      if (const auto now = std::chrono::steady_clock::now(); now - cap_logged >= kAcceptLogInterval) {
        log::Warn("http: {} connections answered 503 past the cap of {} open connections since the last line",
                  cap_refused, connection_cap);
        cap_refused = 0;
        cap_logged = now;
      }
      session->RunRefused();
    } else {
      session->Run();
    }
  } catch (...) {
    ServerLogException("http accept");
  }
  if (!stopping.load()) Accept();
}

// A failed accept is counted and logged once a second at most, with how many failed since the line before. When
// the process itself ran out (descriptors, buffers, memory) the connection waits in the listen queue: accepting
// again at once would only fail again, so the acceptor rests for a moment and lets the closing connections give
// their descriptors back.
void Server::Impl::AcceptFailed(boost::system::error_code ec) {
  stats->accept_failures.fetch_add(1, std::memory_order_relaxed);
  ++accept_failed;
  const auto now = std::chrono::steady_clock::now();
  const bool exhausted = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                         ec == asio::error::no_memory || ec.value() == ENFILE;
  if (now - accept_logged >= kAcceptLogInterval) {
    log::Error("http accept: {} ({} failed accepts since the last line){}", ec.message(), accept_failed,
               exhausted ? "; accepting again in 100 ms" : "");
    accept_failed = 0;
    accept_logged = now;
  }
  if (stopping.load()) return;
  if (!exhausted) return Accept();
  if (!accept_pause) accept_pause.emplace(acceptor->get_executor());
  accept_pause->expires_after(kAcceptPause);
  accept_pause->async_wait([self = shared_from_this()](beast::error_code wait_ec) {
    if (!wait_ec && !self->stopping.load()) self->Accept();
  });
}

// ---- Server ----

Server::Server(std::shared_ptr<const Engine> engine, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->engine = std::move(engine);
  impl_->opts = std::move(opts);
  impl_->stats = impl_->opts.stats ? impl_->opts.stats : std::make_shared<TransportStats>();
}

Server::~Server() { Stop(std::chrono::milliseconds(0)); }

Status Server::Start() {
  auto& s = *impl_;
  if (s.started) return Fail(Errorf("http: server already started"));
  for (const auto& p : s.opts.trusted_proxies) {
    Proxy proxy;
    std::string addr = p;
    size_t slash = p.find('/');
    boost::system::error_code ec;
    if (slash != std::string::npos) {
      addr = p.substr(0, slash);
      try {
        proxy.prefix = static_cast<unsigned>(std::stoul(p.substr(slash + 1)));
      } catch (const std::exception&) {
        return Fail(Errorf("http: invalid trusted proxy " + p));
      }
    }
    proxy.net = asio::ip::make_address(addr, ec);
    if (ec) return Fail(Errorf("http: invalid trusted proxy " + p));
    unsigned max = proxy.net.is_v4() ? 32 : 128;
    if (slash == std::string::npos) proxy.prefix = max;
    if (proxy.prefix > max) return Fail(Errorf("http: invalid trusted proxy " + p));
    s.proxies.push_back(proxy);
  }

  size_t hw = UsableProcessors();
  size_t workers = s.opts.workers ? s.opts.workers : std::max<size_t>(16, hw * 4);
  size_t io = s.opts.io_threads ? s.opts.io_threads : hw;
  s.pool.Create(io);
  s.acceptor.emplace(asio::make_strand(s.pool.First().ioc));
  s.acceptor_use = LoopPool::Use(s.pool.First());

  boost::system::error_code ec;
  tcp::resolver resolver(s.pool.First().ioc);
  std::string host = s.opts.host.empty() ? std::string("0.0.0.0") : s.opts.host;
  auto results = resolver.resolve(host, std::to_string(s.opts.port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Fail(Errorf("listen tcp " + JoinHostPort(s.opts.host, s.opts.port) + ": " + ec.message()));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  auto fail = [&](const char* what) {
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
    return Fail(Errorf(std::string("listen tcp ") + JoinHostPort(s.opts.host, s.opts.port) + ": " + what + ": " +
                       ec.message()));
  };
  s.acceptor->open(ep.protocol(), ec);
  if (ec) return fail("open");
  s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  s.acceptor->bind(ep, ec);
  if (ec) return fail("bind");
  s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  s.port = s.acceptor->local_endpoint(ec).port();

  s.upload_dir = s.opts.upload_dir.empty() ? DefaultUploadDir() : s.opts.upload_dir;

  // The connections past the cap are answered 503; it stays under the descriptors the process may open, with a
  // quarter of them left for its stores, files and peers.
  s.connection_cap = s.opts.max_connections;
  if (rlimit fds{}; ::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY) {
    const size_t fit = std::max<size_t>(static_cast<size_t>(fds.rlim_cur) / 4 * 3, 16);
    s.connection_cap = s.connection_cap ? std::min(s.connection_cap, fit) : fit;
  }

  if (s.opts.handler_pool > 0) s.handler_pool.emplace(s.opts.handler_pool);
  s.started = true;
  s.Accept();
  s.pool.Run(workers, s.stats);
  s.reaper = std::thread([&s] { s.Reap(); });
  return Ok();
}

void Server::Stop(std::chrono::milliseconds grace) {
  auto& s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  s.stopping.store(true);
  {
    // The close runs on the acceptor's strand. It may run after this wait gave up (every thread of the first loop
    // held by handlers), so it owns what it touches: the state, and the promise it fulfils.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(s.acceptor->get_executor(), [impl = impl_, closed] {
      boost::system::error_code ec;
      impl->acceptor->close(ec);
      if (impl->accept_pause) impl->accept_pause->cancel();
      closed->set_value();
    });
    done.wait_for(std::chrono::seconds(5));
  }
  auto until = std::chrono::steady_clock::now() + grace;
  while (s.in_flight.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s.closing.store(true);
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lk(s.live_mu);
    for (auto& [k, t] : s.live) closers.push_back(t.closer);
  }
  for (auto& f : closers) f();

  // Give the closes a moment to run, then stop the loop for good.
  auto close_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < close_until) {
    {
      std::lock_guard lk(s.live_mu);
      if (s.live.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Handlers still running (past the grace) are waited for here: their threads are joined as they return.
  if (s.handler_pool) s.handler_pool->join();
  s.StopReaper();
  s.pool.Stop();
  // A websocket whose close did not run in time ends here, while its loop still exists: its close handler is
  // called (the application's hold on it, which it holds in turn, is released) and its waiting writes let go.
  std::vector<std::function<void()>> enders;
  {
    std::lock_guard lk(s.live_mu);
    for (auto& [k, t] : s.live) {
      if (t.ender) enders.push_back(t.ender);
    }
  }
  for (auto& f : enders) f();
  enders.clear();
  s.accept_pause.reset();
  s.acceptor.reset();
  s.pool.Release();
}

int Server::Port() const { return impl_->port; }

std::string Server::Address() const { return JoinHostPort(impl_->opts.host, impl_->port); }

const Engine& Server::engine() const { return *impl_->engine; }

const TransportStats& Server::Stats() const { return *impl_->stats; }

std::string DefaultUploadDir() {
  std::error_code tec;
  auto tmp = std::filesystem::temp_directory_path(tec);
  return ((tec ? std::filesystem::path("/tmp") : tmp) / "core-uploads").string();
}

}  // namespace core::http
