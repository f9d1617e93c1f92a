// RoleService over gRPC: the roles a caller may see, one role, and whether the caller is an administrator.
#pragma once

#include <memory>

#include "auth/role_service.h"
#include "core/core.grpc.pb.h"
#include "frame/auth/auther.h"
#include "frame/grpc/provider.h"

namespace core::auth {

class RoleProvider final : public grpcserver::Provider<::core::RoleService> {
 public:
  RoleProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const auth::RoleService> service,
               std::shared_ptr<const Auther> auther);

  // `query`: a query option as JSON (may be empty); `result` the JSON list, `count` not filled.
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  // `result` {"data": bool}.
  grpc::Status AdminRoleCheck(grpc::ServerContextBase* sc, const api::EmptyRequest* req, api::Response* reply) override;

 private:
  std::shared_ptr<const auth::RoleService> service_;
  std::shared_ptr<const Auther> auther_;
};

}  // namespace core::auth
