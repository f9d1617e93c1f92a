// TableRecordService over gRPC: the configuration records for the platform's other services, and their list
// through the record query (live records only; the total is not answered).
#pragma once

#include <memory>

#include "core/core.grpc.pb.h"
#include "frame/auth/auther.h"
#include "frame/grpc/provider.h"
#include "record/record_query.h"
#include "record/table_record_service.h"

namespace core::record {

class TableRecordProvider final : public grpcserver::Provider<::core::TableRecordService> {
 public:
  TableRecordProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const TableRecordService> service,
                      std::shared_ptr<const RecordQuery> query, std::shared_ptr<const auth::Auther> auther);

  // `result`: the records as JSON; `count` stays 0.
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  // `result`: the record as JSON (the live table only).
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  grpc::Status Delete(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  grpc::Status Update(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) override;
  grpc::Status Replace(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) override;
  // No id is added: the creation picks one when `data` has none. `result`: {"InsertedID": id}.
  grpc::Status Create(grpc::ServerContextBase* sc, const api::CreateRequest* req, api::Response* reply) override;

 private:
  std::shared_ptr<const TableRecordService> service_;
  std::shared_ptr<const RecordQuery> query_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::record
