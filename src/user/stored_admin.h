// The administrator question asked of the store itself, for src/user alone. The caller view (user/caller_view.h)
// asks it and keeps its answers in cache::AdminChecks, so every other reader, the rights guard and the item rules,
// asks the view (CallerView::RootOrAdmin, user::RootOrAdminOf) and answers the same while the store is away.
// tests/cmake/rights_call_check.py fails the build's checks when code outside src/user includes this header or
// calls these functions.
#pragma once

#include <string>
#include <string_view>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
class Client;
}

namespace core::user::detail {

// Whether the user is an administrator: its `isSuper` flag is set, or one of its roles (disabled ones included) is
// named exactly entity::kSuperAdminRoleName. An id without a user row is a user without flags. Store errors are
// returned.
Result<bool> StoredAdminCheck(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& user_id);

// The root user, or an administrator by StoredAdminCheck; a project without user rows has no administrators.
Result<bool> StoredRootOrAdmin(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& root_user,
                               const std::string& caller);

}  // namespace core::user::detail
