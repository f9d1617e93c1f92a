// A loopback stand-in for the Flux query endpoint of an InfluxDB 2 server (no InfluxDB 2 server is packaged for
// the distribution these tests run on). It records every request it receives and answers as the server does:
// annotated CSV, the server's error tables, and for a wrong login status 401 with its JSON error document. It can
// stall (accept, read, never answer) and stop (nothing listens on its port) and start again on the same port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core::tsdb::testing {

class FluxServer {
 public:
  struct Request {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  struct Reply {
    int status = 200;
    std::string content_type = "text/csv; charset=utf-8";
    std::string body;
  };
  using Handler = std::function<Reply(const Request&)>;

  // The login the server accepts ("Basic" credentials); any other answers 401 as InfluxDB 2 does.
  FluxServer(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {
    Start();
  }
  ~FluxServer() { Stop(); }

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
  // Nothing listens afterwards; stalled connections are closed.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

  int Port() const { return port_; }
  void Answer(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  void SetPassword(std::string p) {
    std::lock_guard lock(mu_);
    password_ = std::move(p);
  }
  void Stall(bool on) { stall_ = on; }
  std::vector<Request> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }

  // An annotated-CSV table as the server writes it: the annotation rows, the header and the rows, CRLF line ends.
  static std::string Table(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out + "\r\n";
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

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
    }
  }

  // Reads one request (headers, then Content-Length bytes), records it and answers; stalled: keeps the connection.
  void Serve(int c) {
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[8192];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
      head_end = in.find("\r\n\r\n");
    }
    Request r;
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
    Reply reply;
    {
      std::lock_guard lock(mu_);
      received_.push_back(r);
      if (r.Header("authorization") != "Basic " + Base64(user_ + ":" + password_)) {
        reply = {401, "application/json; charset=utf-8", R"({"code":"unauthorized","message":"unauthorized access"})"};
      } else if (handler_) {
        reply = handler_(r);
      }
    }
    if (stall_) {
      held_.push_back(c);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body;
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(c);
  }

  std::string user_, password_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, stall_{false};
  std::thread thread_;
  std::vector<int> held_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Request> received_;
};

}  // namespace core::tsdb::testing
