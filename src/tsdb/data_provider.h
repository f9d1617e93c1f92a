// DataQueryService over gRPC: the history queries of the platform's other services. The latest values are served
// once their lookup is built; until then that method answers UNIMPLEMENTED.
#pragma once

#include <memory>

#include "core/core.grpc.pb.h"
#include "frame/auth/auther.h"
#include "frame/grpc/provider.h"
#include "tsdb/tsdb_service.h"

namespace core::tsdb {

class DataProvider final : public grpcserver::Provider<::core::DataQueryService> {
 public:
  DataProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const Tsdb> bll,
               std::shared_ptr<const auth::Auther> auth)
      : Provider(chain), TsdbBll(std::move(bll)), Auth(std::move(auth)) {}

  // `query`: the query list as JSON (empty: an empty list).
  grpc::Status GetQuery(grpc::ServerContext* sc, const api::QueryRequest* req, api::Response* reply) override;
  // `data`: the query list as JSON.
  grpc::Status PostQuery(grpc::ServerContext* sc, const api::CreateRequest* req, api::Response* reply) override;

 private:
  Status Answer(Ctx& ctx, Json& queries, api::Response& out) const;

  std::shared_ptr<const Tsdb> TsdbBll;
  std::shared_ptr<const auth::Auther> Auth;
};

}  // namespace core::tsdb
