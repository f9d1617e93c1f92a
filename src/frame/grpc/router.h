// The gRPC router: the provider registry the modules add their services to, and the registration of the fourteen
// core services on the server in a fixed order.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/base/error.h"
#include "frame/base/rights.h"

// The generated services and the server builder stay out of this header: most of its users only pass the registry
// along, and the generated header is the dearest one to compile. Callers of Add<Generated> include their service.
namespace grpc {
class Service;
class ServerBuilder;
}  // namespace grpc

namespace core::grpcserver {

class UnaryChain;
template <class Generated>
struct ServiceOf;  // frame/grpc/service_bases.h

// The providers of the core services, as the modules add them. A service without a provider is served by the
// defaults of the services' server side: every method answers UNIMPLEMENTED "method <Name> not implemented".
class ProviderRegistry {
 public:
  // `chain`: the server's unary chain, which every provider serves through.
  explicit ProviderRegistry(const UnaryChain& chain) : chain_(chain) {}
  ProviderRegistry(const ProviderRegistry&) = delete;
  ProviderRegistry& operator=(const ProviderRegistry&) = delete;

  const UnaryChain& Chain() const { return chain_; }

  // Who may call each method of a service, by method name ("Update"): every method of the service exactly once.
  using MethodRights = std::vector<std::pair<std::string_view, Right>>;

  // Adds the provider of one core service (`Generated` is its generated class, ::core::RoleService) with the right
  // of each of its methods, which the chain's rights check enforces. The provider is owned by its module and must
  // outlive the server. A second provider of one service, a service that is not a core service, or rights that
  // leave a method out, name one twice or name one the service does not have fail.
  template <class Generated>
  Status Add(typename ServiceOf<Generated>::type* provider, const MethodRights& rights) {
    return Add(Generated::service_full_name(), provider, rights);
  }
  Status Add(std::string_view service, grpc::Service* provider, const MethodRights& rights);

  // The provider of a service by its full name ("core.RoleService"); nullptr when none was added.
  grpc::Service* Find(std::string_view service) const;
  // The declared right of a full method ("/core.UserService/Update"); none for a method of no added provider.
  [[nodiscard]] std::optional<Who> RightOf(std::string_view full_method) const;

 private:
  const UnaryChain& chain_;
  std::map<std::string, grpc::Service*, std::less<>> providers_;
  std::map<std::string, Who, std::less<>> rights_;  // by full method
};

class GrpcRouter {
 public:
  explicit GrpcRouter(const ProviderRegistry& providers);
  ~GrpcRouter();
  GrpcRouter(const GrpcRouter&) = delete;
  GrpcRouter& operator=(const GrpcRouter&) = delete;

  // Registers the fourteen services on the builder, in the order App, User, Log, TableSchema, TableRecord,
  // TableData, Catalog, Dept, DataQuery, Message, Role, Setting, SystemVariable, Backup. Called once, before the
  // server is built; the router must outlive the server. Returns the services registered, in that order.
  std::vector<grpc::Service*> Register(grpc::ServerBuilder& builder);

  // The full names of the registered services, in registration order.
  static std::vector<std::string> ServiceNames();

 private:
  const ProviderRegistry& providers_;
  std::vector<std::unique_ptr<grpc::Service>> defaults_;
};

}  // namespace core::grpcserver
