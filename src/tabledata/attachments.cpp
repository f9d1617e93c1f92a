#include "tabledata/attachments.h"

#include <filesystem>
#include <system_error>


namespace core::tabledata {
namespace {

namespace fs = std::filesystem;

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
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool HasControl(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f || ch == '\\') return true;
  }
  return false;
}

// Whether `p` lies strictly below `root` (both compared in their lexically normal form).
bool Below(const fs::path& root, const fs::path& p) {
  std::string r = root.lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  const std::string s = p.lexically_normal().string();
  if (r == "/") return s.size() > 1 && s.front() == '/';
  return s.size() > r.size() + 1 && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/';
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
      for (const auto& file : *v) add(file);
    }
  }
  return out;
}

AttachmentRemover::AttachmentRemover(std::string media_root) : root_(std::move(media_root)) {}

Status AttachmentRemover::Remove(const Ctx&, std::string_view project, std::string_view media_path) const {
  if (root_.empty()) return Fail(Errorf("未配置媒体库目录"));
  if (project.empty() || project == "." || project == ".." || project.find('/') != std::string_view::npos ||
      HasControl(project)) {
    return Fail(Errorf("项目标识不能用作媒体库目录"));
  }
  if (media_path.empty() || media_path.front() == '/' || Climbs(media_path) || HasControl(media_path)) {
    return Fail(New400Response(120100024, "禁止彻底删除项目全部文件,请检查删除路径"));
  }
  const fs::path folder = (fs::path(root_) / std::string(project)).lexically_normal();
  const fs::path target = (folder / std::string(media_path)).lexically_normal();
  if (!Below(folder, target)) {
    return Fail(New400Response(120100024, "禁止彻底删除项目全部文件,请检查删除路径"));
  }
  // A link inside the folder may point anywhere: the resolved place must still lie below the resolved folder.
  std::error_code ec;
  const fs::path real_folder = fs::weakly_canonical(folder, ec);
  if (ec) return Fail(Errorf("媒体库目录不可用: " + ec.message()));
  const fs::path real_target = fs::weakly_canonical(target, ec);
  if (ec) return Fail(Errorf("媒体文件不可用: " + ec.message()));
  if (!Below(real_folder, real_target)) return Fail(Errorf("媒体文件不在项目目录内"));
  const fs::file_status st = fs::symlink_status(target, ec);
  if (ec || !fs::exists(st)) return Fail(Errorf("媒体文件不存在"));
  if (!fs::is_regular_file(st)) return Fail(Errorf("媒体路径不是文件"));
  if (!fs::remove(target, ec) || ec) return Fail(Errorf("删除媒体文件失败: " + (ec ? ec.message() : "")));
  return Ok();
}

}  // namespace core::tabledata
