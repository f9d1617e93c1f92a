// The server: the trusted-proxy address rules, the reaper of stalled connections, the acceptor, start and the
// graceful stop.
#include "frame/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "frame/base/processors.h"
#include "frame/http/server_impl.h"
#include "frame/http/session.h"
#include "frame/log/log.h"

namespace core::http {

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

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

void Server::Impl::Reap() {
  auto shortest = std::min(opts.idle_timeout, opts.header_timeout);
  auto tick = std::clamp<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(shortest) / 4,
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
  impl_->reads.SetLimit(impl_->opts.websocket_read_total_bytes);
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

size_t Server::WebsocketReadsHeld() const { return impl_->reads.Held(); }

std::string DefaultUploadDir() {
  std::error_code tec;
  auto tmp = std::filesystem::temp_directory_path(tec);
  return ((tec ? std::filesystem::path("/tmp") : tmp) / "core-uploads").string();
}

}  // namespace core::http
