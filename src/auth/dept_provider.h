// DeptService over gRPC: the departments a caller may see, and one department.
#pragma once

#include <memory>

#include "auth/dept_service.h"
#include "core/core.grpc.pb.h"
#include "frame/auth/auther.h"
#include "frame/grpc/provider.h"

namespace core::auth {

class DeptProvider final : public grpcserver::Provider<::core::DeptService> {
 public:
  DeptProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const auth::DeptService> service,
               std::shared_ptr<const Auther> auther);

  // `query`: a query option as JSON (may be empty); `result` the JSON list, `count` not filled.
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;

 private:
  std::shared_ptr<const auth::DeptService> service_;
  std::shared_ptr<const Auther> auther_;
};

}  // namespace core::auth
