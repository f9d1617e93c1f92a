// The store side of the configuration export and import: which collections (tables of the shared model) a
// project's configuration is made of, and reading and replacing them whole.
#pragma once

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

  // Replaces the rows of each listed collection by the given ones, all collections in one transaction: either all
  // are replaced or none is. Missing databases and tables are created (and tables migrated to their row type)
  // first. Only the row type's columns of each row are written.
  Status ReplaceAll(const Ctx& ctx, std::string_view db_name,
                    const std::vector<std::pair<std::string, std::vector<sql::Row>>>& collections) const;

 private:
  std::shared_ptr<sql::Client> db_;
  std::vector<std::pair<std::string, sql::TableModel>> models_;
};

}  // namespace core::system
