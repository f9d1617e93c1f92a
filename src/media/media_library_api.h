// The routes of /core/mediaLibrary: listings and search (GET), the uploads (a multipart file "file" streamed into a
// temporary file by the server), folders, rename, copy, move and delete, the archive upload and extraction, and the
// chunked upload (prepare, uploadChunk). Every route needs a valid token; the caller is the token's user.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "frame/base/rights.h"

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "media/media_library.h"

namespace core::media {

// Who may change which part of the library, asked of the rules the route guard decides (handed in by the wiring).
struct LibraryRights {
  // The guard's decision of a right for the caller in the project: Ok, or its refusal.
  std::function<Status(const Ctx&, std::string_view project, const auth::TokenUser&, Who)> allow;
  // Whether the caller is a share-link user.
  std::function<Result<bool>(const Ctx&, std::string_view project, const std::string& user)> share_user;
};

class MediaLibraryAPI {
 public:
  // The writes are declared for every caller; each decides its paths here: a change that stays inside the caller's
  // own folder ("我的文件") is every user's and application's (never a share-link user's), anything else in the
  // library is the members' (the route guard's rule). Without `rights` every write is the members' and refused.
  MediaLibraryAPI(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const MediaLibrary> library,
                  LibraryRights rights = {});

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
  // Whether the caller may change every one of `paths` (virtual paths): 401 when he may not.
  Status MayChange(http::Context& c, const auth::TokenUser& caller, const std::vector<std::string>& paths) const;

  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const MediaLibrary> library_;
  LibraryRights rights_;
};

}  // namespace core::media
