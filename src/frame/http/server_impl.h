// The server's state (Server::Impl) and what its connections share of it; private to the files of the transport.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frame/http/context.h"
#include "frame/http/engine.h"
#include "frame/http/loop_pool.h"
#include "frame/http/server.h"
#include "util/memory_budget.h"

namespace core::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// The "Date" header, rebuilt once a second per thread.
const std::string& HttpDate();

// A trusted proxy's network.
struct Proxy {
  asio::ip::address net;
  unsigned prefix = 0;
};

// Whether the address lies within the network (a v4 address mapped into v6 matches its v4 network).
bool InRange(const asio::ip::address& a, const Proxy& p);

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
  // What the websockets' messages being read hold, together (ServerOptions::websocket_read_total_bytes).
  util::MemoryBudget reads{0};
  // The reads refused for the budget since the last log line, and when it was written: one line a second at most
  // however many clients a storm brings.
  std::mutex read_refused_mu;
  uint64_t read_refused_unlogged = 0;
  std::chrono::steady_clock::time_point read_refused_logged{};
  void ReadRefused(const std::string& remote, size_t wanted);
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
  void Reap();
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

}  // namespace core::http
