// Dashboards and the interface catalogs the front end reads: sites, themes, styles, script settings, tree
// structures, resource types and translation settings. The module owns their stores, services and handlers.
#pragma once

#include <memory>
#include <string_view>

#include "backup/source_list.h"
#include "dashboard/catalogs.h"
#include "dashboard/component_api.h"
#include "dashboard/component_service.h"
#include "dashboard/component_store.h"
#include "dashboard/dashboard_api.h"
#include "dashboard/dashboard_draft_api.h"
#include "dashboard/dashboard_draft_service.h"
#include "dashboard/dashboard_service.h"
#include "dashboard/dashboard_store.h"
#include "dashboard/i18n_service.h"
#include "dashboard/i18n_store.h"
#include "dashboard/site_api.h"
#include "dashboard/style_api.h"
#include "frame/base/module.h"

namespace core::sql {
class Client;
}
namespace core::auth {
class Auther;
}

namespace core::dashboard {

using I18NAPI = CatalogAPI<I18NService>;

class Module final : public core::Module, public backup::SourceModule {
 public:
  // `deps.store` null: a store over `db` of the module's own (so for `components.store`). The dashboard and
  // component handlers read their callers through `auther`.
  explicit Module(const std::shared_ptr<sql::Client>& db, std::shared_ptr<const auth::Auther> auther = nullptr,
                  DashboardDeps deps = {}, ComponentDeps components = {});

  std::string_view Name() const override { return "dashboard"; }
  void Routes(http::RouteTable& routes) override;
  void BackupSources(backup::SourceList& sources) override;

  // The catalog services that other parts of the system (backup and restore) call.
  const ThemeService& Theme() const { return *theme_bll_; }
  const ScriptSettingService& ScriptSetting() const { return *script_setting_bll_; }
  const ResourceTypeService& ResourceType() const { return *resource_type_bll_; }
  const std::shared_ptr<const DashboardService>& Dashboard() const { return dashboard_bll_; }
  const SiteService& Site() const { return *site_bll_; }
  const StyleService& Style() const { return *style_bll_; }
  [[nodiscard]] const std::shared_ptr<const ComponentService>& Component() const { return component_bll_; }

 private:
  // Members in dependency order: stores, services, handlers.
  std::shared_ptr<const ThemeStore> theme_model_;
  std::shared_ptr<const ScriptSettingStore> script_setting_model_;
  std::shared_ptr<const TreeStructStore> tree_struct_model_;
  std::shared_ptr<const ResourceTypeStore> resource_type_model_;
  std::shared_ptr<const I18NStore> i18n_model_;
  std::shared_ptr<const SiteStore> site_model_;
  std::shared_ptr<const StyleStore> style_model_;
  std::shared_ptr<const ComponentStore> component_model_;
  std::shared_ptr<const ThemeService> theme_bll_;
  std::shared_ptr<const ScriptSettingService> script_setting_bll_;
  std::shared_ptr<const TreeStructService> tree_struct_bll_;
  std::shared_ptr<const ResourceTypeService> resource_type_bll_;
  std::shared_ptr<const I18NService> i18n_bll_;
  // Before the dashboard service: built from the dependencies that one takes over.
  std::shared_ptr<const DashboardDraftService> dashboard_draft_bll_;
  std::shared_ptr<const DashboardService> dashboard_bll_;
  std::shared_ptr<const SiteService> site_bll_;
  std::shared_ptr<const StyleService> style_bll_;
  std::shared_ptr<const ComponentService> component_bll_;
  ThemeAPI theme_api_;
  ScriptSettingAPI script_setting_api_;
  TreeStructAPI tree_struct_api_;
  ResourceTypeAPI resource_type_api_;
  I18NAPI i18n_api_;
  DashboardAPI dashboard_api_;
  DashboardDraftAPI dashboard_draft_api_;
  SiteAPI site_api_;
  StyleAPI style_api_;
  ComponentAPI component_api_;
};

}  // namespace core::dashboard
