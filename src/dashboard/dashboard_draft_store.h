// The saved versions of the dashboards of a project (table "dashboard_draft"). Reads attach the user who saved a
// version and the dashboard it belongs to; writes are single statements of the SQL store. The store keeps no state
// between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/dashboard.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::dashboard {

class DashboardDraftStore {
 public:
  explicit DashboardDraftStore(std::shared_ptr<sql::Client> db);

  sql::Client& DB() const { return *db_; }

  // One version with its owner and its dashboard attached. An id that names no row gives an empty row; an owner or
  // dashboard that no longer exists is attached as an empty record. Failures of the reads are returned as they are.
  Result<entity::DashboardDraft> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  struct Page {
    int64_t count = 0;
    std::vector<entity::DashboardDraft> rows;
  };
  // The versions of the option. The projection picks the columns and the joins: "dashboard" or "dashboard.<field>"
  // attaches the dashboard with its id and name (and the fields named), "user" or "user.<field>" the owner the
  // same way. "id" is always read, "uid" never; without a projection only "id" is read.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;

  // Inserts the version; a missing database, table or column is made and the insert tried once more.
  Status Save(const Ctx& ctx, std::string_view project, const entity::DashboardDraft& row) const;
  // Writes the set fields of the row onto the version with its id; no such version changes nothing.
  Status UpdateModel(const Ctx& ctx, std::string_view project, const entity::DashboardDraft& row) const;
  // Writes every column of the row over the version with its id.
  Status ReplaceModel(const Ctx& ctx, std::string_view project, const entity::DashboardDraft& row) const;
  Status DeleteByID(const Ctx& ctx, std::string_view project, const std::string& id) const;

  // What the visibility of versions is decided on: the dashboards bound to a table (id, table and record id), and
  // every version's id with its dashboard id.
  Result<std::vector<entity::Dashboard>> BoundDashboards(const Ctx& ctx, std::string_view project) const;
  Result<std::vector<entity::DashboardDraft>> VersionDashboards(const Ctx& ctx, std::string_view project) const;

 private:
  std::shared_ptr<sql::Client> db_;
};

}  // namespace core::dashboard
