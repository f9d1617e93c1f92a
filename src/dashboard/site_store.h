// The sites of a project (table "site"): a site is one application of the front end with its start dashboard and
// its theme, which the reads attach. A theme id that names no theme stands for a theme of that id and name. The
// store keeps no state between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/catalog_store.h"
#include "entity/site.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::dashboard {

class SiteStore {
 public:
  explicit SiteStore(std::shared_ptr<sql::Client> db);

  // 120010002 for a name blank after trimming; 120010003 "名称[%s]已被占用" when another site has exactly this name.
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name) const;

  struct Page {
    int64_t total = 0;  // counted only when the option asks withCount or withoutBody
    std::vector<entity::Site> rows;
  };
  // The sites of the option, always with their id and name. The projection picks the columns and two joins:
  // "dashboard" (or "dashboard.<field>") attaches the start dashboard with its id and name (120050014 when that
  // read fails), "theme" (or "theme.<field>") the theme likewise (120050022). Once either join is made every site
  // carries a theme: the one read, else one whose id and name are the site's theme id (empty when not read).
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // One site with its start dashboard and theme attached; an id that names no site gives an empty row.
  Result<entity::Site> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  Status Save(const Ctx& ctx, std::string_view project, const entity::Site& row) const;
  // The set columns of the row, written into the site of its id.
  Status UpdateModel(const Ctx& ctx, std::string_view project, const entity::Site& row) const;
  // Every column of the row written over the site of its id.
  Status ReplaceModel(const Ctx& ctx, std::string_view project, const entity::Site& row) const;

  // Deletes the site with its dashboards for good, and their table links and focus rows, in one transaction. The
  // dashboards are those the site has while the transaction runs: one made for the site meanwhile goes with it,
  // its links too. A failure rolls everything back and is 120020016 wrapping the cause.
  Status DeleteWithDashboards(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The ids of the site's dashboards.
  [[nodiscard]] Result<std::vector<std::string>> DashboardIDs(const Ctx& ctx, std::string_view project,
                                                              const std::string& id) const;

 private:
  std::shared_ptr<sql::Client> db_;
  CatalogStore rows_;
};

}  // namespace core::dashboard
