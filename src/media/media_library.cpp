/*
 * Presents three places on disk, the built-in resources, the user's own folder and the project
 * folder, as one library addressed by virtual paths, and carries out listing, searching and
 * changes on it. A call first checks the project id, then Resolve turns the virtual path into a
 * disk path, and the file server `fs_` does the work there. Changes asked for by users go through
 * ResolveChange, which also refuses paths inside the users' folder; the helpers for other services
 * and internal deletes use Resolve directly. Listings build their entries through Entry, so
 * virtual path and URL grow side by side. WriteLog records changes without affecting their result.
 */
#include "media/media_library.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "entity/log.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "media/fs_util.h"
#include "media/path_rules.h"
#include "oplog/writer/log_writer.h"
#include "util/html_text.h"
#include "util/time_util.h"

namespace core::media {
namespace {

// The two values of an entry's fileSource; entries of the project folder carry an empty string
// instead.
constexpr std::string_view kSourceSystem = "systemDefault";
constexpr std::string_view kSourceUser = "userFile";
constexpr std::string_view kAllFiles = "所有文件";

// Each of these becomes both the message and the type of a log entry, see WriteLog.
constexpr std::string_view kLogUpload = "媒体库上传文件";
constexpr std::string_view kLogMkDir = "媒体库新建目录";
constexpr std::string_view kLogRename = "媒体库重命名文件";
constexpr std::string_view kLogCopy = "媒体库复制文件";
constexpr std::string_view kLogMove = "媒体库移动文件";
constexpr std::string_view kLogDelete = "媒体库删除文件";

Error BadPath() { return New400Response(kCodeLibBadPath, "路径不合法"); }
Error NoSuchDir() { return New400Response(kCodeLibNoSuchDir, "未找到此目录"); }
Error UserFilesRefused() { return New400Response(kCodeLibUserFiles, "不支持修改其他用户的文件"); }

// Joins virtual paths, URLs and disk paths alike. An empty parent adds no slash, so an entry at
// the top of the project has the path "a.png" and not "/a.png"; with the parent "docs" it is
// "docs/a.png".
std::string Child(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  out += '/';
  out += name;
  return out;
}

// A missing or null field is no error and leaves `out` as it was; only a value of another type is
// refused. Null has to be tested before the type, or it would count as a wrong type.
Status StringField(const Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Errorf(fmt::format("json: cannot unmarshal {} into field {} of type string",
                                                       it->type_name(), key)));
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

// ---- forms ----

Json MediaLibraryFileInfo::ToJson() const {
  return Json{{"name", name},         {"isDir", is_dir},       {"path", path},
              {"filePath", file_path}, {"size", size},          {"modTime", mod_time},
              {"category", category},  {"fileSource", file_source}};
}

Json ToJson(const MediaLibraryFileInfos& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(e.ToJson());
  return out;
}

Json MediaLibraryDir::ToJson() const {
  Json out{{"name", name}, {"path", path}};
  // The qualifier is needed: inside this member, the plain name ToJson finds the member and hides
  // the free function for lists. The key "child" is left out for a folder without subfolders, so
  // readers must not count on it.
  if (!child.empty()) out["child"] = media::ToJson(child);
  return out;
}

Json ToJson(const MediaLibraryDirOutputList& list) {
  Json out = Json::array();
  for (const auto& n : list) out.push_back(n.ToJson());
  return out;
}

// A failure can leave the input half filled: with a valid "catalog" and a number as "dirName", the
// catalog is already set when the error returns. Callers should use `out` only on success.
Status FromJson(const Json& doc, MediaLibraryMkDirInput& out) {
  if (!doc.is_object()) return Fail(Errorf("json: cannot unmarshal into MediaLibraryMkDirInput"));
  if (auto st = StringField(doc, "catalog", out.catalog); !st) return st;
  return StringField(doc, "dirName", out.dir_name);
}

Status FromJson(const Json& doc, MediaLibraryMoveInput& out) {
  if (!doc.is_object()) return Fail(Errorf("json: cannot unmarshal into MediaLibraryMoveInput"));
  if (auto st = StringField(doc, "oldPath", out.old_path); !st) return st;
  return StringField(doc, "newPath", out.new_path);
}

// Sorts a name by its last extension, ignoring case: "Photo.JPG" is "img", "backup.tar.gz" is
// looked up as ".gz" and is "compressed", "README" has no dot and is "undefined". The returned
// words reach the client in each entry and are what QueryAllFile compares its filter with, so
// renaming one changes both.
std::string fileCategory(std::string_view name) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "undefined";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  struct Row {
    std::string_view category;
    std::initializer_list<std::string_view> exts;
  };
  // Extensions are written in lower case and with their dot, because they are compared with the
  // lowered text that starts at the dot. The first match wins, so an extension belongs in one row
  // only. The array's count has to grow with an added row.
  static const std::array<Row, 7> kTable{{
      {"document", {".doc", ".docx", ".xls", ".xlsx", ".xlx", ".ppt", ".pptx", ".pdf", ".txt", ".csv"}},
      {"3d", {".obj", ".mtl", ".fbx", ".glb", ".gltf", ".ply"}},
      {"compressed", {".zip", ".rar", ".7z", ".tar", ".gz", ".tgz", ".bz", ".bz2"}},
      {"audio", {".mp3", ".wav", ".aac", ".ape", ".flac", ".opus"}},
      {"img", {".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp", ".pcd", ".exif", ".bpm"}},
      {"video", {".mp4", ".mov", ".m4v", ".wmv", ".flv", ".vob", ".3gp", ".rmvb", ".avl"}},
      {"font", {".ttf", ".ttc", ".otf", ".eot", ".fon", ".woff", ".font"}},
  }};
  for (const auto& row : kTable) {
    for (auto e : row.exts) {
      if (e == ext) return std::string(row.category);
    }
  }
  return "undefined";
}

// ---- the service ----

MediaLibrary::MediaLibrary(MediaLibraryConf conf, std::shared_ptr<FileServer> file_server,
                           std::shared_ptr<const oplog::Log> log, std::shared_ptr<Clock> clock,
                           std::shared_ptr<sql::Client> db, uint64_t max_unpack)
    : layout_(std::move(conf)),
      fs_(std::move(file_server)),
      log_(std::move(log)),
      max_unpack_(max_unpack),
      recycled_(layout_, std::move(db), std::move(clock), layout_.conf().max_chunked_file) {}

// Works out which of the three roots the path belongs to, where it lies on disk and where that
// root begins. The project id is not checked here, although it becomes part of the path: every
// caller runs CheckProject first, and a new caller has to do the same.
Result<MediaLibrary::Place> MediaLibrary::Resolve(const std::string& project, const std::string& user,
                                                  std::string_view virtual_path) const {
  // A NUL would cut the path short at the system call.
  if (virtual_path.find('\0') != std::string_view::npos) return Fail(BadPath());
  Place p;
  p.lib = RecognizeRoot(virtual_path);
  // Without a configured built-in folder there is nothing to map the path to, so it is answered as
  // a folder that does not exist.
  if (p.lib.root == LibraryRoot::kBuiltIn && layout_.BuiltInDir().empty()) return Fail(NoSuchDir());
  // The user id is checked only where the path leads into that user's own folder. A caller that
  // needs the id for another root has to check it itself, as Query does for the top listing.
  if (p.lib.root == LibraryRoot::kOwn) {
    if (auto st = LibraryLayout::CheckUser(user); !st) return Fail(st.error());
  }
  p.disk = layout_.DiskOf(project, user, p.lib);
  p.root_dir = layout_.RootDir(p.lib.root, project, user);
  return p;
}

// The step all user changes take for source and destination alike. It catches paths that reach the
// users' folder by way of the project root, through which one user could touch another's files;
// the own root is the intended way to one's own files.
Result<MediaLibrary::Place> MediaLibrary::ResolveChange(const std::string& project, const std::string& user,
                                                        std::string_view virtual_path) const {
  auto p = Resolve(project, user, virtual_path);
  if (!p) return p;
  if (layout_.InUserFiles(p->lib)) return Fail(UserFilesRefused());
  return p;
}

void MediaLibrary::WriteLog(const Ctx& ctx, const std::string& project, const std::string& user,
                            const std::string& remote_addr, std::string_view type, const std::string& diff) const {
  // The log service is optional: without it, or without a sentence to record, the call does
  // nothing.
  if (diff.empty() || !log_) return;
  entity::LogSchema entry;
  entry.remote_addr = remote_addr;
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user;
  entry.message = std::string(type);
  entry.type = std::string(type);
  // The sentences carry outside names (files, folders, error texts naming them) into markup.
  entry.diff = util::EscapeHtml(diff);
  // A failed log entry is only reported to the server log. The change itself has been decided by
  // then, and its caller still gets that result.
  if (auto st = log_->Create(ctx, project, remote_addr, user, entry); !st) {
    log::Error("项目[{}]保存操作日志失败:{}", project, st.error().Text());
  }
}

// `vdir` and `url_dir` name the same folder in two notations, so one file name extends both: with
// "docs" and "/files/docs", "a.png" becomes "docs/a.png" and "/files/docs/a.png". Passing
// directories that do not belong together would give an entry whose link shows another file than
// its path.
MediaLibraryFileInfo MediaLibrary::Entry(const media::FileInfo& fi, const std::string& vdir,
                                         const std::string& url_dir, const std::string& source) const {
  MediaLibraryFileInfo e;
  e.name = fi.name;
  e.is_dir = fi.is_dir;
  e.path = Child(vdir, fi.name);
  e.file_path = Child(url_dir, fi.name);
  e.size = fi.size;
  e.mod_time = util::Time::FromSys(fi.mod_time).Rfc3339();
  e.category = fileCategory(fi.name);
  e.file_source = source;
  return e;
}

Status MediaLibrary::MakeOwnDir(const Ctx& ctx, const std::string& own) const {
  if (!fs_->MkDir(ctx, own)) return Fail(Errorf("创建用户文件夹错误"));
  if (!fs_->MkDir(ctx, JoinPath(own, kOwnComponentsDir))) return Fail(Errorf("创建用户文件夹自定义组件错误"));
  if (!fs_->MkDir(ctx, JoinPath(own, kOwnTemplatesDir))) return Fail(Errorf("创建用户文件夹驱动模板错误"));
  return Ok();
}

// An existing project folder ends the call at once, so the shared folders are made only together
// with the project and are not restored if someone removes them later. The project folder is not
// made by a step of its own: the first MkDir names a path below it and counts on missing parents
// being made.
Status MediaLibrary::ProvisionShared(const Ctx& ctx, const std::string& project) const {
  std::string dir = layout_.ProjectDir(project);
  if (fs_->FileExist(ctx, dir)) return Ok();
  std::string components = JoinPath(dir, kSharedComponentsDir);
  log::Warn("创建项目({})共享自定义组件目录({})", project, components);
  if (auto st = fs_->MkDir(ctx, components); !st) return st;
  std::string templates = JoinPath(dir, kSharedTemplatesDir);
  log::Warn("创建项目({})共享驱动模板({})", project, templates);
  return fs_->MkDir(ctx, templates);
}

// The ids are checked before either is used in a path. The shared folders come before the user's:
// the user's folder lies inside the project folder, so making it first would bring the project
// folder into being, and ProvisionShared would then take the project as already set up and skip
// the shared folders.
Status MediaLibrary::CheckAndMkUserDir(const Ctx& ctx, const std::string& project, const std::string& user) const {
  if (auto st = layout_.CheckProject(project); !st) return st;
  if (auto st = LibraryLayout::CheckUser(user); !st) return st;
  if (auto st = ProvisionShared(ctx, project); !st) return st;
  std::string own = layout_.OwnDir(project, user);
  if (fs_->FileExist(ctx, own)) return Ok();
  return MakeOwnDir(ctx, own);
}

// Answers in two shapes. An empty path gives the top of the library: the built-in root, the user's
// own root, then the content of the project folder. Another path lists one folder of the root it
// belongs to. Listing can write to disk, as the top and the own root create the user's folders
// when they are missing.
Result<MediaLibraryFileInfos> MediaLibrary::Query(const Ctx& ctx, const std::string& project, const std::string& user,
                                                  const std::string& catalog) const {
  if (auto st = layout_.CheckProject(project); !st) return Fail(st.error());
  auto place = Resolve(project, user, catalog);
  if (!place) return Fail(place.error());
  MediaLibraryFileInfos out;
  // Appends the entries of one disk folder to `out`, behind what is already there. The URL of the
  // folder is worked out once and extended per entry. `skip` hides a single name; an empty one
  // hides nothing.
  auto list = [&](const std::string& dir, const std::string& vdir, std::string_view source,
                  std::string_view skip) -> Status {
    auto entries = fs_->ReadDir(ctx, dir);
    if (!entries) return Fail(entries.error());
    const std::string url_dir = layout_.UrlOf(dir);
    const std::string src(source);
    out.reserve(out.size() + entries->size());
    for (const auto& fi : *entries) {
      if (!skip.empty() && fi.name == skip) continue;
      out.push_back(Entry(fi, vdir, url_dir, src));
    }
    return Ok();
  };
  // Normalized so that it can be compared with the bare name of an entry directly under the
  // project folder.
  const std::string user_files = NormalizeLibraryPath(layout_.conf().user_files_path);
  const LibraryPath& lib = place->lib;

  if (lib.path.empty()) {
    // Resolve has not checked the user id for the empty path, yet the own folder is built from it
    // below.
    if (auto st = LibraryLayout::CheckUser(user); !st) return Fail(st.error());
    // Shows a root folder under its library name instead of its name on disk. The path has to be
    // that library name, as RecognizeRoot gets it back when the client opens the folder. The
    // category is set by hand, because Entry derived it from the disk name, in which a dot could
    // pass for an extension. Both roots are marked as system entries, while the files inside the
    // own root are marked as the user's.
    auto root_entry = [&](const std::string& dir, std::string_view name) -> Status {
      auto info = fs_->FileInfo(ctx, dir);
      if (!info) return Fail(New400Response(kCodeLibNoStorage, "未配置本地储存路径"));
      MediaLibraryFileInfo e = Entry(*info, "", "", std::string(kSourceSystem));
      e.name = std::string(name);
      e.path = std::string(name);
      e.file_path = layout_.UrlOf(dir);
      e.category = "undefined";
      out.push_back(std::move(e));
      return Ok();
    };
    const std::string built_in = layout_.BuiltInDir();
    // A built-in folder that is not configured, is missing or is no folder is simply left out of
    // the top listing; it does not fail the request.
    if (!built_in.empty() && fs_->FileExist(ctx, built_in) && fs_->IsDir(ctx, built_in)) {
      if (auto st = root_entry(built_in, kSystemDefaultMediaLibraryName); !st) return Fail(st.error());
    }
    // Has to run before the own and the project folder are looked at: on a first visit neither
    // exists yet, and the project check below would answer that there is no such folder.
    if (auto st = CheckAndMkUserDir(ctx, project, user); !st) return Fail(st.error());
    const std::string own = layout_.OwnDir(project, user);
    if (fs_->IsDir(ctx, own)) {
      if (auto st = root_entry(own, kOwnRootName); !st) return Fail(st.error());
    }
    const std::string dir = layout_.ProjectDir(project);
    if (!fs_->FileExist(ctx, dir)) return Fail(NoSuchDir());
    if (!fs_->IsDir(ctx, dir)) return Fail(New400Response(kCodeLibNotDir, "路径非文件夹"));
    // The users' folder is hidden here, as the user's part of it is already in the list under the
    // own root.
    if (auto st = list(dir, "", "", user_files); !st) return Fail(st.error());
    return out;
  }

  switch (lib.root) {
    case LibraryRoot::kBuiltIn:
      if (!fs_->FileExist(ctx, place->root_dir)) return Fail(NoSuchDir());
      if (auto st = list(place->disk, lib.path, kSourceSystem, ""); !st) return Fail(st.error());
      return out;
    case LibraryRoot::kOwn:
      // The first visit to the own root creates it, so a new user sees an empty library and not an
      // error. A deeper path that does not exist is still refused on the next line.
      if (auto st = CheckAndMkUserDir(ctx, project, user); !st) return Fail(st.error());
      if (!fs_->FileExist(ctx, place->disk)) return Fail(NoSuchDir());
      if (auto st = list(place->disk, lib.path, kSourceUser, ""); !st) return Fail(st.error());
      return out;
    case LibraryRoot::kProject:
      break;
  }
  // The users' folder is never listed through the project root: each user sees only his own, as "我的文件".
  if (layout_.InUserFiles(lib)) return Fail(NoSuchDir());
  if (!fs_->FileExist(ctx, place->disk)) return Fail(NoSuchDir());
  if (!fs_->IsDir(ctx, place->disk)) return Fail(New400Response(kCodeLibNotDir, "路径非文件夹"));
  if (auto st = list(place->disk, lib.path, "", ""); !st) return Fail(st.error());
  return out;
}

// Goes depth first and reports a folder before its content: "docs", then "docs/a.png", then the
// next entry beside "docs". The first folder that cannot be read ends the whole walk with its
// error; what was visited before stays with the visitor, so callers drop their collected list on
// failure. `skip_top` holds for the first level only, as the recursion passes an empty name, and a
// deeper folder of the same name is still walked.
Status MediaLibrary::Walk(const Ctx& ctx, const std::string& dir, const std::string& vdir, const std::string& url_dir,
                          const std::string& source, std::string_view skip_top, const Visitor& visit) const {
  auto entries = fs_->ReadDir(ctx, dir);
  if (!entries) return Fail(entries.error());
  for (const auto& fi : *entries) {
    if (!skip_top.empty() && fi.name == skip_top) continue;
    // The folder flag describes the entry itself: a symbolic link is an entry, never a folder to descend into.
    const bool descend = fi.is_dir;
    MediaLibraryFileInfo e = Entry(fi, vdir, url_dir, source);
    // Both paths are copied before the visit, because the visitor receives the entry to move from
    // and may leave its strings empty. For a plain file they are not needed and stay empty.
    std::string sub_v = descend ? e.path : std::string();
    std::string sub_url = descend ? e.file_path : std::string();
    visit(std::move(e));
    if (descend) {
      if (auto st = Walk(ctx, Child(dir, fi.name), sub_v, sub_url, source, "", visit); !st) return st;
    }
  }
  return Ok();
}

// Visits the built-in files, the user's own and then the project's, which fixes the order of the
// search results. The project id is left to the callers, which check it first.
Status MediaLibrary::WalkLibrary(const Ctx& ctx, const std::string& project, const std::string& user,
                                 const Visitor& visit) const {
  if (auto st = LibraryLayout::CheckUser(user); !st) return st;
  const std::string built_in = layout_.BuiltInDir();
  // A missing built-in folder is passed over, unlike a missing own folder, which is created below
  // so that the walk finds something to read.
  if (!built_in.empty() && fs_->FileExist(ctx, built_in)) {
    if (auto st = Walk(ctx, built_in, std::string(kSystemDefaultMediaLibraryName), layout_.UrlOf(built_in),
                       std::string(kSourceSystem), "", visit);
        !st) {
      return st;
    }
  }
  const std::string own = layout_.OwnDir(project, user);
  if (!fs_->FileExist(ctx, own)) {
    if (auto st = MakeOwnDir(ctx, own); !st) return st;
  }
  if (auto st = Walk(ctx, own, std::string(kOwnRootName), layout_.UrlOf(own), std::string(kSourceUser), "", visit);
      !st) {
    return st;
  }
  const std::string dir = layout_.ProjectDir(project);
  // The users' folder is skipped at the top of the project: otherwise the user's own files would
  // be reported twice, and those of other users would appear in the results.
  return Walk(ctx, dir, "", layout_.UrlOf(dir), "", NormalizeLibraryPath(layout_.conf().user_files_path), visit);
}

// Matches any part of the name and respects case: "ico" finds the folder "icons" as well as
// "favicon.ico", but not "ICON.png". An empty name is contained in every name and so returns the
// whole library. The name alone is compared, not the path.
Result<MediaLibraryFileInfos> MediaLibrary::FindByName(const Ctx& ctx, const std::string& project,
                                                       const std::string& user, const std::string& name) const {
  if (auto st = layout_.CheckProject(project); !st) return Fail(st.error());
  MediaLibraryFileInfos out;
  auto st = WalkLibrary(ctx, project, user, [&](MediaLibraryFileInfo&& e) {
    if (e.name.find(name) != std::string::npos) out.push_back(std::move(e));
  });
  if (!st) return Fail(st.error());
  return out;
}

// Returns files only, as one flat list over all folders. The category must equal one of the words
// of fileCategory, "img" for instance; an unknown word gives an empty list, an empty one turns the
// filter off.
Result<MediaLibraryFileInfos> MediaLibrary::QueryAllFile(const Ctx& ctx, const std::string& project,
                                                         const std::string& user, const std::string& category) const {
  if (auto st = layout_.CheckProject(project); !st) return Fail(st.error());
  MediaLibraryFileInfos out;
  auto st = WalkLibrary(ctx, project, user, [&](MediaLibraryFileInfo&& e) {
    if (e.is_dir) return;
    if (!category.empty() && e.category != category) return;
    out.push_back(std::move(e));
  });
  if (!st) return Fail(st.error());
  return out;
}

// Builds the folders below `dir`, each with its own subtree; files are passed over. The recursion
// takes the node's virtual path as the next parent, so a path always starts at the top: "docs",
// then "docs/2d". One unreadable folder fails the entire tree. The skipped name counts at the
// first level only.
Result<std::vector<MediaLibraryDir>> MediaLibrary::Tree(const Ctx& ctx, const std::string& dir,
                                                        const std::string& vdir, std::string_view skip_top) const {
  auto entries = fs_->ReadDir(ctx, dir);
  if (!entries) return Fail(entries.error());
  std::vector<MediaLibraryDir> out;
  for (const auto& fi : *entries) {
    if (!fi.is_dir) continue;
    if (!skip_top.empty() && fi.name == skip_top) continue;
    MediaLibraryDir node;
    node.name = fi.name;
    node.path = Child(vdir, fi.name);
    auto child = Tree(ctx, Child(dir, fi.name), node.path, "");
    if (!child) return Fail(child.error());
    node.child = std::move(*child);
    out.push_back(std::move(node));
  }
  return out;
}

// The own root is one node with its folders as children, while the project's folders stand beside
// it at the top level, since the project root has no name of its own in virtual paths. The
// built-in root is not part of this answer.
Result<MediaLibraryDirOutputList> MediaLibrary::QueryAllDir(const Ctx& ctx, const std::string& project,
                                                            const std::string& user) const {
  if (auto st = layout_.CheckProject(project); !st) return Fail(st.error());
  if (auto st = LibraryLayout::CheckUser(user); !st) return Fail(st.error());
  MediaLibraryDirOutputList out;
  MediaLibraryDir own{std::string(kOwnRootName), std::string(kOwnRootName), {}};
  auto own_tree = Tree(ctx, layout_.OwnDir(project, user), own.path, "");
  if (!own_tree) return Fail(own_tree.error());
  own.child = std::move(*own_tree);
  out.push_back(std::move(own));
  auto project_tree = Tree(ctx, layout_.ProjectDir(project), "", NormalizeLibraryPath(layout_.conf().user_files_path));
  if (!project_tree) return Fail(project_tree.error());
  for (auto& n : *project_tree) out.push_back(std::move(n));
  return out;
}

// ---- changes ----

Result<Json> MediaLibrary::Upload(const Ctx& ctx, const std::string& project, const std::string& user,
                                  const std::string& remote_addr, const std::string& catalog,
                                  const std::string& action, File& file, const std::string& file_name) const {
  // Checks come first and return without a log entry; from the file name on, both outcomes are
  // logged.
  if (auto st = layout_.CheckProject(project); !st) return Fail(st.error());
  if (auto st = cannotModDefaultFiles(layout_.conf(), {catalog}); !st) return Fail(st.error());
  auto place = ResolveChange(project, user, catalog);
  if (!place) return Fail(place.error());
  // Only the last element of what the client sent names the file; a name that climbs is refused, never renamed.
  std::string name = ClientFileName(file_name);
  // A refused name is turned into a failed result instead of returning at once, so that it is
  // logged and wrapped exactly like a failed write, and nothing is written for it.
  Result<std::string> stored = name.empty() ? Result<std::string>(Fail(Errorf("文件名不合法")))
                                            : fs_->UploadFixed(ctx, place->disk, name, action, file);
  if (!stored) {
    WriteLog(ctx, project, user, remote_addr, kLogUpload, "文件上传到媒体库失败:" + stored.error().Text());
    return Fail(WrapResponse(stored.error(), 400, kCodeLibUploadFailed, Json::object(), ""));
  }
  // The link is built from the name the file server reports back, not from the one that was sent,
  // as the name under which the file is stored is its decision.
  std::string url = layout_.UrlOf(JoinPath(place->disk, *stored));
  // An empty catalog is the top of the library, which would read as "()" in the log; a fixed
  // wording takes its place.
  WriteLog(ctx, project, user, remote_addr, kLogUpload,
           fmt::format("上传({})到媒体库({})", name, catalog.empty() ? kAllFiles : std::string_view(catalog)));
  return Json{{"url", url}};
}

// Passes the file on and wraps the answer. The user and the address are not used, and no log entry
// is written, unlike in Upload.
Result<Json> MediaLibrary::UploadLoading(const Ctx& ctx, const std::string& project, const std::string&,
                                         const std::string&, const std::string& catalog, const std::string& action,
                                         File& file, const std::string& file_name) const {
  auto url = UploadFixedLoading(ctx, project, catalog, action, file, file_name);
  if (!url) {
    // A refused project id keeps its own answer; a failed write is the upload's failure.
    if (url.error().response) return Fail(url.error());
    return Fail(WrapResponse(url.error(), 400, kCodeLibUploadFailed, Json::object(), ""));
  }
  return Json{{"url", *url}};
}

// Keeps one loading animation per project. Catalog, action and the sent file name have no
// influence: project "p1" is always stored as "p1.gif", and a later upload replaces it. It writes
// through the directory helpers and not through `fs_`, with names relative to the opened folder,
// so `opened` has to stay alive to the end.
Result<std::string> MediaLibrary::UploadFixedLoading(const Ctx&, const std::string& project, const std::string&,
                                                     const std::string&, File& file, const std::string&) const {
  // The file is named after the project: an id that is not one plain name is refused before anything is written.
  if (auto st = layout_.CheckProject(project); !st) return Fail(st.error());
  const std::string dir = layout_.LoadingDir();
  auto opened = OpenDirBeneath(layout_.conf().file_server, dir, true);
  if (!opened) return Fail(Errorf("创建目录失败:" + opened.error().Text()));
  const int at = opened->Get();
  const std::string name = project + ".gif";
  // Looked up before writing and used only to word the error message; the replacement below works
  // the same either way.
  const bool existed = ExistsAt(at, name);
  // Written under a temporary name and renamed over the old one: a failed write keeps the old animation.
  auto tmp = SaveToTemp(".", file, at);
  if (!tmp) return Fail(Errorf((existed ? "覆盖文件时,保存文件失败:" : "保存文件失败:") + tmp.error().Text()));
  if (auto st = ReplaceWith(*tmp, name, false, at); !st) {
    ::unlinkat(at, tmp->c_str(), 0);
    return Fail(Errorf("覆盖文件时,保存文件失败:" + st.error().Text()));
  }
  // The folder is spelled out in this link, so it has to agree with what LoadingDir gives.
  return "/core/fileServer/loadingImg/" + name;
}

Status MediaLibrary::MkDir(const Ctx& ctx, const std::string& project, const std::string& user,
                           const std::string& remote_addr, const MediaLibraryMkDirInput& input) const {
  if (auto st = layout_.CheckProject(project); !st) return st;
  // The log keeps the name as the client sent it, before trimming.
  const std::string diff = "创建文件夹" + input.dir_name;
  // Every result from here on passes through this helper, so refused attempts are recorded too. A
  // new early return has to use it as well; only a bad project id leaves without an entry.
  auto done = [&](Status st) {
    WriteLog(ctx, project, user, remote_addr, kLogMkDir, diff);
    return st;
  };
  if (input.dir_name.empty()) return done(Fail(New400Response(kCodeLibEmptyDirName, "要创建的目录名为空")));
  const std::string catalog = TrimSpace(input.catalog);
  const std::string name = TrimSpace(input.dir_name);
  // The checks work on the joined path, because catalog and name can form a reserved or protected
  // path together that neither shows alone.
  const std::string joined = JoinLibraryPath(catalog, name);
  // Compared with the full path, so the reserved name is refused only at the top: the same name
  // inside "docs" gives a longer path and passes this test.
  if (joined == kSystemDefaultMediaLibraryName) {
    return done(Fail(New400Response(kCodeLibReservedName, "根目录中不能新建名为内置资源的文件夹")));
  }
  if (auto st = cannotModDefaultFiles(layout_.conf(), {joined}); !st) return done(st);
  if (catalog.find('\0') != std::string::npos || name.find('\0') != std::string::npos) return done(Fail(BadPath()));
  auto place = ResolveChange(project, user, joined);
  if (!place) return done(Fail(place.error()));
  auto info = fs_->FileInfo(ctx, place->disk);
  if (info) {
    // Only an entry with exactly the requested name counts as a conflict. If the path exists but
    // the entry reports a different name, the call succeeds without making anything.
    if (info->name == name) return done(Fail(New400Response(kCodeLibExists, "已存在相同名称的文件或目录")));
    return done(Ok());
  }
  // Only "not found" clears the way for making the folder. With another failure it is unknown what
  // lies there, so it is reported and nothing is made.
  if (!Is(info.error(), ErrorKind::kNotFound)) {
    return done(Fail(WrapResponse(info.error(), 400, kCodeLibExamineFailed, Json::object(), "")));
  }
  return done(fs_->MkDir(ctx, place->disk));
}

// Both paths are virtual and may belong to different folders. The guards run from the general to
// the particular and return without a log entry; only a completed rename is recorded, in contrast
// to MoveFile.
Status MediaLibrary::RenameFile(const Ctx& ctx, const std::string& project, const std::string& user,
                                const std::string& remote_addr, const MediaLibraryMoveInput& input) const {
  if (auto st = layout_.CheckProject(project); !st) return st;
  if (auto st = cannotModDefaultFiles(layout_.conf(), {input.old_path, input.new_path}); !st) return st;
  if (auto st = cannotModUserFiles(input.old_path); !st) return st;
  const LibraryPath old_lib = RecognizeRoot(input.old_path);
  // The folders of the roots themselves stay where they are.
  if (old_lib.path.empty()) return Fail(New400Response(kCodeLibUserFiles, "不支持修改项目根目录"));
  // Consults no setting, so the built-in root as a whole is refused even if changes to its files
  // are allowed.
  if (old_lib.path == kSystemDefaultMediaLibraryName) {
    return Fail(New400Response(kCodeLibWholeBuiltIn, "不支持整体复制内置资源"));
  }
  auto from = ResolveChange(project, user, input.old_path);
  if (!from) return Fail(from.error());
  auto to = ResolveChange(project, user, input.new_path);
  if (!to) return Fail(to.error());
  if (auto st = fs_->RenameFile(ctx, from->disk, to->disk); !st) {
    // The client gets this one answer for any failure of the rename; the cause is not passed on.
    return Fail(New400Response(kCodeLibBuiltInReadOnly, "不支持修改内置资源"));
  }
  WriteLog(ctx, project, user, remote_addr, kLogRename,
           fmt::format("重命名文件({})为({})", input.old_path, input.new_path));
  return Ok();
}

// The source is checked like that of a rename, but `new_path` is the folder to copy into and not
// the new name. An entry is logged only after the copy has succeeded.
Status MediaLibrary::CopyFile(const Ctx& ctx, const std::string& project, const std::string& user,
                              const std::string& remote_addr, const MediaLibraryMoveInput& input) const {
  if (auto st = layout_.CheckProject(project); !st) return st;
  if (auto st = cannotModDefaultFiles(layout_.conf(), {input.old_path, input.new_path}); !st) return st;
  const LibraryPath old_lib = RecognizeRoot(input.old_path);
  if (old_lib.path == kSystemDefaultMediaLibraryName) {
    return Fail(New400Response(kCodeLibWholeBuiltIn, "不支持整体复制内置资源"));
  }
  if (auto st = cannotModUserFiles(input.old_path); !st) return st;
  // The whole project folder holds every user's folder: it is never copied as a whole.
  if (old_lib.path.empty()) return Fail(New400Response(kCodeLibUserFiles, "不支持修改项目根目录"));
  auto from = ResolveChange(project, user, input.old_path);
  if (!from) return Fail(from.error());
  auto to = ResolveChange(project, user, input.new_path);
  if (!to) return Fail(to.error());
  auto name = fs_->CopyFile(ctx, from->disk, to->disk);
  if (!name) return Fail(name.error());
  // The file server returns the name it gave the copy, and the log records that one: a copy into
  // "docs" stored as "a.png" is logged as "docs/a.png".
  const std::string dest = input.new_path.empty() ? std::string(kOwnRootName) : JoinLibraryPath(input.new_path, *name);
  WriteLog(ctx, project, user, remote_addr, kLogCopy, fmt::format("复制文件({})到({})", input.old_path, dest));
  return Ok();
}

// Applies the same guards as CopyFile, but passes each result after the project check through
// `done`. The sentence for the log is prepared beforehand, as it must be the same for success and
// refusal.
Status MediaLibrary::MoveFile(const Ctx& ctx, const std::string& project, const std::string& user,
                              const std::string& remote_addr, const MediaLibraryMoveInput& input) const {
  if (auto st = layout_.CheckProject(project); !st) return st;
  // The entry is written whatever follows, refusals included.
  const std::string diff = fmt::format("移动文件({})到({})", input.old_path,
                                       input.new_path.empty() ? kOwnRootName : std::string_view(input.new_path));
  auto done = [&](Status st) {
    WriteLog(ctx, project, user, remote_addr, kLogMove, diff);
    return st;
  };
  if (auto st = cannotModDefaultFiles(layout_.conf(), {input.old_path, input.new_path}); !st) return done(st);
  const LibraryPath old_lib = RecognizeRoot(input.old_path);
  if (old_lib.path == kSystemDefaultMediaLibraryName) {
    return done(Fail(New400Response(kCodeLibWholeBuiltIn, "不支持整体复制内置资源")));
  }
  if (auto st = cannotModUserFiles(input.old_path); !st) return done(st);
  if (old_lib.path.empty()) return done(Fail(New400Response(kCodeLibUserFiles, "不支持修改项目根目录")));
  auto from = ResolveChange(project, user, input.old_path);
  if (!from) return done(Fail(from.error()));
  auto to = ResolveChange(project, user, input.new_path);
  if (!to) return done(Fail(to.error()));
  return done(fs_->MoveFile(ctx, from->disk, to->disk));
}

// Refuses protected places first, then deletes for good if asked to. `internal` marks calls of the
// program itself: it lifts the refusal for the users' folder, both in the check here and in the
// choice of Resolve further down. The other refusals hold for internal calls as well.
Status MediaLibrary::Delete(const Ctx& ctx, const std::string& project, const std::string& user,
                            const std::string& remote_addr, const std::string& path, bool complete_delete,
                            bool internal) const {
  if (auto st = layout_.CheckProject(project); !st) return st;
  const LibraryPath lib = RecognizeRoot(path);
  if (lib.root == LibraryRoot::kBuiltIn && !layout_.conf().system_default_mod) {
    return Fail(New400Response(kCodeLibUserFiles, "不能删除内置资源文件"));
  }
  // Protects the user's root and its two standard folders by exact comparison. What lies inside
  // them can be deleted, since its remainder is longer than the folder's name.
  if (lib.root == LibraryRoot::kOwn &&
      (lib.remainder.empty() || lib.remainder == kOwnComponentsDir || lib.remainder == kOwnTemplatesDir)) {
    return Fail(New400Response(kCodeLibUserFiles, "不能删除用户默认文件夹"));
  }
  if (!internal && layout_.InUserFiles(lib)) return Fail(UserFilesRefused());
  // Stands behind the checks on purpose of order: a protected path is refused with or without
  // `complete_delete`. Without it the call ends here, and neither the disk nor the operation log
  // is touched.
  if (!complete_delete) return Ok();
  // An empty path is the entire project, every user's folder included. This is refused for
  // internal calls too.
  if (lib.root == LibraryRoot::kProject && lib.path.empty()) {
    log::Error("禁止彻底删除项目全部文件");
    return Fail(New400Response(kCodeLibWholeProject, "禁止彻底删除项目全部文件,请检查删除路径"));
  }
  log::Warn("彻底删除文件path:{}", path);
  // Both ways find the same place on disk; ResolveChange adds the refusal for the users' folder,
  // which an internal call has to get past.
  auto place = internal ? Resolve(project, user, path) : ResolveChange(project, user, path);
  if (!place) return Fail(place.error());
  log::Warn("彻底删除文件:{}", place->disk);
  // A failed delete returns before the log entry, so the operation log names only what is really
  // gone.
  if (auto st = fs_->DeleteFile(ctx, place->disk); !st) return st;
  WriteLog(ctx, project, user, remote_addr, kLogDelete, fmt::format("彻底删除文件({})", path));
  return Ok();
}

// ---- helpers of other services ----

Result<std::unique_ptr<File>> MediaLibrary::GetFile(const Ctx& ctx, const std::string& url) const {
  // The way back from a link to its disk path. A link that maps to nothing and an unset
  // file-server folder get the same answer, a file that does not exist.
  auto disk = layout_.DiskOfUrl(url);
  if (!disk || layout_.conf().file_server.empty()) return Fail(Errorf("文件不存在"));
  return fs_->GetFile(ctx, *disk);
}

// Copies a file given by its link into a library folder and returns the name of the copy. Unlike
// CopyFile, the target comes from Resolve, so the users' folder is not refused, and nothing is
// written to the operation log.
Result<std::string> MediaLibrary::copyFile(const Ctx& ctx, const std::string& project, const std::string& user,
                                           const std::string& url, const std::string& folder) const {
  if (auto st = layout_.CheckProject(project); !st) return Fail(st.error());
  auto src = layout_.DiskOfUrl(url);
  if (!src) return Fail(Errorf("要复制的文件不存在"));
  auto place = Resolve(project, user, folder);
  if (!place) return Fail(place.error());
  // The folder may not have been made yet (a user who never opened the library): the copy makes it.
  if (place->lib.root == LibraryRoot::kOwn) {
    // Comes before the general check below: that one would make just the target folder, and the
    // user's folder would then exist without its standard subfolders.
    if (auto st = CheckAndMkUserDir(ctx, project, user); !st) return Fail(st.error());
  }
  if (!fs_->FileExist(ctx, place->disk)) {
    if (auto st = fs_->MkDir(ctx, place->disk); !st) return Fail(st.error());
  }
  return fs_->CopyFile(ctx, *src, place->disk);
}

// Stores content for another service and returns the name the file server settled on. The cover
// action is fixed here, where Upload passes on the client's choice. As in copyFile, the target
// comes from Resolve and no log entry is written.
Result<std::string> MediaLibrary::saveFile(const Ctx& ctx, const std::string& project, const std::string& user,
                                           const std::string& folder, const std::string& file_name,
                                           File& file) const {
  if (auto st = layout_.CheckProject(project); !st) return Fail(st.error());
  auto place = Resolve(project, user, folder);
  if (!place) return Fail(place.error());
  return fs_->UploadFixed(ctx, place->disk, file_name, kActionCover, file);
}

}  // namespace core::media
