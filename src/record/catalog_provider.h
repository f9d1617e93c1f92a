// CatalogService over gRPC: the catalog list and one catalog for the platform's other services. The token step of
// the gRPC chain has verified the call's token; the project comes from the call's metadata (no default here).
#pragma once

#include <memory>

#include "core/core.grpc.pb.h"
#include "frame/grpc/provider.h"
#include "record/catalog_service.h"

namespace core::record {

class CatalogProvider final : public grpcserver::Provider<::core::CatalogService> {
 public:
  CatalogProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const CatalogService> service);

  // `result`: the catalogs as JSON; `count` is not set.
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  // `result`: the catalog as JSON.
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;

 private:
  std::shared_ptr<const CatalogService> service_;
};

}  // namespace core::record
