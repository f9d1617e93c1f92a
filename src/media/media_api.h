// POST /core/media/:category, POST and PUT /core/media/fixed/:category (multipart file "file", streamed to a
// temporary file by the server) and GET /core/media/:category. The writes need a valid token (their route rows say
// so); the listing is open.
#pragma once

#include <memory>

#include "frame/http/context.h"
#include "media/media_bll.h"

namespace core::media {

class MediaAPI {
 public:
  explicit MediaAPI(std::shared_ptr<const Media> media);

  // 200 {"url": ...}.
  void Upload(http::Context& c);
  void UploadFixed(http::Context& c);
  void ReplaceUploadFixed(http::Context& c);
  // 200 [{"url", "fileName", "size"}].
  void GetIcon(http::Context& c);

 private:
  using StoreOp = Result<std::string> (Media::*)(const Ctx&, const std::string&, const std::string&, File&,
                                                 const MediaUpload&) const;
  void Store(http::Context& c, StoreOp op);

  std::shared_ptr<const Media> media_;
};

}  // namespace core::media
