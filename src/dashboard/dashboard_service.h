// The dashboard service: the writes of a dashboard (creation, partial update, replacement) with their name and
// recycle-bin rules, the rights check that decides whether a caller may view, edit or delete one dashboard, the
// grants a new dashboard gives its maker and his roles, and the change-log entries of every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/dashboard_store.h"
#include "entity/dashboard.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "schema/cascade.h"
#include "sql/query_option.h"

namespace core::user {
class CallerView;
}
namespace core::sql {
class Client;
}
namespace core::http {
class BodyWriter;
}
namespace core::media {
class File;
}
namespace core::redis {
class Client;
}
namespace core::mq {
class MQ;
}
namespace core::cache {
class Caches;
}
namespace core::auth {
class RoleGrants;
}
namespace core::user {
class UserStore;
}
namespace core::tabledata {
class PermissionService;
class TableDataService;
}
namespace core::oplog {
class Log;
}

namespace core::dashboard {

inline constexpr const char* kLogAdd = "新增画面";
inline constexpr const char* kLogEdit = "编辑画面";
inline constexpr const char* kLogDelete = "删除画面";

// Where dashboard archives find their media files, and the limits of an import.
struct DashboardArchiveOptions {
  std::string file_server;                   // `FileServer`: the media library's root
  std::string media_library_path;            // `MediaLibraryPath`: below it, one folder per project
  std::string user_files_path;               // `UserFilesPath`: the users' own folders, never written by an import
  uint64_t max_unpack = uint64_t{4} << 30;   // bytes one import may unpack
  size_t max_archive = size_t{256} << 20;    // bytes of an uploaded or downloaded archive
  size_t max_document = size_t{64} << 20;    // bytes of the archive's "dashboard.json"
  int max_json_depth = 0;                    // nesting of that document; 0: the shared default
  std::chrono::seconds outside_timeout{10};  // `Outside.Timeout`: a download of an online import
  std::string ca_file;                       // `Outside.CAFile`
  // `App.Server.ImportAllowHosts`: hosts, addresses and networks an online import may fetch from although they are
  // loopback, link-local or private.
  std::vector<std::string> allow_hosts;
};

struct DashboardDeps {
  std::shared_ptr<const DashboardStore> store;
  std::shared_ptr<sql::Client> db;  // the administrator check
  std::shared_ptr<redis::Client> redis;  // the login contexts
  std::shared_ptr<cache::Caches> caches;  // the administrator answers and the role entries; null: asked every time
  std::shared_ptr<const auth::RoleGrants> roles;  // the grants of the maker's roles
  std::shared_ptr<const user::UserStore> users;
  std::shared_ptr<const tabledata::PermissionService> permissions;
  // The bound record of a dashboard is read through it, with the caller's rights; null: no bound record is shown.
  std::shared_ptr<const tabledata::TableDataService> records;
  std::shared_ptr<const oplog::Log> log;  // null: no change log
  std::shared_ptr<mq::MQ> mq;             // null: no announcements
  std::string root_user;                  // `Root.UserName`
  DashboardArchiveOptions archive;
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
};

// The outcome of a write: beside the error, the request key it concerns ("name" after a name rule, "dashboard"
// when the stored dashboard cannot be read).
struct [[nodiscard]] WriteResult {
  std::string field;
  Status status = Ok();

  static WriteResult Success() { return {}; }
  static WriteResult Failure(Error e, std::string field = {}) { return {std::move(field), Fail(std::move(e))}; }
};

// Who changes a dashboard: the user, where the request came from and the request type it counts as ("service"
// only for the root user, application logins and in-process callers).
struct Caller {
  std::string remote_addr;
  std::string request_type;
  std::string user_id;
};

enum class Right { kView, kEdit, kDelete };

// The request token of a read without a user (in-process callers, the restore): no view right is applied and no
// focus flag is filled in.
inline constexpr const char* kRequestTokenNone = "none";

struct DashboardPage {
  int64_t total = 0;
  std::vector<entity::DashboardSchema> items;
};

// The outcome of a copy: the stored copy, or the error with the request key it concerns ("name").
struct [[nodiscard]] CopyResult {
  entity::DashboardSchema copy;
  std::string field;
  Status status = Ok();
};

class DashboardService {
 public:
  explicit DashboardService(DashboardDeps deps);

  const DashboardStore& Store() const { return *d_.store; }
  const std::string& RootUser() const { return d_.root_user; }
  // Who may claim the request type "service" (user/request_type.h).
  const user::CallerView* Callers() const { return d_.callers.get(); }

  // Adds the dashboard; `doc.id` is filled when it was empty.
  WriteResult Create(const Ctx& ctx, std::string_view project, const Caller& caller,
                     entity::DashboardSchema& doc) const;
  // Changes the keys present in `doc`; keys sent as null are cleared; the rest keeps its stored values.
  WriteResult Update(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& id,
                     const Json& doc) const;
  // Writes the whole dashboard from `doc`, keeping only the stored name (when the document has none) and the
  // creation time.
  WriteResult Replace(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& id,
                      const Json& doc) const;

  // One dashboard for the caller (who may be empty). A caller outside its view right gets an empty dashboard (no
  // id), as does an id that names none. Unless the request token is "none", the caller's focus mark is filled in.
  [[nodiscard]] Result<entity::DashboardSchema> Get(const Ctx& ctx, std::string_view project,
                                                    const std::string& user_id, const std::string& id,
                                                    const std::string& request_token) const;
  // The dashboards of the option within the caller's view right, with the relation keys of the filter turned into
  // the columns and joins of the store and, when "focus" is projected or filtered on, the caller's focus marks.
  [[nodiscard]] Result<DashboardPage> Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                            const std::string& request_token, sql::QueryOption option) const;
  // Deletes the dashboard for good with the role and user settings, table links and focus rows that point to it.
  [[nodiscard]] Status Delete(const Ctx& ctx, std::string_view project, const Caller& caller,
                              const std::string& id) const;
  // A new dashboard from dashboard `id` under a new id and the posted name, its cells renamed, the posted fields
  // (but the page data) applied, the caller granted as for a new dashboard.
  CopyResult CopyAndUpdateByID(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& id,
                               const entity::DashboardSchema& posted) const;

  // The archive of dashboard `id` as the caller reads it (`Get`): "dashboard.json" first, then every file of the
  // project's media folder whose base name the document mentions, each entry encrypted when `password` is not
  // empty. What can fail before the first byte (the read, the encoding, the folder) fails here; the returned
  // writer then packs the archive into the reply as it goes, and a failure there only ends the reply.
  using ArchiveWriter = std::function<Status(http::BodyWriter&)>;
  [[nodiscard]] Result<ArchiveWriter> Export(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                             const std::string& id, const std::string& password,
                                             const std::string& request_token) const;
  // Unpacks an uploaded archive of `size` bytes into the project's media folder and answers its dashboard, the
  // project placeholder replaced by `project`. Nothing is stored as a dashboard.
  [[nodiscard]] Result<entity::DashboardSchema> OfflineImport(const Ctx& ctx, std::string_view project,
                                                              const std::string& password, media::File& upload,
                                                              int64_t size) const;
  // The same with the archive downloaded from `url` (http or https only, within the outside timeout and the
  // archive limit).
  [[nodiscard]] Result<entity::DashboardSchema> OnlineImport(const Ctx& ctx, std::string_view project,
                                                             const std::string& password, const std::string& url) const;
  [[nodiscard]] const DashboardArchiveOptions& ArchiveOptions() const { return d_.archive; }

  // Whether the caller may act on the dashboard: the root user and administrators always may; others are limited
  // by the right list of their login context when it itemises dashboard rights and is not empty.
  Result<bool> MayAct(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id,
                      Right right) const;
  // The rights a caller who is not the root user gets on a dashboard he has just made: the id joins the right
  // lists of his login context, and each of his roles holding a default grant gets the matching grants.
  Status GrantNew(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id) const;

  // The change-log writers, one per kind of dashboard. `content` is the dashboard document of the change;
  // `deleted` the row as it was read before a deletion (null otherwise). They never fail the caller.
  void WriteNormalDashboardSaveDeleteLog(const Ctx& ctx, std::string_view project, const Caller& caller,
                                         const std::string& type, const std::string& id, const Json& content,
                                         const entity::Dashboard* deleted = nullptr) const;
  void WriteTableDashboardSaveDeleteLog(const Ctx& ctx, std::string_view project, const Caller& caller,
                                        const std::string& type, const std::string& id, const Json& content,
                                        const entity::Dashboard* deleted = nullptr) const;
  void WriteNodeDashboardSaveDeleteLog(const Ctx& ctx, std::string_view project, const Caller& caller,
                                       const std::string& type, const std::string& id, const Json& content,
                                       const entity::Dashboard* deleted = nullptr) const;
  void WriteNodeDashboardlLog(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& type,
                              const std::string& id, const Json& content, const Json& old_content) const;
  // The writer the dashboard's binding picks: record, table or plain. `old_content` is used by record edits.
  void WriteChangeLog(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& type,
                      const std::string& id, const entity::DashboardSchema& doc, const Json* old_content,
                      const entity::Dashboard* deleted = nullptr) const;

 private:
  // Replaces the bound record the store attached with the one the caller may see ({} for none, and for a caller
  // without a token), its secret columns removed.
  Status ReadBoundRecord(const Ctx& ctx, std::string_view project, const std::string& user_id,
                         const std::string& request_token, entity::Dashboard& row) const;
  enum class LogKind { kNormal, kTable, kNode };
  void WriteLog(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& type,
                const std::string& id, const Json& content, const Json* old_content, const entity::Dashboard* deleted,
                LogKind kind) const;
  Result<bool> IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  // The recycle-bin step of Update and Replace; the document's name may change.
  WriteResult BinState(const Ctx& ctx, std::string_view project, const std::string& id, const entity::Dashboard& stored,
                       entity::DashboardSchema& form) const;
  // The edit's change-log entry, unless the request is a service's.
  WriteResult LogEdit(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& id,
                      const entity::DashboardSchema& form, const entity::Dashboard& stored) const;
  Status CheckEdit(const Ctx& ctx, std::string_view project, const Caller& caller, const std::string& id) const;
  // The ids a caller's right list limits him to; none when it does not limit him (the root user, administrators,
  // a login context without itemised dashboard rights, an empty or missing list).
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> RightList(const Ctx& ctx, std::string_view project,
                                                                          const std::string& user_id,
                                                                          Right right) const;
  // The caller's focus marks on these dashboards (false where he has no row).
  [[nodiscard]] Result<std::vector<bool>> FocusMarks(const Ctx& ctx, std::string_view project,
                                                     const std::string& user_id,
                                                     const std::vector<std::string>& ids) const;
  // The unpacking step both imports share.
  [[nodiscard]] Result<entity::DashboardSchema> Unpack(const Ctx& ctx, std::string_view project,
                                                       const std::string& password, media::File& archive,
                                                       int64_t size) const;
  // The role and user entries a deletion changed are read again from the store.
  void ForgetUnlinked(const Ctx& ctx, std::string_view project, const DashboardStore::Unlinked& unlinked) const;

  DashboardDeps d_;
};

// The name scope of a document: its catalog and site ids.
NameScope ScopeOf(const entity::DashboardSchema& doc);

// The removal of a table's dashboards inside the table clean-up: the deletion's five steps on the clean-up's own
// transaction handle, as a "service" request (no rights check, no change log). A listed dashboard that no longer
// exists counts as deleted.
std::shared_ptr<const schema::TableDashboardEraser> TableDashboardEraserOf(std::shared_ptr<const DashboardStore> store,
                                                                           std::shared_ptr<cache::Caches> caches,
                                                                           std::shared_ptr<redis::Client> redis);

// The cell renaming of a copy. Two random bytes, or the random source's failure.
using DrawFn = std::function<Result<uint16_t>()>;
// Renames the cells of a page text: every key of its "cells" map but "root" that contains "_" gets the part before
// the first "_", "_" and four lowercase hexadecimal digits drawn anew while they give a key of the page or one
// already given; then every occurrence of an old key in the text becomes its new key, in one pass over the text
// that takes the longest key at each place. A text that is no JSON object fails; one without a "cells" map stays.
Result<std::string> RenameCells(std::string_view text, const DrawFn& draw);
// Two bytes of the system's cryptographic random source.
Result<uint16_t> DrawRandom();

}  // namespace core::dashboard
