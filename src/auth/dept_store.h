// The built-in department tree of a project (table "dept") and the memberships of users in departments (table
// "user_dept", which also links users to records of department-type tables: every read and delete of links here
// matches by user or department id alone, whatever the table id). Writes run in one transaction; create and update
// repair a project whose database, tables or columns are missing and try once more. It keeps no cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/dept.h"
#include "entity/user.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::auth {

class DeptStore {
 public:
  explicit DeptStore(std::shared_ptr<sql::Client> db);

  // 120010004 when the trimmed new id is empty; 120010005 "编号[%s]已被占用" when it differs from `old_id` and a
  // department has it.
  Status CheckID(const Ctx& ctx, std::string_view project, const std::string& new_id, const std::string& old_id) const;
  // 120010002 when the trimmed name is empty; 120010003 "名称[%s]已被占用" when a department other than `id` has it.
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name) const;
  // The department with its parent row (an empty object for a top-level one), member ids and member rows.
  Result<entity::Dept> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The departments the user is linked to (any table), followed by every built-in department below them.
  Result<std::vector<std::string>> GetFilterDeptIDs(const Ctx& ctx, std::string_view project,
                                                    const std::string& user_id) const;
  Result<std::vector<entity::UserDept>> QueryDeptUser(const Ctx& ctx, std::string_view project,
                                                      const std::vector<std::string>& user_ids) const;
  Result<std::vector<entity::UserDept>> QueryDeptUserByDept(const Ctx& ctx, std::string_view project,
                                                            const std::vector<std::string>& dept_ids) const;

  struct Page {
    int64_t count = 0;
    std::vector<entity::Dept> rows;
  };
  // "id" and "name" always projected; "parent" with "parent.<column>" attaches the parent's columns, "users" /
  // "users.<column>" the members; "node" keys are dropped.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The descendants of `id` appended to `list` (depth first, each once).
  Status Subtree(const Ctx& ctx, std::string_view project, const std::string& id, std::vector<std::string>& list) const;
  // The given ids followed by every built-in department below them.
  Result<std::vector<std::string>> WithDescendants(const Ctx& ctx, std::string_view project,
                                                   const std::vector<std::string>& ids) const;

  // Inserts the row and its links (120020016 wrapping a failed transaction).
  Status CreateWrap(const Ctx& ctx, std::string_view project, const entity::Dept& row,
                    const std::vector<entity::UserDept>& links) const;
  // Writes the row's non-empty columns onto department `id`; with `members` the links are replaced by them (a member
  // without id: 120060001 inside 120020016).
  Status UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id, const entity::Dept& row,
                    const std::vector<entity::Ptr<entity::UserSchema>>* members) const;
  // Every column of the row written over its department (the caller keeps the creation time); links as UpdateWrap.
  Status ReplaceTx(const Ctx& ctx, std::string_view project, const entity::Dept& row,
                   const std::vector<entity::Ptr<entity::UserSchema>>* members) const;
  // The department's new id, carried to its links and its children's parent.
  Status ChangeTx(const Ctx& ctx, std::string_view project, const std::string& old_id, const std::string& new_id) const;
  // The department and its links removed, its children moved under `replacement` (top level when empty).
  Status DeleteTx(const Ctx& ctx, std::string_view project, const std::string& id,
                  const std::string& replacement) const;

  Status CreateWrapTx(const Ctx& ctx, std::string_view project, const entity::Dept& row,
                      const std::vector<entity::UserDept>& links) const;
  Status UpdateWrapTx(const Ctx& ctx, std::string_view project, const std::string& id, const entity::Dept& row,
                      const std::vector<entity::Ptr<entity::UserSchema>>* members) const;

 private:
  template <class TxFn>
  Status Repaired(const Ctx& ctx, std::string_view project, TxFn&& attempt) const;
  Result<sql::Client*> Db() const;

  std::shared_ptr<sql::Client> db_;
};

// The member links of a department, in order; a member without id: 120060001 "用户id为空".
Result<std::vector<entity::UserDept>> DeptLinks(const std::string& dept_id,
                                                const std::vector<entity::Ptr<entity::UserSchema>>& members);

}  // namespace core::auth
