/*
 * Turns the virtual paths of clients into disk paths and file-server URLs, and back. A path is
 * first normalised and split into its root and the remainder below it; the layout then picks the
 * folder of that root from the settings, the project and the user, and joins the remainder on. The
 * two id checks are not repeated by the mapping, so callers run them first. The layout holds only
 * its settings, already given their defaults when it is constructed. Apart from the symbolic-link
 * check at the end, everything here works on the text of paths without touching the disk.
 */
#include "media/media_library_paths.h"

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "media/fs_util.h"
#include "media/path_rules.h"

namespace core::media {
namespace {

// Empty segments are kept: "a//b" gives "a", "", "b", and "a/" ends with "", because the loop also
// runs once at i == size. The views point into the argument, which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t e = path.find('/', i);
    if (e == std::string_view::npos) e = path.size();
    out.push_back(path.substr(i, e - i));
    i = e + 1;
  }
  return out;
}

// The real path of `path`, or of its nearest existing ancestor with the missing rest appended lexically.
std::string Resolved(const std::string& path) {
  std::string at = Clean(path);
  std::string rest;
  // Each failed round moves the last segment of `at` to the front of `rest`. With only /srv/lib
  // existing, "/srv/lib/new/a.png" leaves rest "a.png", then "new/a.png", and /srv/lib is what
  // gets resolved.
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(at.c_str(), buf) != nullptr) return rest.empty() ? std::string(buf) : JoinPath(buf, rest);
    // Nothing is left to strip at "/" or ".", so the loop ends here at the latest.
    if (at == "/" || at == ".") return JoinPath(at, rest);
    size_t slash = at.find_last_of('/');
    std::string last = slash == std::string::npos ? at : at.substr(slash + 1);
    // A bare name has the parent "."; for "/x" the slash is at 0, where substr(0, 0) would give ""
    // instead of "/".
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    rest = rest.empty() ? last : JoinPath(last, rest);
    at = parent;
  }
}

}  // namespace

std::string_view LibraryPath::FirstSegment() const {
  // The result is a view into `remainder`, valid only while this LibraryPath lives and is
  // unchanged. Without a slash, find gives npos and the whole remainder is returned.
  std::string_view r = remainder;
  return r.substr(0, r.find('/'));
}

std::string NormalizeLibraryPath(std::string_view virtual_path) {
  std::vector<std::string_view> kept;
  for (std::string_view seg : Segments(virtual_path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing kept, ".." is simply dropped: "a/../../c" keeps a, removes it, ignores the
      // second ".." and ends as "c".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out;
}

LibraryPath RecognizeRoot(std::string_view virtual_path) {
  LibraryPath p;
  p.path = NormalizeLibraryPath(virtual_path);
  std::string_view first = std::string_view(p.path).substr(0, p.path.find('/'));
  // The size test guards substr: for a path of one segment, first.size() + 1 lies past the end and
  // would throw std::out_of_range.
  std::string_view rest = first.size() < p.path.size() ? std::string_view(p.path).substr(first.size() + 1) : "";
  if (first == kSystemDefaultMediaLibraryName) {
    p.root = LibraryRoot::kBuiltIn;
    p.remainder = rest;
  } else if (first == kOwnRootName) {
    p.root = LibraryRoot::kOwn;
    p.remainder = rest;
  } else {
    p.root = LibraryRoot::kProject;
    // No root segment exists to strip here, so the remainder is the whole path; "maps/a.png" keeps
    // its "maps".
    p.remainder = p.path;
  }
  return p;
}

std::string JoinLibraryPath(std::string_view a, std::string_view b) {
  if (a.empty()) return NormalizeLibraryPath(b);
  if (b.empty()) return NormalizeLibraryPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  // Normalising after the join lets ".." in `b` remove segments of `a`: "x/y" and "../z" give
  // "x/z".
  return NormalizeLibraryPath(joined);
}

Status cannotModDefaultFiles(const MediaLibraryConf& conf, const std::vector<std::string>& paths) {
  if (conf.system_default_mod) return Ok();
  // One built-in path refuses the whole list, so a mixed request is not partly allowed. An empty
  // list passes.
  for (const auto& path : paths) {
    if (RecognizeRoot(path).root == LibraryRoot::kBuiltIn) {
      return Fail(New400Response(kCodeLibBuiltInReadOnly, "不支持修改内置资源"));
    }
  }
  return Ok();
}

Status cannotModUserFiles(std::string_view path) {
  std::string p = NormalizeLibraryPath(path);
  const std::string own(kOwnRootName);
  // Only these three exact paths are refused, compared after normalising, so a trailing slash
  // makes no difference; files and folders below them pass.
  if (p == own || p == own + "/" + std::string(kOwnComponentsDir) || p == own + "/" + std::string(kOwnTemplatesDir)) {
    return Fail(New400Response(kCodeLibUserFiles, "不支持修改用户默认文件夹"));
  }
  return Ok();
}

Status LibraryLayout::CheckProject(std::string_view project) const {
  if (project.empty()) return Fail(New400Response(kCodeLibEmptyProject, "项目ID为空"));
  if (!IsPlainSegment(project)) return Fail(New400Response(kCodeLibBadPath, "项目ID不合法"));
  if (conf_.file_server.empty()) return Fail(New400Response(kCodeLibNoStorage, "未配置本地储存路径"));
  return Ok();
}

Status LibraryLayout::CheckUser(std::string_view user) {
  if (!IsPlainSegment(user)) return Fail(New400Response(kCodeLibBadPath, "用户ID不合法"));
  return Ok();
}

std::string LibraryLayout::ProjectDir(std::string_view project) const {
  return JoinPath(JoinPath(conf_.file_server, conf_.media_library_path), project);
}

std::string LibraryLayout::UserFilesDir(std::string_view project) const {
  return JoinPath(ProjectDir(project), conf_.user_files_path);
}

std::string LibraryLayout::OwnDir(std::string_view project, std::string_view user) const {
  return JoinPath(UserFilesDir(project), user);
}

std::string LibraryLayout::BuiltInDir() const {
  // Without a folder of its own there is no built-in library: an empty setting (or one naming the file server
  // itself) would make the whole file server, every project's and user's files among them, the built-in library.
  bool names_a_folder = false;
  // Looks for one segment that is neither empty nor "."; "", "/" and "./" all count as naming no
  // folder.
  for (std::string_view rest = conf_.system_default; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg != ".") names_a_folder = true;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (!names_a_folder) return "";
  return JoinPath(conf_.file_server, conf_.system_default);
}

std::string LibraryLayout::LoadingDir() const { return JoinPath(conf_.file_server, "loadingImg"); }

std::string LibraryLayout::RootDir(LibraryRoot root, std::string_view project, std::string_view user) const {
  switch (root) {
    case LibraryRoot::kBuiltIn:
      return BuiltInDir();
    case LibraryRoot::kOwn:
      return OwnDir(project, user);
    case LibraryRoot::kProject:
      break;
  }
  return ProjectDir(project);
}

std::string LibraryLayout::DiskOf(std::string_view project, std::string_view user, const LibraryPath& p) const {
  // The remainder is normalised: it holds no "." or ".." segment, so the join stays inside the root's folder.
  return JoinPath(RootDir(p.root, project, user), p.remainder);
}

std::string LibraryLayout::convFilePath(std::string_view project, std::string_view user,
                                        std::string_view virtual_path) const {
  // A trace of every mapping, as its result is: at error level it would page an operator on each listing.
  log::Debug("[{}][{}]转换文件路径:{}", project, user, virtual_path);
  std::string disk = DiskOf(project, user, RecognizeRoot(virtual_path));
  log::Debug("[{}][{}]转换文件路径结果:{}", project, user, disk);
  return disk;
}

std::string LibraryLayout::UrlOf(std::string_view disk) const {
  std::string root = Clean(conf_.file_server);
  std::string d = Clean(disk);
  std::string rel;
  // `rel` stays empty for the file-server directory itself and for a path outside it, so no
  // outside path shows up in a URL. The root "/" already ends in its slash, hence 1 instead of
  // size + 1: with "/srv/files", "/srv/files/p/a.png" gives "p/a.png".
  if (d != root && IsWithin(root, d)) rel = d.substr(root == "/" ? 1 : root.size() + 1);
  return JoinPath(kFileServerUrlPrefix, rel);
}

std::optional<std::string> LibraryLayout::DiskOfUrl(std::string_view url) const {
  if (!url.starts_with(kFileServerUrlPrefix)) return std::nullopt;
  std::string_view rest = url.substr(kFileServerUrlPrefix.size());
  // "/core/fileServerX" is no URL of the file server.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  // System calls end a path at the first NUL, so the file opened would differ from the name
  // checked here.
  if (rest.find('\0') != std::string_view::npos) return std::nullopt;
  return JoinPath(conf_.file_server, NormalizeLibraryPath(rest));
}

bool LibraryLayout::InUserFiles(const LibraryPath& p) const {
  if (p.root != LibraryRoot::kProject) return false;
  // The remainder is normalised as the key is: the users' folder itself, or anything below it.
  const std::string& users = conf_.user_files_path;
  const std::string rest = NormalizeLibraryPath(p.remainder);
  // The slash test keeps siblings apart: with "userFiles", both "userFiles" and "userFiles/7"
  // match, but "userFiles2" does not.
  return rest == users ||
         (rest.size() > users.size() && rest.compare(0, users.size(), users) == 0 && rest[users.size()] == '/');
}

std::vector<std::string> LibraryOwnFolders(const MediaLibraryConf& keys) {
  const MediaLibraryConf conf = WithLayoutDefaults(keys);
  std::vector<std::string> out;
  auto first = [&](std::string_view path) {
    const std::string normal = NormalizeLibraryPath(path);
    // Only the top segment is reserved: "media/lib" gives "media". A setting that names no folder
    // adds nothing.
    if (!normal.empty()) out.push_back(normal.substr(0, normal.find('/')));
  };
  first(conf.media_library_path);
  first("loadingImg");
  first(conf.system_default);
  return out;
}

MediaLibraryConf WithLayoutDefaults(MediaLibraryConf conf) {
  conf.media_library_path = NormalizeLibraryPath(conf.media_library_path);
  // Tested after normalising, so "/", "." and ".." also take the default, not just an empty key.
  if (conf.media_library_path.empty()) conf.media_library_path = kDefaultMediaLibraryPath;
  conf.user_files_path = NormalizeLibraryPath(conf.user_files_path);
  if (conf.user_files_path.empty()) conf.user_files_path = kDefaultUserFilesPath;
  return conf;
}

bool ResolvesWithin(const std::string& root, const std::string& path) {
  // A root that is not there is no root: nothing lies within it.
  if (!Exists(root)) return false;
  return IsWithin(Resolved(root), Resolved(path));
}

}  // namespace core::media
