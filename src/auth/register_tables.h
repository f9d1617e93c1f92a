// The tables a project is set up with: the fifty tables of the shared model in the order the first registration
// creates them, each from its row type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/model.h"

namespace core::sql {
class SimpleClient;
}

namespace core::auth {

// A table of the set-up with the row type it is created from (`model.name` may differ from `table`: the archive of
// the operation log has the log's row type).
struct ProjectTable {
  std::string table;
  sql::TableModel model;
};

// The fifty tables in creation order. `safezone` is not among them: the registration brings it up to date apart.
const std::vector<ProjectTable>& ProjectTables();

// Whether `name` is one of the project's own tables: the fifty above, the safe zones, the tables other components
// make on first use (backups, their plans and tasks, API grants, translations, dashboard trees, the archive of the
// record configurations), or the archive twin ("<name>_@archive") of any of them. Compared without regard to case
// (MySQL's table names may not be case sensitive). A table definition under such an id would write its columns into
// the system table and drop it with the definition, so definitions may not take these ids.
bool IsProjectTable(std::string_view name);

// Creates the project's database or schema, then every table of ProjectTables that is missing (existing tables are
// left as they are), in as few round trips as the database allows. The first failure is returned; on PostgreSQL the
// set-up is one transaction and a failure leaves nothing of it, elsewhere tables created before it stay.
Status InitTable(const Ctx& ctx, sql::SimpleClient& db, std::string_view project);

}  // namespace core::auth
