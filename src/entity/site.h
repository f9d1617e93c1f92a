// Front-end catalogs: sites (an application for one kind of terminal), themes and tree structures.
#pragma once

#include <optional>
#include <string>

#include "entity/convert.h"

namespace core::entity {

struct Dashboard;
struct DashboardSchema;
struct Theme;
struct ThemeSchema;

// Row of table "site".
struct Site {
  std::string id;
  std::string name;
  std::optional<std::string> terminal;
  std::optional<std::string> terminal_type;
  std::optional<std::string> terminal_size;
  std::string dashboard_id;
  Ptr<Dashboard> dashboard;  // attached: the default page
  std::string theme_id;
  Ptr<Theme> theme;  // attached
  std::optional<Time> create_time;
  std::optional<std::string> routes;
  std::optional<std::string> home_route;
  std::optional<bool> is_default;
  std::optional<std::string> settings;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(Site)
};

struct SiteSchema {
  std::string id;
  std::string name;
  std::string terminal;
  std::string terminal_type;
  Json terminal_size;
  Ptr<DashboardSchema> dashboard;
  Ptr<ThemeSchema> theme;
  std::string create_time;
  Json routes;
  Json home_route;
  std::optional<bool> is_default;
  Json settings;
  Json i18n_prop;
  CORE_ENTITY_FORM(SiteSchema, Site)
};

// Row of table "theme".
struct Theme {
  std::string id;
  std::string name;
  std::string config;  // JSON text of an object; the empty text when there is none
  std::optional<std::string> theme_type;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(Theme)
};

struct ThemeSchema {
  std::string id;
  std::string name;
  Json config;
  std::string theme_type;
  Json i18n_prop;
  CORE_ENTITY_FORM(ThemeSchema, Theme)
};

// Row of table "tree_struct": a named tree configuration held in one text that is never parsed.
struct TreeStruct {
  std::string id;
  std::string name;
  std::string data;
  CORE_ENTITY_ROW(TreeStruct)
};

struct TreeStructSchema {
  std::string id;
  std::string name;
  std::string data;
  CORE_ENTITY_FORM(TreeStructSchema, TreeStruct)
};

}  // namespace core::entity
