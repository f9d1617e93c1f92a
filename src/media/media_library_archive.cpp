// The archive operations of the media library: an uploaded archive unpacked into a folder, and an archive lying in
// the library unpacked into a new folder beside it. Both name their folders below the project folder (the root names
// 内置资源 and 我的文件 mean nothing here) and share the one extraction walk of the file server's archives.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "frame/base/codes.h"
#include "frame/log/log.h"
#include "media/archive_reader.h"
#include "media/fs_util.h"
#include "media/media_library.h"
#include "media/path_rules.h"

namespace core::media {
namespace {

constexpr std::string_view kLogUploadArchive = "媒体库上传压缩文件";
constexpr std::string_view kLogDecompress = "媒体库解压文件";

}  // namespace

Result<std::string> MediaLibrary::ArchiveFolder(const std::string& project, const std::string& path) const {
  if (path.find('\0') != std::string::npos) return Fail(New400Response(kCodeLibBadPath, "路径不合法"));
  const std::string normal = NormalizeLibraryPath(path);
  if (layout_.InUserFiles(LibraryPath{LibraryRoot::kProject, normal, normal})) {
    return Fail(New400Response(kCodeLibUserFiles, "不支持修改其他用户的文件"));
  }
  const std::string project_dir = layout_.ProjectDir(project);
  // The folder and the archive are reached by the opens beneath the file server: no link on the way is passed.
  return JoinPath(project_dir, normal);
}

Status MediaLibrary::UploadCompressFile(const Ctx& ctx, const std::string& project, const std::string& user,
                                        const std::string& remote_addr, const std::string& catalog, File& file,
                                        const std::string& file_name, int64_t file_size) const {
  // The upload is closed on every way out, as the file server closes it once it has read it.
  auto refuse = [&](Error err, const std::string& diff) -> Status {
    if (auto cl = file.Close(); !cl) log::Error("关闭文件错误: {}", cl.error().Text());
    WriteLog(ctx, project, user, remote_addr, kLogUploadArchive, diff);
    return Fail(std::move(err));
  };
  if (auto st = layout_.CheckProject(project); !st) {
    (void)file.Close();  // nothing was read; the project's log is not written for an id that is refused
    return st;
  }
  if (catalog.empty()) {
    return refuse(New400Response(kCodeLibEmptyDirName, "目录名为空"), "压缩文件上传到媒体库失败:目录名为空");
  }
  auto folder = ArchiveFolder(project, catalog);
  if (!folder) return refuse(folder.error(), folder.error().Text());
  Status st = fs_->UploadCompressFile(ctx, *folder, file_name, file, file_size);
  if (!st) WriteLog(ctx, project, user, remote_addr, kLogUploadArchive, st.error().Text());
  return st;
}

Status MediaLibrary::CompressFile(const Ctx& ctx, const std::string& project, const std::string& user,
                                  const std::string& remote_addr, const std::string& path) const {
  if (auto st = layout_.CheckProject(project); !st) return st;
  auto done = [&](Status st) {
    WriteLog(ctx, project, user, remote_addr, kLogDecompress, fmt::format("解压({})", path));
    return st;
  };
  auto place = ArchiveFolder(project, path);
  if (!place) return done(Fail(place.error()));
  const std::string& root = layout_.conf().file_server;
  auto opened = OpenBeneath(root, *place, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (Is(opened.error(), ErrorKind::kNotFound)) {
      return done(Fail(New400Response(kCodeLibArchiveMissing, "文件不存在")));
    }
    return done(Fail(WithKind(Errorf(opened.error().Text()), ErrorKind::kInvalidInput)));
  }
  struct stat st {};
  if (::fstat(opened->Get(), &st) != 0) return done(Fail(OsError("stat", NormalizeLibraryPath(path))));
  const ArchiveKind kind = ArchiveKindOf(*place);
  if (kind == ArchiveKind::kNone || !S_ISREG(st.st_mode)) {
    return done(Fail(New400Response(kCodeArchiveFormat, "文件格式错误,非svg、.tar.gz、.zi格式")));
  }
  // a/b.zip unpacks into a/b, a/b.tar.gz into a/b as well; the folder comes into being with its first entry.
  const std::string dest = WithoutArchiveEnding(*place);
  auto parent = OpenDirBeneath(root, ParentOf(dest));
  if (!parent) return done(Fail(parent.error()));
  if (ExistsAt(parent->Get(), RelativeTo(ParentOf(dest), dest))) {
    return done(Fail(New400Response(kCodeLibArchiveTargetExists, "解压到当前目录失败:已存在同名文件夹")));
  }
  auto file = FdFile(opened->Release());
  auto logger = log::WithContext(ctx);
  ExtractRules rules;
  rules.overwrite = false;
  rules.zip_makes_parents = true;
  rules.max_unpack = max_unpack_;
  rules.beneath = layout_.conf().file_server;
  Status out = ExtractArchive(logger, dest, kind, **file, static_cast<int64_t>(st.st_size), rules);
  if (auto cl = (*file)->Close(); !cl) logger.Error("关闭文件错误: {}", cl.error().Text());
  return done(std::move(out));
}

}  // namespace core::media
