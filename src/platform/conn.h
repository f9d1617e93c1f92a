// gRPC connections to a platform service: one channel per registered instance, rebuilt from the registry watch,
// with round-robin picking among the instances that pass the node filter. The per-call credential rides on every
// channel as an interceptor, so unary calls and streams alike carry the service's token.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include <grpcpp/channel.h>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "platform/config.h"
#include "platform/filter.h"
#include "platform/registry.h"

namespace core::platform {

namespace auth {
class CustomCredential;
}

// The dial options of a connection: the per-call credential (none for a connection without one).
struct DialOptions {
  std::shared_ptr<const auth::CustomCredential> credential;
};

class GrpcConn {
 public:
  ~GrpcConn();
  const std::string& Name() const { return name_; }
  // The time limit of each unary call.
  std::chrono::seconds Timeout() const { return timeout_; }

  // The generated stub of service S bound to the instance picked for one call; fails when no instance passes the
  // node filter. Stubs are kept per instance and shared by all threads.
  template <class S>
  Result<std::shared_ptr<typename S::Stub>> StubFor(const Ctx& ctx) {
    auto node = PickNode(ctx);
    if (!node) return Fail(node.error());
    std::lock_guard lk((*node)->mu);
    auto& slot = (*node)->stubs[std::type_index(typeid(S))];
    if (!slot) slot = std::shared_ptr<typename S::Stub>(S::NewStub((*node)->channel));
    return std::static_pointer_cast<typename S::Stub>(slot);
  }
  // The channel of the instance picked for one call.
  Result<std::shared_ptr<grpc::Channel>> Pick(const Ctx& ctx);

  // Ends the registry watch and drops the channels. Calls made afterwards fail.
  Status Close();

 private:
  friend Result<std::shared_ptr<GrpcConn>> CreateConn(const std::string&, const Config&, const Registry&,
                                                      const DialOptions&);
  struct Node {
    ServiceInstance instance;
    std::string address;
    std::shared_ptr<grpc::Channel> channel;
    std::mutex mu;
    std::map<std::type_index, std::shared_ptr<void>> stubs;
  };
  using Nodes = std::vector<std::shared_ptr<Node>>;

  GrpcConn(std::string name, NodeFilter filter, std::chrono::seconds timeout, DialOptions opts);
  void Rebuild();
  Result<std::shared_ptr<Node>> PickNode(const Ctx& ctx);
  std::shared_ptr<grpc::Channel> NewChannel(const std::string& address) const;

  std::string name_;
  NodeFilter filter_;
  std::chrono::seconds timeout_;
  DialOptions opts_;
  std::shared_ptr<ServiceWatch> watch_;
  std::mutex mu_;
  std::shared_ptr<const Nodes> nodes_;
  bool closed_ = false;
  std::atomic<uint64_t> next_{0};
};

// Opens the connection to the instances registered under the discovery name: selection metadata and time limit
// from the configuration, plaintext channels, the options' credential. Does not wait for an instance.
Result<std::shared_ptr<GrpcConn>> CreateConn(const std::string& service_name, const Config& cfg,
                                            const Registry& registry, const DialOptions& opts);

// The handle of one gRPC service of a connection, handed out by a service holder.
template <class S>
class GrpcStub {
 public:
  GrpcStub() = default;
  explicit GrpcStub(std::shared_ptr<GrpcConn> conn) : conn_(std::move(conn)) {}
  Result<std::shared_ptr<typename S::Stub>> For(const Ctx& ctx) const { return conn_->template StubFor<S>(ctx); }
  GrpcConn& Conn() const { return *conn_; }

 private:
  std::shared_ptr<GrpcConn> conn_;
};

// The text of a failed call: "rpc error: code = <Name> desc = <message>".
std::string StatusText(const grpc::Status& st);
// A plain error with the status text and the kind of its code (cancelled, deadline, not found, unavailable...).
Error StatusError(const grpc::Status& st);

}  // namespace core::platform
