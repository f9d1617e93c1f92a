#include "user/caller_rights.h"
#include "frame/base/codes.h"

#include <algorithm>
#include <set>

#include "entity/user.h"
#include "sql/secret_keys.h"
#include "user/caller_admin.h"
#include "user/user_store.h"

namespace core::user {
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

Status CheckGrant(const Ctx& ctx, const std::shared_ptr<const CallerView>& callers, std::string_view project,
                  const std::string& caller, const Grant& grant) {
  if (!grant.super_flag && !grant.admin_role_name && grant.roles.empty()) return Ok();
  auto open = RootOrAdminOf(callers, ctx, project, caller);
  if (!open) return Fail(open.error());
  if (*open) return Ok();
  const Error refused = NewResponse(401, kCodeNotEditable, Json(), "当前用户无权授予超级管理员或未持有的角色");
  if (grant.super_flag || grant.admin_role_name) return Fail(refused);
  auto facts = callers->Facts(ctx, project, caller);
  if (!facts) return Fail(facts.error());
  for (const auto& role : grant.roles) {
    if (std::find(facts->roles.begin(), facts->roles.end(), role) == facts->roles.end()) return Fail(refused);
  }
  return Ok();
}

Status CheckSecretQuery(std::string_view table, const sql::QueryOption& option, bool may_read) {
  if (may_read) return Ok();
  return sql::RefuseSecretKeys(option, sql::SecretKeysOf(table));
}

}  // namespace core::user
