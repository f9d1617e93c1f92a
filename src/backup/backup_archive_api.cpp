/*
 * Turns the HTTP requests for downloading and uploading a backup archive into calls on the shared
 * archive object, and that object's failures into 400 replies with the code of the operation. A
 * download passes its checks first and then hands a prepared writer to the reply, which runs it to
 * produce the body. An upload takes the archive from a streamed temporary file or from the request
 * body in memory, and both ways end in the same lambda.
 */
#include "backup/backup_archive_api.h"

#include "frame/auth/http/caller.h"
#include "frame/http/caller_meta.h"
#include "frame/http/form.h"
#include "frame/http/multipart.h"
#include "frame/http/reply.h"
#include "frame/log/log.h"
#include "media/local_file_server.h"

namespace core::backup {

BackupArchiveAPI::BackupArchiveAPI(std::shared_ptr<const auth::Auther> auther,
                                   std::shared_ptr<const BackupArchive> archives)
    : auther_(std::move(auther)), archives_(std::move(archives)) {}

void BackupArchiveAPI::Download(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  // With no auther set, the request is refused like one without a token instead of being let
  // through.
  auto caller = auther_ ? auth::RequireToken(c, *auther_) : Result<auth::TokenUser>(Fail(auth::MissingTokenError()));
  if (!caller) return http::ResError(c, caller.error());
  if (!archives_) return http::ResError(c, Wrap400Err(Errorf("备份下载未配置"), kCodeDownload));
  const std::string id = c.Param("id");
  BackupArchive::Download d{project, id, c.Query("password"), caller->user_id, http::ClientAddress(c)};
  // Whatever is to be answered as an error has to fail before the headers and the 200 below; a
  // failure during packing only comes back as the Status the writer returns to the producer.
  auto writer = archives_->PrepareDownload(c.ctx(), std::move(d));
  if (!writer) return http::ResError(c, Wrap400Err(writer.error(), kCodeDownload));
  // The id passed the download's checks: one plain path segment, no control characters.
  c.SetHeader("Content-Disposition", "attachment; filename=" + id + ".zip");
  c.SetHeader("Content-Transfer-Encoding", "binary");
  c.SetHeader("Cache-Control", "no-cache");
  c.WriteProducer(200, "application/octet-stream",
                  [w = std::move(*writer)](http::BodyWriter& out) { return w(media::BodyWriterSink(out)); });
}

void BackupArchiveAPI::Upload(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  BackupArchive::Upload u;
  u.project = project;
  u.password = c.Query("password");
  u.remote_addr = http::ClientAddress(c);
  // Captures u by reference, so the file name set further down is seen when it runs. It replies on
  // every path, so the code after a call must not answer again.
  auto run = [&](media::File& file, int64_t size) {
    auto caller = auther_ ? auth::RequireToken(c, *auther_) : Result<auth::TokenUser>(Fail(auth::MissingTokenError()));
    if (!caller) return http::ResError(c, caller.error());
    if (!archives_) return http::ResError(c, Wrap400Err(Errorf("备份上传未配置"), kCodeUpload));
    u.user_id = caller->user_id;
    if (auto st = archives_->UploadArchive(c.ctx(), u, file, size); !st) {
      return http::ResError(c, Wrap400Err(st.error(), kCodeUpload));
    }
    http::ResOK(c);
  };
  if (const http::UploadForm* streamed = c.Form()) {
    // The route streams its form: the archive already lies in a temporary file, read from there with seeks.
    const http::UploadedFile* part = streamed->File("file");
    if (part == nullptr) return http::ResError(c, http::BodyError("http: no such file"));
    u.file_name = part->filename;
    auto file = media::OpenFile(part->path);
    if (!file) return http::ResError(c, Wrap400Err(file.error(), kCodeUploadOpen));
    run(**file, part->size);
    // The reply is already decided here, so a failed close is only logged.
    if (auto closed = (*file)->Close(); !closed) {
      log::WithContext(c.ctx()).Error("关闭上传文件错误: {}", closed.error().Text());
    }
    return;
  }
  // A body that reached the handler in memory (no streamed form).
  auto parsed = http::ParseMultipart(c.Header("Content-Type"), c.Body());
  if (!parsed) return http::ResError(c, http::BodyError(parsed.error().Text()));
  auto part = parsed->File("file");
  if (!part) return http::ResError(c, http::BodyError(part.error().Text()));
  u.file_name = (*part)->file_name;
  const auto size = static_cast<int64_t>((*part)->content.size());
  auto file = media::MemoryFile((*part)->content);
  run(*file, size);
}

}  // namespace core::backup
