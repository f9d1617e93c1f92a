#include "app/app.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/registry.h"
#include "frame/etcd/etcd.h"
#include "frame/grpc/server.h"
#include "frame/http/http_server.h"
#include "frame/i18n/bundle.h"
#include "frame/log/log.h"
#include "frame/ratelimit/limiter.h"
#include "frame/redis/redis.h"
#include "frame/trace/trace.h"

namespace core::app {
namespace {

// Everything the running application holds; lives until the process ends.
struct Application {
  std::unique_ptr<http::Server> http;
  std::unique_ptr<grpcserver::GrpcServer> grpc;
  std::unique_ptr<grpcserver::GrpcRouter> grpc_router;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<Registrar> registrar;
  std::mutex mu;
  std::optional<Instance> instance;  // set once registered
  std::thread runner;
};

// Every connection takes a descriptor: the soft limit is raised to the hard one, and both are logged (the HTTP
// server keeps its connections under what the limit leaves, App.Server.MaxConnections, and the gRPC port under what
// HTTP's share leaves, App.Server.GRPC.MaxConnections).
void RaiseDescriptorLimit() {
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0) {
    log::Warn("descriptor limit unknown: {}", std::strerror(errno));
    return;
  }
  const rlim_t before = fds.rlim_cur;
  if (fds.rlim_cur != fds.rlim_max) {
    fds.rlim_cur = fds.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &fds) != 0) {
      log::Warn("descriptor limit not raised from {} to {}: {}", before, fds.rlim_max, std::strerror(errno));
      return;
    }
  }
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  log::Info("descriptor limit: soft {} (was {}), hard {}", text(fds.rlim_cur), text(before), text(fds.rlim_max));
}

}  // namespace

Result<Cleanup> InitApp(std::shared_ptr<etcd::Client> etcd, const config::Config& conf, HttpBundle http_bundle,
                        GrpcBundle grpc_bundle) {
  const auto& app_conf = conf.App;
  if (app_conf.ServerName.empty()) return Fail(Errorf("服务名为空"));
  RaiseDescriptorLimit();

  // Built once here and handed to the servers; no process-wide tracer.
  auto tracer = trace::InitStdoutExporter(app_conf.ServerName);
  if (!tracer) return Fail(Errorf("failed to create tr stdout exporter: " + tracer.error().Text()));

  redis::OpenedRing ring;
  std::shared_ptr<ratelimit::Limiter> limiter;
  if (app_conf.RateLimiter.Enable && (http_bundle.router || grpc_bundle.make_router)) {
    ring = redis::NewRing(app_conf.RateLimiter, app_conf.Redis);
    if (ring.ring) limiter = ratelimit::Limiter::OverRing(ring.ring);
  }

  // The translation bundles, loaded once and handed to both servers.
  std::shared_ptr<const i18n::Bundles> bundles;
  if (i18n::Bundles::DirExists(app_conf.LocaleDir)) {
    auto loaded = i18n::Bundles::Load(app_conf.LocaleDir);
    if (!loaded) return Fail(loaded.error());
    bundles = std::make_shared<const i18n::Bundles>(std::move(*loaded));
  }

  auto application = std::make_shared<Application>();
  if (http_bundle.router) {
    http::ServerOptions base;
    base.bundles = bundles;
    auto server =
        http::InitHttpServer(*http_bundle.router, std::move(http_bundle.middlewares), limiter, app_conf, base);
    if (!server) return Fail(server.error());
    application->http = std::move(*server);
  }
  if (grpc_bundle.make_router) {
    auto opts = grpcserver::ServerOptions::FromConfig(conf);
    opts.token_check = grpc_bundle.token_check;
    opts.rights_check = grpc_bundle.rights_check;
    opts.limiter = limiter;
    opts.tracer = *tracer;
    opts.bundles = bundles;
    auto server = grpcserver::GrpcServer::Create(std::move(opts));
    if (!server) return Fail(server.error());
    application->grpc = std::move(*server);
    auto router = grpc_bundle.make_router(application->grpc->Chain());
    if (!router) return Fail(router.error());
    application->grpc_router = std::move(*router);
  }
  application->registry = std::make_unique<Registry>(etcd, "/microservices", 15);
  application->registrar = std::make_unique<Registrar>(*application->registry, app_conf.Endpoints);

  application->runner = std::thread([application, app_conf, needs_registration = http_bundle.needs_registration] {
    auto fail = [](const Error& e) { log::Fatal("failed to server: {}", e.Text()); };
    Instance in;
    in.id = NewUuid();
    in.name = app_conf.ServerName;
    in.metadata = app_conf.Server.Metadata;
    if (application->http) {
      if (auto st = application->http->Start(); !st) fail(st.error());
      const std::string address =
          "http://" + http::JoinHostPort(ReachableHost(app_conf.Server.HTTP.Host), application->http->Port());
      in.endpoints.push_back(address);
      // The one line a person starting the process looks for: where it answers, and what to do first.
      std::string line = "HTTP 服务地址 " + address;
      if (app_conf.Swagger) line += ", 接口文档 " + address + "/core/swagger/";
      if (needs_registration && needs_registration()) {
        line += ", 项目 default 尚无用户, 注册管理员: POST " + address + "/core/register/admin";
      }
      log::Info("{}", line);
    }
    if (application->grpc) {
      if (auto st = application->grpc->Start(*application->grpc_router); !st) fail(st.error());
      in.endpoints.push_back(
          "grpc://" + http::JoinHostPort(ReachableHost(app_conf.Server.GRPC.Host), application->grpc->Port()));
    }
    Ctx ctx;
    ctx = ctx.WithTimeout(std::chrono::seconds(10));
    if (auto st = application->registrar->Register(ctx, in); !st) fail(st.error());
    std::lock_guard lk(application->mu);
    application->instance = in;
  });

  auto ring_cleanup = ring.cleanup;
  auto shutdown_tracer = [provider = *tracer] { return provider->Shutdown(); };
  return Cleanup([application, ring_cleanup, shutdown_tracer] {
    if (application->runner.joinable()) application->runner.join();
    std::optional<Instance> in;
    {
      std::lock_guard lk(application->mu);
      in = application->instance;
    }
    if (in) {
      Ctx ctx;
      ctx = ctx.WithTimeout(std::chrono::seconds(10));
      if (auto st = application->registrar->Deregister(ctx, *in); !st) log::Error("{}", st.error().Text());
    }
    // The servers stop whether or not the record could be removed (a record left behind expires with its lease):
    // the process must not release its clients, or exit, under handlers that are still running. Each closes its
    // listener first, lets the requests in progress finish within its limit, and joins its threads.
    if (application->http) application->http->Stop(std::chrono::seconds(10));
    if (application->grpc) application->grpc->Stop();
    // Only now is the rate limiters' Redis released: no request is left that could be answered from it.
    if (ring_cleanup) ring_cleanup();
    if (auto st = shutdown_tracer(); !st) log::Error("关闭链路追踪错误,{}", st.error().Text());
  });
}

}  // namespace core::app
