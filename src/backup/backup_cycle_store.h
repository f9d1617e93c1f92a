// Reads and writes of the periodic backup plans (table "backup_cycle"): one row per plan, its name unique in the
// project.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup/row_page.h"
#include "entity/backup.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::backup {

class BackupCycleStore {
 public:
  // `db` may be null: every call then fails with an error instead of failing the process.
  explicit BackupCycleStore(std::shared_ptr<sql::Client> db);

  // 120010002 when the trimmed name is empty; 120010003 "名称[%s]已被占用" when a plan other than `id` has exactly
  // this name. The name is a bound value of an equality.
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name) const;

  using Page = RowPage<entity::BackupCycle>;
  // The rows of the option with "id" added to its projection: only projected columns are read, so an option
  // without one reads ids. A project without the table lists nothing.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The row of the id; the empty row for an id that no row has. A project without the table: 400 / 100030002.
  Result<entity::BackupCycle> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Inserts the row, an empty id made a fresh object id first (the table and columns made when missing). A used
  // id or name is refused by the database.
  Status Create(const Ctx& ctx, std::string_view project, entity::BackupCycle row) const;
  // Writes on the row of `id` its name and file name when not empty, its JSON columns when present and its switch
  // always (false included); an id that no row has changes nothing. A project without the table: 404 / 100030001.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, entity::BackupCycle row) const;
  // Deletes the row of the id; none is no error.
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  Result<sql::Client*> Db() const;

  std::shared_ptr<sql::Client> db_;
};

}  // namespace core::backup
