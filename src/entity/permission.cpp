#include "entity/permission.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "entity/role.h"
#include "entity/user.h"
#include "sql/client.h"

namespace core::entity {
namespace {

const sql::TableModel& UserModel() {
  static const sql::TableModel m = entity::User::Model();
  return m;
}
const sql::TableModel& UserRoleModel() {
  static const sql::TableModel m = entity::UserRole::Model();
  return m;
}
const sql::TableModel& RoleModel() {
  static const sql::TableModel m = entity::Role::Model();
  return m;
}

void AddOnce(std::vector<std::string>& list, const std::string& key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
}

}  // namespace

Result<bool> AdminRoleCheck(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& user_id) {
  sql::Row user = sql::Row::object();
  if (auto st = db.FindByID(ctx, project, entity::User::TableName(), user_id, sql::Dest(user, &UserModel())); !st) {
    return Fail(st.error());
  }
  if (auto it = user.find("isSuper"); it != user.end() && !it->is_null()) {
    bool is_super = false;
    if (entity::StoreValue<bool>::Get(*it, is_super) && is_super) return true;
  }

  sql::QueryOption links;
  links.filter = Json{{"userId", user_id}};
  std::vector<sql::Row> link_rows;
  if (auto r = db.FindFilter(ctx, project, entity::UserRole::TableName(), links,
                             sql::Dest(link_rows, &UserRoleModel()));
      !r) {
    return Fail(r.error());
  }
  Json role_ids = Json::array();
  for (const auto& row : link_rows) {
    if (auto it = row.find("roleId"); it != row.end() && it->is_string()) role_ids.push_back(*it);
  }
  if (role_ids.empty()) return false;  // an empty list matches no role

  sql::QueryOption roles;
  roles.filter = Json{{"id", role_ids}};
  std::vector<sql::Row> role_rows;
  auto r = db.FindFilter(ctx, project, entity::Role::TableName(), roles, sql::Dest(role_rows, &RoleModel()));
  for (const auto& row : role_rows) {
    auto it = row.find("name");
    if (it != row.end() && it->is_string() && it->get<std::string>() == kSuperAdminRoleName) return true;
  }
  if (!r) return Fail(r.error());
  return false;
}

Result<PermissionList> GetPermissionList(const Ctx& ctx, std::string_view project, sql::Client* db,
                                         const entity::User& user) {
  entity::UserSchema schema;
  if (auto st = schema.FromEntity(user); !st) return Fail(st.error());

  PermissionList out;
  std::unordered_map<std::string, int64_t> counts;
  int64_t black_roles = 0;
  for (const auto& role : schema.roles) {
    if (!role || !role->permission) continue;
    if (role->is_black_list.value_or(false)) {
      // A key listed twice by one role is still one denial; counting it twice would lift it off the blacklist.
      std::unordered_set<std::string> in_role;
      for (const auto& key : *role->permission) {
        if (in_role.insert(key).second) ++counts[key];
      }
      ++black_roles;
    } else {
      for (const auto& key : *role->permission) {
        counts.erase(key);
        AddOnce(out.granted, key);
      }
    }
  }
  // The blacklist in the order the keys were first denied, so that answers are stable.
  std::unordered_set<std::string> listed;
  for (const auto& role : schema.roles) {
    if (!role || !role->permission || !role->is_black_list.value_or(false)) continue;
    for (const auto& key : *role->permission) {
      auto it = counts.find(key);
      if (it != counts.end() && it->second == black_roles && listed.insert(key).second) out.blacklist.push_back(key);
    }
  }
  if (schema.permission) {
    for (const auto& key : *schema.permission) AddOnce(out.granted, key);
  }
  return out;
}

}  // namespace core::entity
