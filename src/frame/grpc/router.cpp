/*
 * Keeps which provider serves each core service and who may call its methods, then puts the whole
 * set on the server builder. One fixed table of services drives it all: Add accepts only names
 * found there, and Register and ServiceNames walk it in order. Register looks up the providers at
 * the moment it runs, so the modules must have added theirs by then; a service still without one
 * gets its default instead.
 */
#include "frame/grpc/router.h"

#include <functional>
#include <set>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/server_builder.h>

#include "core/core.grpc.pb.h"
#include "frame/grpc/service_bases.h"

namespace core::grpcserver {
namespace {

struct CoreService {
  std::string name;
  std::function<std::unique_ptr<grpc::Service>()> make_default;
};

// Name and default both come from the one `Generated` type, so they cannot drift apart. The
// default is built only when make_default is called, so a service with a provider never creates
// one.
template <class Generated>
CoreService Entry() {
  return CoreService{Generated::service_full_name(),
                     [] { return std::make_unique<typename ServiceOf<Generated>::type>(); }};
}

// The core services in registration order.
const std::vector<CoreService>& CoreServices() {
  static const std::vector<CoreService> services = {
      Entry<::core::AppService>(),         Entry<::core::UserService>(),     Entry<::core::LogService>(),
      Entry<::core::TableSchemaService>(), Entry<::core::TableRecordService>(),
      Entry<::core::TableDataService>(),   Entry<::core::CatalogService>(),  Entry<::core::DeptService>(),
      Entry<::core::DataQueryService>(),   Entry<::core::MessageService>(),  Entry<::core::RoleService>(),
      Entry<::core::SettingService>(),     Entry<::core::SystemVariableService>(),
      Entry<::core::BackupService>(),
  };
  return services;
}

}  // namespace

Status ProviderRegistry::Add(std::string_view service, grpc::Service* provider, const MethodRights& rights) {
  bool core = false;
  for (const auto& s : CoreServices()) core = core || s.name == service;
  if (!core) return Fail(Errorf("未知的gRPC服务: " + std::string(service)));
  // With null refused here, a nullptr from Find can only mean that no provider was added.
  if (!provider) return Fail(Errorf("gRPC服务缺少实现: " + std::string(service)));
  if (providers_.contains(service)) return Fail(Errorf("gRPC服务重复注册: " + std::string(service)));
  // Every method of the service names who may call it, once; nothing is added when one does not.
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  if (!desc) return Fail(Errorf("未知的gRPC服务: " + std::string(service)));
  // Collected apart from rights_, so a failure in either loop below leaves the registry as it was.
  std::map<std::string, Who, std::less<>> declared;
  for (const auto& [method, right] : rights) {
    if (!desc->FindMethodByName(std::string(method))) {
      return Fail(Errorf(fmt::format("gRPC方法不存在: {}/{}", service, method)));
    }
    if (!declared.emplace(fmt::format("/{}/{}", service, method), right.who).second) {
      return Fail(Errorf(fmt::format("gRPC方法权限重复: {}/{}", service, method)));
    }
  }
  // The loop above proved each declared name real and unique; this one proves the reverse, that no
  // method lacks a right.
  for (int i = 0; i < desc->method_count(); ++i) {
    if (!declared.contains(fmt::format("/{}/{}", service, desc->method(i)->name()))) {
      return Fail(Errorf(fmt::format("gRPC方法未声明权限: {}/{}", service, desc->method(i)->name())));
    }
  }
  providers_.emplace(std::string(service), provider);
  // Moves every entry: the keys start with the service's name, and a service gets this far only
  // once, so none is present already.
  rights_.merge(declared);
  return Ok();
}

std::optional<Who> ProviderRegistry::RightOf(std::string_view full_method) const {
  // The match is exact, leading slash included: "core.UserService/Update" finds nothing.
  auto it = rights_.find(full_method);
  if (it == rights_.end()) return std::nullopt;
  return it->second;
}

grpc::Service* ProviderRegistry::Find(std::string_view service) const {
  auto it = providers_.find(service);
  return it == providers_.end() ? nullptr : it->second;
}

GrpcRouter::GrpcRouter(const ProviderRegistry& providers) : providers_(providers) {}
GrpcRouter::~GrpcRouter() = default;

std::vector<grpc::Service*> GrpcRouter::Register(grpc::ServerBuilder& builder) {
  std::vector<grpc::Service*> registered;
  for (const auto& s : CoreServices()) {
    grpc::Service* provider = providers_.Find(s.name);
    if (!provider) {
      defaults_.push_back(s.make_default());
      // The builder gets the raw pointer; it stays valid when defaults_ grows, since only the
      // unique_ptrs move.
      provider = defaults_.back().get();
    }
    builder.RegisterService(provider);
    registered.push_back(provider);
  }
  return registered;
}

std::vector<std::string> GrpcRouter::ServiceNames() {
  std::vector<std::string> out;
  for (const auto& s : CoreServices()) out.push_back(s.name);
  return out;
}

}  // namespace core::grpcserver
