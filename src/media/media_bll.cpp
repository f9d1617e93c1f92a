/*
 * Turns an upload into a file below the file-server folder and lists the files of a category. The
 * three store calls share one chain: Resolve checks the request's strings and yields a folder and
 * a name, OpenDirBeneath opens that folder, SaveToTemp writes the content inside it, and PlaceNew
 * or ReplaceWith gives the finished file its final name. They differ in where the name comes from
 * and in what happens when it is taken. The steps after the opening name files relative to one
 * directory descriptor, so `dir` has to outlive them. A temporary file that could not be placed is
 * unlinked by the method that made it.
 */
#include "media/media_bll.h"

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "media/fs_util.h"
#include "media/path_rules.h"

namespace core::media {
namespace {

Error BadPath(std::string_view what) { return New400Response(kCodeBadPath, fmt::format("{}不合法", what)); }

// A UUID in text form has 36 characters (32 hex digits and 4 hyphens); the 37th byte of the buffer
// holds the terminating NUL that uuid_unparse_lower writes.
std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string Url(const std::string& project, const std::string& category, const std::string& name) {
  return fmt::format("/core/fileServer/{}/{}/{}", project, category, name);
}

}  // namespace

Media::Media(std::string root, std::vector<std::string> own_folders)
    : root_(std::move(root)), own_folders_(std::move(own_folders)) {}

// The joined paths are checked a second time after the single parts: the folder must lie below the
// root and not be the root itself, and the file must lie below the folder in the same way. Callers
// take only the folder and the name, because the file is later addressed by name inside the opened
// folder.
Result<Media::Target> Media::Resolve(const std::string& project, const std::string& category,
                                     const MediaUpload& info) const {
  // An unset directory must not turn the working directory into the upload folder.
  if (root_.empty()) return Fail(KindError(ErrorKind::kUnavailable, "未配置文件服务器目录"));
  if (!IsPlainSegment(project)) return Fail(BadPath("项目ID"));
  // Project folders and the folders of other owners are siblings under the root, so a project id
  // equal to one of those names would write into a foreign folder.
  if (std::find(own_folders_.begin(), own_folders_.end(), project) != own_folders_.end()) {
    return Fail(BadPath("项目ID"));
  }
  if (!IsPlainSegment(category)) return Fail(BadPath("分类"));
  std::string name = ClientFileName(info.file_name);
  if (name.empty()) return Fail(BadPath("文件名"));
  std::string folder = JoinPath(root_, project, category);
  std::string target = JoinPath(folder, name);
  if (!IsStrictlyWithin(root_, folder) || !IsStrictlyWithin(folder, target)) return Fail(BadPath("文件路径"));
  return Target{std::move(folder), std::move(name)};
}

Result<std::string> Media::Upload(const Ctx&, const std::string& project, const std::string& category, File& file,
                                  const MediaUpload& info) const {
  auto t = Resolve(project, category, info);
  if (!t) return Fail(t.error());
  auto dir = OpenDirBeneath(root_, t->folder, true);
  if (!dir) return Fail(dir.error());
  const int at = dir->Get();
  // The extension runs from the last dot and includes it: "a.tar.gz" gives ".gz". A name without a
  // dot is refused, since the UUID name would then say nothing of the type.
  size_t dot = t->name.find_last_of('.');
  if (dot == std::string::npos) return Fail(New400Response(kCodeNoExtension, "文件名后缀未找到"));
  std::string ext = t->name.substr(dot);
  // The upper-case copy serves only the comparison; the stored name keeps the client's spelling,
  // so "Song.Mp3" is held to the audio limit and saved as "<uuid>.Mp3".
  std::string upper = ext;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  // The limit itself still passes: 5242880 bytes are accepted, 5242881 are refused.
  if ((upper == ".MP3" || upper == ".WAV") && info.size > kMaxAudioBytes) {
    return Fail(New400Response(kCodeAudioTooLarge, "文件大于5M"));
  }
  auto tmp = SaveToTemp(".", file, at);
  if (!tmp) return Fail(tmp.error());
  // PlaceNew has three outcomes: an error ends the call after removing the temporary file, false
  // means the name is taken and the same temporary file is tried under a new UUID, true means it
  // is in place.
  for (;;) {
    std::string name = NewUuid() + ext;
    auto placed = PlaceNew(*tmp, name, at);
    if (!placed) {
      ::unlinkat(at, tmp->c_str(), 0);
      return Fail(placed.error());
    }
    if (*placed) return Url(project, category, name);
  }
}

Result<std::string> Media::UploadFixed(const Ctx&, const std::string& project, const std::string& category,
                                       File& file, const MediaUpload& info) const {
  auto t = Resolve(project, category, info);
  if (!t) return Fail(t.error());
  auto dir = OpenDirBeneath(root_, t->folder, true);
  if (!dir) return Fail(Errorf("创建目录失败," + dir.error().Text()));
  const int at = dir->Get();
  // An early answer that spares writing the content when the name is already taken. It does not
  // decide the matter: the name may still be claimed before PlaceNew runs.
  if (ExistsAt(at, t->name)) return Fail(New400Response(kCodeFileExists, "文件创建失败,文件存在"));
  auto tmp = SaveToTemp(".", file, at);
  if (!tmp) return Fail(tmp.error());
  // Claimed exclusively: of two uploads of one name at once, the second is refused like a later one.
  auto placed = PlaceNew(*tmp, t->name, at);
  // A failure and a taken name both leave the temporary file behind, so they share the cleanup and
  // are told apart afterwards.
  if (!placed || !*placed) {
    ::unlinkat(at, tmp->c_str(), 0);
    if (!placed) return Fail(placed.error());
    return Fail(New400Response(kCodeFileExists, "文件创建失败,文件存在"));
  }
  return Url(project, category, t->name);
}

Result<std::string> Media::ReplaceUploadFixed(const Ctx&, const std::string& project, const std::string& category,
                                              File& file, const MediaUpload& info) const {
  auto t = Resolve(project, category, info);
  if (!t) return Fail(t.error());
  auto dir = OpenDirBeneath(root_, t->folder, true);
  if (!dir) return Fail(dir.error());
  const int at = dir->Get();
  auto tmp = SaveToTemp(".", file, at);
  if (!tmp) return Fail(tmp.error());
  if (auto st = ReplaceWith(*tmp, t->name, /*whole_tree=*/false, at); !st) {
    ::unlinkat(at, tmp->c_str(), 0);
    return Fail(st.error());
  }
  return Url(project, category, t->name);
}

Result<Json> Media::GetIcon(const Ctx& ctx, const std::string& category) const {
  if (!IsPlainSegment(category)) return Fail(BadPath("分类"));
  Json list = Json::array();
  // An unset directory gives an empty list here, while the store calls refuse it in Resolve.
  if (root_.empty()) return list;
  std::string loc = root_ + "/" + category;
  std::string clean = Clean(loc);
  // The last segment of the cleaned path: "/srv/files/icons" gives "icons". Without a slash, npos
  // + 1 is 0 and the whole string is kept.
  std::string url_category = clean.substr(clean.find_last_of('/') + 1);
  // The category folder is opened beneath the file-server folder (a link in its place is not listed through) and
  // its entries are described inside it without following them.
  auto dir = OpenDirBeneath(root_, loc);
  // A failed opening is carried over as a failed listing, so the branch below handles both.
  auto names = dir ? ListNamesAt(dir->Get()) : Result<std::vector<std::string>>(Fail(dir.error()));
  if (!names) {
    // A category nobody uploaded to has no folder yet: it is empty, which is nothing to report. Any other failure
    // (a link in the folder's place, no permission) is the server's and stays an error.
    if (Is(names.error(), ErrorKind::kNotFound)) {
      log::WithContext(ctx).Debug("读取icon错误, {}", names.error().Text());
    } else {
      log::WithContext(ctx).Error("读取icon错误, {}", names.error().Text());
    }
    return list;
  }
  for (const auto& name : *names) {
    // Temporary files of uploads still being written are not part of the folder yet.
    if (name.rfind(".upload-", 0) == 0) continue;
    struct stat st {};
    // One entry that cannot be described discards the whole list; a partial list is never
    // returned.
    if (::fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log::WithContext(ctx).Error("读取icon错误, {}", OsError("lstat", name).Text());
      return Json::array();
    }
    // Links are not followed, so a link to a folder does not count as a folder: it is listed, with
    // the size of the link itself.
    if (S_ISDIR(st.st_mode)) continue;
    list.push_back({{"url", fmt::format("/core/fileServer/{}/{}", url_category, name)},
                    {"fileName", name},
                    {"size", static_cast<int64_t>(st.st_size)}});
  }
  return list;
}

}  // namespace core::media
