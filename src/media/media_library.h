// The media library service: listings, search and the changes users make to a project's media file tree (upload,
// the loading animation, folders, rename, copy, move, delete), and the three helpers other services use to read,
// copy and save library files. Virtual paths are resolved by LibraryLayout (media_library_paths.h); every disk
// change goes through the module's one FileServer; every change that has a change text is written to the operation
// log as the last step, and a log failure never changes the answer.
//
// Symbolic links inside a library are listed as what they are and never followed: the walks do not descend into
// them, and a folder or path that resolves through a link out of its root answers as missing (a listing) or is
// refused (a change).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "media/local_file_server.h"
#include "media/media_library_chunk.h"
#include "media/media_library_paths.h"

namespace core::oplog {
class Log;
}
namespace core::sql {
class Client;
}


namespace core::media {

// One entry of a listing.
struct MediaLibraryFileInfo {
  std::string name;
  bool is_dir = false;
  std::string path;       // the virtual path
  std::string file_path;  // the URL path below "/core/fileServer"
  int64_t size = 0;
  std::string mod_time;   // RFC 3339, whole seconds, local zone
  std::string category;
  std::string file_source;  // "systemDefault", "userFile" or ""
  Json ToJson() const;
};
using MediaLibraryFileInfos = std::vector<MediaLibraryFileInfo>;
Json ToJson(const MediaLibraryFileInfos& list);

// One node of the folder tree; `child` is left out of the JSON when empty.
struct MediaLibraryDir {
  std::string name;
  std::string path;
  std::vector<MediaLibraryDir> child;
  Json ToJson() const;
};
using MediaLibraryDirOutputList = std::vector<MediaLibraryDir>;
Json ToJson(const MediaLibraryDirOutputList& list);

struct MediaLibraryMkDirInput {
  std::string catalog;
  std::string dir_name;
};
struct MediaLibraryMoveInput {
  std::string old_path;
  std::string new_path;
};
// Reads the bodies (unknown keys ignored, missing keys empty); a key of another type fails.
Status FromJson(const Json& doc, MediaLibraryMkDirInput& out);
Status FromJson(const Json& doc, MediaLibraryMoveInput& out);

// The category of a name by its extension (lower-cased, from the last "."): "img", "document", ... "undefined".
std::string fileCategory(std::string_view name);

class MediaLibrary {
 public:
  // `log`: the one writer of log entries; null writes none. `clock`: the present of the chunked uploads' catalogue.
  // `db`: the store of the chunked uploads' rows; null refuses every chunk. `max_unpack`: the bytes one extraction
  // may unpack.
  MediaLibrary(MediaLibraryConf conf, std::shared_ptr<FileServer> file_server, std::shared_ptr<const oplog::Log> log,
               std::shared_ptr<Clock> clock, std::shared_ptr<sql::Client> db = nullptr,
               uint64_t max_unpack = uint64_t{4} << 30);

  const LibraryLayout& Layout() const { return layout_; }

  // Creates the project's shared folders when the project folder is missing, and the caller's own folder with its
  // two default folders when that is missing.
  Status CheckAndMkUserDir(const Ctx& ctx, const std::string& project, const std::string& user) const;

  // ---- listings ----
  Result<MediaLibraryFileInfos> Query(const Ctx& ctx, const std::string& project, const std::string& user,
                                      const std::string& catalog) const;
  // Every entry of the whole library (built-in, own, project) whose name holds `name`.
  Result<MediaLibraryFileInfos> FindByName(const Ctx& ctx, const std::string& project, const std::string& user,
                                           const std::string& name) const;
  // Every file of the whole library, of one category when `category` is not empty.
  Result<MediaLibraryFileInfos> QueryAllFile(const Ctx& ctx, const std::string& project, const std::string& user,
                                             const std::string& category) const;
  // The own folder's tree as the node "我的文件", then the project folder's top-level trees.
  Result<MediaLibraryDirOutputList> QueryAllDir(const Ctx& ctx, const std::string& project,
                                                const std::string& user) const;

  // ---- changes ----
  // Stores the stream as `file_name` (as the client sent it) in the catalog; {"url": ...}.
  Result<Json> Upload(const Ctx& ctx, const std::string& project, const std::string& user,
                      const std::string& remote_addr, const std::string& catalog, const std::string& action, File& file,
                      const std::string& file_name) const;
  // The project's loading animation "<FileServer>/loadingImg/<project>.gif"; {"url": ...}.
  Result<Json> UploadLoading(const Ctx& ctx, const std::string& project, const std::string& user,
                             const std::string& remote_addr, const std::string& catalog, const std::string& action,
                             File& file, const std::string& file_name) const;
  Result<std::string> UploadFixedLoading(const Ctx& ctx, const std::string& project, const std::string& catalog,
                                         const std::string& action, File& file, const std::string& file_name) const;
  Status MkDir(const Ctx& ctx, const std::string& project, const std::string& user, const std::string& remote_addr,
               const MediaLibraryMkDirInput& input) const;
  Status RenameFile(const Ctx& ctx, const std::string& project, const std::string& user,
                    const std::string& remote_addr, const MediaLibraryMoveInput& input) const;
  Status CopyFile(const Ctx& ctx, const std::string& project, const std::string& user, const std::string& remote_addr,
                  const MediaLibraryMoveInput& input) const;
  Status MoveFile(const Ctx& ctx, const std::string& project, const std::string& user, const std::string& remote_addr,
                  const MediaLibraryMoveInput& input) const;
  // Removes the path for good when `complete_delete`; without it nothing is removed. `internal` callers (the record
  // deletion) may name paths in the users' folder through the project root; requests may not.
  Status Delete(const Ctx& ctx, const std::string& project, const std::string& user, const std::string& remote_addr,
                const std::string& path, bool complete_delete, bool internal = false) const;

  // ---- archives (paths below the project folder; the root names mean nothing here) ----
  // Unpacks an uploaded archive into the catalog below the project folder, overwriting what is there.
  Status UploadCompressFile(const Ctx& ctx, const std::string& project, const std::string& user,
                            const std::string& remote_addr, const std::string& catalog, File& file,
                            const std::string& file_name, int64_t file_size) const;
  // Unpacks the archive at `path` into a new folder beside it named without the archive's ending; nothing that
  // exists is overwritten.
  Status CompressFile(const Ctx& ctx, const std::string& project, const std::string& user,
                      const std::string& remote_addr, const std::string& path) const;

  // ---- the chunked upload ----
  Result<MediaLibraryPrepare> VerifyContentHash(const Ctx& ctx, const std::string& project, const std::string& user,
                                                const std::string& folder, const std::string& hash,
                                                int64_t size) const {
    return recycled_.VerifyContentHash(ctx, project, user, folder, hash, size);
  }
  Status WriteChunk(const Ctx& ctx, const std::string& project, const std::string& user,
                    const MediaLibraryFileChunk& chunk,
                    const std::map<std::string, std::vector<ChunkUpload>>* files) const {
    return recycled_.WriteChunk(ctx, project, user, chunk, files);
  }

  // ---- helpers of other services (no access rules, no log entries) ----
  // The file a "/core/fileServer/..." URL path names, opened for reading.
  Result<std::unique_ptr<File>> GetFile(const Ctx& ctx, const std::string& url) const;
  // Copies the file a URL path names into a library folder; the name given to the copy.
  Result<std::string> copyFile(const Ctx& ctx, const std::string& project, const std::string& user,
                               const std::string& url, const std::string& folder) const;
  // Stores the stream as `file_name` in a library folder, replacing a file of that name; the stored name.
  Result<std::string> saveFile(const Ctx& ctx, const std::string& project, const std::string& user,
                               const std::string& folder, const std::string& file_name, File& file) const;

 private:
  // A virtual path from outside: NUL refused, ids checked for the root it needs, its disk path and root folder.
  struct Place {
    LibraryPath lib;
    std::string disk;
    std::string root_dir;
  };
  Result<Place> Resolve(const std::string& project, const std::string& user, std::string_view virtual_path) const;
  // Resolve, and the refusals of a change: the users' folder through the project root, a place that leads out of
  // its root through a link.
  Result<Place> ResolveChange(const std::string& project, const std::string& user,
                              std::string_view virtual_path) const;

  using Visitor = std::function<void(MediaLibraryFileInfo&&)>;
  Status Walk(const Ctx& ctx, const std::string& dir, const std::string& vdir, const std::string& url_dir,
              const std::string& source, std::string_view skip_top, const Visitor& visit) const;
  Status WalkLibrary(const Ctx& ctx, const std::string& project, const std::string& user, const Visitor& visit) const;
  Status MakeOwnDir(const Ctx& ctx, const std::string& own) const;
  Status ProvisionShared(const Ctx& ctx, const std::string& project) const;
  Result<std::vector<MediaLibraryDir>> Tree(const Ctx& ctx, const std::string& dir, const std::string& vdir,
                                            std::string_view skip_top) const;
  MediaLibraryFileInfo Entry(const media::FileInfo& fi, const std::string& vdir, const std::string& url_dir,
                             const std::string& source) const;
  void WriteLog(const Ctx& ctx, const std::string& project, const std::string& user, const std::string& remote_addr,
                std::string_view type, const std::string& diff) const;

  // The folder below the project folder that an archive operation names (no root recognition), or its refusal.
  Result<std::string> ArchiveFolder(const std::string& project, const std::string& path) const;

  LibraryLayout layout_;
  std::shared_ptr<FileServer> fs_;
  std::shared_ptr<const oplog::Log> log_;
  uint64_t max_unpack_;
  MediaLibraryRecycled recycled_;
};

}  // namespace core::media
