// The two streams of the backup service: archives in (Upload) and out (Download). The provider supplies the
// archives through BackupArchives and derives from BackupStreams, adding the unary methods.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/core.grpc.pb.h"
#include "frame/grpc/provider.h"

namespace core::backup {

// Where the chunks of one upload go while they arrive (a file, not memory), and the import of the whole.
class ArchiveSpool {
 public:
  virtual ~ArchiveSpool() = default;
  // Adds one chunk; fails when the archive would pass its limit or cannot be kept.
  virtual Status Append(std::string_view chunk) = 0;
  // The client closed its side: restores from the archive received (possibly empty); `password` is the archive's,
  // empty for none.
  virtual Status Import(const Ctx& ctx, const std::string& password) = 0;
};

// What the streams hand to the archives' side. `ctx` carries the caller's project and token (checked by the token
// check already); that side applies its own checks of the caller before anything is read or built.
class BackupArchives {
 public:
  virtual ~BackupArchives() = default;
  // The caller's checks of an upload, then the place for its chunks.
  virtual Result<std::unique_ptr<ArchiveSpool>> BeginUpload(const Ctx& ctx) = 0;
  // The caller's checks of a download (before the backup id is looked at).
  virtual Status CheckDownload(const Ctx& ctx) = 0;
  // The archive of the backup `id`, protected with `password` when not empty; a failure as soon as it would pass
  // `max_bytes` (the one message it goes out in could not be sent).
  virtual Result<std::string> ExportArchive(const Ctx& ctx, const std::string& id, const std::string& password,
                                            size_t max_bytes) = 0;
};

class BackupStreams : public grpcserver::Provider<::core::BackupService> {
 public:
  // `message_limit`: the largest message the server sends, in bytes.
  BackupStreams(const grpcserver::UnaryChain& chain, BackupArchives& archives, size_t message_limit = size_t{16} << 20)
      : Provider(chain), archives_(archives), message_limit_(message_limit) {}

  // Spools every chunk until the client closes its side, then imports the archive; ends with the status alone (no
  // reply message).
  grpc::Status Upload(grpc::ServerContext* sc, grpc::ServerReader<::core::UploadFileRequest>* reader,
                      api::Response* reply) override;
  // Sends the archive of the backup named by the metadata "id" in one chunk. When the archive cannot be produced
  // (or would not fit in one message) the stream ends with an error status and no chunk.
  grpc::Status Download(grpc::ServerContext* sc, const api::GetOrDeleteRequest* request,
                        grpc::ServerWriter<::core::DownloadFileResponse>* writer) override;

 private:
  BackupArchives& archives_;
  size_t message_limit_;
};

}  // namespace core::backup
