// The media service: small files of a project stored by category (icons, sounds) in the file-server directory,
// below "<FileServer>/<project>/<category>", and the listing of the plain files of "<FileServer>/<category>".
//
// The project id, the category and the client's file name come from the request: each must be one plain path
// segment (a client's folder parts are dropped, a name that climbs is refused), and every mapped path must stay
// below the file-server directory; anything else is refused with 400 before a path is built on disk. Content is
// written under a temporary name in the target folder and renamed into place once complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "media/local_file_server.h"

namespace core::media {

// A project, category or file name that is no plain segment: a plain bad request (the media codes name only the
// three refusals above).
inline constexpr int64_t kCodeBadPath = 400;
// MP3 and WAV uploads may hold at most this many bytes.
inline constexpr int64_t kMaxAudioBytes = 5 * 1024 * 1024;

// What the form says of an uploaded file.
struct MediaUpload {
  std::string file_name;  // as the client sent it (folder parts included)
  int64_t size = 0;       // bytes received
};

class Media {
 public:
  // `root`: the file-server directory (the top-level FileServer key); empty refuses every call. `own_folders`: the
  // folders of `root` that belong to others (LibraryOwnFolders): no project id may name one of them.
  explicit Media(std::string root, std::vector<std::string> own_folders = {});

  // Stores the upload under a fresh UUID followed by its extension; returns its URL under "/core/fileServer".
  Result<std::string> Upload(const Ctx& ctx, const std::string& project, const std::string& category, File& file,
                             const MediaUpload& info) const;
  // Stores the upload under its own name; a name that is taken is refused (120090003).
  Result<std::string> UploadFixed(const Ctx& ctx, const std::string& project, const std::string& category, File& file,
                                  const MediaUpload& info) const;
  // Stores the upload under its own name, replacing a file (or an empty folder) of that name once the new content
  // is complete.
  Result<std::string> ReplaceUploadFixed(const Ctx& ctx, const std::string& project, const std::string& category,
                                         File& file, const MediaUpload& info) const;
  // The plain files of "<root>/<category>" as [{"url", "fileName", "size"}] in byte order of their names; a folder
  // that cannot be listed gives an empty list.
  Result<Json> GetIcon(const Ctx& ctx, const std::string& category) const;

 private:
  // The category folder of a project and the stored name of the client's file, or the refusal.
  struct Target {
    std::string folder;
    std::string name;
  };
  Result<Target> Resolve(const std::string& project, const std::string& category, const MediaUpload& info) const;

  std::string root_;
  std::vector<std::string> own_folders_;
};

}  // namespace core::media
