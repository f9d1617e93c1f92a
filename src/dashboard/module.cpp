#include "dashboard/module.h"

#include <string>

#include "frame/http/route_table.h"
#include "tabledata/permission_service.h"

namespace core::dashboard {
namespace {

// The order in which a group's six routes are registered (the clients know each group in its own order).
enum class RowOrder { kWritesFirst, kReadsFirst };

// The six rows of a catalog's group. `read` and `write` are the token rules of the reads (GET) and of the writes.
template <class API>
std::vector<http::RouteRow> CatalogRows(API& api, const std::string& group, const std::string& name,
                                        const std::string& what, const std::string& whats, http::TokenRule read,
                                        http::TokenRule write, RowOrder order = RowOrder::kWritesFirst) {
  auto bind = [&api](void (API::*op)(http::Context&)) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  const std::string item = group + "/:id";
  http::RouteRow create{"POST", group, bind(&API::Create), name + ".Create", "create " + what, write, Who::kAnyCaller};
  http::RouteRow remove{"DELETE", item, bind(&API::Delete), name + ".Delete", "delete " + what, write, Who::kAnyCaller};
  http::RouteRow update{"PATCH", item, bind(&API::Update), name + ".Update", "update " + what, write, Who::kAnyCaller};
  http::RouteRow replace{"PUT", item,           bind(&API::Replace), name + ".Replace", "replace " + what,
                         write, Who::kAnyCaller};
  http::RouteRow get{"GET", item, bind(&API::Get), name + ".Get", "read " + what, read, Who::kAnyCaller};
  http::RouteRow query{"GET", group, bind(&API::Query), name + ".Query", "list " + whats, read, Who::kAnyCaller};
  if (order == RowOrder::kReadsFirst) return {query, get, create, update, replace, remove};
  return {create, remove, update, replace, get, query};
}

DashboardDeps WithStore(std::shared_ptr<sql::Client> db, DashboardDeps deps) {
  if (!deps.store) deps.store = std::make_shared<const DashboardStore>(db);
  if (!deps.db) deps.db = std::move(db);
  return deps;
}

// The version service reads the same callers' rights as the dashboard service: the administrator check and the
// record filters of the login contexts.
std::shared_ptr<const DashboardDraftService> DraftServiceOf(const std::shared_ptr<sql::Client>& db,
                                                            const DashboardDeps& deps) {
  DashboardDraftDeps d;
  d.store = std::make_shared<const DashboardDraftStore>(db);
  d.db = deps.db ? deps.db : db;
  d.caches = deps.caches;
  d.permissions = deps.permissions;
  d.root_user = deps.root_user;
  d.callers = deps.callers;
  return std::make_shared<const DashboardDraftService>(std::move(d));
}

}  // namespace

Module::Module(const std::shared_ptr<sql::Client>& db, std::shared_ptr<const auth::Auther> auther, DashboardDeps deps,
               ComponentDeps components)
    : theme_model_(std::make_shared<ThemeStore>(db, entity::Theme::Model())),
      script_setting_model_(std::make_shared<ScriptSettingStore>(db, entity::ScriptSetting::Model())),
      tree_struct_model_(std::make_shared<TreeStructStore>(db, entity::TreeStruct::Model())),
      resource_type_model_(std::make_shared<ResourceTypeStore>(db, dashboard::ResourceType::Model())),
      i18n_model_(std::make_shared<I18NStore>(db)),
      site_model_(std::make_shared<SiteStore>(db)),
      style_model_(std::make_shared<StyleStore>(db, dashboard::Style::Model())),
      component_model_(components.store ? components.store : std::make_shared<const ComponentStore>(db)),
      theme_bll_(std::make_shared<ThemeService>(theme_model_)),
      script_setting_bll_(std::make_shared<ScriptSettingService>(script_setting_model_)),
      tree_struct_bll_(std::make_shared<TreeStructService>(tree_struct_model_)),
      resource_type_bll_(std::make_shared<ResourceTypeService>(resource_type_model_)),
      i18n_bll_(std::make_shared<I18NService>(i18n_model_)),
      dashboard_draft_bll_(DraftServiceOf(db, deps)),
      dashboard_bll_(std::make_shared<const DashboardService>(WithStore(db, std::move(deps)))),
      site_bll_(std::make_shared<SiteService>(site_model_, dashboard_bll_)),
      style_bll_(std::make_shared<StyleService>(style_model_)),
      component_bll_(std::make_shared<const ComponentService>([&] {
        components.store = component_model_;
        return std::move(components);
      }())),
      theme_api_(theme_bll_),
      script_setting_api_(script_setting_bll_),
      tree_struct_api_(tree_struct_bll_),
      resource_type_api_(resource_type_bll_),
      i18n_api_(i18n_bll_),
      dashboard_api_(dashboard_bll_, auther),
      dashboard_draft_api_(dashboard_draft_bll_, auther),
      site_api_(site_bll_),
      style_api_(style_bll_),
      component_api_(component_bll_, std::move(auther)) {}

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  // Themes are read before login (the token step skips "/core/theme"), but changing them asks for a token. Script
  // settings are code the front end runs, so even reading them needs one; so do the other catalogs.
  routes.Add(CatalogRows(theme_api_, "/core/theme", "ThemeAPI", "a theme", "themes", TokenRule::kNone,
                         TokenRule::kRequired));
  routes.Add(CatalogRows(script_setting_api_, "/core/scriptSetting", "ScriptSettingAPI", "a custom script",
                         "custom scripts", TokenRule::kRequired, TokenRule::kRequired));
  // Sites are read before login (the token step skips "/core/site"); changing one asks for a token, since deleting
  // a site deletes its dashboards for good.
  routes.Add(CatalogRows(site_api_, "/core/site", "SiteAPI", "a site", "sites", TokenRule::kNone, TokenRule::kRequired,
                         RowOrder::kReadsFirst));
  routes.Add(CatalogRows(resource_type_api_, "/core/resourceType", "ResourceTypeAPI", "a resource type",
                         "resource types", TokenRule::kRequired, TokenRule::kRequired, RowOrder::kReadsFirst));
  // Styles are read with a token or without one (a token that is sent must be valid).
  routes.Add(CatalogRows(style_api_, "/core/style", "StyleAPI", "a style", "styles", TokenRule::kOptional,
                         TokenRule::kRequired, RowOrder::kReadsFirst));
  routes.Add(CatalogRows(i18n_api_, "/core/i18n", "I18NAPI", "a translation", "translations", TokenRule::kRequired,
                         TokenRule::kRequired));
  // Components: every route reads its caller; the changes and the deletion check that he owns the component.
  auto component = [this](void (ComponentAPI::*op)(http::Context&) const) {
    return http::Handler([this, op](http::Context& c) { (component_api_.*op)(c); });
  };
  const size_t component_archive_limit = component_bll_->Limits().max_archive;
  routes.Add({
      {"GET", "/core/component", component(&ComponentAPI::Query), "ComponentAPI.Query", "list components",
       TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/component/:id", component(&ComponentAPI::Get), "ComponentAPI.Get", "read a component",
       TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/component", component(&ComponentAPI::Create), "ComponentAPI.Create", "create a component",
       TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/component/:id", component(&ComponentAPI::Update), "ComponentAPI.Update", "update a component",
       TokenRule::kRequired, Who::kAnyCaller},
      {"PUT", "/core/component/:id", component(&ComponentAPI::Replace), "ComponentAPI.Replace", "replace a component",
       TokenRule::kRequired, Who::kAnyCaller},
      {"DELETE", "/core/component/:id", component(&ComponentAPI::Delete), "ComponentAPI.Delete", "delete a component",
       TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/component/export", component(&ComponentAPI::Export), "ComponentAPI.Export",
       "export components as an archive", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/component/save", component(&ComponentAPI::SaveByData), "ComponentAPI.SaveByData",
       "pack a component from the body", TokenRule::kRequired, Who::kAnyCaller},
      // The archive is streamed into a temporary file as it arrives, up to the archive limit.
      {"POST", "/core/component/offlineImport", component(&ComponentAPI::OfflineImport), "ComponentAPI.OfflineImport",
       "import components from an upload", TokenRule::kRequired, Who::kAnyCaller, component_archive_limit,
       http::BodyOptions{http::BodyMode::kMultipart, component_archive_limit}},
      {"POST", "/core/component/onlineImport", component(&ComponentAPI::OnlineImport), "ComponentAPI.OnlineImport",
       "import components from an address", TokenRule::kRequired, Who::kAnyCaller},
  });
  // The group in the order the clients know it.
  auto bind = [this](void (DashboardAPI::*op)(http::Context&) const) {
    return http::Handler([this, op](http::Context& c) { (dashboard_api_.*op)(c); });
  };
  const size_t archive_limit = dashboard_bll_->ArchiveOptions().max_archive;
  routes.Add({
      {"GET", "/core/dashboard", bind(&DashboardAPI::Query), "DashboardAPI.Query", "list dashboards",
       TokenRule::kRequired, Who::kAnyCaller},
      // A page is read without a token too (the caller is then nobody, whom no itemised right narrows).
      {"GET", "/core/dashboard/:id", bind(&DashboardAPI::Get), "DashboardAPI.Get", "read a dashboard",
       TokenRule::kOptional, Who::kAnyCaller},
      {"GET", "/core/dashboard/export/:id", bind(&DashboardAPI::Export), "DashboardAPI.Export",
       "export a dashboard as an archive", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/dashboard", bind(&DashboardAPI::Create), "DashboardAPI.Create", "create a dashboard",
       TokenRule::kRequired, Who::kAnyCaller},
      // The archive is streamed into a temporary file as it arrives, up to the archive limit.
      {"POST", "/core/dashboard/offlineImport", bind(&DashboardAPI::OfflineImport), "DashboardAPI.OfflineImport",
       "import dashboards from an upload", TokenRule::kRequired, Who::kAnyCaller, archive_limit,
       http::BodyOptions{http::BodyMode::kMultipart, archive_limit}},
      {"POST", "/core/dashboard/onlineImport", bind(&DashboardAPI::OnlineImport), "DashboardAPI.OnlineImport",
       "import dashboards from an address", TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/dashboard/:id", bind(&DashboardAPI::Update), "DashboardAPI.Update", "update a dashboard",
       TokenRule::kRequired, Who::kAnyCaller},
      {"PUT", "/core/dashboard/:id", bind(&DashboardAPI::Replace), "DashboardAPI.Replace", "replace a dashboard",
       TokenRule::kRequired, Who::kAnyCaller},
      {"DELETE", "/core/dashboard/:id", bind(&DashboardAPI::Delete), "DashboardAPI.Delete", "delete a dashboard",
       TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/dashboard/:id", bind(&DashboardAPI::CopyAndUpdateByID), "DashboardAPI.CopyAndUpdateByID",
       "copy a dashboard with the changes in the body", TokenRule::kRequired, Who::kAnyCaller},
  });
  routes.Add(CatalogRows(dashboard_draft_api_, "/core/dashboardVersion", "DashboardDraftAPI", "a dashboard version",
                         "dashboard versions", TokenRule::kRequired, TokenRule::kRequired, RowOrder::kReadsFirst));
  routes.Add(CatalogRows(tree_struct_api_, "/core/treestruct", "TreeStructAPI", "a tree structure",
                         "tree structures", TokenRule::kRequired, TokenRule::kRequired));
}

}  // namespace core::dashboard
