// The gRPC port: an accept loop of the core's own that hands each connection to the server
// (grpc::AddInsecureChannelFromFd). The library's listener (gRPC 1.51) holds no cap on connections, and the first
// accept that fails for want of a descriptor ends it for good ("Failed accept4: Too many open files", nothing
// accepted afterwards). This one keeps the connections under a cap, rests after such a failure and accepts again
// once descriptors are back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frame/base/error.h"

namespace grpc {
class Server;
}

namespace core::grpcserver {

// The connections one port holds at most: `configured` (0: kDefaultMaxConnections), and never more than half of
// what a descriptor limit of `limit` leaves once the HTTP server's three quarters and the `open` descriptors the
// process holds already are taken (at least 16). The other half is the reserve for what the process opens later:
// store connections, files, peers. CurrentConnectionCap reads both from the process.
inline constexpr size_t kDefaultMaxConnections = 1000;
size_t ConnectionCap(int64_t configured, size_t limit, size_t open);
size_t CurrentConnectionCap(int64_t configured);

// The caller's address without port or scheme, as the HTTP edge names it ("127.0.0.1", "[::1]"), from the library's
// peer text: "ipv4:127.0.0.1:5000" and "ipv6:[::1]:5000" as the library writes them, and "fd:12" for a connection a
// Port handed over by descriptor, whose address is read from the socket (an IPv4 caller on the dual-stack socket
// is named by its IPv4 address, as the library's own listener names it).
std::string PeerHost(std::string_view peer);

struct PortOptions {
  std::string host;  // empty: every address, IPv6 and IPv4
  int64_t port = 0;  // 0: a free port
  size_t max_connections = kDefaultMaxConnections;
  // A connection that has sent nothing this long after it was accepted is closed: a gRPC client sends its preface
  // at once, and a silent one would otherwise hold its place under the cap for as long as it stays open.
  std::chrono::milliseconds first_bytes_wait{std::chrono::seconds(10)};
};

struct PortStats {
  uint64_t open = 0;             // connections held now (waiting for their first bytes or served), as last counted
  uint64_t refused = 0;          // closed at once past the cap
  uint64_t silent = 0;           // closed after sending nothing within the wait
  uint64_t accept_failures = 0;  // accepts that failed (descriptors, buffers or memory out)
};

class Port {
 public:
  // Binds and listens; fails when the address cannot be had (a port another process holds included).
  static Result<std::unique_ptr<Port>> Listen(const PortOptions& options);
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  int Number() const { return port_; }
  size_t Cap() const { return options_.max_connections; }

  // Starts accepting for the server, which must outlive Stop.
  void Serve(grpc::Server* server);
  // Stops accepting and closes the connections not yet handed over; the ones handed over end with the server.
  void Stop();

  PortStats Stats() const;

 private:
  explicit Port(PortOptions options) : options_(std::move(options)) {}

  struct Waiting {
    int fd;
    std::chrono::steady_clock::time_point until;
  };

  void Loop();
  void AcceptFrom(int listener, std::chrono::steady_clock::time_point now);
  void AcceptFailed(int error, std::chrono::steady_clock::time_point now);
  void Refused(std::chrono::steady_clock::time_point now);
  void LogRefused(std::chrono::steady_clock::time_point now);
  void HandOver(int fd);
  // Forgets the connections the server has closed since the last count; at most once per interval unless forced.
  void Count(std::chrono::steady_clock::time_point now, bool force);
  size_t Held() const { return waiting_.size() + served_.size(); }

  PortOptions options_;
  std::vector<int> listeners_;
  int wake_ = -1;  // an eventfd: Stop's signal to the loop
  int port_ = 0;
  grpc::Server* server_ = nullptr;
  std::thread loop_;
  std::atomic<bool> stopping_{false};

  // The loop's own state: connections waiting for their first bytes, and the ones handed to the server by
  // descriptor with the socket's identity, since the library tells nobody when it closes one.
  std::vector<Waiting> waiting_;
  std::unordered_map<int, uint64_t> served_;
  std::chrono::steady_clock::time_point counted_{};
  std::chrono::steady_clock::time_point rest_until_{};
  std::chrono::steady_clock::time_point refused_logged_{};
  std::chrono::steady_clock::time_point failure_logged_{};
  uint64_t refused_since_ = 0;
  uint64_t failed_since_ = 0;

  std::atomic<uint64_t> open_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> silent_{0};
  std::atomic<uint64_t> accept_failures_{0};
};

}  // namespace core::grpcserver
