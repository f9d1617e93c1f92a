// The media library's virtual tree and where it lies on disk. Clients name folders and files by virtual paths with
// three roots: the built-in resources ("内置资源", one folder for every project), the caller's own folder ("我的文件",
// a folder per user inside the project) and the project folder (everything else). Every virtual path is normalised
// before anything looks at it, so ".." never climbs above the top of the tree and every mapped path lies inside the
// folder of its root. The project id and the user id become path parts only when each is one plain segment.
//
// The folder that holds the users' own folders (`UserFilesPath`) is never reached through the project root: a
// project path that leads into it is refused (listed as missing, refused for every change), so one user never lists
// or changes another user's files. Both folders have defaults for keys left empty: with the users' folders at the
// top of the project folder, or the project folders at the top of the file server, a user id or project id would
// name a folder that belongs to someone else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/codes.h"
#include "frame/base/error.h"

namespace core::media {

inline constexpr std::string_view kSystemDefaultMediaLibraryName = "内置资源";
inline constexpr std::string_view kOwnRootName = "我的文件";
inline constexpr std::string_view kSharedComponentsDir = "共享自定义组件";
inline constexpr std::string_view kSharedTemplatesDir = "共享驱动模板";
inline constexpr std::string_view kOwnComponentsDir = "自定义组件";
inline constexpr std::string_view kOwnTemplatesDir = "驱动模板";
inline constexpr std::string_view kFileServerUrlPrefix = "/core/fileServer";

// A path, project id or user id that cannot become a path part: a plain bad request.
inline constexpr int64_t kCodeLibBadPath = 400;

// The folders used where `MediaLibraryPath` or `UserFilesPath` is empty (or names no folder).
inline constexpr std::string_view kDefaultMediaLibraryPath = "mediaLibrary";
inline constexpr std::string_view kDefaultUserFilesPath = "userFiles";

// The configuration keys the library reads (top-level keys of the configuration record).
struct MediaLibraryConf {
  std::string file_server;         // FileServer: every library file lies below it
  std::string media_library_path;  // MediaLibraryPath: relative to file_server, one folder per project
  std::string user_files_path;     // UserFilesPath: the folder of each project folder holding the users' folders
  std::string system_default;      // SystemDefaultMediaLibrary: the built-in folder, relative to file_server
  bool system_default_mod = false; // SystemDefaultMediaLibraryMod: changes inside the built-in folder allowed
  int64_t max_chunked_file = 0;    // App.Server.MaxChunkedFileSize: 0, the free space of the library's disk
};

// The keys as the layout uses them: the two folder keys normalised, the defaults in place of empty ones. Every
// component that builds a project's media folder takes its keys through this, so that all agree on the folders.
MediaLibraryConf WithLayoutDefaults(MediaLibraryConf conf);

// The folders directly below the file-server directory that the library keeps for itself (the projects' library
// folder, the loading animations, the built-in resources): a project id naming one of them would write the
// category uploads (<FileServer>/<project>/<category>) into the library's own folders, another project's among them.
std::vector<std::string> LibraryOwnFolders(const MediaLibraryConf& conf);

enum class LibraryRoot { kProject, kOwn, kBuiltIn };

// A normalised virtual path with its root: `remainder` is the path below the root ("" for the root itself).
struct LibraryPath {
  LibraryRoot root = LibraryRoot::kProject;
  std::string path;       // the whole normalised path
  std::string remainder;  // the path below the root's folder
  // The first segment of the remainder ("" at the root).
  std::string_view FirstSegment() const;
};

// Normalises a virtual path: empty and "." segments dropped, ".." removes the segment before it and never climbs
// above the top, segments joined with "/". "/" and "" give "".
std::string NormalizeLibraryPath(std::string_view virtual_path);
// Normalises and recognises the root: a first segment "内置资源" or "我的文件" selects that root, anything else lies
// in the project root.
LibraryPath RecognizeRoot(std::string_view virtual_path);
// Joins library paths ("" parts skipped) and normalises the result.
std::string JoinLibraryPath(std::string_view a, std::string_view b);

// The built-in read-only check: 120100009 "不支持修改内置资源" when a path lies in the built-in root while changes
// there are off.
Status cannotModDefaultFiles(const MediaLibraryConf& conf, const std::vector<std::string>& paths);
// The own default folder check: 120100023 "不支持修改用户默认文件夹" for "我的文件" and its two default folders.
Status cannotModUserFiles(std::string_view path);

// The places on disk of one project's library as one caller sees it.
class LibraryLayout {
 public:
  explicit LibraryLayout(MediaLibraryConf conf) : conf_(WithLayoutDefaults(std::move(conf))) {}

  const MediaLibraryConf& conf() const { return conf_; }

  // 120100017 for an empty project id, 400 for a project id or user id that is not one plain segment; 120100018
  // while the file-server directory is not configured (the working directory must never become the library).
  Status CheckProject(std::string_view project) const;
  static Status CheckUser(std::string_view user);

  std::string ProjectDir(std::string_view project) const;
  std::string UserFilesDir(std::string_view project) const;
  std::string OwnDir(std::string_view project, std::string_view user) const;
  // The built-in library's folder; empty when `SystemDefaultMediaLibrary` names none.
  std::string BuiltInDir() const;
  std::string LoadingDir() const;
  // The folder of a root.
  std::string RootDir(LibraryRoot root, std::string_view project, std::string_view user) const;

  // The disk path of a normalised virtual path (ids checked by the caller).
  std::string DiskOf(std::string_view project, std::string_view user, const LibraryPath& p) const;
  // The mapping with its log lines ("[%s][%s]转换文件路径:%s", "[%s][%s]转换文件路径结果:%s"). Never fails.
  std::string convFilePath(std::string_view project, std::string_view user, std::string_view virtual_path) const;

  // "/core/fileServer" joined with the part of `disk` below the file-server directory.
  std::string UrlOf(std::string_view disk) const;
  // The disk path a "/core/fileServer/..." URL path names (the rest normalised so it stays below the file-server
  // directory); nullopt for a URL path without that beginning.
  std::optional<std::string> DiskOfUrl(std::string_view url) const;

  // Whether the project path leads into the users' folder (`UserFilesPath` or below it).
  bool InUserFiles(const LibraryPath& p) const;

 private:
  MediaLibraryConf conf_;
};

// Whether `path`, with every symbolic link on the way resolved (up to its nearest existing ancestor), still lies
// inside `root` resolved the same way. A root that does not exist is an error: false. The media library's own
// operations do not ask this: they reach every path by the open beneath the file-server directory.
bool ResolvesWithin(const std::string& root, const std::string& path);

}  // namespace core::media
