// BackupService over gRPC: the backup records (list, read, change, delete), the start of an export or a restore,
// and the archives in and out as the two streams. Every method works on the project and the caller of the call's
// metadata.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backup/backup_archive.h"
#include "backup/backup_service.h"
#include "backup/backup_streams.h"
#include "backup/export_run.h"

namespace core::auth {
class Auther;
}

namespace core::backup {

// The start of a restore: (context, project, user id, client address, the restore request as JSON) → the run id.
using ImportEntry =
    std::function<Result<std::string>(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                      const std::string& remote_addr, const Json& para)>;

// The text of a restore asked for where none is wired.
inline constexpr std::string_view kImportUnavailable = "备份恢复功能不可用";

struct ProviderDeps {
  std::shared_ptr<const auth::Auther> auther;
  std::shared_ptr<const BackupService> service;
  std::shared_ptr<const ExportRun> exports;       // null: Export answers an error
  ImportEntry import;                             // empty: Import answers kImportUnavailable
  std::shared_ptr<const BackupArchive> archives;  // null: the streams end with an error
  std::string upload_dir;                         // where uploads are spooled; "": the HTTP server's upload folder
  size_t message_limit = size_t{16} << 20;        // the largest message the server sends
};

// The archives side is constructed first: the streams hold a reference to it.
class BackupProvider final : private BackupArchives, public BackupStreams {
 public:
  BackupProvider(const grpcserver::UnaryChain& chain, ProviderDeps deps);

  // `query`: a query option as JSON (may be empty). `result`: the list of backups.
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  grpc::Status Delete(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  // `data`: a JSON object of columns, passed as it is (dotted keys are not merged).
  grpc::Status Update(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) override;
  // `query`: the restore or export request as JSON; `result`: the run id as plain text.
  grpc::Status Import(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;
  grpc::Status Export(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;

 private:
  class Spool;
  // The project and the caller of a call: the project and token present, the token's user.
  struct Caller {
    std::string project;
    std::string user_id;
  };
  Result<Caller> StreamCaller(const Ctx& ctx) const;

  Result<std::unique_ptr<ArchiveSpool>> BeginUpload(const Ctx& ctx) override;
  Status CheckDownload(const Ctx& ctx) override;
  Result<std::string> ExportArchive(const Ctx& ctx, const std::string& id, const std::string& password,
                                    size_t max_bytes) override;

  ProviderDeps deps_;
};

}  // namespace core::backup
