/*
 * Looks for proof of an administrator in up to three reads: the user's own row, the links to its
 * roles, then the roles' names. A later read runs only while the question is open, so a set flag
 * costs one. The outer function settles empty and root callers without the store.
 */
#include "user/stored_admin.h"

#include "entity/permission.h"
#include "entity/role.h"
#include "entity/user.h"
#include "frame/base/codes.h"
#include "sql/client.h"

namespace core::user::detail {
namespace {

// Built once on first use and kept until exit, so the pointer given to sql::Dest stays valid.
const sql::TableModel& StoredAdminUserModel() {
  static const sql::TableModel m = entity::User::Model();
  return m;
}
const sql::TableModel& StoredAdminLinkModel() {
  static const sql::TableModel m = entity::UserRole::Model();
  return m;
}
const sql::TableModel& StoredAdminRoleModel() {
  static const sql::TableModel m = entity::Role::Model();
  return m;
}

}  // namespace

Result<bool> StoredAdminCheck(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& user_id) {
  sql::Row user = sql::Row::object();
  if (auto st = db.FindByID(ctx, project, entity::User::TableName(), user_id, sql::Dest(user, &StoredAdminUserModel()));
      !st) {
    return Fail(st.error());
  }
  // An absent, null or unreadable flag is not a no: the roles still decide.
  if (auto it = user.find("isSuper"); it != user.end() && !it->is_null()) {
    bool is_super = false;
    if (entity::StoreValue<bool>::Get(*it, is_super) && is_super) return true;
  }

  sql::QueryOption links;
  links.filter = Json{{"userId", user_id}};
  std::vector<sql::Row> link_rows;
  if (auto r = db.FindFilter(ctx, project, entity::UserRole::TableName(), links,
                             sql::Dest(link_rows, &StoredAdminLinkModel()));
      !r) {
    return Fail(r.error());
  }
  Json role_ids = Json::array();
  for (const auto& row : link_rows) {
    if (auto it = row.find("roleId"); it != row.end() && it->is_string()) role_ids.push_back(*it);
  }
  if (role_ids.empty()) return false;  // an empty list matches no role

  sql::QueryOption roles;
  // Links to r1 and r2 give {"id": ["r1", "r2"]}, one read for both roles.
  roles.filter = Json{{"id", role_ids}};
  std::vector<sql::Row> role_rows;
  auto r = db.FindFilter(ctx, project, entity::Role::TableName(), roles, sql::Dest(role_rows, &StoredAdminRoleModel()));
  // Searched before the error is looked at: a matching row already filled in answers true even if
  // the read failed.
  for (const auto& row : role_rows) {
    auto it = row.find("name");
    if (it != row.end() && it->is_string() && it->get<std::string>() == entity::kSuperAdminRoleName) return true;
  }
  if (!r) return Fail(r.error());
  return false;
}

Result<bool> StoredRootOrAdmin(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& root_user,
                               const std::string& caller) {
  // Must precede the root comparison, or an empty caller would equal an empty `root_user` and pass
  // as root.
  if (caller.empty()) return false;
  if (caller == root_user) return true;
  auto admin = StoredAdminCheck(ctx, db, project, caller);
  // A project without user rows has no administrators.
  if (!admin && (Is(admin.error(), ErrorKind::kMissingTable) || Is(admin.error(), ErrorKind::kMissingDatabase) ||
                 admin.error().code == kCodeNoSuchRow)) {
    return false;
  }
  // Other store errors pass through, so the caller can tell "unknown" from "no".
  return admin;
}

}  // namespace core::user::detail
