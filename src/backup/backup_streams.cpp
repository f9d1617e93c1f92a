#include "backup/backup_streams.h"

#include "frame/log/log.h"

namespace core::backup {
namespace {

// The bytes a message of one data field takes beyond the data: its tag and its length.
constexpr size_t kChunkOverhead = 16;

}  // namespace

grpc::Status BackupStreams::Upload(grpc::ServerContext* sc, grpc::ServerReader<::core::UploadFileRequest>* reader,
                                   api::Response* reply) {
  return ServeStream(sc, __func__, [&](Ctx& ctx) -> Status {
    // The caller is checked before any chunk is read.
    auto spool = archives_.BeginUpload(ctx);
    if (!spool) return Fail(spool.error());
    ::core::UploadFileRequest chunk;
    while (reader->Read(&chunk)) {
      if (auto st = (*spool)->Append(chunk.data()); !st) return st;
    }
    // A read that stops because the call broke, not because the client closed its side.
    if (sc->IsCancelled()) return Fail(KindError(ErrorKind::kCancelled, "failed to Recv:context canceled"));
    return (*spool)->Import(ctx, grpcserver::MetadataValue(ctx.metadata, grpcserver::kPasswordKey));
  });
}

grpc::Status BackupStreams::Download(grpc::ServerContext* sc, const api::GetOrDeleteRequest* request,
                                     grpc::ServerWriter<::core::DownloadFileResponse>* writer) {
  return ServeStream(sc, __func__, [&](Ctx& ctx) -> Status {
    if (auto st = archives_.CheckDownload(ctx); !st) return st;
    // The metadata names the backup; the request's id is not read.
    if (!ctx.metadata.contains(std::string(grpcserver::kIdKey))) return Fail(Errorf("failed to get id"));
    const std::string id = grpcserver::MetadataValue(ctx.metadata, grpcserver::kIdKey);
    log::WithContext(ctx).Debug("id:{}", id);
    const size_t max = message_limit_ > kChunkOverhead ? message_limit_ - kChunkOverhead : 0;
    auto archive =
        archives_.ExportArchive(ctx, id, grpcserver::MetadataValue(ctx.metadata, grpcserver::kPasswordKey), max);
    if (!archive) {
      log::WithContext(ctx).Error("grpc下载文件错误:{}", archive.error().Text());
      return Fail(archive.error());
    }
    log::WithContext(ctx).Debug("b.Len():{}", archive->size());
    ::core::DownloadFileResponse chunk;
    chunk.set_data(std::move(*archive));
    if (!writer->Write(chunk)) return Fail(Errorf("failed to Send"));
    return Ok();
  });
}

}  // namespace core::backup
