// What a caller may do beyond his own records, decided here once for every write and read that needs it: who may make
// administrators or hand out roles, and who may read (and so query by) the stored secrets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::user {

class CallerView;
class UserStore;

// What a write hands out.
struct Grant {
  bool super_flag = false;          // sets (or clears) a user's administrator flag
  bool admin_role_name = false;     // names a role as the administrators' one
  std::vector<std::string> roles;   // roles newly linked to a user (links the user already has left out)
};

// The root user and administrators may grant anything; anybody else may only link roles he holds himself, and never
// changes the administrator flag or names an administrators' role. A refusal is 401 / 120210039. The caller is read
// through the cached caller view, as the rights guard reads him, so both answer alike while the store is away; a
// service without a view answers that it cannot tell.
Status CheckGrant(const Ctx& ctx, const std::shared_ptr<const CallerView>& callers, std::string_view project,
                  const std::string& caller, const Grant& grant);

// The roles of `wanted` that `user_id` is not linked to yet (an empty id: every one of them).
Result<std::vector<std::string>> NewRoles(const Ctx& ctx, const UserStore& users, std::string_view project,
                                          const std::string& user_id, const std::vector<std::string>& wanted);

// The list reads of `table` by a caller who may not read its secret columns (sql::SecretKeysOf) refuse an option
// that names one of them: 400 / 100030001 naming the key. `may_read`: decided by the caller (root or administrator).
Status CheckSecretQuery(std::string_view table, const sql::QueryOption& option, bool may_read);

}  // namespace core::user
