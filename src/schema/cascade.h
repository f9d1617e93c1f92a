// The services a table deletion or id change cascades into that live above the definitions in the link order: the
// removal of a table's records and the removal of its dashboards. The wiring hands in their implementations; a
// missing one refuses the operation before anything is deleted.
#pragma once

#include <string>
#include <string_view>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
class SimpleClient;
}

namespace core::schema {

// Removes every record of a table together with its parent links, focus rows and per-asset configuration rows.
class TableRecordEraser {
 public:
  virtual ~TableRecordEraser() = default;
  virtual Status DeleteAllRecords(const Ctx& ctx, std::string_view project, const std::string& table_id) const = 0;
};

// Removes one dashboard with its links, focus rows and the references of roles and users to it. It runs on the
// transaction handle of the table clean-up, so the clean-up never waits on rows it holds itself, and a failure
// rolls back the whole clean-up.
class TableDashboardEraser {
 public:
  virtual ~TableDashboardEraser() = default;
  virtual Status DeleteDashboard(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project,
                                 const std::string& user_id, const std::string& dashboard_id) const = 0;
  // Makes the tables DeleteDashboard writes when the project lacks them. Called outside the clean-up's transaction
  // before the clean-up is tried again after a missing table.
  [[nodiscard]] virtual Status PrepareTables(const Ctx&, std::string_view) const { return Ok(); }
};

}  // namespace core::schema
