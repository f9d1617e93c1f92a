/*
 * Carries backup archives over gRPC streams, with the whole archive held in memory in both
 * directions. Each handler runs its body inside ServeStream, then passes the archive to or from
 * BackupArchives, with the password taken from the call's metadata.
 */
#include "frame/grpc/backup_streams.h"

#include "frame/log/log.h"

namespace core::grpcserver {

grpc::Status BackupStreams::Upload(grpc::ServerContext* sc, grpc::ServerReader<::core::UploadFileRequest>* reader,
                                   api::Response* reply) {
  return ServeStream(sc, __func__, [&](Ctx& ctx) -> Status {
    // Chunks are joined in the order of arrival; nothing is imported until reading has ended.
    std::string archive;
    ::core::UploadFileRequest chunk;
    while (reader->Read(&chunk)) archive += chunk.data();
    // A read that stops because the call broke, not because the client closed its side.
    if (sc->IsCancelled()) return Fail(KindError(ErrorKind::kCancelled, "failed to Recv:context canceled"));
    return archives_.ImportArchive(ctx, std::move(archive), MetadataValue(ctx.metadata, kPasswordKey));
  });
}

grpc::Status BackupStreams::Download(grpc::ServerContext* sc, const api::GetOrDeleteRequest* request,
                                     grpc::ServerWriter<::core::DownloadFileResponse>* writer) {
  return ServeStream(sc, __func__, [&](Ctx& ctx) -> Status {
    // The metadata names the backup; the request's id is not read.
    if (!ctx.metadata.contains(std::string(kIdKey))) return Fail(Errorf("failed to get id"));
    // Exported before anything is written, so a failure can still end the stream without a chunk.
    auto archive = archives_.ExportArchive(ctx, MetadataValue(ctx.metadata, kIdKey),
                                           MetadataValue(ctx.metadata, kPasswordKey));
    if (!archive) {
      log::WithContext(ctx).Error("grpc下载文件错误:{}", archive.error().Text());
      return Fail(archive.error());
    }
    ::core::DownloadFileResponse chunk;
    chunk.set_data(std::move(*archive));
    // Write returns false once the stream is broken, for instance when the client has gone.
    if (!writer->Write(chunk)) return Fail(Errorf("failed to Send"));
    return Ok();
  });
}

}  // namespace core::grpcserver
