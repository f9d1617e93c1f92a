// The site service: the name rule around the writes, the relation keys and creation times of a list filter turned
// into the store's columns and joins, the creation time kept by a replacement, and the deletion of a site together
// with its dashboards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dashboard/catalog_service.h"
#include "dashboard/site_store.h"
#include "entity/site.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::dashboard {

class DashboardService;

class SiteService {
 public:
  using Form = entity::SiteSchema;
  // What the catalog handlers need to know: a change's body has its dotted keys expanded first.
  static constexpr CatalogRules kRules{};

  // `dashboards`: whose delete rights a site deletion needs on each of the site's dashboards (null: none checked).
  explicit SiteService(std::shared_ptr<const SiteStore> store,
                       std::shared_ptr<const DashboardService> dashboards = nullptr);

  // On success the document carries its id (a fresh one when it had none).
  Status Create(const Ctx& ctx, std::string_view project, Form& doc) const;
  // Writes the set fields of the document into the site; a name, when sent, must be free.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const;
  // Writes the whole site from the document, keeping its creation time; 100030002 for an id that names no site.
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const;
  // An id that names no site gives an empty form.
  Result<Form> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The sites of the option. Filter keys naming a field of the start dashboard or the theme ("theme.name") make
  // the join; the id keys ("dashboardId", "themeId", ...) filter on the site's own column and join the rows they
  // name; text operands of a "createTime" condition are local times (120050006 for one that names no time).
  Result<Page<Form>> Query(const Ctx& ctx, std::string_view project, sql::QueryOption q) const;
  // Deletes the site with its dashboards, their table links and focus rows; 100030002 for an id that names no
  // site, 120020016 when the deletion's transaction fails (and leaves everything in place).
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The deletion by a caller: refused (401, nothing deleted) while one of the site's dashboards is not his to
  // delete, as deleting that dashboard alone would be.
  [[nodiscard]] Status DeleteAs(const Ctx& ctx, std::string_view project, const std::string& id,
                                const std::string& user_id) const;

 private:
  std::shared_ptr<const SiteStore> store_;
  std::shared_ptr<const DashboardService> dashboards_;
};

}  // namespace core::dashboard
