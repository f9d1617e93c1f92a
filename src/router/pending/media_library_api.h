// Stand-in for the MediaLibrary handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

// Touches no files: uploads, moves, renames and deletes all end in the same error reply, and the
// request body is not read here. With no members to guard, one instance can serve concurrent
// requests as far as this class is concerned.
class MediaLibraryApi {
 public:
  void Upload(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.Upload"); }
  void UploadCompressFile(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.UploadCompressFile"); }
  void UploadLoading(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.UploadLoading"); }
  void DecompressFile(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.DecompressFile"); }
  void Query(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.Query"); }
  void FindByName(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.FindByName"); }
  // QueryAllFile and QueryAllDir answer with an error rather than an empty list, so a caller can
  // tell "not built" from "nothing stored".
  void QueryAllFile(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.QueryAllFile"); }
  void QueryAllDir(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.QueryAllDir"); }
  void MkDir(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.MkDir"); }
  void Move(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.Move"); }
  void Rename(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.Rename"); }
  void CopyFile(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.CopyFile"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.Delete"); }
  // Records nothing for UploadChunk to pick up; each of the two answers 501 by itself, whatever
  // order they are called in.
  void Prepare(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.Prepare"); }
  void UploadChunk(http::Context& c) { AnswerNotBuilt(c, "MediaLibraryAPI.UploadChunk"); }
};

}  // namespace core::router::pending
