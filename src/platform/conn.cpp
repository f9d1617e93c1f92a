#include "platform/conn.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_interceptor.h>

#include <cctype>

#include "frame/log/log.h"
#include "platform/auth.h"

namespace core::platform {
namespace {

namespace gx = grpc::experimental;

// The per-call credential on a channel: adds the service's token to the outgoing metadata of every call. When no
// token can be had the call is answered here, unsent, with the credential's error.
class CredentialInterceptor : public gx::Interceptor {
 public:
  CredentialInterceptor(gx::ClientRpcInfo* info, std::shared_ptr<const auth::CustomCredential> cred)
      : method_(info->method() ? info->method() : ""), cred_(std::move(cred)) {}

  void Intercept(gx::InterceptorBatchMethods* m) override {
    if (!failure_ && m->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* md = m->GetSendInitialMetadata();
      auto add = cred_->GetRequestMetadata(method_, *md);
      if (!add) {
        failure_ = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, add.error().Text());
        m->Hijack();  // runs this interceptor again with the receive hooks, answered below
        return;
      }
      for (const auto& [k, v] : *add) {
        std::string key = k;
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        md->emplace(std::move(key), v);
      }
    }
    if (failure_) {
      if (m->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_MESSAGE)) m->FailHijackedSendMessage();
      if (m->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_RECV_MESSAGE)) m->FailHijackedRecvMessage();
      if (m->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_RECV_STATUS)) *m->GetRecvStatus() = *failure_;
    }
    m->Proceed();
  }

 private:
  std::string method_;
  std::shared_ptr<const auth::CustomCredential> cred_;
  std::optional<grpc::Status> failure_;
};

class CredentialFactory : public gx::ClientInterceptorFactoryInterface {
 public:
  explicit CredentialFactory(std::shared_ptr<const auth::CustomCredential> cred) : cred_(std::move(cred)) {}
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* info) override {
    return new CredentialInterceptor(info, cred_);
  }

 private:
  std::shared_ptr<const auth::CustomCredential> cred_;
};

const char* CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

}  // namespace

std::string StatusText(const grpc::Status& st) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(st.error_code()), st.error_message());
}

Error StatusError(const grpc::Status& st) {
  ErrorKind kind = ErrorKind::kNone;
  switch (st.error_code()) {
    case grpc::StatusCode::CANCELLED: kind = ErrorKind::kCancelled; break;
    case grpc::StatusCode::DEADLINE_EXCEEDED: kind = ErrorKind::kDeadline; break;
    case grpc::StatusCode::NOT_FOUND: kind = ErrorKind::kNotFound; break;
    case grpc::StatusCode::ALREADY_EXISTS: kind = ErrorKind::kAlreadyExists; break;
    case grpc::StatusCode::UNAVAILABLE: kind = ErrorKind::kConnection; break;
    default: break;
  }
  return KindError(kind, StatusText(st));
}

GrpcConn::GrpcConn(std::string name, NodeFilter filter, std::chrono::seconds timeout, DialOptions opts)
    : name_(std::move(name)),
      filter_(std::move(filter)),
      timeout_(timeout),
      opts_(std::move(opts)),
      nodes_(std::make_shared<const Nodes>()) {}

GrpcConn::~GrpcConn() { (void)Close(); }

std::shared_ptr<grpc::Channel> GrpcConn::NewChannel(const std::string& address) const {
  grpc::ChannelArguments args;
  // Instances are picked here, one channel each; the channel itself only reconnects.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Peers (the core included) send up to 16 MiB in one message — a backup archive travels whole; the library's 4 MiB
  // client default would refuse it.
  args.SetMaxReceiveMessageSize(16 * 1024 * 1024);
  args.SetMaxSendMessageSize(16 * 1024 * 1024);
  std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> factories;
  if (opts_.credential) factories.push_back(std::make_unique<CredentialFactory>(opts_.credential));
  return gx::CreateCustomChannelWithInterceptors(address, grpc::InsecureChannelCredentials(), args,
                                                 std::move(factories));
}

void GrpcConn::Rebuild() {
  std::shared_ptr<ServiceWatch> watch;
  std::shared_ptr<const Nodes> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    watch = watch_;
    old = nodes_;
  }
  if (!watch) return;
  auto fresh = std::make_shared<Nodes>();
  for (auto& in : watch->Instances()) {
    auto address = in.Endpoint("grpc");
    if (address.empty()) continue;
    std::shared_ptr<Node> node;
    // An instance that stayed keeps its channel (and its connection).
    for (const auto& o : *old) {
      if (o->instance.id == in.id && o->address == address) {
        node = o;
        break;
      }
    }
    if (node && node->instance.metadata != in.metadata) {
      auto moved = std::make_shared<Node>();
      moved->instance = in;
      moved->address = address;
      moved->channel = node->channel;
      node = std::move(moved);
    }
    if (!node) {
      node = std::make_shared<Node>();
      node->instance = std::move(in);
      node->address = address;
      node->channel = NewChannel(address);
    }
    fresh->push_back(std::move(node));
  }
  std::lock_guard lk(mu_);
  if (!closed_) nodes_ = std::move(fresh);
}

Result<std::shared_ptr<GrpcConn::Node>> GrpcConn::PickNode(const Ctx& ctx) {
  std::shared_ptr<const Nodes> nodes;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(StatusError(grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing")));
    nodes = nodes_;
  }
  std::vector<ServiceInstance> offered;
  offered.reserve(nodes->size());
  for (const auto& n : *nodes) offered.push_back(n->instance);
  auto kept = filter_(ctx, "grpc", offered);
  if (kept.empty()) {
    // No instance registered at all: the service is not deployed (told apart from instances the filter left out).
    Error e = StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, NoInstanceError(name_).message));
    return Fail(offered.empty() ? WithKind(std::move(e), ErrorKind::kUnavailable) : std::move(e));
  }
  const auto& chosen = kept[next_.fetch_add(1, std::memory_order_relaxed) % kept.size()];
  for (const auto& n : *nodes) {
    if (n->instance.id == chosen.id && n->instance.endpoints == chosen.endpoints) return n;
  }
  return Fail(StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, NoInstanceError(name_).message)));
}

Result<std::shared_ptr<grpc::Channel>> GrpcConn::Pick(const Ctx& ctx) {
  auto node = PickNode(ctx);
  if (!node) return Fail(node.error());
  return (*node)->channel;
}

Status GrpcConn::Close() {
  std::shared_ptr<ServiceWatch> w;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    w = std::move(watch_);
    nodes_ = std::make_shared<const Nodes>();
  }
  // Outside the lock: stopping waits for a change being handled, which takes the lock.
  if (w) w->Stop();
  return Ok();
}

Result<std::shared_ptr<GrpcConn>> CreateConn(const std::string& service_name, const Config& cfg,
                                            const Registry& registry, const DialOptions& opts) {
  const auto& md = SelectionMetadata(cfg, service_name);
  auto timeout = CallTimeout(cfg);
  log::Info("grpc create conn,serviceName: {} config: {}", service_name, ConfigText(cfg));
  auto watch = registry.Watch(service_name);
  if (!watch) return Fail(watch.error());
  std::shared_ptr<GrpcConn> conn(new GrpcConn(service_name, Metadata(md), timeout, opts));
  {
    std::lock_guard lk(conn->mu_);
    conn->watch_ = *watch;
  }
  std::weak_ptr<GrpcConn> weak = conn;
  (*watch)->OnChange([weak] {
    if (auto c = weak.lock()) c->Rebuild();
  });
  conn->Rebuild();
  return conn;
}

}  // namespace core::platform
