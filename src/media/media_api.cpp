#include "media/media_api.h"

#include "frame/http/form.h"
#include "frame/http/multipart.h"
#include "frame/http/reply.h"
#include "media/path_rules.h"

namespace core::media {
MediaAPI::MediaAPI(std::shared_ptr<const Media> media) : media_(std::move(media)) {}

void MediaAPI::Store(http::Context& c, StoreOp op) {
  std::string category = TrimSpace(c.Param("category"));
  std::string project = http::GetProjectID(c);
  if (const http::UploadForm* streamed = c.Form()) {
    // The route streams its form: the file part already lies in a temporary file of the upload folder.
    const http::UploadedFile* part = streamed->File("file");
    if (part == nullptr) return http::ResError(c, Errorf("http: no such file"));
    auto file = OpenFile(part->path);
    if (!file) return http::ResError(c, file.error());
    MediaUpload info{part->sent_filename.empty() ? part->filename : part->sent_filename, part->size};
    auto url = ((*media_).*op)(c.ctx(), project, category, **file, info);
    (void)(*file)->Close();  // read only: nothing to lose on close
    if (!url) return http::ResError(c, url.error());
    return http::ResJSON(c, 200, Json{{"url", *url}});
  }
  // A body that reached the handler in memory (no streamed form): parsed here, so what is wrong gets named.
  auto form = http::ParseMultipart(c.Header("Content-Type"), c.Body());
  if (!form) return http::ResError(c, form.error());
  auto part = form->File("file");
  if (!part) return http::ResError(c, part.error());
  auto file = MemoryFile((*part)->content);
  MediaUpload info{(*part)->file_name, static_cast<int64_t>((*part)->content.size())};
  auto url = ((*media_).*op)(c.ctx(), project, category, *file, info);
  if (!url) return http::ResError(c, url.error());
  http::ResJSON(c, 200, Json{{"url", *url}});
}

void MediaAPI::Upload(http::Context& c) { Store(c, &Media::Upload); }
void MediaAPI::UploadFixed(http::Context& c) { Store(c, &Media::UploadFixed); }
void MediaAPI::ReplaceUploadFixed(http::Context& c) { Store(c, &Media::ReplaceUploadFixed); }

void MediaAPI::GetIcon(http::Context& c) {
  auto list = media_->GetIcon(c.ctx(), TrimSpace(c.Param("category")));
  if (!list) return http::ResError(c, list.error());
  http::ResJSON(c, 200, *list);
}

}  // namespace core::media
