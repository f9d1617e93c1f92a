// The store side of the configuration export and import: which collections (tables of the shared model) a
// project's configuration is made of, and reading and replacing them whole.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/model.h"

namespace core::sql {
class Client;
}

namespace core::system {

// The collections of a project's configuration, in export order: how the project is set up (tables, pages,
// catalogs, roles, departments, variables, rules, flows, reports, plans), not what happened in it (logs, messages,
// warnings, tasks, backups) and not its accounts. Collections that hold credentials in their columns (users,
// OAuth applications, the settings document with its mail and SMS secrets) stay out, since an export file leaves
// the system.
const std::vector<std::string>& ConfigCollections();

class ConfigDbModel {
 public:
  explicit ConfigDbModel(std::shared_ptr<sql::Client> db);

  // The collections the export offers for the database (the same fixed list for every project).
  std::vector<std::string> CollectionNames(const Ctx& ctx, std::string_view db_name) const;
  // The row type of an offered collection; nullptr for any other name.
  const sql::TableModel* ModelOf(std::string_view collection) const;

  // Every row of an offered collection, in id order, decoded by its row type. A database or table that does not
  // exist has no rows.
  Result<std::vector<sql::Row>> QueryAll(const Ctx& ctx, std::string_view db_name, std::string_view collection) const;
  // The same rows handed over one read page at a time, so that an export holds one page in memory.
  Status ForEachRow(const Ctx& ctx, std::string_view db_name, std::string_view collection,
                    const std::function<Status(const sql::Row&)>& visit) const;

  // Whether a row of an offered collection can be stored as its row type and read back: an id, and every column
  // the row sets of the column's type (texts within their size and without NUL, whole numbers in range, booleans,
  // times the store reads, JSON columns holding JSON). Keys that are no column are ignored, as the store does.
  // The error says which column and why; nothing is read or written.
  Status CheckRow(std::string_view collection, const sql::Row& row) const;

  // The import's writing half. Missing databases and tables are created (and tables migrated to their row types)
  // first; then, in one transaction, every row of the listed collections goes and `fill` inserts the new rows
  // through the writer it is given. Either everything is replaced or nothing is.
  class RowWriter {
   public:
    // Queues a row of a listed collection; rows are inserted in batches.
    virtual Status Put(const std::string& collection, const sql::Row& row) = 0;

   protected:
    ~RowWriter() = default;
  };
  Status ReplaceAll(const Ctx& ctx, std::string_view db_name, const std::vector<std::string>& collections,
                    const std::function<Status(RowWriter&)>& fill) const;

 private:
  std::shared_ptr<sql::Client> db_;
  std::vector<std::pair<std::string, sql::TableModel>> models_;
};

}  // namespace core::system
