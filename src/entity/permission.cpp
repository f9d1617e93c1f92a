#include "entity/permission.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "entity/role.h"
#include "entity/user.h"
#include "sql/client.h"

namespace core::entity {
namespace {

void AddOnce(std::vector<std::string>& list, const std::string& key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
}

}  // namespace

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
