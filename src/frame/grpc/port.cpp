#include "frame/grpc/port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <grpcpp/server_posix.h>

#include "frame/log/log.h"

namespace core::grpcserver {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After a failed accept for want of descriptors, buffers or memory, the connection waits in the listen queue: an
// accept at once would only fail again, so the loop rests for a moment while closing connections give theirs back.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
// One line a second at most for the refusals and for the failed accepts, each with the count since the line before.
constexpr auto kLogInterval = std::chrono::seconds(1);
// How stale the count of open connections may be when the cap is reached; and in any case, once a second.
constexpr auto kRecountAtCap = std::chrono::milliseconds(50);
constexpr auto kRecount = std::chrono::seconds(1);
// Accepts taken at one wake-up before the loop looks at its other descriptors again.
constexpr int kAcceptBurst = 64;

bool OutOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// What tells the socket behind a descriptor apart from whatever later gets the same number: the kernel's socket
// cookie, unique for the life of the system, or, where the kernel has none, the inode.
uint64_t SocketIdentity(int fd) {
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) == 0 && len == sizeof cookie) return cookie;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) return (uint64_t{1} << 63) | static_cast<uint64_t>(st.st_ino);
  return 0;
}

std::string Describe(const addrinfo* ai) {
  char host[NI_MAXHOST] = {};
  char serv[NI_MAXSERV] = {};
  if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return std::strchr(host, ':') ? fmt::format("[{}]:{}", host, serv) : fmt::format("{}:{}", host, serv);
}

// A listening socket on one resolved address; the error number when it cannot be had.
int ListenOn(const addrinfo* ai, bool dual_stack, int* error) {
  const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  const int on = 1;
  const int off = 0;
  // A port left in TIME_WAIT by the last run is taken again; one that another process listens on is not (no
  // SO_REUSEPORT), and that is a failure of the start.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual_stack ? &off : &on, sizeof on);
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

std::string PeerHost(std::string_view peer) {
  if (peer.starts_with("fd:")) {
    int fd = -1;
    const auto digits = peer.substr(3);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), fd).ec != std::errc() || fd < 0) {
      return std::string(peer);
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::string(peer);
    if (addr.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
      return text;
    }
    if (addr.ss_family == AF_INET6) {
      const auto& a6 = reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        ::inet_ntop(AF_INET, a6.s6_addr + 12, text, sizeof text);
        return text;
      }
      ::inet_ntop(AF_INET6, &a6, text, sizeof text);
      return fmt::format("[{}]", text);
    }
    return std::string(peer);
  }
  std::string host(peer);
  if (auto colon = host.rfind(':'); colon != std::string::npos && colon > host.find(':')) host.resize(colon);
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (host.starts_with(scheme)) host.erase(0, scheme.size());
  }
  return host;
}

size_t ConnectionCap(int64_t configured, size_t limit, size_t open) {
  const size_t wanted = configured > 0 ? static_cast<size_t>(configured) : kDefaultMaxConnections;
  const size_t left = limit - limit / 4 * 3 > open ? limit - limit / 4 * 3 - open : 0;
  return std::min(wanted, std::max<size_t>(left / 2, 16));
}

size_t CurrentConnectionCap(int64_t configured) {
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0 || fds.rlim_cur == RLIM_INFINITY) {
    return configured > 0 ? static_cast<size_t>(configured) : kDefaultMaxConnections;
  }
  size_t open = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  return ConnectionCap(configured, static_cast<size_t>(fds.rlim_cur), open);
}

Result<std::unique_ptr<Port>> Port::Listen(const PortOptions& options) {
  std::unique_ptr<Port> port(new Port(options));
  port->options_.max_connections = std::max<size_t>(options.max_connections, 1);
  // An empty host is every address: one IPv6 socket that takes IPv4 too, as the library's "[::]" does.
  const bool every = options.host.empty() || options.host == "::" || options.host == "[::]";
  std::string host = every ? "::" : options.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string where = fmt::format("{}:{}", options.host, options.port);

  int64_t number = options.port;
  for (const std::string& h : every ? std::vector<std::string>{host, "0.0.0.0"} : std::vector<std::string>{host}) {
    // Every address of the host, on the same port: the first bind picks it when none is configured.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(h.c_str(), std::to_string(number).c_str(), &hints, &found); rc != 0) {
      if (every) continue;
      return Fail(Errorf(fmt::format("grpc server cannot resolve {}: {}", where, ::gai_strerror(rc))));
    }
    int error = 0;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      if (number != 0 && ai->ai_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port = htons(static_cast<uint16_t>(number));
      } else if (number != 0) {
        reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port = htons(static_cast<uint16_t>(number));
      }
      const int fd = ListenOn(ai, every, &error);
      if (fd < 0) {
        // A port in use is a failure; an address family the machine lacks is only one address less.
        if (error == EADDRINUSE || error == EACCES) {
          const std::string text =
              fmt::format("grpc server cannot listen on {}: {}", Describe(ai), std::strerror(error));
          ::freeaddrinfo(found);
          return Fail(Errorf(text));
        }
        continue;
      }
      port->listeners_.push_back(fd);
      if (number == 0) number = BoundPort(fd);
    }
    ::freeaddrinfo(found);
    // The dual-stack socket took IPv4 as well; the IPv4 one is for a machine without IPv6.
    if (every && !port->listeners_.empty()) break;
  }
  if (port->listeners_.empty() || number == 0) {
    return Fail(Errorf(fmt::format("grpc server cannot listen on {}", where)));
  }
  port->port_ = static_cast<int>(number);
  port->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (port->wake_ < 0) return Fail(Errorf(fmt::format("grpc server: eventfd: {}", std::strerror(errno))));
  return port;
}

Port::~Port() {
  Stop();
  for (int fd : listeners_) ::close(fd);
  if (wake_ >= 0) ::close(wake_);
}

void Port::Serve(grpc::Server* server) {
  if (loop_.joinable() || stopping_.load()) return;
  server_ = server;
  loop_ = std::thread([this] { Loop(); });
}

void Port::Stop() {
  if (stopping_.exchange(true)) return;
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  if (loop_.joinable()) loop_.join();
  for (const auto& w : waiting_) ::close(w.fd);
  waiting_.clear();
  served_.clear();
  open_.store(0);
}

PortStats Port::Stats() const {
  return PortStats{open_.load(), refused_.load(), silent_.load(), accept_failures_.load()};
}

void Port::Loop() {
  pthread_setname_np(pthread_self(), "grpc_accept");
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    auto now = SteadyClock::now();
    Count(now, false);
    const bool resting = now < rest_until_;
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    if (!resting) {
      for (int l : listeners_) fds.push_back({l, POLLIN, 0});
    }
    const size_t first_waiting = fds.size();
    for (const auto& w : waiting_) fds.push_back({w.fd, POLLIN | POLLRDHUP, 0});

    // Until the next thing to do: the end of a rest, the first wait to run out (they run out in accept order),
    // the next count.
    auto next = counted_ + kRecount;
    if (resting) next = std::min(next, rest_until_);
    if (!waiting_.empty()) next = std::min(next, waiting_.front().until);
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait_ms, 0, 1000)));
    if (rc < 0 && errno != EINTR) {
      log::Error("grpc accept: poll: {}", std::strerror(errno));
      std::this_thread::sleep_for(kAcceptRest);
      continue;
    }
    if (stopping_.load()) break;
    now = SteadyClock::now();

    // Connections that sent their first bytes go to the server; the silent ones past their wait and the ones the
    // caller already hung up are closed here.
    if (rc > 0) {
      size_t kept = 0;
      for (size_t i = 0; i < waiting_.size(); ++i) {
        const short ev = fds[first_waiting + i].revents;
        if (ev & POLLIN) {
          HandOver(waiting_[i].fd);
        } else if (ev & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) {
          ::close(waiting_[i].fd);
        } else {
          waiting_[kept++] = waiting_[i];
        }
      }
      waiting_.resize(kept);
    }
    while (!waiting_.empty() && waiting_.front().until <= now) {
      ::close(waiting_.front().fd);
      waiting_.erase(waiting_.begin());
      silent_.fetch_add(1, std::memory_order_relaxed);
    }
    if (rc > 0 && !resting) {
      for (size_t i = 0; i < listeners_.size(); ++i) {
        if (fds[1 + i].revents & POLLIN) AcceptFrom(listeners_[i], now);
        if (now < rest_until_) break;
      }
    }
    open_.store(Held(), std::memory_order_relaxed);
    // The refusals folded since the last line are told once the second is over, even when no more come.
    LogRefused(now);
  }
}

void Port::AcceptFrom(int listener, SteadyClock::time_point now) {
  for (int taken = 0; taken < kAcceptBurst && !stopping_.load(); ++taken) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // The caller went away before it was taken: that connection only.
      if (error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
      return AcceptFailed(error, now);
    }
    // The kernel handed out this number again: the connection the server held under it has been closed.
    served_.erase(fd);
    if (Held() >= options_.max_connections) Count(now, true);
    if (Held() >= options_.max_connections) {
      ::close(fd);
      Refused(now);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    waiting_.push_back(Waiting{fd, now + options_.first_bytes_wait});
  }
}

void Port::HandOver(int fd) {
  // The identity is taken first: once handed over, the server may close the descriptor at any moment.
  const uint64_t identity = SocketIdentity(fd);
  served_[fd] = identity;
  grpc::AddInsecureChannelFromFd(server_, fd);
}

void Port::Count(SteadyClock::time_point now, bool force) {
  if (now - counted_ < (force ? kRecountAtCap : kRecount)) return;
  counted_ = now;
  for (auto it = served_.begin(); it != served_.end();) {
    if (it->second == 0 || SocketIdentity(it->first) != it->second) {
      it = served_.erase(it);
    } else {
      ++it;
    }
  }
  open_.store(Held(), std::memory_order_relaxed);
}

void Port::Refused(SteadyClock::time_point now) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  ++refused_since_;
  LogRefused(now);
}

void Port::LogRefused(SteadyClock::time_point now) {
  if (refused_since_ > 0 && now - refused_logged_ >= kLogInterval) {
    log::Warn("grpc: {} connections closed past the cap of {} open connections since the last line", refused_since_,
              options_.max_connections);
    refused_since_ = 0;
    refused_logged_ = now;
  }
}

void Port::AcceptFailed(int error, SteadyClock::time_point now) {
  accept_failures_.fetch_add(1, std::memory_order_relaxed);
  ++failed_since_;
  const bool exhausted = OutOfResources(error);
  if (now - failure_logged_ >= kLogInterval) {
    const std::string text =
        fmt::format("grpc accept: {} ({} failed accepts since the last line){}", std::strerror(error), failed_since_,
                    exhausted ? "; accepting again in 100 ms" : "");
    // Running out under load is a refusal, not a fault of the process.
    if (exhausted) {
      log::Warn("{}", text);
    } else {
      log::Error("{}", text);
    }
    failed_since_ = 0;
    failure_logged_ = now;
  }
  // Any failure rests the loop: one that is not about resources would otherwise repeat at once, as often as poll
  // reports the listener readable.
  rest_until_ = now + kAcceptRest;
}

}  // namespace core::grpcserver
