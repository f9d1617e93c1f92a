// The HTTP benchmark server: the engine with the whole middleware chain and a few routes, until SIGINT/SIGTERM.
//   http_bench_server <config.yaml> <port> [ratelimit]
// and, with BENCH_GRPC_PORT set, the gRPC server on that port with one small unary method through the whole unary
// chain: core.AppService/Get answers the time in milliseconds, like /core/time (every caller passes the caller check).
//   http_bench_server grpc-load <grpc-port> <seconds> <clients> <separate|shared> <server-pid>
// calls that method from <clients> clients with one call in flight each (after 5 s unmeasured), driven
// asynchronously by BENCH_GRPC_CLIENT_THREADS threads (4), and prints the rate, the p99, the server's processor time
// per call and its own. BENCH_GRPC_THREADS, BENCH_GRPC_POLLERS, BENCH_GRPC_IDLE_POLLERS and BENCH_GRPC_QUEUES
// override the gRPC server's thread ceiling, pollers, idle pollers and completion queues.
//
//   GET /core/time                 answers like /core/time (no waiting)
//   GET /core/bench/sleep          sleeps 2 ms, then answers (a handler that blocks briefly)
//   GET /core/bench/sql            one PostgreSQL round trip (SELECT 1 through libpq, BENCH_PG conninfo)
//   GET /core/fileServer/*filepath the static file route over BENCH_FILES (a folder)
//
// With "ratelimit" the per-project limit is on (RateLimiter.Count from the file, at least 1000000 so that nothing
// is refused), over the Redis of Redis.Addrs.
// BENCH_IO_THREADS and BENCH_WORKERS (environment) override the transport's loops and spare threads;
// BENCH_HANDLER_POOL=<n> runs the handlers on a bounded pool of n threads instead (the measured alternative).
#include <libpq-fe.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../grpc_load.h"
#include "core/core.grpc.pb.h"
#include "frame/config/config.h"
#include "frame/grpc/provider.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/http/http_server.h"
#include "frame/http/reply.h"
#include "frame/log/log.h"
#include "frame/ratelimit/limiter.h"
#include "frame/redis/redis.h"
#include "media/static_files.h"
#include "rpc/reply.h"

namespace {

// A fixed set of PostgreSQL connections, taken one per request.
class PgPool {
 public:
  PgPool(const std::string& conninfo, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      PGconn* c = PQconnectdb(conninfo.c_str());
      if (PQstatus(c) != CONNECTION_OK) {
        std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(c));
        PQfinish(c);
        break;
      }
      idle_.push_back(c);
    }
  }
  ~PgPool() {
    for (auto* c : idle_) PQfinish(c);
  }
  bool ok() const { return !idle_.empty(); }
  bool SelectOne() {
    PGconn* c = nullptr;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !idle_.empty(); });
      c = idle_.back();
      idle_.pop_back();
    }
    PGresult* r = PQexec(c, "SELECT 1");
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    {
      std::lock_guard lk(mu_);
      idle_.push_back(c);
    }
    cv_.notify_one();
    return ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;
};

class BenchRouter : public core::http::IRouter {
 public:
  BenchRouter(PgPool* pg, std::string files) : pg_(pg), files_(std::move(files)) {}
  std::string Prefixes() const override { return "/core"; }
  core::Status Register(core::http::Engine& e) override {
    auto g = e.Group("/core/time");
    g.GET("", [](core::http::Context& c) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      core::http::ResJSON(c, 200, core::Json(static_cast<int64_t>(ms)));
    });
    e.GET("/core/bench/sleep", [](core::http::Context& c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      core::http::ResOK(c);
    });
    e.GET("/core/bench/sql", [this](core::http::Context& c) {
      if (!pg_ || !pg_->SelectOne()) return c.Write(500, "text/plain", "no database");
      core::http::ResOK(c);
    });
    if (!files_.empty()) {
      auto h = core::media::FileServerHandler(files_);
      e.GET("/core/fileServer/*filepath", h);
      e.HEAD("/core/fileServer/*filepath", h);
    }
    return core::Ok();
  }

 private:
  PgPool* pg_;
  std::string files_;
};

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The small unary method of the gRPC side: the time, as GET /core/time answers it.
class TimeProvider final : public core::grpcserver::Provider<::core::AppService> {
 public:
  using Provider::Provider;
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override {
    return Serve(sc, __func__, *req, reply, [](core::Ctx&, api::Response& out) -> core::Status {
      core::rpc::SetOk(out, std::to_string(NowMillis()));
      return core::Ok();
    });
  }
};

int GrpcLoad(int argc, char** argv) {
  if (argc < 7) return 2;
  core::bench::GrpcLoadOptions o;
  o.target = std::string("127.0.0.1:") + argv[2];
  o.seconds = std::stoi(argv[3]);
  o.clients = std::stoi(argv[4]);
  o.shared_connection = std::string(argv[5]) == "shared";
  o.server_pid = static_cast<pid_t>(std::stol(argv[6]));
  o.warmup_seconds = 5;
  auto r = core::bench::RunGrpcLoad(o, [](const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = std::shared_ptr<::core::AppService::Stub>(::core::AppService::NewStub(channel));
    return core::bench::MakeGrpcUnaryCall<api::Response>(
        [stub, req = api::GetOrDeleteRequest()](grpc::ClientContext* c, grpc::CompletionQueue* cq) {
          return stub->PrepareAsyncGet(c, req, cq);
        },
        [](const grpc::Status& st, const api::Response& out) {
          if (!st.ok()) {
            static std::atomic<bool> told{false};
            if (!told.exchange(true)) {
              std::fprintf(stderr, "grpc: %d %s\n", st.error_code(), st.error_message().c_str());
            }
          }
          return st.ok() && out.status();
        });
  });
  core::bench::PrintGrpcLoad(fmt::format("grpc AppService/Get, {} clients, {}", o.clients,
                                         o.shared_connection ? "one shared connection" : "a connection each"),
                             r);
  return r.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "grpc-load") return GrpcLoad(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <config.yaml> <port> [ratelimit]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  core::config::Config conf;
  if (auto st = core::config::ScanFile(argv[1], conf); !st) {
    std::fprintf(stderr, "config: %s\n", st.error().Text().c_str());
    return 1;
  }
  auto& app = conf.App;
  app.Server.HTTP.Host = "127.0.0.1";
  app.Server.HTTP.Port = std::stoi(argv[2]);
  bool limit = argc > 3 && std::string(argv[3]) == "ratelimit";
  app.RateLimiter.Enable = limit;
  if (app.RateLimiter.Count < 1000000) app.RateLimiter.Count = 1000000;

  std::shared_ptr<const core::ratelimit::Limiter> limiter;
  core::redis::OpenedRing ring;
  if (limit) {
    ring = core::redis::NewRing(app.RateLimiter, app.Redis);
    limiter = core::ratelimit::Limiter::OverRing(ring.ring);
  }
  std::unique_ptr<PgPool> pg;
  if (std::string info = EnvOr("BENCH_PG", ""); !info.empty()) {
    pg = std::make_unique<PgPool>(info, std::stoul(EnvOr("BENCH_PG_CONNS", "64")));
    if (!pg->ok()) return 1;
  }
  BenchRouter router(pg.get(), EnvOr("BENCH_FILES", ""));
  core::http::ServerOptions base;
  if (const char* w = std::getenv("BENCH_WORKERS"); w && *w) base.workers = std::stoul(w);
  if (const char* w = std::getenv("BENCH_IO_THREADS"); w && *w) base.io_threads = std::stoul(w);
  if (const char* w = std::getenv("BENCH_HANDLER_POOL"); w && *w) base.handler_pool = std::stoul(w);
  auto server = core::http::InitHttpServer(router, {}, limiter, app, base);
  if (!server) {
    std::fprintf(stderr, "http: %s\n", server.error().Text().c_str());
    return 1;
  }
  if (auto st = (*server)->Start(); !st) {
    std::fprintf(stderr, "http: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on %s\n", (*server)->Address().c_str());

  std::unique_ptr<core::grpcserver::GrpcServer> grpc_server;
  std::unique_ptr<core::grpcserver::ProviderRegistry> registry;
  std::unique_ptr<TimeProvider> time_provider;
  std::unique_ptr<core::grpcserver::GrpcRouter> grpc_router;
  if (std::string port = EnvOr("BENCH_GRPC_PORT", ""); !port.empty()) {
    core::grpcserver::ServerOptions go;
    go.host = "127.0.0.1";
    go.port = std::stoll(port);
    go.token_check = [](core::Ctx&, std::string_view) { return core::Ok(); };
    go.threads = std::stoll(EnvOr("BENCH_GRPC_THREADS", "0"));
    go.pollers = std::stoll(EnvOr("BENCH_GRPC_POLLERS", "0"));
    go.idle_pollers = std::stoll(EnvOr("BENCH_GRPC_IDLE_POLLERS", "0"));
    go.completion_queues = std::stoll(EnvOr("BENCH_GRPC_QUEUES", "0"));
    auto created = core::grpcserver::GrpcServer::Create(go);
    if (!created) {
      std::fprintf(stderr, "grpc: %s\n", created.error().Text().c_str());
      return 1;
    }
    grpc_server = std::move(*created);
    registry = std::make_unique<core::grpcserver::ProviderRegistry>(grpc_server->Chain());
    time_provider = std::make_unique<TimeProvider>(grpc_server->Chain());
    core::grpcserver::ProviderRegistry::MethodRights rights;
    for (auto m : {"GetToken", "Query", "Get"}) rights.emplace_back(m, core::Right{core::Who::kAnyCaller});
    if (auto st = registry->Add<::core::AppService>(time_provider.get(), rights); !st) {
      std::fprintf(stderr, "grpc: %s\n", st.error().Text().c_str());
      return 1;
    }
    grpc_router = std::make_unique<core::grpcserver::GrpcRouter>(*registry);
    if (auto st = grpc_server->Start(*grpc_router); !st) {
      std::fprintf(stderr, "grpc: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  int sig = 0;
  sigwait(&set, &sig);
  if (grpc_server) grpc_server->Stop();
  (*server)->Stop();
  if (ring.cleanup) ring.cleanup();
  return 0;
}
