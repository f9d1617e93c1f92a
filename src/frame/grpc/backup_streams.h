// The two streams of the backup service: archives in (Upload) and out (Download). The backup subsystem supplies
// the archives through BackupArchives and derives its provider from BackupStreams, adding the unary methods.
#pragma once

#include <string>

#include "core/core.grpc.pb.h"
#include "frame/grpc/provider.h"

namespace core::grpcserver {

// What the streams hand to the backup subsystem. `ctx` carries the caller's project and token (checked).
class BackupArchives {
 public:
  virtual ~BackupArchives() = default;
  // Restores from one uploaded archive (possibly empty); `password` is the archive's, empty for none.
  virtual Status ImportArchive(const Ctx& ctx, std::string archive, const std::string& password) = 0;
  // The archive of the backup `id`, protected with `password` when not empty.
  virtual Result<std::string> ExportArchive(const Ctx& ctx, const std::string& id, const std::string& password) = 0;
};

class BackupStreams : public Provider<::core::BackupService> {
 public:
  BackupStreams(const UnaryChain& chain, BackupArchives& archives) : Provider(chain), archives_(archives) {}

  // Receives every chunk until the client closes its side, then imports the joined archive; ends with the status
  // alone (no reply message).
  grpc::Status Upload(grpc::ServerContext* sc, grpc::ServerReader<::core::UploadFileRequest>* reader,
                      api::Response* reply) override;
  // Sends the archive of the backup named by the metadata "id" in one chunk. When the archive cannot be produced
  // the stream ends with an error status and no chunk.
  grpc::Status Download(grpc::ServerContext* sc, const api::GetOrDeleteRequest* request,
                        grpc::ServerWriter<::core::DownloadFileResponse>* writer) override;

 private:
  BackupArchives& archives_;
};

}  // namespace core::grpcserver
