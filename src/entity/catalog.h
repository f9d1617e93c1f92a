// Catalog folders: the tree in which tables, dashboards, reports and system variables are filed.
#pragma once

#include <optional>
#include <string>

#include "entity/convert.h"

namespace core::entity {

struct User;
struct UserSchema;
struct Site;
struct SiteSchema;

// Row of table "catalog".
struct Catalog {
  std::string id;
  std::string name;
  std::optional<std::string> type;
  std::string user_id;
  Ptr<User> user;  // attached
  std::string parent;  // the parent folder's id; empty for a root
  Json parent_obj;     // attached: the parent folder as an object
  std::optional<double> order;
  std::optional<Time> create_time;
  std::string site_id;
  Ptr<Site> site;  // attached
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(Catalog)
};

struct CatalogSchema {
  std::string id;
  std::string name;
  std::string type;
  Ptr<UserSchema> user;
  std::string parent_id;
  Json parent;  // to the row only from an object with a text id
  std::optional<double> order;
  std::string create_time;
  Ptr<SiteSchema> site;
  Json i18n_prop;
  CORE_ENTITY_FORM_NOFAIL(CatalogSchema, Catalog)
};

}  // namespace core::entity
