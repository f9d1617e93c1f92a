// The administrators' role name, and which permission keys a user holds or is denied. Who is an administrator is
// asked of the caller view (user/caller_view.h), which alone reads it from the store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
class Client;
}
namespace core::entity {
struct User;
}

namespace core::entity {

// The role name that makes its members administrators, compared exactly.
inline constexpr std::string_view kSuperAdminRoleName = "超级管理员";

struct PermissionList {
  std::vector<std::string> granted;    // in the order first met: the roles' keys, then the user's own
  std::vector<std::string> blacklist;  // the keys every blacklist role denies and no later ordinary role grants
};

// The effective permissions of a user row with its roles attached. The roles are taken in the user's order, those
// without a permission list skipped (disabled roles are not). A blacklist role counts each of its keys once; an
// ordinary role grants its keys and clears their counts. A key is on the blacklist when its count equals the number
// of blacklist roles seen. The user's own keys are granted last and leave the counts alone. The project and the
// store are not read; a failing conversion of the row is returned.
Result<PermissionList> GetPermissionList(const Ctx& ctx, std::string_view project, sql::Client* db,
                                         const entity::User& user);

}  // namespace core::entity
