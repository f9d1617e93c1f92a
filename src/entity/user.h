// Users: the account with its stored password, roles, departments, bindings, time limits, approval state and the
// per-user front-end settings; the links to roles and departments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entity/common.h"
#include "entity/convert.h"

namespace core::entity {

struct Role;
struct RoleSchema;
struct Dept;
struct DeptSchema;

// Row of table "user".
struct User {
  std::string id;
  std::string name;
  std::string password;
  std::optional<bool> is_super;
  std::optional<bool> is_share;
  std::vector<std::string> roles_ids;       // attached, from user_role
  std::vector<Ptr<Role>> roles;             // attached
  std::vector<std::string> department_ids;  // attached, from user_dept
  std::vector<Ptr<Dept>> department;        // attached
  std::optional<std::string> table_setting;
  std::optional<std::string> table_data_setting;
  std::optional<std::string> email;
  std::optional<std::string> type;
  std::optional<std::string> openid;
  std::optional<std::string> open_name;
  std::optional<std::string> nick_name;
  std::optional<std::string> dduserid;
  std::optional<std::string> phone;
  std::optional<std::string> industry;
  std::optional<std::string> permission;
  std::optional<Time> create_time;
  std::optional<std::string> extra;
  std::optional<std::string> remark;
  std::optional<bool> only_node;
  std::optional<int64_t> expire_use;
  std::optional<int64_t> expires;
  std::optional<std::string> dashboard;
  std::optional<std::string> start_time;
  std::optional<bool> no_child_dept;
  std::optional<bool> disabled;
  std::optional<bool> binddingtalk;
  std::optional<bool> admin_access;
  std::optional<std::string> page_setting;
  std::optional<std::string> mainmenu;
  std::optional<std::string> share_user_type;
  std::optional<Time> timeout_time_use;
  std::optional<std::string> warning_filter;
  std::optional<Time> no_op_timeouttime;
  std::optional<Time> no_op_timeouttime_admin;
  std::optional<Time> pwd_timeouttime;
  std::optional<std::string> pwd_expire_config;
  std::optional<std::string> pwd_expire_config_setting;
  std::optional<Time> error_login_timeouttime;
  std::optional<Time> error_login_timeouttime_admin;
  std::optional<std::string> custom;
  std::optional<std::string> settings;
  std::optional<bool> bindwechatee;
  std::optional<std::string> wechateeuserid;
  std::optional<std::string> table_fields_setting;
  std::optional<std::string> table_size_setting;
  std::optional<std::string> status;
  std::optional<bool> is_first_login;
  std::optional<std::string> all_permission;
  std::optional<Time> sleep_timeouttime;
  std::optional<std::string> examine_type;
  std::optional<std::string> examine_status;
  std::optional<std::string> examine_obj;
  std::optional<std::string> examine_final;
  std::optional<std::string> examine_user;  // who asked for the pending request (he alone may withdraw it)
  std::optional<std::string> high_setting;
  std::optional<std::string> old_pwd_list;  // past passwords in stored form
  CORE_ENTITY_ROW(User)
};

// Password expiry: whether it applies and after how many seconds.
struct PwdExpireConfig {
  bool has_pwd_expire = false;
  int64_t pwd_expire = 0;
  CORE_ENTITY_RECORD(PwdExpireConfig)
};

// The keys both user forms share.
struct UserSchemaBase {
  std::string id;
  std::string name;
  // Read from requests (a new password) and copied into the row; never written into JSON, never filled from a row
  // in the typed form.
  std::string password;
  // Request-only keys: never converted, and written into JSON only as "" so that a request's passwords never travel
  // on in an answer, a log entry or a member copy.
  std::string old_password;
  std::string new_password;
  std::string password2;
  std::optional<bool> is_super;
  std::optional<bool> is_share;
  std::vector<std::string> roles_ids;
  std::vector<Ptr<RoleSchema>> roles;
  std::vector<std::string> department_ids;
  std::vector<Ptr<DeptSchema>> department;
  std::string email;
  std::string type;
  std::string openid;
  std::string open_name;
  std::string nick_name;
  std::string dduserid;
  std::string phone;
  std::optional<std::vector<std::string>> permission;
  std::string timeout_time_use;
  std::string create_time;
  std::optional<bool> admin_access;
  Json page_setting;
  Json extra;
  std::string industry;
  std::string remark;
  std::optional<bool> only_node;
  std::optional<int64_t> expire_use;
  std::optional<int64_t> expires;
  Json dashboard;
  Json start_time;
  std::optional<bool> no_child_dept;
  std::optional<bool> disabled;
  std::optional<bool> binddingtalk;
  Json mainmenu;
  std::string share_user_type;
  Json warning_filter;
  std::string no_op_timeouttime;
  std::string no_op_timeouttime_admin;
  std::string pwd_timeouttime;
  std::optional<PwdExpireConfig> pwd_expire_config;
  Json pwd_expire_config_setting;
  std::string error_login_timeouttime;
  std::string error_login_timeouttime_admin;
  Json custom;
  Json settings;
  std::optional<bool> bindwechatee;
  std::string wechateeuserid;
  Json table_fields_setting;
  Json table_size_setting;
  std::string status;
  std::optional<bool> is_first_login;
  std::optional<std::vector<std::string>> all_permission;
  std::string sleep_timeouttime;
  std::string examine_type;
  std::string examine_status;
  Json examine_obj;
  std::string examine_final;
  Json high_setting;
};

// The API form of a user. It never carries the stored password or the password history: replies, cache entries,
// member copies and log entries are made from it.
struct UserSchema : UserSchemaBase {
  std::optional<std::vector<GeneralTable>> table_setting;
  std::optional<std::vector<DataSetting>> table_data_setting;
  CORE_ENTITY_FORM(UserSchema, User)
};

// The untyped form for the user service's own use: the managed tables and records stay plain objects, and it
// carries the stored password and the password history. Answer clients and the operation log with PublicJson.
struct UserSchemaNoStruct : UserSchemaBase {
  Json table_setting;
  Json table_data_setting;
  std::optional<std::vector<std::string>> old_pwd_list;
  CORE_ENTITY_FORM(UserSchemaNoStruct, User)
  // The JSON without `password`, the request-only passwords and `oldPwdList`.
  Json PublicJson() const;
};

// Link table "user_role": the user holds the role.
struct UserRole {
  uint64_t id = 0;
  std::string user_id;
  std::string role_id;
  CORE_ENTITY_ROW(UserRole)
};

// Link table "user_dept": the user belongs to the department record of a department-type table.
struct UserDept {
  uint64_t id = 0;
  std::string user_id;
  std::string dept_id;
  std::string table_id;
  CORE_ENTITY_ROW(UserDept)
};

}  // namespace core::entity
