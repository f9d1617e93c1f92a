// The media subsystem: the static file route (GET and HEAD /core/fileServer/*filepath), the file server that the
// media files are stored through, the category uploads and icons under /core/media, and the SVG library under
// /core/svg, and the media library under /core/mediaLibrary, all on the same file server.
#pragma once

#include <memory>
#include <string>

#include "frame/auth/auther.h"
#include "frame/base/module.h"
#include "media/local_file_server.h"
#include "media/media_library.h"
#include "media/media_library_api.h"
#include "media/media_api.h"
#include "media/media_bll.h"
#include "media/svg_api.h"
#include "media/svg_bll.h"

namespace core::media {

struct MediaOptions {
  std::string root;              // the file-server directory of the uploads (the top-level FileServer key)
  std::string file_server_type;  // FileServer.FileServerType
  std::string svg;               // the SVG library's folder (the top-level SVG key)
  uint64_t max_unpack = uint64_t{4} << 30;  // App.Server.MaxUnpackSize: bytes one archive upload may unpack
  MediaLibraryConf library;  // the top-level FileServer, MediaLibraryPath, UserFilesPath, SystemDefaultMediaLibrary*
  uint64_t max_upload = uint64_t{32} << 20;  // App.Server.MaxUploadSize: the bytes one SVG image may hold
};

class Module final : public core::Module {
 public:
  // `file_root`: the directory the static file route serves (FileServer.FileServer); empty serves nothing. `clock`:
  // the present of the chunked uploads.
  // `auther` resolves the callers of the media library; without it the library's routes are not offered. `log` is
  // the one writer of log entries (null: the library's changes are not logged).
  // `db`: the store of the chunked uploads' rows.
  // `rights`: the route guard's rules that the library's writes and the own folders of the static route ask (empty:
  // only members change the library, and only owners read their own folders).
  Module(std::string file_root, std::shared_ptr<Clock> clock, MediaOptions media = {},
         std::shared_ptr<const auth::Auther> auther = nullptr, std::shared_ptr<const oplog::Log> log = nullptr,
         std::shared_ptr<sql::Client> db = nullptr, LibraryRights rights = {});

  std::string_view Name() const override { return "media"; }
  void Routes(http::RouteTable& routes) override;

  // The one file server of the process, for the resources of this folder.
  const std::shared_ptr<FileServer>& file_server() const { return file_server_; }
  // The media library service, for the services that read, copy and save library files.
  const std::shared_ptr<const MediaLibrary>& Library() const { return library_; }

 private:
  // Members in dependency order: the file server, services, handlers.
  std::string file_root_;
  // The users' own folders as the static route finds them below file_root_.
  std::string own_library_;
  std::string own_user_files_;
  std::shared_ptr<FileServer> file_server_;
  std::shared_ptr<Media> media_bll_;
  MediaAPI media_api_;
  std::shared_ptr<SVG> svg_bll_;
  SVGAPI svg_api_;
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const MediaLibrary> library_;
  LibraryRights rights_;
  MediaLibraryAPI library_api_;
};

}  // namespace core::media
