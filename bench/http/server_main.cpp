// Serves GET /core/time through the whole HTTP chain, configured from a configuration file, until SIGINT/SIGTERM.
//   http_bench_server <config.yaml> <port> [ratelimit]
// With "ratelimit" the per-project limit is on (RateLimiter.Count from the file, at least 1000000 so that nothing
// is refused), over the Redis of Redis.Addrs.
// BENCH_IO_THREADS and BENCH_WORKERS (environment) override the transport's loops and spare threads.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/config/config.h"
#include "frame/http/http_server.h"
#include "frame/http/reply.h"
#include "frame/log/log.h"
#include "frame/ratelimit/limiter.h"
#include "frame/redis/redis.h"

namespace {

class TimeRouter : public core::http::IRouter {
 public:
  std::string Prefixes() const override { return "/core"; }
  core::Status Register(core::http::Engine& e) override {
    auto g = e.Group("/core/time");
    g.GET("", [](core::http::Context& c) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      core::http::ResJSON(c, 200, core::Json(static_cast<int64_t>(ms)));
    });
    return core::Ok();
  }
};

}  // namespace

int main(int argc, char** argv) {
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
  TimeRouter router;
  core::http::ServerOptions base;
  if (const char* w = std::getenv("BENCH_WORKERS"); w && *w) base.workers = std::stoul(w);
  if (const char* w = std::getenv("BENCH_IO_THREADS"); w && *w) base.io_threads = std::stoul(w);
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
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Stop();
  if (ring.cleanup) ring.cleanup();
  return 0;
}
