#include "media/module.h"

#include <filesystem>
#include <system_error>

#include "frame/http/route_table.h"
#include "media/fs_util.h"
#include "media/path_rules.h"
#include "media/static_files.h"

namespace core::media {
namespace {

// The projects' library folder as a path below the static route's directory; empty when the library does not lie
// below it.
std::string MediaModuleLibraryBelow(const std::string& served, const MediaLibraryConf& keys) {
  const MediaLibraryConf conf = WithLayoutDefaults(keys);
  if (served.empty() || conf.file_server.empty()) return "";
  const std::string library = JoinPath(conf.file_server, conf.media_library_path);
  if (IsWithin(served, library)) return RelativeTo(served, library);
  // The two keys may name the same folder in different words (one relative, one absolute, or through a link).
  std::error_code ec;
  const std::string real_served = std::filesystem::weakly_canonical(std::filesystem::absolute(served, ec), ec);
  if (ec) return "";
  const std::string real_library = std::filesystem::weakly_canonical(std::filesystem::absolute(library, ec), ec);
  if (ec || !IsWithin(real_served, real_library)) return "";
  return RelativeTo(real_served, real_library);
}

}  // namespace

Module::Module(std::string file_root, std::shared_ptr<Clock> clock, MediaOptions media,
               std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const oplog::Log> log,
               std::shared_ptr<sql::Client> db, LibraryRights rights)
    : file_root_(std::move(file_root)),
      own_library_(MediaModuleLibraryBelow(file_root_, media.library)),
      own_user_files_(WithLayoutDefaults(media.library).user_files_path),
      file_server_(NewFileServer(media.file_server_type, media.max_unpack,
                                 media.library.file_server.empty() ? media.root : media.library.file_server)),
      media_bll_(std::make_shared<Media>(std::move(media.root), LibraryOwnFolders(media.library))),
      media_api_(media_bll_),
      svg_bll_(std::make_shared<SVG>(std::move(media.svg), media.max_unpack, media.max_upload)),
      svg_api_(svg_bll_),
      auther_(std::move(auther)),
      library_(std::make_shared<MediaLibrary>(std::move(media.library), file_server_, std::move(log), std::move(clock),
                                              std::move(db), media.max_unpack)),
      rights_(std::move(rights)),
      library_api_(auther_, library_, rights_) {}

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  // Uploads are streamed into temporary files as they arrive (the server's upload limit applies), so a body that
  // is cut off never reaches the handler and nothing is written.
  const http::BodyOptions streamed{http::BodyMode::kMultipart, 0};
  // The static file route is the only one that answers HEAD. Left out of the API document (no summary); a token,
  // when sent, must be valid.
  OwnFolders own{own_library_, own_user_files_, auther_, nullptr};
  if (rights_.allow) {
    own.reads_all = [allow = rights_.allow](const Ctx& ctx, std::string_view project, const auth::TokenUser& caller) {
      return static_cast<bool>(allow(ctx, project, caller, Who::kAdmins));
    };
  }
  http::Handler files = FileServerHandler(file_root_, "filepath", std::move(own));
  routes.Add({
      {"GET", "/core/fileServer/*filepath", files, "FileServer", "", TokenRule::kOptional, Who::kAnyCaller},
      {"HEAD", "/core/fileServer/*filepath", files, "FileServer", "", TokenRule::kOptional, Who::kAnyCaller},
      // Writes need a valid token; the listing is open (a token, when sent, must be valid).
      {"POST", "/core/media/:category", bind(media_api_, &MediaAPI::Upload), "MediaAPI.Upload",
       "upload a media file of a category", TokenRule::kRequired, Who::kAnyCaller, 0, streamed},
      {"POST", "/core/media/fixed/:category", bind(media_api_, &MediaAPI::UploadFixed), "MediaAPI.UploadFixed",
       "upload a file under a fixed name", TokenRule::kRequired, Who::kAnyCaller, 0, streamed},
      {"PUT", "/core/media/fixed/:category", bind(media_api_, &MediaAPI::ReplaceUploadFixed),
       "MediaAPI.ReplaceUploadFixed", "replace a file uploaded under a fixed name", TokenRule::kRequired,
       Who::kAnyCaller, 0, streamed},
      {"GET", "/core/media/:category", bind(media_api_, &MediaAPI::GetIcon), "MediaAPI.GetIcon", "icons of a category",
       TokenRule::kOptional, Who::kAnyCaller},
  });
  // The SVG library: every route asks for a valid token, so no caller without one reads, writes or removes images.
  routes.Add({
      {"GET", "/core/svg/category", bind(svg_api_, &SVGAPI::Category), "SVGAPI.Category",
       "categories of the SVG library", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/svg/:category/category/files", bind(svg_api_, &SVGAPI::CategoryFiles), "SVGAPI.CategoryFiles",
       "SVG files of a category", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/svg/categoryProject", bind(svg_api_, &SVGAPI::CategoryProject), "SVGAPI.CategoryProject",
       "the project's own SVG categories", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/svg/:category/categoryProject/files", bind(svg_api_, &SVGAPI::CategoryProjectFiles),
       "SVGAPI.CategoryProjectFiles", "SVG files of a project category", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/svg/:category", bind(svg_api_, &SVGAPI::Upload), "SVGAPI.Upload",
       "upload SVG files into a category", TokenRule::kRequired, Who::kAnyCaller, 0, streamed},
      {"DELETE", "/core/svg/:category", bind(svg_api_, &SVGAPI::DeleteProjectFile), "SVGAPI.Delete",
       "delete SVG files of a category", TokenRule::kRequired, Who::kAnyCaller},
  });
  if (!auther_) return;
  // The media library: every route needs a valid token, whose user is the caller ("我的文件" is his own folder).
  // The writes by virtual path are for every caller: each asks, by the paths it changes, whether the change stays
  // in the caller's own folder (every user's but a share-link user's) or reaches the shared library (the members').
  auto& lib = library_api_;
  routes.Add({
      {"POST", "/core/mediaLibrary/upload", bind(lib, &MediaLibraryAPI::Upload), "MediaLibraryAPI.Upload",
       "upload files into a folder", TokenRule::kRequired, Who::kAnyCaller, 0, streamed},
      {"POST", "/core/mediaLibrary/uploadCompress", bind(lib, &MediaLibraryAPI::UploadCompressFile),
       "MediaLibraryAPI.UploadCompressFile", "upload an archive and unpack it", TokenRule::kRequired, Who::kMembers, 0,
       streamed},
      {"POST", "/core/mediaLibrary/upload/loading", bind(lib, &MediaLibraryAPI::UploadLoading),
       "MediaLibraryAPI.UploadLoading", "upload a loading animation", TokenRule::kRequired, Who::kMembers, 0, streamed},
      {"PATCH", "/core/mediaLibrary/decompress", bind(lib, &MediaLibraryAPI::DecompressFile),
       "MediaLibraryAPI.DecompressFile", "unpack an archive in its folder", TokenRule::kRequired, Who::kMembers},
      {"GET", "/core/mediaLibrary", bind(lib, &MediaLibraryAPI::Query), "MediaLibraryAPI.Query", "entries of a folder",
       TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/mediaLibrary/find", bind(lib, &MediaLibraryAPI::FindByName), "MediaLibraryAPI.FindByName",
       "files and folders by name", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/mediaLibrary/all/file", bind(lib, &MediaLibraryAPI::QueryAllFile), "MediaLibraryAPI.QueryAllFile",
       "all files of the project", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/mediaLibrary/all/dir", bind(lib, &MediaLibraryAPI::QueryAllDir), "MediaLibraryAPI.QueryAllDir",
       "all folders of the project", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/mediaLibrary/mkdir", bind(lib, &MediaLibraryAPI::MkDir), "MediaLibraryAPI.MkDir",
       "create a folder", TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/mediaLibrary/move", bind(lib, &MediaLibraryAPI::Move), "MediaLibraryAPI.Move", "move files",
       TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/mediaLibrary/rename", bind(lib, &MediaLibraryAPI::Rename), "MediaLibraryAPI.Rename",
       "rename a file or folder", TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/mediaLibrary/copy", bind(lib, &MediaLibraryAPI::CopyFile), "MediaLibraryAPI.CopyFile",
       "copy files", TokenRule::kRequired, Who::kAnyCaller},
      {"DELETE", "/core/mediaLibrary", bind(lib, &MediaLibraryAPI::Delete), "MediaLibraryAPI.Delete",
       "delete files or folders by path", TokenRule::kRequired, Who::kAnyCaller},
      // Prepare takes a multipart or a url-encoded form; a chunk is streamed like any upload (the server's upload
      // limit bounds it) and copied from its temporary file at its offset.
      {"POST", "/core/mediaLibrary/prepare", bind(lib, &MediaLibraryAPI::Prepare), "MediaLibraryAPI.Prepare",
       "prepare a chunked upload", TokenRule::kRequired, Who::kMembers, 0, streamed},
      {"POST", "/core/mediaLibrary/uploadChunk", bind(lib, &MediaLibraryAPI::UploadChunk),
       "MediaLibraryAPI.UploadChunk", "upload one chunk", TokenRule::kRequired, Who::kMembers, 0, streamed},
  });
}

}  // namespace core::media
