// Front-end pages (dashboards), each user's focus mark on them, their saved versions, reusable components and the
// project's translation entries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "entity/convert.h"

namespace core::entity {

struct User;
struct UserSchema;
struct Table;
struct TableSchema;
struct Catalog;
struct CatalogSchema;
struct Site;
struct SiteSchema;

// Row of table "dashboard".
struct Dashboard {
  std::string id;
  std::string name;
  std::optional<std::string> cover;
  std::optional<std::string> need_permission;
  std::optional<std::string> remark;
  std::optional<std::string> draft_status;
  std::optional<std::string> draft;
  std::optional<std::string> data;
  std::optional<std::string> dashboard_model;
  std::optional<bool> focus;
  std::optional<bool> is_delete;
  std::optional<bool> not_show_code;
  std::optional<Time> create_time;
  std::optional<Time> modify_time;
  std::string site_id;
  Ptr<Site> site;  // attached
  std::string user_id;
  Ptr<User> user;  // attached
  std::string table_id;
  Ptr<Table> table;  // attached
  std::string table_data_id;
  Json table_data;  // attached: the record as an object
  std::string catalog_id;
  Ptr<Catalog> catalog;  // attached
  std::optional<std::string> settings;
  std::optional<bool> autosave;
  std::optional<std::string> apply_style;
  std::optional<std::string> resource;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(Dashboard)
};

struct DashboardSchema {
  std::string id;
  std::string name;
  std::string cover;
  std::string need_permission;
  std::string remark;
  std::string draft_status;
  std::string draft;
  Json data;  // stored only when a non-empty text
  std::string dashboard_model;
  std::optional<bool> focus;  // filled from the row only: the focus mark lives in dashboard_focus
  std::optional<bool> is_delete;
  std::optional<bool> not_show_code;
  std::string create_time;
  std::string modify_time;
  Ptr<SiteSchema> site;
  Ptr<UserSchema> user;
  Json table_data;
  Ptr<TableSchema> table;
  Ptr<CatalogSchema> catalog;
  Json settings;
  std::optional<bool> autosave;
  std::optional<std::string> apply_style;  // a present empty text is a value
  std::string resource;
  Json i18n_prop;
  CORE_ENTITY_FORM_NOFAIL(DashboardSchema, Dashboard)
};

// Table "dashboard_focus": a user's focus mark on one dashboard.
struct DashboardStatusFocus {
  uint64_t id = 0;
  std::string dashboard_id;
  std::string user_id;
  std::optional<bool> focus;
  CORE_ENTITY_ROW(DashboardStatusFocus)
};

// Row of table "dashboard_draft": one saved version of a dashboard.
struct DashboardDraft {
  std::string id;
  std::optional<std::string> version_name;
  std::optional<std::string> remark;
  std::optional<std::string> draft;
  std::string user_id;
  Ptr<User> user;  // attached
  std::string dashboard_id;
  Ptr<Dashboard> dashboard;  // attached
  std::optional<std::string> canvas;
  std::optional<std::string> username;
  std::optional<Time> create_time;
  CORE_ENTITY_ROW(DashboardDraft)
};

struct DashboardDraftSchema {
  std::string id;
  std::string version_name;
  std::string remark;
  std::string draft;
  Ptr<UserSchema> user;
  Ptr<DashboardSchema> dashboard;
  std::string canvas;
  std::string username;
  std::string create_time;
  CORE_ENTITY_FORM_NOFAIL(DashboardDraftSchema, DashboardDraft)
};

// Row of table "component": a reusable page component.
struct Component {
  std::string id;
  std::string name;
  std::optional<std::string> cells;
  std::string user_id;
  Ptr<User> user;  // attached
  std::optional<std::string> cell_key;
  std::optional<std::string> init_layout;
  std::optional<std::string> params;
  std::optional<std::string> img_url;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(Component)
};

struct ComponentSchema {
  std::string id;
  std::string name;
  Json cells;
  Ptr<UserSchema> user;
  std::string cell_key;
  Json init_layout;
  Json params;
  std::string img_url;
  Json i18n_prop;
  CORE_ENTITY_FORM(ComponentSchema, Component)
};

// Row of table "i18n": one translation entry.
struct I18N {
  std::string id;
  std::optional<std::string> basic;
  std::optional<std::string> advanced;
  CORE_ENTITY_ROW(I18N)
};

struct I18NSchema {
  std::string id;
  Json basic;
  Json advanced;
  CORE_ENTITY_FORM(I18NSchema, I18N)
};

}  // namespace core::entity
