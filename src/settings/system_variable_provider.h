// SystemVariableService over gRPC, for the platform's other services. Writes act as the root user with the request
// type "service": they are neither logged nor announced.
#pragma once

#include <memory>
#include <string>

#include "core/core.grpc.pb.h"
#include "frame/grpc/provider.h"
#include "settings/system_variable_service.h"

namespace core::settings {

class SystemVariableProvider final : public grpcserver::Provider<::core::SystemVariableService> {
 public:
  // `root_user`: the configuration value `Root.UserName`.
  SystemVariableProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const SystemVariableService> service,
                         std::string root_user);

  grpc::Status Create(grpc::ServerContextBase* sc, const api::CreateRequest* req, api::Response* reply) override;
  grpc::Status Delete(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  // `query`: a query option as JSON (may be empty). The list in `result`; `count` is not set.
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  grpc::Status Replace(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) override;
  grpc::Status Update(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) override;

 private:
  std::shared_ptr<const SystemVariableService> service_;
  std::string root_user_;
};

}  // namespace core::settings
