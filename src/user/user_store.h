// The user store: the rows of "user" with their links to roles ("user_role") and to department records
// ("user_dept"), read in row form (entity::User with attached Role and Dept rows) and in document form (the "V2"
// reads: JSON columns decoded, roles in their API form, department records from the department-type tables), the
// custom user properties defined in the project settings, the run-time user row type, and the writes that create or
// change a user together with its links in one transaction. It checks only name uniqueness, the presence of a row
// and of role ids; password rules, approval and rights belong to the user service. Built once by the wiring step and
// shared by every request; it holds nothing mutable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "entity/user.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "schema/row_type.h"
#include "sql/query_option.h"
#include "user/record_reader.h"

namespace core::sql {
class Client;
class SimpleClient;
}  // namespace core::sql
namespace core::schema {
class TableSchemaStore;
}

namespace core::user {

// A custom user property as a column descriptor (the import, export and filter code read them).
struct ExcelColNameTypeExt {
  std::string name;
  std::string data_type;
  std::string field_type;
  bool required = false;
  std::string relate_to;
  std::string db_type;
  std::string format;
  std::string layout;
  std::string relate_name;
  std::string special_obj;
  bool unique = false;
  bool is_foreign = false;
  std::string relate_field;
  std::vector<std::string> enum1;
  std::vector<std::string> enum_title1;

  // {"name": ..., "type": ..., "fieldType": ..., "required": ..., ...}, every member written.
  Json ToJson() const;
};

class UserStore {
 public:
  // `records` reads the department records that the document form attaches; without it a read that needs them
  // fails (never answers as if the user had none).
  UserStore(std::shared_ptr<sql::Client> db, std::shared_ptr<const schema::TableSchemaStore> tables,
            std::shared_ptr<const RecordReader> records);

  // ---- reads ----
  // 120010002 when the name is blank; 120010003 "名称[%s]已被占用" when a user other than `id` has it.
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name) const;
  // Row form with RolesIds/Roles and DepartmentIds/Department attached. An id without a row gives an empty user.
  Result<entity::User> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // As Get; 120020030 "用户不存在，请重新输入" when no user has the name.
  Result<entity::User> GetByName(const Ctx& ctx, std::string_view project, const std::string& name) const;
  // Document form: "rolesIds" always, "roles" when there are any, one key per linked department-type table.
  // Never carries "oldPwdList", nor "password" unless the user is an application user (type "app").
  Result<Json> GetV2(const Ctx& ctx, std::string_view project, const std::string& id) const;
  Result<int64_t> Count(const Ctx& ctx, std::string_view project) const;
  Result<int64_t> CurrentAppCount(const Ctx& ctx, std::string_view project) const;

  struct Page {
    int64_t total = 0;
    std::vector<entity::User> rows;
  };
  struct DocPage {
    int64_t total = 0;
    std::vector<Json> docs;
  };
  // Rows with id and name always; "roles"/"roles.<column>" and "department"/"department.<column>" projection keys
  // attach roles and departments (with id and name). The option's projection is rewritten in place.
  Result<Page> Query(const Ctx& ctx, std::string_view project, sql::QueryOption& option) const;
  // Documents with id and name always; "roles"/"roles.<column>" attach role forms, "<deptTableId>.<column>" the
  // department records of that department-type table. The option's projection is rewritten in place.
  Result<DocPage> QueryV2(const Ctx& ctx, std::string_view project, sql::QueryOption& option) const;

  // ---- link reads (single reads, no sort, no paging) ----
  Result<std::vector<entity::UserDept>> QueryUserDept(const Ctx& ctx, std::string_view project,
                                                      const std::vector<std::string>& user_ids) const;
  // With an empty table id every department-type table counts.
  Result<std::vector<entity::UserDept>> QueryDeptUser(const Ctx& ctx, std::string_view project,
                                                      const std::string& table_id,
                                                      const std::vector<std::string>& dept_ids) const;
  Result<std::vector<entity::UserDept>> QueryUserAndDeptAll(const Ctx& ctx, std::string_view project) const;
  Result<std::vector<entity::UserRole>> QueryRoleAndUserAll(const Ctx& ctx, std::string_view project) const;
  Result<std::vector<entity::UserRole>> QueryRoleUser(const Ctx& ctx, std::string_view project,
                                                      const std::vector<std::string>& role_ids) const;
  Result<std::vector<entity::UserRole>> QueryUserRole(const Ctx& ctx, std::string_view project,
                                                      const std::vector<std::string>& user_ids) const;

  // ---- custom properties (the settings' userExpand document) ----
  // Property key -> descriptor for every definition with a text "type".
  static std::map<std::string, ExcelColNameTypeExt> GetCustomUserProp(const Json& user_expand);
  // Converts the values of `custom` in place by their definitions and refuses a value another user holds for a
  // unique property. `user_id` is the user being written (left out of the uniqueness test).
  Status CheckUserCustomProperty(const Ctx& ctx, std::string_view project, const Json& user_expand, Json& custom,
                                 const std::string& user_id) const;
  // 120010008 "[<title>]的值[<value>]已被占用" when a user other than `user_id` holds `value` under `key`.
  Status CheckUniqueField(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& key,
                          const Json& value, const Json& title) const;
  // Reduces the department records under each department-type table's id in the user document to their ids.
  static Status AddFormatedList(Json& user_doc, const std::vector<entity::TableSchema>& dept_tables);

  // ---- run-time user row type ----
  // Migrates "user" to the run-time type: one text column per department-type table, then the fixed columns.
  Status ChangeUserStruct(const Ctx& ctx, std::string_view project) const;
  // The user document as a row of a variant of that type.
  Result<schema::Record> GetUserStructData(const Ctx& ctx, std::string_view project, const Json& user_doc) const;
  // The type itself; `doc` (may be null) selects the variant of GetUserStructData.
  static Result<schema::RowTypePtr> BuildUserRowType(const std::vector<entity::TableSchema>& dept_tables,
                                                     const Json* doc);

  // ---- writes ----
  // Inserts the row and its links in one transaction (120020016 wrapping the failing step). A project whose
  // database, tables or columns are missing is repaired and the transaction runs once more.
  Status CreateWrap(const Ctx& ctx, std::string_view project, const entity::User* row,
                    const std::vector<entity::UserRole>& roles, const std::vector<entity::UserDept>& depts) const;
  // Updates the user `id` in one transaction: the columns the row sets; the role links when `user_doc` (the user's
  // API form as JSON, UserSchemaNoStruct keys) carries a "roles" list (an empty list removes them all; an entry
  // without id fails with 120190009); the department links when `dept_changed`; then the columns of `null_columns`
  // (column -> value, nulls included; 120040001). Any failure: 120020016 wrapping it, nothing changed.
  Status UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id, const entity::User* row,
                    const std::vector<entity::UserDept>& depts, const Json& null_columns, bool dept_changed,
                    const Json& user_doc) const;
  Status CreateWrapTx(const Ctx& ctx, std::string_view project, const entity::User& row,
                      const std::vector<entity::UserRole>& roles, const std::vector<entity::UserDept>& depts) const;
  Status UpdateWrapTx(const Ctx& ctx, std::string_view project, const std::string& id, const entity::User& row,
                      const std::vector<entity::UserDept>& depts, const Json& null_columns, bool dept_changed,
                      const Json& user_doc) const;
  // Single inserts without repair; a row without id gets a fresh object id (set in the row).
  Status Create(const Ctx& ctx, std::string_view project, entity::User* row) const;
  Status CreateByTx(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, entity::User* row) const;

 private:
  template <class TxFn>
  Status HealWrap(const Ctx& ctx, std::string_view project, TxFn&& tx) const;
  // Attaches links and related rows of the row form (Get, GetByName).
  Status AttachLinks(const Ctx& ctx, std::string_view project, entity::User& user) const;
  Result<sql::Client*> Db() const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<const schema::TableSchemaStore> tables_;
  std::shared_ptr<const RecordReader> records_;
};

// The document form's finishing step: JSON text columns decoded (text that does not decode stays), "oldPwdList"
// removed, and "password" removed unless the user is an application user.
void FinishUserDoc(Json& doc);

}  // namespace core::user
