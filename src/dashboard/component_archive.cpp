// Component archives: the export packs the document and the media files it refers to into a zip written straight
// into the reply; the save stores the same file set in a folder of the media library; the imports unpack an
// uploaded or downloaded zip into the caller's custom component folder and answer the document it carries. Files
// travel as streams, never read whole.
#include <sys/stat.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dashboard/archive_transfer.h"
#include "dashboard/component_service.h"
#include "frame/http/body.h"
#include "frame/log/log.h"
#include "media/archive_reader.h"
#include "media/fs_util.h"
#include "media/local_file_server.h"
#include "media/media_library.h"
#include "media/path_rules.h"
#include "media/zip_writer.h"
#include "util/json_text.h"
#include "util/uuid.h"

namespace core::dashboard {
namespace {

constexpr const char* kDocumentName = "component.json";
constexpr const char* kCutName = "cut.jpg";
constexpr std::string_view kReferencePrefix = "/rest";
constexpr std::string_view kPlaceholder = "$prefix/";

// A library file the document refers to, and the name its copy gets.
struct MediaCopy {
  std::string url;  // the file's URL path ("/core/fileServer/...")
  std::string base;
  std::string new_name;
  int64_t size = -1;
};

std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether a relative path's ".." parts lead above its top (a leading "/" counts as the top).
bool Climbs(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string cleaned = media::Clean(path);
  return cleaned == ".." || cleaned.starts_with("../");
}

// A URL path of the file server whose ".." parts stay below it.
bool IsLibraryUrl(std::string_view url) {
  if (!url.starts_with(media::kFileServerUrlPrefix) || url.find('\0') != std::string_view::npos) return false;
  std::string_view rest = url.substr(media::kFileServerUrlPrefix.size());
  if (!rest.empty() && rest.front() != '/') return false;
  return !Climbs(rest);
}

// Rewrites every reference of the document to a listed file ("/rest" joined with its URL path) into
// "$prefix/<uuid><base name>", in the listing's order (later files are searched in the rewritten text); answers the
// files referred to, each once.
std::vector<MediaCopy> RewriteReferences(std::string& text, const media::MediaLibraryFileInfos& files) {
  std::vector<MediaCopy> out;
  for (const auto& f : files) {
    const std::string ref = media::JoinPath(kReferencePrefix, f.file_path);
    size_t at = text.find(ref);
    if (at == std::string::npos) continue;
    MediaCopy copy{f.file_path, BaseName(f.file_path), "", f.size};
    copy.new_name = util::NewUUID() + copy.base;
    const std::string replacement = std::string(kPlaceholder) + copy.new_name;
    for (; at != std::string::npos; at = text.find(ref, at + replacement.size())) {
      text.replace(at, ref.size(), replacement);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// A stream that counts what was read through it.
class CountingFile final : public media::File {
 public:
  explicit CountingFile(media::File& inner) : inner_(inner) {}
  Result<size_t> Read(char* buf, size_t cap) override {
    auto n = inner_.Read(buf, cap);
    if (n) count_ += *n;
    return n;
  }
  Status Close() override { return inner_.Close(); }
  [[nodiscard]] uint64_t Count() const { return count_; }

 private:
  media::File& inner_;
  uint64_t count_ = 0;
};

void CloseLogged(const log::Logger& logger, media::File& file, std::string_view what) {
  if (auto closed = file.Close(); !closed) logger.Error("关闭文件[{}]错误: {}", what, closed.error().Text());
}

// Reads the document of an import from its folder: a link in its place is not followed, and a document past the
// limit is not read on.
Result<std::string> ReadDocument(const std::string& path, size_t limit) {
  // Named as "<component>/<document>": the folders above it are the server's own.
  const std::string shown = media::RelativeTo(media::ParentOf(media::ParentOf(path)), path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(Errorf(fmt::format("获取组件[{}]数据错误: {}", shown, media::OsError("open", shown).Text())));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf(fmt::format("获取组件[{}]数据错误: {}", shown, "不是普通文件")));
  }
  auto file = media::OpenFile(path);
  if (!file) return Fail(Errorf(fmt::format("获取组件[{}]数据错误: {}", shown, file.error().Text())));
  std::string text;
  std::vector<char> buf(64 << 10);
  Status read = Ok();
  for (;;) {
    auto n = (*file)->Read(buf.data(), buf.size());
    if (!n) {
      read = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (text.size() + *n > limit) {
      read = Fail(Errorf(fmt::format("超过{}字节的限制", limit)));
      break;
    }
    text.append(buf.data(), *n);
  }
  (void)(*file)->Close();  // opened for reading only: nothing is lost when the close fails
  if (!read) return Fail(Errorf(fmt::format("读取组件[{}]数据错误: {}", shown, read.error().Text())));
  return text;
}

Result<entity::ComponentSchema> DecodeDocument(const std::string& text, const std::string& what, int max_depth) {
  auto doc = util::ParseJson(text, max_depth);
  if (!doc) return Fail(Errorf(fmt::format("反序列化组件[{}]数据错误: {}", what, doc.error().Text())));
  entity::ComponentSchema form;
  if (auto st = form.FromJson(*doc); !st) {
    return Fail(Errorf(fmt::format("反序列化组件[{}]数据错误: {}", what, st.error().Text())));
  }
  return form;
}

Error NoLibrary() { return Errorf("查询所有文件错误: 未配置媒体库"); }

}  // namespace

Result<ComponentService::ArchiveWriter> ComponentService::Export(const Ctx& ctx, std::string_view project,
                                                                 const std::string& user_id,
                                                                 const ComponentInstall& in) const {
  if (!d_.library) return Fail(NoLibrary());
  // A cut image outside the file server is refused before the archive begins.
  if (!in.cut_url.empty() && !IsLibraryUrl(in.cut_url)) {
    return Fail(Errorf(fmt::format("获取图片[{}]错误: {}", in.cut_url, "文件不存在")));
  }
  auto files = d_.library->QueryAllFile(ctx, std::string(project), user_id, "");
  if (!files) return Fail(Errorf(fmt::format("查询所有文件错误: {}", files.error().Text())));
  std::string text = in.data;
  std::vector<MediaCopy> copies = RewriteReferences(text, *files);
  log::Logger logger = log::WithContext(ctx);
  return ArchiveWriter([ctx, logger, library = d_.library, copies = std::move(copies), text = std::move(text),
                        cut_url = in.cut_url, password = in.password](http::BodyWriter& out) -> Status {
    media::ZipWriter zw(media::BodyWriterSink(out), password);
    auto pack = [&]() -> Status {
      for (const auto& m : copies) {
        auto file = library->GetFile(ctx, m.url);
        if (!file) return Fail(Errorf(fmt::format("获取图片[{}]错误: {}", m.base, file.error().Text())));
        Status added = zw.AddFile(m.new_name, **file, m.size);
        CloseLogged(logger, **file, m.url);
        if (!added) return Fail(Errorf(fmt::format("写入图片[{}]错误: {}", m.base, added.error().Text())));
      }
      if (auto st = zw.Begin(kDocumentName, static_cast<int64_t>(text.size())); !st) {
        return Fail(Errorf(fmt::format("加密组件数据错误: {}", st.error().Text())));
      }
      if (auto st = zw.Write(text); !st) {
        return Fail(Errorf(fmt::format(fmt::runtime(password.empty() ? "写入组件数据错误: {}" : "写入组件错误: {}"),
                                       st.error().Text())));
      }
      if (cut_url.empty()) return Ok();
      auto cut = library->GetFile(ctx, cut_url);
      if (!cut) return Fail(Errorf(fmt::format("获取图片[{}]错误: {}", cut_url, cut.error().Text())));
      CountingFile counted(**cut);
      Status added = zw.AddFile(kCutName, counted);
      CloseLogged(logger, **cut, cut_url);
      if (!added) return Fail(Errorf(fmt::format("写入图片[{}]错误: {}", kCutName, added.error().Text())));
      logger.Debug("cutImageFile:{}", counted.Count());
      return Ok();
    };
    Status packed = pack();
    if (!packed) logger.Error("导出组件错误: {}", packed.error().Text());
    // A file that could not be read ends the archive early but whole: the reply then holds a valid archive of the
    // entries before it. Only a reply that could not be written ends without its directory.
    if (auto closed = zw.Close(); !closed) {
      logger.Error("关闭导出组件压缩包错误: {}", closed.error().Text());
      return closed;
    }
    return Ok();
  });
}

Result<entity::ComponentSchema> ComponentService::SaveData(const Ctx& ctx, std::string_view project,
                                                           const std::string& user_id,
                                                           const ComponentInstall& in) const {
  if (!d_.library) return Fail(NoLibrary());
  const std::string p(project);
  // The folder as sent: one that climbs out of the library is refused before anything is stored, and so are the
  // places a caller may not change (other users' folders, the built-in resources while they are read-only).
  std::string folder = in.component_dir;
  folder.append("/").append(in.name);
  if (folder.find('\0') != std::string::npos || Climbs(folder)) {
    return Fail(Errorf(fmt::format("组件目录[{}]不合法", media::NormalizeLibraryPath(folder))));
  }
  const media::LibraryPath place = media::RecognizeRoot(folder);
  if (d_.library->Layout().InUserFiles(place)) {
    return Fail(New400Response(kCodeLibUserFiles, "不支持修改其他用户的文件"));
  }
  if (auto st = media::cannotModDefaultFiles(d_.library->Layout().conf(), {place.path}); !st) return Fail(st.error());
  folder = place.path;

  auto files = d_.library->QueryAllFile(ctx, p, user_id, "");
  if (!files) return Fail(Errorf(fmt::format("查询所有文件错误: {}", files.error().Text())));
  std::string text = in.data;
  const std::vector<MediaCopy> copies = RewriteReferences(text, *files);
  log::Logger logger = log::WithContext(ctx);
  for (const auto& m : copies) {
    auto file = d_.library->GetFile(ctx, m.url);
    if (!file) return Fail(Errorf(fmt::format("获取图片[{}]错误: {}", m.base, file.error().Text())));
    auto saved = d_.library->saveFile(ctx, p, user_id, folder, m.new_name, **file);
    CloseLogged(logger, **file, m.url);
    if (!saved) {
      return Fail(Errorf(fmt::format("复制图片[{}]到[{}]错误: {}", m.url, media::JoinLibraryPath(folder, m.new_name),
                                     saved.error().Text())));
    }
  }
  auto document = media::MemoryFile(text);
  if (auto saved = d_.library->saveFile(ctx, p, user_id, folder, kDocumentName, *document); !saved) {
    return Fail(Errorf(fmt::format("保存component.json错误: {} ", saved.error().Text())));
  }
  if (!in.cut_url.empty()) {
    Status copied = IsLibraryUrl(in.cut_url) ? Ok() : Fail(Errorf("要复制的文件不存在"));
    if (copied) {
      if (auto c = d_.library->copyFile(ctx, p, user_id, in.cut_url, folder); !c) copied = Fail(c.error());
    }
    if (!copied) {
      return Fail(Errorf(fmt::format("复制图片[{}]到[{}]错误: {}", in.cut_url, folder, copied.error().Text())));
    }
  }
  return DecodeDocument(text, in.name, d_.limits.max_json_depth);
}

Result<entity::ComponentSchema> ComponentService::Install(const Ctx& ctx, std::string_view project,
                                                          const std::string& user_id, media::File& archive,
                                                          int64_t size, const std::string& name,
                                                          const std::string& password) const {
  const media::LibraryLayout layout(
      media::MediaLibraryConf{d_.folders.file_server, d_.folders.media_library_path, d_.folders.user_files_path});
  if (auto st = layout.CheckProject(project); !st) return Fail(st.error());
  if (auto st = media::LibraryLayout::CheckUser(user_id); !st) return Fail(st.error());
  const std::string custom = media::JoinPath(layout.OwnDir(project, user_id), media::kOwnComponentsDir);
  const std::string folder = media::JoinPath(custom, name);
  // The folder stays inside the custom component folder; it is made and filled by the opens beneath the file
  // server below, which pass no link on the way.
  bool confined = name.find('\0') == std::string::npos && media::IsWithin(custom, folder);
  if (!confined) {
    return Fail(New400Response(kCodeImportArchive, fmt::format("组件名称[{}]超出自定义组件目录", name)));
  }
  log::Logger logger = log::WithContext(ctx);
  // The folder and every entry are reached below the file server without passing a link. A component that did not
  // exist goes whole when its import fails; into an existing one only the new files.
  const std::string beneath = media::IsWithin(layout.conf().file_server, folder) ? layout.conf().file_server : custom;
  struct stat before {};
  const bool existed = ::lstat(folder.c_str(), &before) == 0;
  if (auto mk = media::OpenDirBeneath(beneath, folder, true); !mk) {
    return Fail(Wrap400Err(mk.error(), kCodeImportArchive));
  }
  UnpackedFiles placed(folder);
  auto undo = [&] {
    placed.Remove();
    if (!existed) (void)::rmdir(folder.c_str());
  };

  size_t entries = 0;
  media::ExtractRules rules;
  rules.beneath = beneath;
  rules.overwrite = true;
  rules.stop_at_first = true;
  rules.max_unpack = UnpackBudget(d_.limits, size, folder);
  rules.password = password;
  // An entry never lands outside the folder through a link already lying inside it.
  rules.take = [&](const media::ArchiveEntry& e, media::File&) -> Result<bool> {
    ++entries;
    if (!media::ResolvesWithin(folder, media::JoinPath(folder, e.name))) {
      return Fail(Errorf(fmt::format("保存文件[{}]错误: 路径超出目标文件夹 ", e.stored)));
    }
    placed.Note(e.name);
    return false;
  };
  Status extracted = media::ExtractArchive(logger, folder, media::ArchiveKind::kZip, archive, size, rules);
  logger.Debug("zr.File:{}", entries);
  if (!extracted) {
    undo();
    return Fail(Wrap400Err(extracted.error(), kCodeImportArchive));
  }

  const std::string path = media::JoinPath(folder, kDocumentName);
  auto text = ReadDocument(path, d_.limits.max_document);
  if (!text) {
    undo();
    return Fail(text.error());
  }
  auto doc = DecodeDocument(*text, media::JoinPath(name, kDocumentName), d_.limits.max_json_depth);
  if (!doc) undo();
  return doc;
}

Result<entity::ComponentSchema> ComponentService::OfflineImport(const Ctx& ctx, std::string_view project,
                                                                const std::string& user_id, const std::string& name,
                                                                const std::string& password, media::File& upload,
                                                                int64_t size) const {
  auto out = Install(ctx, project, user_id, upload, size, name, password);
  if (auto closed = upload.Close(); !closed) log::WithContext(ctx).Error("关闭上传文件错误: {}", closed.error().Text());
  return out;
}

Result<entity::ComponentSchema> ComponentService::OnlineImport(const Ctx& ctx, std::string_view project,
                                                               const std::string& user_id, const std::string& name,
                                                               const std::string& password,
                                                               const std::string& url) const {
  auto got = DownloadArchive(ctx, d_.limits, url, d_.folders.file_server);
  if (!got) return Fail(got.error());
  auto out = Install(ctx, project, user_id, *got->file, got->size, name, password);
  if (auto closed = got->file->Close(); !closed)
    log::WithContext(ctx).Error("关闭下载文件错误: {}", closed.error().Text());
  return out;
}

}  // namespace core::dashboard
