// Dashboard archives: the export packs the document and the media files it mentions into a zip written straight
// into the reply; the imports unpack an uploaded or downloaded zip into the project's media folder and answer the
// document it carries, for the front end to save as a new dashboard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "dashboard/archive_transfer.h"
#include "dashboard/dashboard_service.h"
#include "frame/http/body.h"
#include "frame/log/log.h"
#include "media/archive_reader.h"
#include "media/fs_util.h"
#include "media/local_file_server.h"
#include "media/media_library_paths.h"
#include "media/path_rules.h"
#include "media/zip_writer.h"
#include "util/json_text.h"

namespace core::dashboard {
namespace {

constexpr const char* kDashboardArchiveDocumentName = "dashboard.json";
constexpr const char* kProjectPlaceholder = "__project_id__";

// The project id becomes a folder name: one plain path element only.
Status CheckProject(std::string_view project) {
  if (!media::IsPlainSegment(project)) return Fail(Errorf(fmt::format("项目ID[{}]不合法", project)));
  return Ok();
}

std::string MediaFolder(const DashboardArchiveOptions& o, std::string_view project) {
  return o.file_server + "/" + o.media_library_path + "/" + std::string(project);
}

// The folder's absolute form with "/" separators; relative paths are taken from the working directory.
Result<std::string> AbsoluteFolder(const std::string& path) {
  std::string out = path;
  if (out.empty() || out.front() != '/') {
    std::vector<char> cwd(PATH_MAX);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return Fail(Errorf(fmt::format("图片路径[{}]转化成绝对路径失败: {}", path, media::OsError("getcwd", ".").Text())));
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

// A file of the media folder read as it is packed; a link is never followed.
class FdFile final : public media::File {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(char* buf, size_t cap) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(media::OsError("read", "file"));
    }
  }
  Status Close() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(media::OsError("close", "file"));
    return Ok();
  }

 private:
  int fd_;
};

// Depth first, the entries of each folder in byte order; folders get no entries; links and other special files are
// left out. `rel` is the path below the media folder.
Status PackFolder(const log::Logger& logger, media::ZipWriter& zw, const std::string& text, const std::string& dir,
                  const std::string& rel) {
  auto names = media::ListNames(dir);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    std::string path = dir;
    path.append("/").append(name);
    std::string entry = rel;
    if (!entry.empty()) entry += '/';
    entry += name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(media::OsError("lstat", path));
    if (S_ISDIR(st.st_mode)) {
      if (auto done = PackFolder(logger, zw, text, path, entry); !done) return done;
      continue;
    }
    if (!S_ISREG(st.st_mode) || text.find(name) == std::string::npos) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(media::OsError("open", path));
    FdFile file(fd);
    Status added = zw.AddFile(entry, file, st.st_size);
    if (auto closed = file.Close(); !closed) logger.Error("关闭文件[{}]错误: {}", path, closed.error().Text());
    if (!added) return added;
  }
  return Ok();
}

}  // namespace

Result<DashboardService::ArchiveWriter> DashboardService::Export(const Ctx& ctx, std::string_view project,
                                                                 const std::string& user_id, const std::string& id,
                                                                 const std::string& password,
                                                                 const std::string& request_token) const {
  if (auto st = CheckProject(project); !st) return Fail(st.error());
  auto form = Get(ctx, project, user_id, id, request_token);
  if (!form) return Fail(form.error());
  // A dashboard the caller may not see is an empty object, as the read answers it.
  std::string text;
  try {
    text = form->id.empty() ? std::string("{}") : util::JsonEncode(form->ToJson());
  } catch (const std::exception& e) {
    return Fail(Errorf(e.what()));
  }
  auto folder = AbsoluteFolder(MediaFolder(d_.archive, project));
  if (!folder) return Fail(folder.error());
  log::Logger logger = log::WithContext(ctx);
  return ArchiveWriter(
      [logger, text = std::move(text), folder = std::move(*folder), password](http::BodyWriter& out) -> Status {
        media::ZipWriter zw(media::BodyWriterSink(out), password);
        auto pack = [&]() -> Status {
          if (auto st = zw.Begin(kDashboardArchiveDocumentName, static_cast<int64_t>(text.size())); !st) {
            return Fail(WrapPlain(st.error(), "加密导出画面错误"));
          }
          if (auto st = zw.Write(text); !st) return Fail(WrapPlain(st.error(), "写入导出画面错误"));
          struct stat st {};
          // A project without a media folder exports its document alone.
          if (::stat(folder.c_str(), &st) != 0) return Ok();
          return PackFolder(logger, zw, text, folder, "");
        };
        Status packed = pack();
        if (auto closed = zw.Close(); !closed) logger.Error("关闭导出画面压缩包错误: {}", closed.error().Text());
        if (!packed) logger.Error("导出画面错误: {}", packed.error().Text());
        return packed;
      });
}

Result<entity::DashboardSchema> DashboardService::Unpack(const Ctx& ctx, std::string_view project,
                                                         const std::string& password, media::File& archive,
                                                         int64_t size) const {
  if (auto st = CheckProject(project); !st) return Fail(st.error());
  log::Logger logger = log::WithContext(ctx);
  const std::string folder = MediaFolder(d_.archive, project);
  // The import writes below the project's media folder only, never through a link on the way, and never into the
  // users' own folders there (as the component import keeps to the caller's own folder).
  const media::LibraryLayout layout(
      media::MediaLibraryConf{d_.archive.file_server, d_.archive.media_library_path, d_.archive.user_files_path});
  const std::string beneath = media::IsWithin(d_.archive.file_server, folder) ? d_.archive.file_server : folder;
  if (auto mk = media::OpenDirBeneath(beneath, folder, true); !mk) return Fail(mk.error());
  std::string user_files_entry;

  // The document is read from the archive itself and never placed in the media folder, so a media file of that
  // name stays as it is and two imports into one project never read each other's document.
  std::optional<std::string> document;
  const size_t max_document = d_.archive.max_document;
  media::ExtractRules rules;
  rules.overwrite = true;
  rules.zip_makes_parents = true;
  rules.stop_at_first = true;
  rules.entry_modes = true;
  rules.max_unpack = UnpackBudget(d_.archive, size, folder);
  rules.password = password;
  rules.beneath = beneath;
  rules.refuse = [&](const media::ArchiveEntry& e) {
    const std::string entry = media::NormalizeLibraryPath(e.name);
    if (!layout.InUserFiles(media::LibraryPath{media::LibraryRoot::kProject, entry, entry})) return false;
    user_files_entry = e.stored;
    return true;
  };
  // What this import adds to the folder goes again when it fails.
  UnpackedFiles placed(folder);
  rules.take = [&](const media::ArchiveEntry& e, media::File& data) -> Result<bool> {
    if (e.name != kDashboardArchiveDocumentName) {
      placed.Note(e.name);
      return false;
    }
    std::string text;
    std::vector<char> buf(64 << 10);
    for (;;) {
      auto n = data.Read(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (text.size() + *n > max_document) {
        return Fail(Errorf(fmt::format("{} 超过{}字节的限制", kDashboardArchiveDocumentName, max_document)));
      }
      text.append(buf.data(), *n);
    }
    if (!document) document = std::move(text);
    return true;
  };
  if (auto st = media::ExtractArchive(logger, folder, media::ArchiveKind::kZip, archive, size, rules); !st) {
    placed.Remove();
    if (!user_files_entry.empty()) {
      return Fail(New400Response(
          kCodeLibUserFiles, fmt::format("压缩包中的 {} 属于用户文件夹, 不支持修改其他用户的文件", user_files_entry)));
    }
    return Fail(Wrap400Err(st.error(), kCodeImportArchive));
  }
  if (!document) {
    placed.Remove();
    return Fail(Errorf(fmt::format("open {}: no such file or directory", kDashboardArchiveDocumentName)));
  }

  std::string& text = *document;
  const std::string_view placeholder = kProjectPlaceholder;
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + project.size())) {
    text.replace(at, placeholder.size(), project);
  }
  auto doc = util::ParseJson(text, d_.archive.max_json_depth);
  if (!doc) {
    placed.Remove();
    return Fail(doc.error());
  }
  entity::DashboardSchema form;
  if (auto st = form.FromJson(*doc); !st) {
    placed.Remove();
    return Fail(st.error());
  }
  return form;
}

Result<entity::DashboardSchema> DashboardService::OfflineImport(const Ctx& ctx, std::string_view project,
                                                                const std::string& password, media::File& upload,
                                                                int64_t size) const {
  auto out = Unpack(ctx, project, password, upload, size);
  if (auto closed = upload.Close(); !closed) log::WithContext(ctx).Error("关闭上传文件错误: {}", closed.error().Text());
  return out;
}

Result<entity::DashboardSchema> DashboardService::OnlineImport(const Ctx& ctx, std::string_view project,
                                                               const std::string& password,
                                                               const std::string& url) const {
  if (auto st = CheckProject(project); !st) return Fail(st.error());
  auto got = DownloadArchive(ctx, d_.archive, url, d_.archive.file_server);
  if (!got) return Fail(got.error());
  auto out = Unpack(ctx, project, password, *got->file, got->size);
  if (auto closed = got->file->Close(); !closed)
    log::WithContext(ctx).Error("关闭下载文件错误: {}", closed.error().Text());
  return out;
}

}  // namespace core::dashboard
