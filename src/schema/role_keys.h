// The role permission keys that name a table ("<table>" and "<table>.<action>"): which roles hold a table, whether
// they may be changed, and their rewrite when the table is deleted or takes another id. Shared by the definition
// service and the in-process data client, which delete tables each in their own way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entity/role.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::auth {
class RoleService;
}

namespace core::schema {

// The roles whose permission list holds `table_id` itself, read through the role service as `root_user` with
// every column of the role row. A missing service fails clearly.
Result<std::vector<entity::RoleSchema>> RolesHolding(const auth::RoleService* roles, const Ctx& ctx,
                                                     std::string_view project, const std::string& root_user,
                                                     const std::string& table_id);
// 120020016 around 120230001 when the super-administrator role is among them: checked before any write, so the
// rewrite cannot stop halfway for that reason.
Status CheckRolesChangeable(const std::vector<entity::RoleSchema>& roles);
// Rewrites the keys "<old>" and "<old>.<action>" of each role (with an id) through the role service as
// `root_user`, request type "service": to "<new>..." when `new_id` is given, else removed. The role service writes
// in transactions of its own: call it when no transaction holds the role rows. The first failure is returned.
Status RewriteRoleKeys(const auth::RoleService& roles, const Ctx& ctx, std::string_view project,
                       const std::string& root_user, const std::vector<entity::RoleSchema>& holding,
                       const std::string& old_id, const std::string* new_id);

}  // namespace core::schema
