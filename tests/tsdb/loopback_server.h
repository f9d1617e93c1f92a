// What the loopback stand-ins of the tests share: a listening socket on 127.0.0.1 that keeps its port across a
// stop and a start, the accept loop on a thread of its own, connection threads that a stop ends, the stall control
// (requests are read and never answered while it is on), and the reading and writing of plain HTTP/1.1 exchanges.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace core::tsdb::testing {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  // A server stops in its own destructor (the accept loop calls into it).
  virtual ~LoopbackServer() = default;

  // Listens again (on the port of the last start, a free one the first time) and accepts until Stop.
  void Start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
  }
  // Nothing listens afterwards; the connection threads are ended (the connections a server tracks are shut down
  // first) and Dropped closes what the server still holds.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    cv_.notify_all();
    thread_.join();
    ::close(fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers) t.join();
    Dropped();
  }

  int Port() const { return port_; }
  // Stalled: every request is read (and recorded) and never answered, until Stall(false) or Stop.
  void Stall(bool on) {
    stall_ = on;
    cv_.notify_all();
  }

  static std::string Base64(const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
      uint32_t v = uint8_t(in[i]) << 16;
      out += k[(v >> 18) & 63];
      out += k[(v >> 12) & 63];
      out += "==";
    } else if (i + 2 == in.size()) {
      uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
      out += k[(v >> 18) & 63];
      out += k[(v >> 12) & 63];
      out += k[(v >> 6) & 63];
      out += '=';
    }
    return out;
  }

  struct HttpRequest {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

 protected:
  // A new connection, on the accept thread: served there, or handed to Spawn.
  virtual void Accepted(int c) = 0;
  // After Stop has ended every connection thread.
  virtual void Dropped() {}

  // Serves `c` on a thread of its own that Stop waits for; `track` has Stop shut the connection down first (for
  // servers that keep connections open between requests), the server then removing it with Untrack.
  template <typename F>
  void Spawn(int c, bool track, F serve) {
    std::lock_guard lock(mu_);
    if (track) conns_.insert(c);
    workers_.emplace_back(std::move(serve));
  }
  void Untrack(int c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }
  size_t Tracked() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  // Waits while the server is stalled, then for `hold`; false when the server stops meanwhile.
  bool Wait(std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !stall_ || stop_; });
    if (hold.count() > 0) cv_.wait_for(lock, hold, [&] { return stop_.load(); });
    return !stop_;
  }

  static void SendAll(int c, const std::string& out) {
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Reads one request: the head, then Content-Length bytes of body; nothing when the connection ends (or the
  // receive timeout passes) before the head is whole.
  static std::optional<HttpRequest> ReadHttp(int c, int timeout_seconds) {
    timeval tv{timeout_seconds, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[8192];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in.append(buf, static_cast<size_t>(n));
      head_end = in.find("\r\n\r\n");
    }
    HttpRequest r;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    for (size_t at = line_end; at != std::string::npos && at < head.size();) {
      size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    const size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = in.substr(head_end + 4);
    while (r.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    return r;
  }

  // Writes an HTTP/1.1 answer that closes the connection.
  static void SendHttp(int c, int status, const std::string& content_type, const std::string& body) {
    SendAll(c, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  std::atomic<bool> stop_{false}, stall_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Accepted(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::set<int> conns_;
};

}  // namespace core::tsdb::testing
