// A relay in front of a PostgreSQL server of the test's own that loses the answer of a write the server has made:
// the client's connection closes after the server committed, before the client hears of it. A client that then
// writes the same row again meets it; one that must never write twice has to find out what was stored.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace core::sql::testing {

// Forwards 127.0.0.1:port() to the server on 127.0.0.1 and reads the client's messages as they pass. Once armed by
// LoseAnswer, the n-th commit of a write (INSERT, UPDATE, DELETE, or a WITH that inserts) whose statement text holds
// the marker reaches the server, which makes it; the answer is read from the server and dropped, and both
// connections are closed. A commit is the COMMIT of a transaction that ran such a statement, or the statement itself
// outside a transaction.
class LostAnswerRelay {
 public:
  explicit LostAnswerRelay(int target_port) : target_port_(target_port), port_(core::testing::FreePort()) {
    listen_fd_ = core::testing::ListenLoopback(port_);
    EXPECT_GE(listen_fd_, 0) << "cannot listen on " << port_;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~LostAnswerRelay() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> pumps;
    {
      std::lock_guard lk(mu_);
      for (auto& l : links_) l->Shut();
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
  }
  LostAnswerRelay(const LostAnswerRelay&) = delete;
  LostAnswerRelay& operator=(const LostAnswerRelay&) = delete;

  int port() const { return port_; }

  // Arms the relay: the `nth` commit from now of a write naming `marker` loses its answer.
  void LoseAnswer(std::string marker, int nth = 1) {
    std::lock_guard lk(mu_);
    marker_ = std::move(marker);
    countdown_ = nth;
  }
  // The answers lost so far (the server had made each of those writes).
  int Lost() const { return lost_.load(); }

 private:
  // One client connection and its connection to the server.
  struct Link {
    int client = -1;
    int server = -1;
    std::atomic<bool> swallow{false};  // the server's answer is read and dropped until it is ready again
    std::atomic<bool> shut{false};
    // The client's side, read by its pump only.
    std::string in;
    bool startup = true;
    bool in_tx = false;
    bool wrote = false;                             // the open transaction ran a statement naming the marker
    std::map<std::string, std::string> statements;  // prepared statement name -> text
    void Shut() {
      if (shut.exchange(true)) return;
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    }
    ~Link() {
      ::close(client);
      ::close(server);
    }
  };

  void Accept() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int in = ::accept(listen_fd_, nullptr, nullptr);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_port_));
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      // Small messages pass as they come: no waiting for the acknowledgement of the one before.
      int one = 1;
      ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto link = std::make_shared<Link>();
      link->client = in;
      link->server = out;
      std::lock_guard lk(mu_);
      links_.push_back(link);
      pumps_.emplace_back([this, link] { FromClient(*link); });
      pumps_.emplace_back([this, link] { FromServer(*link); });
    }
  }

  // Waits until the socket has something to read; false when the relay or the link is closing.
  bool Readable(const Link& l, int fd) const {
    for (;;) {
      if (stop_ || l.shut) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0) return false;
    }
  }

  static bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      auto sent = ::send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }

  static uint32_t Be32(const std::string& s, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
  }
  // The NUL-ended text at `at` of a message body, and where the next one begins.
  static std::string Text(const std::string& body, size_t& at) {
    size_t end = body.find('\0', at);
    if (end == std::string::npos) end = body.size();
    std::string t = body.substr(at, end - at);
    at = end + 1;
    return t;
  }

  // The statement a message runs: the text of a simple query, of a statement parsed unnamed, or of the prepared
  // statement a bind names. Empty for every other message.
  static std::string Statement(Link& l, char type, const std::string& body) {
    size_t at = 0;
    if (type == 'Q') return Text(body, at);
    if (type == 'P') {
      const std::string name = Text(body, at);
      std::string text = Text(body, at);
      if (!name.empty()) {
        l.statements[name] = text;
        return {};  // run by the binds that name it
      }
      return text;
    }
    if (type == 'B') {
      Text(body, at);  // the portal
      auto it = l.statements.find(Text(body, at));
      return it == l.statements.end() ? std::string() : it->second;
    }
    return {};
  }

  // Whether the statement about to pass commits a write naming the marker, the one whose answer is to be lost.
  bool Commits(Link& l, const std::string& statement) {
    if (statement.empty()) return false;
    const bool begin = statement.starts_with("BEGIN") || statement.starts_with("START TRANSACTION");
    const bool end = statement.starts_with("COMMIT") || statement.starts_with("ROLLBACK");
    std::lock_guard lk(mu_);
    const bool writes = statement.starts_with("INSERT") || statement.starts_with("UPDATE") ||
                        statement.starts_with("DELETE") ||
                        (statement.starts_with("WITH") && statement.find("INSERT INTO") != std::string::npos);
    const bool names = writes && !marker_.empty() && statement.find(marker_) != std::string::npos;
    bool commit = false;
    if (begin) {
      l.in_tx = true;
      l.wrote = false;
    } else if (end) {
      commit = l.in_tx && l.wrote && statement.starts_with("COMMIT");
      l.in_tx = false;
      l.wrote = false;
    } else if (names) {
      if (l.in_tx) {
        l.wrote = true;
      } else {
        commit = true;
      }
    }
    if (!commit || countdown_ <= 0) return false;
    return --countdown_ == 0;
  }

  void FromClient(Link& l) {
    char buf[16384];
    while (Readable(l, l.client)) {
      auto n = ::read(l.client, buf, sizeof buf);
      if (n <= 0) break;
      l.in.append(buf, static_cast<size_t>(n));
      // The whole messages read go on together (the startup ones carry no type byte); the answer to lose is
      // swallowed from before its statement reaches the server.
      size_t at = 0;
      for (;;) {
        const size_t head = l.startup ? 0 : 1;
        if (l.in.size() < at + head + 4) break;
        const size_t size = head + Be32(l.in, at + head);
        if (l.in.size() < at + size) break;
        if (l.startup) {
          // An SSL or GSS encryption request (refused by the server's 'N') comes before the startup message.
          const uint32_t code = size >= 8 ? Be32(l.in, at + 4) : 0;
          l.startup = code == 80877103 || code == 80877104;
        } else if (Commits(l, Statement(l, l.in[at], l.in.substr(at + 5, size - 5)))) {
          l.swallow = true;
        }
        at += size;
      }
      if (!SendAll(l.server, l.in.data(), at)) break;
      l.in.erase(0, at);
    }
    l.Shut();
  }

  void FromServer(Link& l) {
    char buf[16384];
    std::string dropped;  // the lost answer, read up to its ReadyForQuery
    while (Readable(l, l.server)) {
      auto n = ::read(l.server, buf, sizeof buf);
      if (n <= 0) break;
      if (!l.swallow) {
        if (!SendAll(l.client, buf, static_cast<size_t>(n))) break;
        continue;
      }
      // The client asked nothing since the answer before, which it has read whole: the lost answer starts here.
      dropped.append(buf, static_cast<size_t>(n));
      for (size_t at = 0; at + 5 <= dropped.size();) {
        if (dropped[at] == 'Z') {
          ++lost_;
          l.Shut();
          return;
        }
        at += 1 + Be32(dropped, at + 1);
      }
    }
    l.Shut();
  }

  const int target_port_;
  const int port_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> pumps_;
  std::string marker_;
  int countdown_ = 0;
  std::atomic<int> lost_{0};
};

}  // namespace core::sql::testing
