// SystemVariableService over gRPC, for the platform's other services. Their writes act as the root user with the
// request type "service": they are neither logged nor announced. Anybody else's write acts as himself, logged.
#pragma once

#include <memory>
#include <string>

#include "core/core.grpc.pb.h"
#include "frame/auth/auther.h"
#include "frame/grpc/provider.h"
#include "settings/system_variable_service.h"
#include "user/caller_view.h"

namespace core::settings {

class SystemVariableProvider final : public grpcserver::Provider<::core::SystemVariableService> {
 public:
  // `root_user`: the configuration value `Root.UserName`. `auther` and `callers`: whose calls are the platform's
  // (root, the service token, applications); the others write as themselves, logged.
  SystemVariableProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const SystemVariableService> service,
                         std::string root_user, std::shared_ptr<const auth::Auther> auther = nullptr,
                         std::shared_ptr<const user::CallerView> callers = nullptr);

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
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const user::CallerView> callers_;

  struct Writer {
    std::string type;  // the request type
    std::string user;  // the acting user
  };
  Writer WriterOf(const Ctx& ctx, const std::string& project) const;
};

}  // namespace core::settings
