// Roles: a set of permission keys with a home dashboard, a main menu and a safe-zone configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "entity/convert.h"

namespace core::entity {

struct User;
struct UserSchema;

// Row of table "role". Members of the role live in user_role; stores attach them when needed.
struct Role {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> user_ids;  // attached
  std::vector<Ptr<User>> users;       // attached
  std::optional<std::string> permission;
  std::optional<Time> create_time;
  std::optional<std::string> dashboard;
  std::optional<bool> disabled;
  std::optional<std::string> mainmenu;
  std::optional<bool> is_black_list;
  std::optional<std::string> high_setting;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(Role)
};

struct RoleSchema {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> user_ids;
  std::vector<Ptr<UserSchema>> users;
  std::optional<std::vector<std::string>> permission;
  std::string create_time;
  Json dashboard;
  std::optional<bool> disabled;
  Json mainmenu;
  std::optional<bool> is_black_list;
  Json high_setting;
  Json i18n_prop;
  CORE_ENTITY_FORM(RoleSchema, Role)
};

}  // namespace core::entity
