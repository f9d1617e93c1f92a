// Reads and writes of the backup records (table "backup"): one row per export, restore or uploaded archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/row_page.h"
#include "entity/backup.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::backup {

// A backup time as RFC 3339 with its fraction of a second as far as it is not zero
// ("2024-05-01T08:00:00.25+08:00"): the answers and the archives' "log.json" carry the row's time as stored.
std::string BackupTimeText(const util::Time& t);

class BackupStore {
 public:
  // `db` may be null: every call then fails with an error instead of failing the process.
  explicit BackupStore(std::shared_ptr<sql::Client> db);

  using Page = RowPage<entity::Backup>;
  // The rows of the option with "id" and "name" added to its projection: only projected columns are read, so an
  // option without one reads ids and names. A project without the table lists nothing.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The row as stored, column by column (the JSON columns as their text); an empty object for an id that no row
  // has. A project without the table: 400 / 100030002.
  Result<Json> GetMap(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The same as a row value; an id that no row has gives the empty row.
  Result<entity::Backup> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Sets the document's columns (every key as given) on the row of the id; an id that no row has changes nothing.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, const Json& doc) const;
  // Inserts the row (creating the table when missing); an unset creation time is the insertion time.
  Status Insert(const Ctx& ctx, std::string_view project, const entity::Backup& row) const;
  // Writes the row's non-empty columns on the row of its id (the update time set to now).
  Status Write(const Ctx& ctx, std::string_view project, const entity::Backup& row) const;
  // Sets the document's columns on the row of the id only while its status is still `status`; answers whether it
  // did (another writer's end stays).
  Result<bool> UpdateIfStatus(const Ctx& ctx, std::string_view project, const std::string& id, std::string_view status,
                              const Json& doc) const;
  // Deletes the row of the id; none is no error.
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  Result<sql::Client*> Db() const;

  std::shared_ptr<sql::Client> db_;
};

}  // namespace core::backup
