#include "frame/grpc/server.h"

#include <algorithm>
#include <climits>

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "frame/base/clock.h"
#include "frame/base/processors.h"
#include "frame/grpc/chain.h"
#include "frame/grpc/port.h"
#include "frame/grpc/service_base.h"
#include "frame/log/log.h"

namespace core::grpcserver {

ServerOptions ServerOptions::FromConfig(const config::Config& c) {
  ServerOptions o;
  o.host = c.App.Server.GRPC.Host;
  o.port = c.App.Server.GRPC.Port;
  o.timeout_seconds = c.App.Server.GRPC.Timeout;
  o.limit_mib = c.App.Server.GRPC.Limit;
  o.max_connections = c.App.Server.GRPC.MaxConnections;
  o.locale_dir = c.App.LocaleDir;
  o.rate_limit_enable = c.App.RateLimiter.Enable;
  o.rate_limit_count = c.App.RateLimiter.Count;
  return o;
}

int64_t GrpcServer::MessageLimitBytes(int64_t limit_mib) {
  int64_t mib = limit_mib > 0 ? limit_mib : 16;
  if (mib > INT_MAX / (1024 * 1024)) return INT_MAX;
  return mib * 1024 * 1024;
}

std::string GrpcServer::ListenAddress(const std::string& host, int64_t port) {
  std::string h = host.empty() ? "::" : host;
  if (h.find(':') != std::string::npos) return fmt::format("[{}]:{}", h, port);
  return fmt::format("{}:{}", h, port);
}

Result<std::unique_ptr<GrpcServer>> GrpcServer::Create(ServerOptions options) {
  // One reference to the library for the life of the process: otherwise the server that goes last would run the
  // library's own teardown in its destructor, which waits on pending timers (seconds) before the stop can finish.
  static const bool library_kept = [] {
#ifdef NDEBUG
    // The library's mutexes would otherwise record every lock order they see in a global graph, on every lock, under
    // a global lock: a debugging aid that costs a release build much of its time under load.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
    grpc_init();
    return true;
  }();
  (void)library_kept;
  Result<std::unique_ptr<ErrorTranslator>> translator =
      options.bundles ? std::make_unique<ErrorTranslator>(options.bundles) : ErrorTranslator::Load(options.locale_dir);
  if (!translator) return Fail(translator.error());
  ChainOptions chain;
  chain.token_check = options.token_check;
  chain.rights_check = options.rights_check;
  if (options.limiter && options.rate_limit_enable) {
    chain.rate_limit = [limiter = options.limiter, count = options.rate_limit_count](
                           const Ctx& ctx, const std::string& project) -> Result<bool> {
      auto decision = limiter->AllowProject(ctx, project, count);
      if (!decision) return Fail(decision.error());
      return decision->allowed;
    };
  }
  chain.translator = std::shared_ptr<const ErrorTranslator>(std::move(*translator));
  chain.tracer = options.tracer;
  chain.timeout = std::chrono::seconds(options.timeout_seconds > 0 ? options.timeout_seconds : 0);
  auto c = std::make_unique<UnaryChain>(std::move(chain));
  return std::unique_ptr<GrpcServer>(new GrpcServer(std::move(options), std::move(c)));
}

GrpcServer::GrpcServer(ServerOptions options, std::unique_ptr<UnaryChain> chain)
    : options_(std::move(options)), chain_(std::move(chain)) {}

GrpcServer::~GrpcServer() { Stop(); }

Status GrpcServer::Start(GrpcRouter& router) {
  if (server_) return Fail(Errorf("grpc server already started"));
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  // The port is ours, not the library's (frame/grpc/port.h): bound first, so that an address in use fails the start
  // before anything serves.
  PortOptions port_options;
  port_options.host = options_.host;
  port_options.port = options_.port;
  port_options.max_connections = CurrentConnectionCap(options_.max_connections);
  if (options_.first_bytes_wait.count() > 0) port_options.first_bytes_wait = options_.first_bytes_wait;
  auto listener = grpcserver::Port::Listen(port_options);
  if (!listener) return Fail(listener.error());

  grpc::ServerBuilder builder;
  // No channel tracing: nothing reads it, and it stamps the time and counts under a lock on every call.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  auto limit = static_cast<int>(MessageLimitBytes(options_.limit_mib));
  builder.SetMaxReceiveMessageSize(limit);
  builder.SetMaxSendMessageSize(limit);
  // The threads (see ServerOptions): the unary methods are callbacks, so the synchronous server only serves the
  // streams and the health and reflection services, and a few pollers do; every polling thread takes its share of
  // the connections' reads, so more of them would only take calls' reads away from the threads that run them.
  const auto cpus = static_cast<int64_t>(UsableProcessors());
  auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 1, INT_MAX)); };
  const int threads = clamp(options_.threads > 0 ? options_.threads : std::max<int64_t>(256, 16 * cpus));
  const int pollers = clamp(options_.pollers > 0 ? options_.pollers : 2);
  const int idle = clamp(options_.idle_pollers > 0 ? options_.idle_pollers : 1);
  const int queues = clamp(options_.completion_queues > 0 ? options_.completion_queues : 1);
  grpc::ResourceQuota quota("core-grpc");
  quota.SetMaxThreads(threads);
  builder.SetResourceQuota(quota);
  // The poller counts are per queue.
  const int queue_pollers = std::max(1, (pollers + queues - 1) / queues);
  builder.SetSyncServerOption(grpc::ServerBuilder::NUM_CQS, queues);
  builder.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, std::min(idle, queue_pollers));
  builder.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, queue_pollers);

  // The services count their unary calls against this server's admission, and only this server's.
  auto admission = std::make_unique<UnaryAdmission>(threads);
  std::vector<ServiceBase*> bound;
  auto release = [&] {
    for (ServiceBase* s : bound) s->Release(admission.get());
  };
  for (grpc::Service* service : router.Register(builder)) {
    auto* base = dynamic_cast<ServiceBase*>(service);
    if (base == nullptr) continue;
    if (auto st = base->ServeWith(admission.get()); !st) {
      release();
      return Fail(st.error());
    }
    bound.push_back(base);
  }
  auto server = builder.BuildAndStart();
  if (!server) {
    release();
    return Fail(Errorf(fmt::format("grpc server cannot start on {}", ListenAddress(options_.host, options_.port))));
  }
  server_ = std::move(server);
  admission_ = std::move(admission);
  bound_ = std::move(bound);
  listener_ = std::move(*listener);
  port_ = listener_->Number();
  listener_->Serve(server_.get());
  log::Info("grpc server listening on {} (at most {} connections)", Address(), listener_->Cap());
  return Ok();
}

void GrpcServer::Stop() {
  if (!server_) return;
  // No new connection first; then the open ones end with the server.
  listener_->Stop();
  server_->Shutdown(core::SystemClock()->Now() + std::chrono::seconds(5));
  server_->Wait();
  server_.reset();
  // No call is left: the services let go of the admission, whose handler threads end once they are done with what
  // they were running.
  for (ServiceBase* s : bound_) s->Release(admission_.get());
  bound_.clear();
  admission_.reset();
  listener_.reset();
}

UnaryRuns GrpcServer::UnaryCounts() const { return admission_ ? admission_->Counts() : UnaryRuns{}; }

PortStats GrpcServer::Connections() const { return listener_ ? listener_->Stats() : PortStats{}; }

std::string GrpcServer::Address() const { return ListenAddress(options_.host, port_); }

}  // namespace core::grpcserver
