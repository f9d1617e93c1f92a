// The backup records of a project: listing, reading, changing and deleting the rows of table "backup". Deleting a
// backup of an export also removes its directory below the project's backup folder and notes the deletion in the
// operation log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_store.h"
#include "entity/backup.h"
#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::oplog {
class Log;
}

namespace core::backup {

// The row types of the backup records.
inline constexpr std::string_view kBackupTypeExport = "export";
inline constexpr std::string_view kBackupTypeImport = "import";
// The operation-log type (and message) of a deleted backup.
inline constexpr std::string_view kLogTypeDeleteBackup = "删除备份";

// The folder of a project's backups and the folder of one backup: the backup root (configuration key `Backup`),
// the project id and the backup id joined by "/" as they stand.
std::string ProjectBackupDir(std::string_view root, std::string_view project);
std::string BackupDir(std::string_view root, std::string_view project, std::string_view id);

// The folder a deletion may remove for a backup whose row names `path`: the cleaned absolute path when the project
// id is one plain path segment and the path lies strictly below the project's backup folder (both read against the
// working directory when relative); nothing for any other path (empty, the project's folder itself, a place outside
// it) or an unset root.
std::optional<std::string> OwnedBackupDir(std::string_view root, std::string_view project, std::string_view path);

class BackupService {
 public:
  // `log` may be null: deletions are then not noted. `root` is the configured backup root. `clock` dates the notes.
  BackupService(std::shared_ptr<const BackupStore> store, std::shared_ptr<const oplog::Log> log, std::string root,
                std::shared_ptr<Clock> clock);

  struct List {
    int64_t count = 0;
    std::vector<entity::BackupSchema> items;
    std::set<std::string> read;  // the columns read: the members the items answer
    // The items' API forms as a list answers them: the members of the columns read only.
    Json Forms() const;
  };
  // The rows of the option in their API form; an empty list when there are none.
  Result<List> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The row as stored, an empty object for an id without a row.
  Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Sets the columns of the document (column name to value, as given) on the row of the id.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, const Json& doc) const;
  // Deletes the row of the id; the row of an export takes its directory with it (see OwnedBackupDir), and both
  // the success and a failure after the read are noted in the operation log in the name of `user_id`. An id
  // without a row fails with "资源不存在！"; a failed removal keeps the row.
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& remote_addr,
                const std::string& id) const;

  const std::string& root() const { return root_; }

 private:
  void WriteLog(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& remote_addr,
                std::string diff) const;

  std::shared_ptr<const BackupStore> store_;
  std::shared_ptr<const oplog::Log> log_;
  std::string root_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace core::backup
