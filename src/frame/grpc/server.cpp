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
#include "frame/grpc/service_base.h"
#include "frame/log/log.h"

namespace core::grpcserver {

ServerOptions ServerOptions::FromConfig(const config::Config& c) {
  ServerOptions o;
  o.host = c.App.Server.GRPC.Host;
  o.port = c.App.Server.GRPC.Port;
  o.timeout_seconds = c.App.Server.GRPC.Timeout;
  o.limit_mib = c.App.Server.GRPC.Limit;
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
  grpc::ServerBuilder builder;
  std::string address = ListenAddress(options_.host, options_.port);
  // A port that another process holds is a failure, not a shared port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // No channel tracing: nothing reads it, and it stamps the time and counts under a lock on every call.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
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
  handler_threads_ = std::make_unique<HandlerThreads>();
  InstallHandlerThreads(handler_threads_.get(), threads);
  grpc::ResourceQuota quota("core-grpc");
  quota.SetMaxThreads(threads);
  builder.SetResourceQuota(quota);
  // The poller counts are per queue.
  const int queue_pollers = std::max(1, (pollers + queues - 1) / queues);
  builder.SetSyncServerOption(grpc::ServerBuilder::NUM_CQS, queues);
  builder.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, std::min(idle, queue_pollers));
  builder.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, queue_pollers);
  router.Register(builder);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    InstallHandlerThreads(nullptr, threads);
    handler_threads_.reset();
    return Fail(Errorf(fmt::format("grpc server cannot listen on {}", address)));
  }
  log::Info("grpc server listening on {}", Address());
  return Ok();
}

void GrpcServer::Stop() {
  if (!server_) return;
  server_->Shutdown(core::SystemClock()->Now() + std::chrono::seconds(5));
  server_->Wait();
  server_.reset();
  // No call is left: the handler threads end once they are done with what they were running.
  InstallHandlerThreads(nullptr, INT_MAX);
  handler_threads_.reset();
}

std::string GrpcServer::Address() const { return ListenAddress(options_.host, port_); }

}  // namespace core::grpcserver
