#include "user/caller_rights.h"
#include "frame/base/codes.h"

#include <algorithm>
#include <set>

#include "entity/permission.h"
#include "entity/user.h"
#include "sql/secret_keys.h"
#include "user/user_store.h"

namespace core::user {
namespace {

}  // namespace

Result<bool> RootOrAdmin(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& root_user,
                         const std::string& caller) {
  if (caller.empty()) return false;
  if (caller == root_user) return true;
  auto admin = entity::AdminRoleCheck(ctx, db, project, caller);
  // A project without user rows has no administrators.
  if (!admin && (Is(admin.error(), ErrorKind::kMissingTable) || Is(admin.error(), ErrorKind::kMissingDatabase) ||
                 admin.error().code == kCodeNoSuchRow)) {
    return false;
  }
  return admin;
}

Result<std::vector<std::string>> NewRoles(const Ctx& ctx, const UserStore& users, std::string_view project,
                                          const std::string& user_id, const std::vector<std::string>& wanted) {
  std::set<std::string> linked;
  if (!user_id.empty() && !wanted.empty()) {
    auto links = users.QueryUserRole(ctx, project, {user_id});
    if (!links) return Fail(links.error());
    for (const auto& l : *links) linked.insert(l.role_id);
  }
  std::vector<std::string> out;
  for (const auto& r : wanted) {
    if (linked.contains(r) || std::find(out.begin(), out.end(), r) != out.end()) continue;
    out.push_back(r);
  }
  return out;
}

Status CheckGrant(const Ctx& ctx, sql::Client& db, const UserStore& users, std::string_view project,
                  const std::string& root_user, const std::string& caller, const Grant& grant) {
  if (!grant.super_flag && !grant.admin_role_name && grant.roles.empty()) return Ok();
  auto open = RootOrAdmin(ctx, db, project, root_user, caller);
  if (!open) return Fail(open.error());
  if (*open) return Ok();
  const Error refused = NewResponse(401, kCodeNotEditable, Json(), "当前用户无权授予超级管理员或未持有的角色");
  if (grant.super_flag || grant.admin_role_name) return Fail(refused);
  auto held = users.QueryUserRole(ctx, project, {caller});
  if (!held) return Fail(held.error());
  for (const auto& role : grant.roles) {
    const bool holds =
        std::any_of(held->begin(), held->end(), [&](const entity::UserRole& r) { return r.role_id == role; });
    if (!holds) return Fail(refused);
  }
  return Ok();
}

Status CheckSecretQuery(std::string_view table, const sql::QueryOption& option, bool may_read) {
  if (may_read) return Ok();
  return sql::RefuseSecretKeys(option, sql::SecretKeysOf(table));
}

}  // namespace core::user
