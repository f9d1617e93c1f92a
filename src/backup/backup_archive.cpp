/*
 * Packs a stored backup into a zip archive for download and turns an uploaded archive back into a
 * backup folder with its row. PrepareDownload does the checks while the reply can still be an
 * error and returns a Writer, which later streams the archive through WriteArchive. The entry
 * "log.json" carries the row and links both directions: WriteArchive puts it first, and
 * UploadArchive reads the backup's id from it after unpacking into a temporary folder, which is
 * then renamed. Both directions report success or failure through Note.
 */
#include "backup/backup_archive.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "backup/backup_service.h"
#include "entity/log.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "media/archive_reader.h"
#include "media/fs_util.h"
#include "media/local_file_server.h"
#include "media/path_rules.h"
#include "oplog/log_service.h"
#include "util/html_text.h"
#include "util/json_text.h"
#include "util/time_util.h"
#include "util/uuid.h"

namespace core::backup {
namespace {

constexpr const char* kLogJson = "log.json";
// Applies when no `min_free_gb` is set and also when it returns 0, so 0 does not switch the
// reserve off.
constexpr uint64_t kDefaultMinFreeGB = 10;
// A "log.json" is one row: anything larger is no backup's.
constexpr size_t kMaxLogJson = size_t{16} << 20;
constexpr int kLogJsonDepth = 64;

// The row as "log.json" carries it: the columns under their names, empty texts and absent JSON columns left out,
// both times always there.
Json LogJsonOf(const entity::Backup& row) {
  // The times are set after the conversion, so they replace whatever it wrote for them.
  Json doc = row.ToRowJson();
  doc["createTime"] = BackupTimeText(row.create_time);
  doc["updateTime"] = BackupTimeText(row.update_time);
  return doc;
}

// The folder's absolute form with "/" separators, relative paths taken from the working directory.
Result<std::string> AbsoluteDir(const std::string& path) {
  std::string out = path;
  if (out.empty() || out.front() != '/') {
    // A relative path depends on the working directory at the moment of the call: "data/b" under
    // "/srv" becomes "/srv/data/b". If the directory cannot be read, the result is an error, not
    // the relative path.
    std::vector<char> cwd(PATH_MAX);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return Fail(
          Errorf(fmt::format("备份文件路径[{}]转化成绝对路径失败: {}", path, media::OsError("getcwd", ".").Text())));
    }
    out = media::JoinPath(cwd.data(), out);
  } else {
    out = media::Clean(out);
  }
  for (auto& ch : out) {
    if (ch == '\\') ch = '/';
  }
  return out;
}

// Depth first, the names of every folder in byte order; folders get no entries, and only regular files are packed
// (a link is never followed out of the backup). `rel` is the path below the backup folder.
Status PackFolder(const log::Logger& logger, media::ZipWriter& zw, const std::string& dir, const std::string& rel) {
  auto names = media::ListNames(dir);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    std::string path = dir + "/" + name;
    // Entry names are relative to the backup folder: the file "a.json" in its subfolder "t"
    // becomes "t/a.json". The recursion passes this name on as the next `rel`.
    std::string entry = rel.empty() ? name : rel + "/" + name;
    for (auto& ch : entry) {
      if (ch == '\\') ch = '/';
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(media::OsError("lstat", path));
    if (S_ISDIR(st.st_mode)) {
      if (auto done = PackFolder(logger, zw, path, entry); !done) return done;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    auto file = media::OpenFile(path);
    if (!file) return Fail(file.error());
    Status added = zw.AddFile(entry, **file, st.st_size);
    // The file is closed before the result of AddFile is looked at, so it is closed on failure
    // too. An error of the close is only logged, as the file was just read.
    if (auto closed = (*file)->Close(); !closed) logger.Error("f.Close()错误:{}", closed.error().Text());
    if (!added) return added;
  }
  return Ok();
}

// Directories 0755 and files 0644 throughout the unpacked tree, the tree's own folder included. The extraction makes
// nothing else (no links), so nothing is followed out of it.
Status SetModes(const std::string& top) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The walk below starts with the content of `top`, so the folder itself needs its own call.
  fs::permissions(top, static_cast<fs::perms>(0755), ec);
  if (ec) return Fail(Errorf(fmt::format("chmod {}: {}", top, ec.message())));
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    const auto kind = it->symlink_status(ec).type();
    if (ec) break;
    // Setting permissions follows a link by default and would change its target, so links are
    // passed over.
    if (kind == fs::file_type::symlink) continue;
    const auto mode = kind == fs::file_type::directory ? 0755 : 0644;
    fs::permissions(it->path(), static_cast<fs::perms>(mode), ec);
    if (ec) return Fail(Errorf(fmt::format("chmod {}: {}", it->path().string(), ec.message())));
  }
  // The loop ends both at the end of the tree and on an error; only `ec` tells the two apart.
  // Without this check a walk that broke off would count as complete.
  if (ec) return Fail(Errorf(fmt::format("walk {}: {}", top, ec.message())));
  return Ok();
}

// Reads "log.json" of the unpacked tree, at most kMaxLogJson bytes.
Result<std::string> ReadLogJson(const std::string& path) {
  auto file = media::OpenFile(path);
  if (!file) return Fail(file.error());
  std::string text;
  std::vector<char> buf(64 << 10);
  Status out = Ok();
  for (;;) {
    auto n = (*file)->Read(buf.data(), buf.size());
    if (!n) {
      out = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    // Checked before the append, so the text in memory never grows past the limit. Exactly 16 MiB
    // still passes, one byte more is refused. The error is kept in `out` and the loop left, so
    // that the file is closed on this path too.
    if (text.size() + *n > kMaxLogJson) {
      out = Fail(Errorf(fmt::format("{} 超过{}字节的限制", kLogJson, kMaxLogJson)));
      break;
    }
    text.append(buf.data(), *n);
  }
  (void)(*file)->Close();
  if (!out) return Fail(out.error());
  return text;
}

}  // namespace

BackupArchive::BackupArchive(ArchiveDeps deps) : deps_(std::move(deps)) {
  deps_.clock = RequireClock(std::move(deps_.clock), "backup::BackupArchive");
}

// Does nothing without a log. A failed entry is written to the program's log and not returned, so
// it never changes the outcome of the download or upload it describes.
void BackupArchive::Note(const Ctx& ctx, std::string_view project, std::string_view type, const std::string& user_id,
                         const std::string& remote_addr, std::string diff) const {
  if (!deps_.log) return;
  entity::LogSchema entry;
  entry.type = std::string(type);
  entry.message = std::string(type);
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  entry.remote_addr = remote_addr;
  entry.time = util::Now(*deps_.clock).Rfc3339();
  // The sentence names outside values (file and backup names, error texts) and is shown as markup.
  entry.diff = util::EscapeHtml(diff);
  if (auto st = deps_.log->Create(ctx, project, remote_addr, user_id, entry); !st) {
    // The format is chosen at run time, hence fmt::runtime below. Any type other than the download
    // type gets the upload wording.
    const char* line = type == kLogTypeDownload ? "项目[{}]下载备份文件失败:{}" : "项目[{}]上传备份文件失败:{}";
    log::WithContext(ctx).Error(fmt::runtime(line), project, st.error().Text());
  }
}

// `start` is taken here and kept for the Writer, so the entry names the time of the request even
// when the archive finishes much later.
Result<BackupArchive::Writer> BackupArchive::PrepareDownload(const Ctx& ctx, Download d) const {
  const std::string start = util::Now(*deps_.clock).Text();
  // Every refusal goes through this helper, so none is returned without an entry in the operation
  // log. `name` is empty until the row has been read.
  auto failed = [&](const Error& e, const std::string& name) -> Result<Writer> {
    Note(ctx, d.project, kLogTypeDownload, d.user_id, d.remote_addr,
         fmt::format("{}于{}下载备份文件[{}]失败，{}", d.user_id, start, name, e.Text()));
    return Fail(e);
  };
  // The project and the id both become parts of the folder's path, so they are checked before a
  // path is built from them.
  if (!media::IsPlainSegment(d.project)) {
    return failed(Errorf(fmt::format("项目标识[{}]不能作为备份目录", d.project)), "");
  }
  if (!media::IsPlainSegment(d.id)) return failed(Errorf(fmt::format("备份id[{}]不合法", d.id)), "");
  if (!deps_.backups || deps_.backup_root.empty()) return failed(Errorf("备份目录未配置"), "");
  auto row = deps_.backups->Get(ctx, d.project, d.id);
  if (!row) return failed(Errorf(fmt::format("查询导出日志错误: {}", row.error().Text())), "");
  // An id without a row, or a row without its folder, would only give a cut-short archive: refused here, while the
  // reply can still say so.
  if (row->id.empty()) return failed(Errorf(fmt::format("备份[{}]不存在", d.id)), "");
  auto dir = AbsoluteDir(BackupDir(deps_.backup_root, d.project, d.id));
  if (!dir) return failed(dir.error(), row->name);
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) return failed(media::OsError("lstat", *dir), row->name);
  if (!S_ISDIR(st.st_mode)) return failed(Errorf(fmt::format("备份文件路径[{}]不是目录", *dir)), row->name);

  // The Writer runs after this method has returned, so it owns copies of the context, the request,
  // the row and the folder. The archive object itself is held as a plain pointer and must outlive
  // the Writer.
  auto self = this;
  Ctx run_ctx = ctx;
  return Writer([self, run_ctx, d = std::move(d), row = std::move(*row), dir = std::move(*dir),
                 start](media::ZipSink sink) -> Status {
    Status out = self->WriteArchive(run_ctx, d, row, dir, std::move(sink));
    if (!out) {
      log::WithContext(run_ctx).Error("项目[{}]下载备份[{}]错误:{}", d.project, d.id, out.error().Text());
      self->Note(run_ctx, d.project, kLogTypeDownload, d.user_id, d.remote_addr,
                 fmt::format("{}于{}下载备份文件[{}]失败，{}", d.user_id, start, row.name, out.error().Text()));
    } else {
      self->Note(run_ctx, d.project, kLogTypeDownload, d.user_id, d.remote_addr,
                 fmt::format("{}于{}下载备份文件[{}]完成", d.user_id, start, row.name));
    }
    return out;
  });
}

// The row is encoded before the zip writer exists, so a failure there comes before any archive
// data. An exception of the encoder is turned into an error here.
Status BackupArchive::WriteArchive(const Ctx& ctx, const Download& d, const entity::Backup& row, const std::string& dir,
                                   media::ZipSink sink) const {
  log::Logger logger = log::WithContext(ctx);
  std::string text;
  try {
    text = util::JsonEncode(LogJsonOf(row));
  } catch (const std::exception& e) {
    return Fail(Errorf(fmt::format("序列化导出日志错误: {}", e.what())));
  }
  media::ZipWriter zw(std::move(sink), d.password);
  auto pack = [&]() -> Status {
    // The size is declared before the content is written, which is why the whole text is built in
    // memory first.
    if (auto st = zw.Begin(kLogJson, static_cast<int64_t>(text.size())); !st) {
      return Fail(Errorf(fmt::format("加密导出日志错误: {}", st.error().Text())));
    }
    if (auto st = zw.Write(text); !st) return Fail(Errorf(fmt::format("写入导出日志错误: {}", st.error().Text())));
    return PackFolder(logger, zw, dir, "");
  };
  Status packed = pack();
  // The writer is closed even when packing failed. The packing error then goes first, as it is the
  // cause; the error of the close is returned only if everything was packed.
  Status closed = zw.Close();
  if (!closed) logger.Error("gzip.NewWriter.Close()错误:{}", closed.error().Text());
  if (!packed) return packed;
  // An archive without its directory is no archive: the download failed.
  return closed;
}

// Expects `tmp` to exist already, since the free space is measured on the file system that holds
// it.
Status BackupArchive::Unpack(const Ctx& ctx, const Upload& u, media::File& archive, int64_t size,
                             const std::string& tmp) const {
  log::Logger logger = log::WithContext(ctx);
  // The archive may fill the disk only down to the free space a backup must leave.
  struct statvfs fs {};
  if (::statvfs(tmp.c_str(), &fs) != 0) {
    return Fail(Errorf(media::OsError("statvfs", media::RelativeTo(deps_.backup_root, tmp)).Text()));
  }
  uint64_t min_gb = deps_.min_free_gb ? deps_.min_free_gb() : 0;
  if (min_gb == 0) min_gb = kDefaultMinFreeGB;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize bytes.
  const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
  const uint64_t keep = min_gb << 30;
  // With 25 GiB available and 10 to keep, the archive may unpack to 15 GiB. Equality is refused as
  // well, as nothing would be left to unpack into. The test also keeps the unsigned subtraction
  // below from wrapping round.
  if (available <= keep) {
    return Fail(Errorf(fmt::format("磁盘剩余可用空间[{:.2f}GB]低于配置的最大空间[{}GB]",
                                   static_cast<double>(available) / (1ull << 30), min_gb)));
  }
  media::ExtractRules rules;
  rules.overwrite = true;
  rules.zip_makes_parents = true;
  rules.stop_at_first = true;
  // The modes recorded in the archive are not taken over; UploadArchive sets them for the whole
  // tree with SetModes.
  rules.entry_modes = false;
  rules.strict_zip = true;
  rules.max_unpack = available - keep;
  rules.password = u.password;
  rules.beneath = deps_.backup_root;
  return media::ExtractArchive(logger, tmp, media::ArchiveKind::kZip, archive, size, rules);
}

// `tmp` also serves as the marker for the clean-up: as long as it is not empty, the folder it
// names is removed after `run`. Each early return inside `run` can therefore leave the folder
// where it is.
Status BackupArchive::UploadArchive(const Ctx& ctx, const Upload& u, media::File& archive, int64_t size) const {
  const std::string start = util::Now(*deps_.clock).Text();
  std::string tmp;
  auto run = [&]() -> Status {
    if (!media::IsPlainSegment(u.project)) {
      return Fail(Errorf(fmt::format("项目标识[{}]不能作为备份目录", u.project)));
    }
    if (!deps_.backups || deps_.backup_root.empty()) return Fail(Errorf("备份目录未配置"));
    // A fresh UUID is used because the backup's id is known only after unpacking. The path has the
    // same root and project as the destination, so the rename at the end normally stays within one
    // file system, which rename needs.
    tmp = BackupDir(deps_.backup_root, u.project, util::NewUUID());
    if (auto st = media::MakeDirs(tmp, 0755); !st) {
      // No folder was completed, so the clean-up below has nothing to remove.
      tmp.clear();
      return Fail(Errorf(fmt::format("创建备份目录错误, {}", st.error().Text())));
    }
    if (auto st = Unpack(ctx, u, archive, size, tmp); !st) {
      return Fail(Errorf(fmt::format("存储压缩包文件到磁盘错误, {}", st.error().Text())));
    }
    auto text = ReadLogJson(tmp + "/" + kLogJson);
    if (!text) return Fail(Errorf(fmt::format("读取log.json文件错误, {}", text.error().Text())));
    entity::Backup row;
    auto doc = util::ParseJson(*text, kLogJsonDepth);
    if (!doc) return Fail(Errorf(fmt::format("解析log.bson文件错误, {}", doc.error().Text())));
    if (auto st = entity::Backup::RowFields().FromRowJson(*doc, row); !st) {
      return Fail(Errorf(fmt::format("解析log.bson文件错误, {}", st.error().Text())));
    }
    if (row.id.empty()) return Fail(Errorf("log.json文件的id字段不存在或者为空"));
    // The id comes from the uploaded file and is about to become a folder name, so it has to pass
    // the same test as the project.
    if (!media::IsPlainSegment(row.id)) {
      return Fail(Errorf(fmt::format("log.json文件的id字段[{}]不能作为备份目录", row.id)));
    }
    const std::string dest = BackupDir(deps_.backup_root, u.project, row.id);
    // The archive may come from another project or installation, so its path and project are
    // replaced with those that hold here.
    row.path = dest;
    row.project_id = u.project;
    if (auto st = deps_.backups->Insert(ctx, u.project, row); !st) {
      return Fail(Errorf(fmt::format("将日志存入mongo错误, {}", st.error().Text())));
    }
    // Done before the rename, so the folder appears under its final name with its final modes.
    if (auto st = SetModes(tmp); !st) return Fail(Errorf(fmt::format("执行修改文件权限失败:{}", st.error().Text())));
    // The folder moves in one step, so no half-unpacked tree is seen under the backup's id. rename
    // replaces an existing folder only if it is empty; one with content makes the upload fail.
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      return Fail(Errorf(fmt::format("重命名备份目录错误, {}",
                                     media::OsError("rename", media::RelativeTo(deps_.backup_root, tmp)).Text())));
    }
    // The folder now belongs to the backup under its new name, so the clean-up is switched off.
    tmp.clear();
    return Ok();
  };
  Status out = run();
  if (!tmp.empty()) {
    // With the error_code form a failed removal does not throw. It is logged, and the result of
    // the upload stays as `run` gave it.
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    if (ec) {
      log::WithContext(ctx).Error("删除临时备份目录[{}]失败:{}", media::RelativeTo(deps_.backup_root, tmp),
                                  ec.message());
    }
  }
  if (!out) {
    Note(ctx, u.project, kLogTypeUpload, u.user_id, u.remote_addr,
         fmt::format("{}于{}上传备份文件[{}]失败，{}", u.user_id, start, u.file_name, out.error().Text()));
  } else {
    Note(ctx, u.project, kLogTypeUpload, u.user_id, u.remote_addr,
         fmt::format("{}于{}上传备份文件[{}]完成", u.user_id, start, u.file_name));
  }
  return out;
}

}  // namespace core::backup
