// DataQueryService over gRPC: the history queries and the latest values of the platform's other services.
#pragma once

#include <functional>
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
  grpc::Status GetQuery(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  // `data`: the query list as JSON.
  grpc::Status PostQuery(grpc::ServerContextBase* sc, const api::CreateRequest* req, api::Response* reply) override;
  // `data`: the list of latest-value items as JSON.
  grpc::Status PostLatest(grpc::ServerContextBase* sc, const api::CreateRequest* req, api::Response* reply) override;

 private:
  // The call's project and user, the business call and its answer's encoded text as the result.
  using Call = std::function<Result<std::string>(const Ctx&, const std::string& project, const std::string& user_id)>;
  Status Answer(Ctx& ctx, const Call& call, api::Response& out) const;

  std::shared_ptr<const Tsdb> TsdbBll;
  std::shared_ptr<const auth::Auther> Auth;
};

}  // namespace core::tsdb
