/*
 * Keeps the permission lists of roles in step with a table that is deleted or given another id.
 * RolesHolding collects the roles that list the table, CheckRolesChangeable refuses the operation
 * if a protected role is among them, and RewriteRoleKeys drops or renames the keys. The check
 * belongs before the rewrite, which does not repeat it. The rewrite takes only the ids from the
 * collected roles and reads each list afresh.
 */
#include "schema/role_keys.h"
#include "frame/base/codes.h"

#include <algorithm>

#include "auth/role_service.h"
#include "schema/table_schema_service.h"
#include "sql/model.h"

namespace core::schema {
namespace {

// The protected role is recognised by its stored name, not by an id.
constexpr const char* kSuperAdmin = "超级管理员";

// "t1.edit" gives "t1"; a key without a dot is returned whole, since find then yields npos.
std::string FirstSegment(const std::string& key) { return key.substr(0, key.find('.')); }

const sql::TableModel& RoleModel() {
  static const sql::TableModel m = entity::Role::Model();
  return m;
}

// The role's row as it stands now, every column; nullopt when it is gone.
Result<std::optional<entity::RoleSchema>> RoleKeysCurrent(const auth::RoleService& roles, const Ctx& ctx,
                                                          std::string_view project, const std::string& root_user,
                                                          const std::string& id) {
  sql::QueryOption one;
  one.filter = Json{{"id", id}};
  one.project = Json::object();
  for (const auto& c : RoleModel().columns) one.project[c.name] = 1;
  auto list = roles.Query(ctx, project, root_user, std::move(one));
  if (!list) return Fail(list.error());
  for (auto& r : list->items) {
    if (r.id == id) return std::optional<entity::RoleSchema>(std::move(r));
  }
  return std::optional<entity::RoleSchema>();
}

}  // namespace

// A role counts when its list has the table id itself as an entry. A null service is an error and
// not an empty result, which would read as "no role holds the table".
Result<std::vector<entity::RoleSchema>> RolesHolding(const auth::RoleService* roles, const Ctx& ctx,
                                                     std::string_view project, const std::string& root_user,
                                                     const std::string& table_id) {
  if (roles == nullptr) return Fail(KindError(ErrorKind::kUnavailable, "角色服务不可用,无法处理表的角色权限"));
  // Every column of the role row: the permission list is not among the columns a bare query reads.
  sql::QueryOption all;
  all.project = Json::object();
  for (const auto& c : RoleModel().columns) all.project[c.name] = 1;
  auto list = roles->Query(ctx, project, root_user, std::move(all));
  if (!list) return Fail(list.error());
  std::vector<entity::RoleSchema> out;
  for (auto& r : list->items) {
    if (!r.permission) continue;
    if (std::find(r.permission->begin(), r.permission->end(), table_id) != r.permission->end()) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Looks through all the roles before any is written, so a refusal leaves none half done.
Status CheckRolesChangeable(const std::vector<entity::RoleSchema>& roles) {
  for (const auto& r : roles) {
    if (r.name == kSuperAdmin) {
      return Fail(Wrap400Err(New400Response(kCodeSuperAdminChange, "不允许修改超级管理员角色"), kCodeTxFailed));
    }
  }
  return Ok();
}

// A null `new_id` removes the table's keys, otherwise they are renamed. With "t1" becoming "t9",
// ["t1","t1.edit","t10.edit"] turns into ["t9","t9.edit","t10.edit"]; with null only "t10.edit"
// remains. The first failing read or update ends the loop.
Status RewriteRoleKeys(const auth::RoleService& roles, const Ctx& ctx, std::string_view project,
                       const std::string& root_user, const std::vector<entity::RoleSchema>& holding,
                       const std::string& old_id, const std::string* new_id) {
  for (const auto& held : holding) {
    if (held.id.empty()) continue;
    // The list as it stands right before its rewrite: a change made since the roles were first read (the deletion
    // ran in between) is kept.
    auto now = RoleKeysCurrent(roles, ctx, project, root_user, held.id);
    if (!now) return Fail(now.error());
    // The role disappeared since it was collected, so there is no list left to rewrite.
    if (!*now) continue;
    const entity::RoleSchema& r = **now;
    std::vector<std::string> keys;
    for (const auto& key : r.permission.value_or(std::vector<std::string>{})) {
      if (FirstSegment(key) != old_id) {
        keys.push_back(key);
      } else if (new_id != nullptr) {
        // The rest of the key, dot included, is carried over; the first segment equals `old_id`,
        // so the offset is within the key.
        keys.push_back(*new_id + key.substr(old_id.size()));
      }
    }
    auth::RoleDoc change;
    change.form.permission = std::move(keys);
    if (auto st = roles.Update(ctx, project, "", std::string(kRequestTypeService), r.id, root_user, change); !st) {
      return st;
    }
  }
  return Ok();
}

}  // namespace core::schema
