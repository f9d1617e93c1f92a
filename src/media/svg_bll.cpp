#include "media/svg_bll.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "media/archive_reader.h"
#include "media/fs_util.h"
#include "media/local_file_server.h"
#include "media/media_bll.h"
#include "media/path_rules.h"

namespace core::media {
namespace {

Error BadPath(std::string_view what) { return New400Response(kCodeBadPath, fmt::format("{}不合法", what)); }

Error FileExists() { return New400Response(kCodeFileExists, "文件创建失败,文件存在"); }

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

// Whether the entry `name` of the open folder is a folder, links not followed (a link is not a category and not a
// folder inside one).
bool SvgIsFolderAt(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The whole stream, refused past `limit` bytes.
Result<std::string> ReadAll(File& file, size_t limit) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = file.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Fail(KindError(ErrorKind::kTooLarge, fmt::format("文件超过{}字节", limit)));
    out.append(buf, *n);
  }
}

// The plain file `name` of the open folder, read whole up to `limit` bytes; a link is refused (ELOOP), never
// followed, and anything but a plain file is not read.
Result<std::string> SvgReadEntryAt(int dirfd, const std::string& name, size_t limit) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", name));
  auto file = FdFile(fd);
  if (!file) return Fail(file.error());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)(*file)->Close();
    return Fail(Errorf(fmt::format("{} 不是文件", name)));
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    (void)(*file)->Close();
    return Fail(KindError(ErrorKind::kTooLarge, fmt::format("文件超过{}字节", limit)));
  }
  auto text = ReadAll(**file, limit);
  (void)(*file)->Close();  // read only: nothing to lose on close
  return text;
}

// The texts of the images directly inside an open category folder, in name order; unreadable files (and links,
// and files past `limit` bytes) are logged and left out.
std::vector<std::string> ReadImages(const log::Logger& logger, int dirfd, const std::string& category,
                                    const std::vector<std::string>& names, size_t limit) {
  std::vector<std::string> texts;
  for (const auto& name : names) {
    if (SvgIsFolderAt(dirfd, name)) continue;
    auto text = SvgReadEntryAt(dirfd, name, limit);
    if (!text) {
      logger.Error("缓存svg数据,读取分类目录{}文件{}数据错误:{}", category, name, text.error().Text());
      continue;
    }
    texts.push_back(std::move(*text));
  }
  return texts;
}

// Every element of an archive entry's name is a plain name ("." and ".." are judged by the confinement check).
bool PlainEntryName(std::string_view name) {
  size_t i = 0;
  while (i <= name.size()) {
    size_t e = name.find('/', i);
    if (e == std::string_view::npos) e = name.size();
    std::string_view el = name.substr(i, e - i);
    if (!el.empty() && el != "." && el != ".." && !IsPlainSegment(el)) return false;
    i = e + 1;
  }
  return true;
}

}  // namespace

SVG::SVG(std::string root, uint64_t max_unpack, uint64_t max_file)
    : root_(std::move(root)),
      max_unpack_(max_unpack),
      max_file_(static_cast<size_t>(std::min<uint64_t>(max_file, SIZE_MAX))) {}

Status SVG::Configured() const {
  // An unset library must not turn the working directory into it.
  if (root_.empty()) return Fail(KindError(ErrorKind::kUnavailable, "未配置SVG目录"));
  return Ok();
}

Result<std::string> SVG::ProjectFolder(const std::string& project, const std::string& category) const {
  if (auto st = Configured(); !st) return Fail(st.error());
  if (!IsPlainSegment(project)) return Fail(BadPath("项目ID"));
  if (!IsPlainSegment(category)) return Fail(BadPath("分类"));
  std::string folder = JoinPath(root_, kSvgProjectsFolder, project);
  folder = JoinPath(folder, category);
  if (!IsStrictlyWithin(root_, folder)) return Fail(BadPath("文件路径"));
  return folder;
}

Result<std::vector<std::string>> SVG::Category(const Ctx& ctx) {
  if (auto st = Configured(); !st) return Fail(st.error());
  auto top = OpenDirBeneath(root_, root_);
  if (!top) return Fail(top.error());
  auto names = ListNamesAt(top->Get());
  if (!names) return Fail(names.error());
  auto logger = log::WithContext(ctx);
  std::vector<std::string> found;
  for (const auto& category : *names) {
    if (category == kSvgProjectsFolder || !SvgIsFolderAt(top->Get(), category)) continue;
    // Each category is opened beneath the library's folder: a link put in its place meanwhile is not passed.
    auto folder = OpenDirBeneath(root_, JoinPath(root_, category));
    auto files = folder ? ListNamesAt(folder->Get()) : Result<std::vector<std::string>>(Fail(folder.error()));
    if (!files) {
      logger.Error("读取分类目录 {} 错误: {}", category, files.error().Text());
      continue;
    }
    auto texts = ReadImages(logger, folder->Get(), category, *files, max_file_);
    // A category without a readable image keeps what an earlier scan found.
    if (texts.empty()) continue;
    auto list = std::make_shared<const std::vector<std::string>>(std::move(texts));
    {
      std::unique_lock lock(mu_);
      svg_[category] = std::move(list);
    }
    found.push_back(category);
  }
  return found;
}

Result<std::vector<std::string>> SVG::CategoryFiles(const Ctx&, const std::string& category) const {
  std::shared_ptr<const std::vector<std::string>> list;
  {
    std::shared_lock lock(mu_);
    if (auto it = svg_.find(category); it != svg_.end()) list = it->second;
  }
  if (!list) {
    return Fail(
        New400ErrResponse(kCodeSvgNotScanned, Json{{"dir", category}}, fmt::format("SVG分类 {} 未加载", category)));
  }
  return *list;
}

Result<std::vector<std::string>> SVG::CategoryProject(const Ctx&, const std::string& project) const {
  if (auto st = Configured(); !st) return Fail(st.error());
  if (!IsPlainSegment(project)) return Fail(BadPath("项目ID"));
  auto folder = OpenDirBeneath(root_, JoinPath(root_, kSvgProjectsFolder, project));
  // A project that never uploaded an image has no folder yet: it has no categories.
  if (!folder && Is(folder.error(), ErrorKind::kNotFound)) return std::vector<std::string>{};
  if (!folder) return Fail(folder.error());
  auto names = ListNamesAt(folder->Get());
  if (!names) return Fail(names.error());
  std::vector<std::string> out;
  for (const auto& name : *names) {
    if (SvgIsFolderAt(folder->Get(), name)) out.push_back(name);
  }
  return out;
}

Result<std::vector<std::string>> SVG::CategoryProjectFiles(const Ctx& ctx, const std::string& project,
                                                           const std::string& category) const {
  auto path = ProjectFolder(project, category);
  if (!path) return Fail(path.error());
  auto folder = OpenDirBeneath(root_, *path);
  // A category not made yet holds no images.
  if (!folder && Is(folder.error(), ErrorKind::kNotFound)) return std::vector<std::string>{};
  if (!folder) return Fail(folder.error());
  auto names = ListNamesAt(folder->Get());
  if (!names) return Fail(names.error());
  return ReadImages(log::WithContext(ctx), folder->Get(), category, *names, max_file_);
}

Status SVG::DeleteProjectFile(const Ctx& ctx, const std::string& project, const std::string& category,
                              const std::string& text) const {
  auto path = ProjectFolder(project, category);
  if (!path) return Fail(path.error());
  auto folder = OpenDirBeneath(root_, *path);
  if (!folder) return Fail(folder.error());
  const int at = folder->Get();
  auto names = ListNamesAt(at);
  if (!names) return Fail(names.error());
  auto logger = log::WithContext(ctx);
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      // A file of another size cannot hold the text: not read at all.
      if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) != text.size()) continue;
    }
    auto content = SvgReadEntryAt(at, name, max_file_);
    if (!content) {
      logger.Error("缓存svg数据,读取分类目录{}文件{}数据错误:{}", category, name, content.error().Text());
      continue;
    }
    if (*content != text) continue;
    if (::unlinkat(at, name.c_str(), 0) != 0) return Fail(OsError("remove", name));
    return Ok();
  }
  return Ok();
}

Status SVG::WriteFile(const std::string& path, std::string_view bytes) const {
  // O_EXCL: a file (or link) that appeared since the check is never opened, the second of two racing uploads fails;
  // beneath the library's folder no link on the way is passed either.
  auto opened = OpenBeneath(root_, path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!opened) {
    if (Is(opened.error(), ErrorKind::kAlreadyExists)) return Fail(FileExists());
    return Fail(opened.error());
  }
  const int fd = opened->Release();
  Status written = WriteAll(fd, bytes);
  if (::close(fd) != 0 && written) written = Fail(OsError("close", RelativeTo(root_, path)));
  // A half-written image would be served as a whole one and block its name: it goes.
  if (!written) RemoveBeneath(path);
  return written;
}

void SVG::RemoveBeneath(const std::string& path) const {
  if (auto dir = OpenDirBeneath(root_, ParentOf(path)); dir)
    ::unlinkat(dir->Get(), RelativeTo(ParentOf(path), path).c_str(), 0);
}

Status SVG::Upload(const Ctx& ctx, const std::string& project, const std::string& category, File& file,
                   const SVGUpload& info) const {
  auto logger = log::WithContext(ctx);
  auto finish = [&](Status st) {
    if (auto cl = file.Close(); !cl) logger.Error("关闭文件错误: {}", cl.error().Text());
    return st;
  };
  if (category.empty()) return finish(Fail(New400Response(kCodeLibEmptyDirName, "要创建的目录名为空")));
  auto folder = ProjectFolder(project, category);
  if (!folder) return finish(Fail(folder.error()));
  std::string name = ClientFileName(info.file_name);
  if (name.empty()) return finish(Fail(BadPath("文件名")));
  if (auto st = OpenDirBeneath(root_, *folder, true); !st) return finish(Fail(st.error()));
  std::string lower = Lower(name);
  if (lower.ends_with(".svg")) {
    auto bytes = ReadAll(file, max_file_);
    if (!bytes) return finish(Fail(bytes.error()));
    return finish(WriteFile(JoinPath(*folder, name), *bytes));
  }
  if (lower.ends_with(".tar.gz")) return finish(UploadArchive(ctx, *folder, /*tar=*/true, file, info.size));
  if (lower.ends_with(".zip")) return finish(UploadArchive(ctx, *folder, /*tar=*/false, file, info.size));
  return finish(Fail(New400Response(kCodeArchiveFormat, "文件格式错误,非svg、.tar.gz、.zi格式")));
}

Status SVG::UploadArchive(const Ctx& ctx, const std::string& folder, bool tar, File& file, int64_t size) const {
  auto logger = log::WithContext(ctx);
  ArchiveProblems problems;
  // What this upload wrote, removed again when the archive turns out to unpack to more than allowed.
  std::vector<std::string> written;
  uint64_t unpacked = 0;
  bool over = false;
  auto visit = [&](const ArchiveEntry& e, EntryContent& content) {
    if (over) return;
    if (tar && e.is_dir) return problems.Add(fmt::format("文件 {} 类型不正确", e.name));
    if (!Lower(e.name).ends_with(".svg")) return problems.Add(fmt::format("{} 非svg格式,", e.name));
    // Checked before the content is touched: an entry that would land outside the category is never unpacked.
    std::string target = JoinPath(folder, e.name);
    if (!PlainEntryName(e.name) || !IsStrictlyWithin(folder, target)) {
      return problems.Add(fmt::format("写 {} 文件错误, 路径超出分类目录", e.name));
    }
    auto data = content.Open();
    if (!data) return problems.Add(fmt::format("打开压缩包中的 {} 文件错误, {}", e.name, data.error().Text()));
    // An entry reads at most what the upload has left to unpack (one byte more tells that it is over).
    const uint64_t left = max_unpack_ - unpacked;
    const size_t cap = static_cast<size_t>(std::min<uint64_t>(kMaxSvgEntryBytes, left + 1));
    auto bytes = ReadAll(**data, cap);
    if (!bytes && cap <= left) return problems.Add(fmt::format("读 {} 文件错误, {}", e.name, bytes.error().Text()));
    if (!bytes || bytes->size() > left) {
      over = true;
      return;
    }
    unpacked += bytes->size();
    // No folder is made for an entry: one inside an archive folder is written only where that folder exists.
    if (auto st = WriteFile(target, *bytes); !st) {
      problems.Add(fmt::format("写 {} 文件错误, {}", e.name, st.error().Text()));
    } else {
      written.push_back(std::move(target));
    }
  };
  Status walked = tar ? ReadTarGz(logger, file, visit) : ReadZip(logger, file, size, visit);
  if (over) {
    for (const auto& path : written) RemoveBeneath(path);
    return Fail(WithKind(New400Response(kCodeArchiveRead, fmt::format("压缩包解压后超过{}字节的限制", max_unpack_)),
                         ErrorKind::kTooLarge));
  }
  if (!walked) return walked;
  return problems.Result();
}

}  // namespace core::media
