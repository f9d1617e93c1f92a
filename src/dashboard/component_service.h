// The component service: the name rule around the writes, the ownership of the reads, the conversion between the
// row and the API form, and the archives of a component: its export into a download, its save into a folder of the
// media library, and the imports of an uploaded or downloaded archive into the caller's custom component folder.
//
// The writes take no caller: the HTTP handlers check that the caller owns the component before they change it,
// and in-process callers (the backup restore) reach every component. The archive operations never read or write
// the table: the exported document comes from the request, an imported one is only answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dashboard/catalog_service.h"
#include "dashboard/component_store.h"
#include "dashboard/dashboard_service.h"
#include "entity/dashboard.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::media {
class File;
class MediaLibrary;
}  // namespace core::media

namespace core::dashboard {

// The body of an export and of a save: the component document as JSON text and the component's name (both
// required), the archive's password (export), the URL path of the cut image and the receiving library folder (save).
struct ComponentInstall {
  std::string data;
  std::string name;
  std::string password;
  std::string cut_url;
  std::string component_dir;
  [[nodiscard]] Status Validate() const;
};
// Reads the body (unknown keys ignored, missing keys empty); a key of another type fails.
[[nodiscard]] Status FromJson(const Json& doc, ComponentInstall& out);

// The folders of the imports: the keys FileServer, MediaLibraryPath and UserFilesPath of the App.FileServer section.
struct ComponentFolders {
  std::string file_server;
  std::string media_library_path;
  std::string user_files_path;
};

struct ComponentDeps {
  std::shared_ptr<const ComponentStore> store;
  // The listings, reads, copies and saves of library files; null: the export and the save fail.
  std::shared_ptr<const media::MediaLibrary> library;
  ComponentFolders folders;
  // The limits of an import and of its download (the folders of these options are not used).
  DashboardArchiveOptions limits;
};

class ComponentService {
 public:
  using Form = entity::ComponentSchema;

  explicit ComponentService(ComponentDeps deps);

  // The caller becomes the owner; an empty id of the document is filled in.
  [[nodiscard]] Status Create(const Ctx& ctx, std::string_view project, const std::string& user_id, Form& doc) const;
  // Writes the set fields of the document; a name, when sent, must be free. The owner changes only when the
  // document names one.
  [[nodiscard]] Status Update(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const;
  // Writes the whole component from the document, its owner too; a name, when sent, must be free (the failure names
  // no field).
  [[nodiscard]] Status Replace(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const;
  // The caller's component of that id with its id and name; an empty form when the caller owns none of that id.
  [[nodiscard]] Result<Form> Get(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& user_id) const;
  // The caller's components of the option (whatever owner its filter names).
  [[nodiscard]] Result<Page<Form>> Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                         sql::QueryOption q) const;
  // 100030002 for an id that names no component.
  [[nodiscard]] Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

  // The archive of a component document: each media file of the caller's library that the document refers to
  // ("/rest" joined with the file's URL path) under a fresh name "<uuid><base name>", the references rewritten to
  // "$prefix/<new name>", then "component.json" and, with a cut image, "cut.jpg"; every entry encrypted with a
  // password. What fails before the first byte (the listing, a cut image outside the file server) fails here; the
  // writer then packs the archive into the reply as it goes, and a failure there only ends the reply.
  using ArchiveWriter = DashboardService::ArchiveWriter;
  [[nodiscard]] Result<ArchiveWriter> Export(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                             const ComponentInstall& in) const;
  // The same file set stored in the library folder `componentDir`/`name` (the cut image under its own name);
  // answers the rewritten document. Files stored before a failure stay.
  [[nodiscard]] Result<Form> SaveData(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                      const ComponentInstall& in) const;
  // Unpacks an archive of `size` bytes into the caller's custom component folder `name` and answers its
  // "component.json". Closes the upload.
  [[nodiscard]] Result<Form> OfflineImport(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                           const std::string& name, const std::string& password, media::File& upload,
                                           int64_t size) const;
  // The same with the archive downloaded from `url` within the outside timeout and the archive limit.
  [[nodiscard]] Result<Form> OnlineImport(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                          const std::string& name, const std::string& password,
                                          const std::string& url) const;
  [[nodiscard]] const DashboardArchiveOptions& Limits() const { return d_.limits; }

 private:
  // The import step both imports share.
  [[nodiscard]] Result<Form> Install(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                     media::File& archive, int64_t size, const std::string& name,
                                     const std::string& password) const;

  ComponentDeps d_;
};

}  // namespace core::dashboard
