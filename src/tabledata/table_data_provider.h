// TableDataService over gRPC: the record reads other services of the platform call (Query, QueryByTableId and
// the raw QueryByDB; Get and the raw GetByDB). Every reply carries its documents as JSON in `result`.
#pragma once

#include <memory>

#include "core/core.grpc.pb.h"
#include "frame/auth/auther.h"
#include "frame/grpc/provider.h"
#include "tabledata/command_service.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/permission_service.h"
#include "tabledata/raw_writes.h"
#include "tabledata/table_data_service.h"
#include "tabledata/tag_service.h"

namespace core::tabledata {

class TableDataProvider final : public grpcserver::Provider<::core::TableDataService> {
 public:
  // `permissions` answers the department scopes and the warning filter; null refuses those two methods.
  TableDataProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const TableDataService> service,
                    std::shared_ptr<const auth::Auther> auther,
                    std::shared_ptr<const PermissionService> permissions = nullptr,
                    std::shared_ptr<const TagService> tags = nullptr,
                    std::shared_ptr<const CommandService> commands = nullptr,
                    std::shared_ptr<const TableDataWriter> writer = nullptr,
                    std::shared_ptr<const TableDataRawWriter> raw = nullptr);

  // Creates one record as a service request (no change log); a record without "id" is refused for its blank id.
  grpc::Status Create(grpc::ServerContextBase* sc, const CreateDataRequest* req, api::Response* reply) override;

  // The single-record writes as service requests (no change log), each answering {"status":"ok"}.
  grpc::Status Update(grpc::ServerContextBase* sc, const UpdateDataRequest* req, api::Response* reply) override;
  grpc::Status Replace(grpc::ServerContextBase* sc, const UpdateDataRequest* req, api::Response* reply) override;
  grpc::Status Delete(grpc::ServerContextBase* sc, const GetOrDeleteDataRequest* req, api::Response* reply) override;
  // Batch writes. A user's own token writes with that user's rights; other services write as services.
  grpc::Status CreateMany(grpc::ServerContextBase* sc, const CreateDataRequest* req, api::Response* reply) override;
  grpc::Status UpdateMany(grpc::ServerContextBase* sc, const MultiUpdateDataRequest* req,
                          api::Response* reply) override;
  grpc::Status DeleteMany(grpc::ServerContextBase* sc, const QueryDataRequest* req, api::Response* reply) override;
  // Raw writes: rows as given, nothing checked beyond the names, nothing announced. The raw methods (QueryByDB and
  // GetByDB too) answer only the root user (so the service token) and applications; anybody else gets 401. The
  // identity tables (users, links, roles, applications, grants) are written by the root user alone
  // (TableDataRawWriter::AllowWrite), and a write of what the caches mirror drops it.
  grpc::Status CreateByDB(grpc::ServerContextBase* sc, const CreateDataRequest* req, api::Response* reply) override;
  grpc::Status CreateManyByDB(grpc::ServerContextBase* sc, const CreateDataRequest* req, api::Response* reply) override;
  grpc::Status UpdateByDB(grpc::ServerContextBase* sc, const UpdateDataRequest* req, api::Response* reply) override;
  grpc::Status ReplaceByDB(grpc::ServerContextBase* sc, const UpdateDataRequest* req, api::Response* reply) override;
  grpc::Status UpdateManyByDB(grpc::ServerContextBase* sc, const MultiUpdateDataRequest* req,
                              api::Response* reply) override;
  grpc::Status DeleteByDB(grpc::ServerContextBase* sc, const GetOrDeleteDataRequest* req,
                          api::Response* reply) override;
  grpc::Status DeleteManyByDB(grpc::ServerContextBase* sc, const QueryDataRequest* req, api::Response* reply) override;

  grpc::Status Query(grpc::ServerContextBase* sc, const QueryDataRequest* req, api::Response* reply) override;
  grpc::Status QueryByTableId(grpc::ServerContextBase* sc, const QueryDataRequest* req, api::Response* reply) override;
  grpc::Status QueryByDB(grpc::ServerContextBase* sc, const QueryDataRequest* req, api::Response* reply) override;
  grpc::Status Get(grpc::ServerContextBase* sc, const GetOrDeleteDataRequest* req, api::Response* reply) override;
  grpc::Status GetByDB(grpc::ServerContextBase* sc, const GetOrDeleteDataRequest* req, api::Response* reply) override;
  grpc::Status FindTableDataDeptByDeptIDs(grpc::ServerContextBase* sc, const api::CreateRequest* req,
                                          api::Response* reply) override;
  grpc::Status GetWarningFilterIDs(grpc::ServerContextBase* sc, const api::EmptyRequest* req,
                                   api::Response* reply) override;
  // The data points of a record with the root user's rights: the callers are services of the platform.
  grpc::Status FindTagByID(grpc::ServerContextBase* sc, const GetOrDeleteDataRequest* req,
                           api::Response* reply) override;
  // The commands of a record as the token's user may see it.
  grpc::Status FindCommandByID(grpc::ServerContextBase* sc, const GetOrDeleteDataRequest* req,
                               api::Response* reply) override;

 private:
  grpc::Status ServeChange(grpc::ServerContextBase* sc, const char* method, const UpdateDataRequest* req,
                           api::Response* reply, bool replace);
  grpc::Status ServeQuery(grpc::ServerContextBase* sc, const char* method, const QueryDataRequest* req,
                          api::Response* reply, bool by_table_id);

  std::shared_ptr<const TableDataService> service_;
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const PermissionService> permissions_;
  std::shared_ptr<const TagService> tags_;
  std::shared_ptr<const CommandService> commands_;
  std::shared_ptr<const TableDataWriter> writer_;
  std::shared_ptr<const TableDataRawWriter> raw_;
};

}  // namespace core::tabledata
