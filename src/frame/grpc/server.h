// The core's gRPC server: the unary chain, the message-size limit, health checking, reflection and the router's
// services on one listening address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/config/config.h"
#include "frame/grpc/router.h"
#include "frame/grpc/token_check.h"
#include "frame/ratelimit/limiter.h"

namespace grpc {
class Server;
}
namespace core::i18n {
class Bundles;
}
namespace core::trace {
class Provider;
}

namespace core::grpcserver {

class UnaryChain;
class UnaryAdmission;
class ServiceBase;
class Port;
struct UnaryRuns;
struct PortStats;

struct ServerOptions {
  std::string host;
  int64_t port = 0;             // 0: a free port (tests)
  int64_t timeout_seconds = 0;  // per unary call; 0: none
  int64_t limit_mib = 0;        // largest message either way; 0: 16 MiB
  std::string locale_dir;       // the error translation exists only when this directory exists
  // The translation bundles loaded once for both servers; when set, `locale_dir` is not read again.
  std::shared_ptr<const i18n::Bundles> bundles;
  GrpcTokenCheck token_check;
  GrpcRightsCheck rights_check;
  // The per-project rate limit: installed when a limiter is handed in and `RateLimiter.Enable` is set, at
  // `RateLimiter.Count` calls per second.
  std::shared_ptr<ratelimit::Limiter> limiter;
  bool rate_limit_enable = false;
  int64_t rate_limit_count = 0;
  std::shared_ptr<trace::Provider> tracer;
  // The threads. Unary calls are callbacks of the library: its own polling threads receive them and run their
  // handlers in place while enough of them are left polling, else a handler thread runs them (see
  // frame/grpc/service_base.h). `threads` is the ceiling of the handler threads and, apart, of the synchronous
  // server's threads, which serve the streams and the health and reflection services (0: 16 per usable processor,
  // at least 256). Of those, `pollers` wait for calls at most (0: 2), on `completion_queues` queues (0: 1), and a
  // new one starts when fewer than `idle_pollers` wait on a queue (0: 1).
  int64_t threads = 0;
  int64_t pollers = 0;
  int64_t idle_pollers = 0;
  int64_t completion_queues = 0;
  // Connections open at once (`Server.GRPC.MaxConnections`); the one past it is closed as soon as it is accepted.
  // 0: 1000. Always kept under what the descriptor limit leaves beside HTTP's share (frame/grpc/port.h).
  int64_t max_connections = 0;
  // How long an accepted connection may stay silent before it is closed; 0: 10 s (tests shorten it).
  std::chrono::milliseconds first_bytes_wait{0};

  // Host, port, timeout, limit, connection cap, locale directory and the rate-limit switch from `Server.GRPC`,
  // `LocaleDir` and `RateLimiter`.
  static ServerOptions FromConfig(const config::Config& c);
};

class GrpcServer {
 public:
  // Builds the chain; fails when the locale directory exists but cannot be loaded (which stops the start).
  static Result<std::unique_ptr<GrpcServer>> Create(ServerOptions options);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // The chain the providers serve through; built before them.
  const UnaryChain& Chain() const { return *chain_; }

  // Registers the router's services and starts serving; fails when the address cannot be bound.
  Status Start(GrpcRouter& router);
  // Stops accepting calls, lets running calls finish for a short while, then cancels them.
  void Stop();

  // The bound port (after Start).
  int Port() const { return port_; }
  std::string Address() const;

  // This server's unary calls so far (zeros before Start), and its port's connections.
  UnaryRuns UnaryCounts() const;
  PortStats Connections() const;

  static int64_t MessageLimitBytes(int64_t limit_mib);
  // host:port, the host in brackets when it holds a colon; an empty host listens on every address.
  static std::string ListenAddress(const std::string& host, int64_t port);

 private:
  explicit GrpcServer(ServerOptions options, std::unique_ptr<UnaryChain> chain);

  ServerOptions options_;
  std::unique_ptr<UnaryChain> chain_;
  // The unary admission and the services bound to it, while the server serves.
  std::unique_ptr<UnaryAdmission> admission_;
  std::vector<ServiceBase*> bound_;
  std::unique_ptr<grpcserver::Port> listener_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace core::grpcserver
