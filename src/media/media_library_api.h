// The routes of /core/mediaLibrary: listings and search (GET), the uploads (a multipart file "file" streamed into a
// temporary file by the server), folders, rename, copy, move and delete, the archive upload and extraction, and the
// chunked upload (prepare, uploadChunk). Every route needs a valid token; the caller is the token's user.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "media/media_library.h"

namespace core::media {

class MediaLibraryAPI {
 public:
  MediaLibraryAPI(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const MediaLibrary> library);

  void Query(http::Context& c);
  void FindByName(http::Context& c);
  void QueryAllFile(http::Context& c);
  void QueryAllDir(http::Context& c);
  void Upload(http::Context& c);
  void UploadLoading(http::Context& c);
  void MkDir(http::Context& c);
  void Rename(http::Context& c);
  void CopyFile(http::Context& c);
  void Move(http::Context& c);
  void Delete(http::Context& c);
  void UploadCompressFile(http::Context& c);
  void DecompressFile(http::Context& c);
  // {"uploadedChunkList": [...], "uploaded": bool} from the form fields "fileSize", "contentHash", "catalog"
  // (multipart or url-encoded).
  void Prepare(http::Context& c);
  // A multipart form of one chunk: the fields of MediaLibraryFileChunk and the file part "chunk"; answers true.
  void UploadChunk(http::Context& c);

 private:
  using UploadOp = Result<Json> (MediaLibrary::*)(const Ctx&, const std::string&, const std::string&,
                                                  const std::string&, const std::string&, const std::string&, File&,
                                                  const std::string&) const;
  void Store(http::Context& c, UploadOp op);
  using MoveOp = Status (MediaLibrary::*)(const Ctx&, const std::string&, const std::string&, const std::string&,
                                          const MediaLibraryMoveInput&) const;
  void Change(http::Context& c, MoveOp op);

  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const MediaLibrary> library_;
};

}  // namespace core::media
