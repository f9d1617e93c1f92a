// Shared helpers of the etcd client tests: the endpoint, a TCP relay that can be cut, unique key prefixes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/wait.h"

namespace core::etcd::testing {

using core::testing::FreePort;

// Gives the etcd tests a server address, key prefixes that keep runs apart, and a relay that can
// break connections on demand. In the relay one acceptor thread dials the target for each accepted
// client and starts two pump threads, one per direction. They share stop_, which ends the loops,
// while the descriptor list is kept under mu_. A cut joins the acceptor first, since that is the
// thread that adds pumps.
inline std::string Endpoint() {
  const char* v = std::getenv("CORE_TEST_ETCD_ENDPOINT");
  EXPECT_TRUE(v != nullptr && *v) << "CORE_TEST_ETCD_ENDPOINT is not set: run `source <(scripts/services.sh env)` "
                                     "and start the services";
  // A null pointer must not reach std::string; the failure is already recorded, so the caller gets
  // an empty text.
  return v ? std::string(v) : std::string();
}

// host and port of an "http://host:port" endpoint.
inline std::pair<std::string, int> HostPort(const std::string& endpoint) {
  auto rest = endpoint.substr(endpoint.find("://") == std::string::npos ? 0 : endpoint.find("://") + 3);
  auto colon = rest.rfind(':');
  return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

using ::core::testing::WaitUntil;

// A key prefix of this run: "/core-test/<word><pid>-<n>/".
inline std::string Prefix(const std::string& word) {
  static std::atomic<int> n{0};
  // The counter parts calls within one process; the closing slash keeps a prefix ending "-1/" from
  // also covering "-10/".
  return "/core-test/" + word + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007) + "-" +
         std::to_string(n++) + "/";
}

// Forwards 127.0.0.1:port to the target. Cut() drops every connection and stops listening, Resume() listens again
// on the same port: the client sees its server vanish and come back.
class Relay {
 public:
  Relay(std::string target_host, int target_port)
      : host_(std::move(target_host)), target_port_(target_port), port_(FreePort()) {
    Resume();
  }
  ~Relay() { Cut(); }
  int port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Resume() {
    // Cutting first lets this be called on a running relay too. stop_ must be false again before
    // the acceptor starts, or its loop would return at once.
    Cut();
    stop_ = false;
    listen_fd_ = core::testing::ListenLoopback(port_);
    EXPECT_GE(listen_fd_, 0) << "cannot listen on " << port_;
    acceptor_ = std::thread([this] { Accept(); });
  }

  void Cut() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    {
      std::lock_guard lk(mu_);
      // Only a shutdown here: the pumps still use these numbers, and a closed one could be handed
      // out again. Closing waits until they are joined.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    pumps_.clear();
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ when no client arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      int in = ::accept(listen_fd_, nullptr, nullptr);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
      a.sin_port = htons(static_cast<uint16_t>(target_port_));
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      std::lock_guard lk(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      pumps_.emplace_back([this, in, out] { Pump(in, out); });
      pumps_.emplace_back([this, in, out] { Pump(out, in); });
    }
  }

  void Pump(int from, int to) {
    char buf[16384];
    while (!stop_) {
      pollfd p{from, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r == 0) continue;
      if (r < 0) break;
      auto n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process.
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  std::string host_;
  int target_port_;
  int port_;
  std::atomic<bool> stop_{false};
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

}  // namespace core::etcd::testing
