/*
 * Collects the media paths that a record's attachment columns refer to, and deletes one such file
 * from a project's media folder. The two halves share no state: collecting reads JSON and skips
 * what it can't resolve, while removal refuses with an error. Collected paths are not validated,
 * so one of them may still be refused by Remove. Removal runs from text checks, to a containment
 * check on the joined path, to an open directory through which the file is examined and unlinked.
 */
#include "tabledata/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "media/fs_util.h"
#include "media/media_library_paths.h"
#include "media/path_rules.h"

namespace core::tabledata {
namespace {

Error AttachmentsWholeProject() {
  return New400Response(kCodeLibWholeProject, "禁止彻底删除项目全部文件,请检查删除路径");
}

constexpr std::string_view kMarker = "/__project_id__/";

// The file reference of a file object: its text "url", else the text "url" of its "response".
std::optional<std::string> ReferenceOf(const Json& file) {
  if (!file.is_object()) return std::nullopt;
  if (auto url = file.find("url"); url != file.end() && url->is_string()) return url->get<std::string>();
  auto response = file.find("response");
  if (response == file.end() || !response->is_object()) return std::nullopt;
  if (auto url = response->find("url"); url != response->end() && url->is_string()) return url->get<std::string>();
  return std::nullopt;
}

// The text between the first marker and the next one (or the end), one leading "/" removed.
std::optional<std::string> MediaPathOf(const std::string& ref) {
  // For "/x/__project_id__/img/a.png" this gives "img/a.png". A reference that ends right after
  // the marker gives an empty path, not nullopt, and Remove refuses that.
  const size_t at = ref.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + kMarker.size();
  const size_t next = ref.find(kMarker, from);
  std::string path = ref.substr(from, next == std::string::npos ? std::string::npos : next - from);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

bool Climbs(std::string_view path) {
  size_t start = 0;
  // The bound includes size() so that the empty segment after a trailing "/" is still a valid
  // substr. Whole segments are compared: "a/../b" climbs, "a..b" does not.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool HasControl(std::string_view s) {
  // The bytes are read as unsigned: where char is signed, the bytes of UTF-8 names would be
  // negative and count as control characters.
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f || ch == '\\') return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> AttachmentMediaPaths(const Json& record, const ColumnMap& cols) {
  std::vector<std::string> out;
  if (!record.is_object()) return out;
  auto add = [&](const Json& file) {
    auto ref = ReferenceOf(file);
    if (!ref) return;
    if (auto path = MediaPathOf(*ref)) out.push_back(std::move(*path));
  };
  for (const auto& [key, col] : cols) {
    auto v = record.find(key);
    if (v == record.end()) continue;
    if (col.field_type == "attachment" && v->is_object()) {
      add(*v);
    } else if (col.field_type == "attachments" && v->is_array()) {
      // Elements that are not objects, or have no usable reference, are skipped, so the result can
      // be shorter than the list.
      for (const auto& file : *v) add(file);
    }
  }
  return out;
}

AttachmentRemover::AttachmentRemover(std::string media_root) : root_(std::move(media_root)) {}

Status AttachmentRemover::Remove(const Ctx&, std::string_view project, std::string_view media_path) const {
  if (root_.empty()) return Fail(Errorf("未配置媒体库目录"));
  // The project must be one plain folder name: "." would name the media root itself and ".." its
  // parent.
  if (project.empty() || project == "." || project == ".." || project.find('/') != std::string_view::npos ||
      HasControl(project)) {
    return Fail(Errorf("项目标识不能用作媒体库目录"));
  }
  if (media_path.empty() || media_path.front() == '/' || Climbs(media_path) || HasControl(media_path)) {
    return Fail(AttachmentsWholeProject());
  }
  const std::string folder = media::JoinPath(root_, project);
  const std::string target = media::JoinPath(folder, media_path);
  if (!media::IsStrictlyWithin(folder, target)) return Fail(AttachmentsWholeProject());
  // The file's folder is reached beneath the media folder without passing a link (the project's folder included),
  // and the file goes by name inside it: a link there is never followed, nor one swapped in meanwhile.
  auto dir = media::OpenDirBeneath(root_, media::ParentOf(target));
  if (!dir) {
    if (Is(dir.error(), ErrorKind::kNotFound)) return Fail(Errorf("媒体文件不存在"));
    return Fail(Errorf("媒体文件不可用: " + dir.error().Text()));
  }
  const std::string name = media::RelativeTo(media::ParentOf(target), target);
  struct stat st {};
  // Without following links, a link reports its own type and fails the regular-file test below.
  if (::fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Errorf("媒体文件不存在"));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("媒体路径不是文件"));
  if (::unlinkat(dir->Get(), name.c_str(), 0) != 0) {
    return Fail(Errorf(std::string("删除媒体文件失败: ") + std::strerror(errno)));
  }
  return Ok();
}

}  // namespace core::tabledata
