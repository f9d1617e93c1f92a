// The roles of a project (table "role") and the memberships of users in them (table "user_role"). Every write of a
// role or of its links goes through here; the writes run in one transaction and repair a project whose database,
// tables or columns are missing before trying once more. It keeps no cache and publishes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/grants/role_grants.h"
#include "entity/role.h"
#include "entity/user.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
class SimpleClient;
}  // namespace core::sql

namespace core::auth {

class RoleStore : public RoleGrants {
 public:
  explicit RoleStore(std::shared_ptr<sql::Client> db);

  // 120010002 when the trimmed name is empty; 120010003 "名称[%s]已被占用" when a role other than `id` has it.
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name) const;

  struct Page {
    int64_t count = 0;
    std::vector<entity::Role> rows;
  };
  // The roles of the option with "id" and "name" always projected. "users" / "users.<column>" projection keys attach
  // the members (id, name and the named columns) under `users`; `userIds` stays empty.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The role with its member ids and whole member rows; an id without a row gives an empty role.
  Result<entity::Role> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  Result<std::vector<entity::UserRole>> QueryRoleUser(const Ctx& ctx, std::string_view project,
                                                      const std::vector<std::string>& user_ids) const;
  Result<std::vector<entity::UserRole>> QueryRoleUserByRole(const Ctx& ctx, std::string_view project,
                                                            const std::vector<std::string>& role_ids) const;
  // Rows whose "disabled" is null get false; answers how many there were.
  Result<int64_t> RepairDisabled(const Ctx& ctx, std::string_view project) const;

  // Inserts the role and its links (120050015 for a null row; 120020016 wrapping a failed transaction).
  Status CreateWrap(const Ctx& ctx, std::string_view project, const entity::Role* row,
                    const std::vector<entity::UserRole>& links) const;
  // Writes the row's set columns onto role `id` (present booleans, false included); with `users_given` the links
  // are replaced by the form's members (a member without id: 120060001 inside 120020016).
  Status UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id, const entity::Role* row,
                    const entity::RoleSchema& form, bool users_given) const;
  // Every column of the row written over role `id` (stored creation time kept by the caller), the links replaced
  // when `users_given`; 120020016 wrapping a failure, no repair.
  Status ReplaceTx(const Ctx& ctx, std::string_view project, const entity::Role& row, const entity::RoleSchema& form,
                   bool users_given) const;
  // Appends to role `id`'s permission list what `additions` answers for the list as it stands (keys it already
  // holds are not added twice). The role row is locked before it is read, so concurrent appends to one role wait
  // for each other and none is lost. A role without a row changes nothing. 120020016 wrapping a failure; a missing
  // database, table or column is repaired once.
  Status AppendPermissionWrap(
      const Ctx& ctx, std::string_view project, const std::string& id,
      const std::function<std::vector<std::string>(const std::vector<std::string>&)>& additions) const override;
  // The role and its links in one transaction; 120020016 wrapping a failure.
  Status DeleteTx(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Inside the caller's transaction: a row without id gets a fresh one (written into the row).
  Status CreateByTx(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, entity::Role* row,
                    const std::vector<entity::UserRole>& links) const;

  Status CreateWrapTx(const Ctx& ctx, std::string_view project, const entity::Role& row,
                      const std::vector<entity::UserRole>& links) const;
  Status UpdateWrapTx(const Ctx& ctx, std::string_view project, const std::string& id, const entity::Role& row,
                      const entity::RoleSchema& form, bool users_given) const;

 private:
  template <class TxFn>
  Status Repaired(const Ctx& ctx, std::string_view project, TxFn&& attempt) const;
  Result<sql::Client*> Db() const;

  std::shared_ptr<sql::Client> db_;
};

// The member links of a role from its form's users, in order; a member without id: 120060001 "用户id为空".
Result<std::vector<entity::UserRole>> RoleLinks(const std::string& role_id, const entity::RoleSchema& form);

}  // namespace core::auth
