/*
 * Maps users between the stored row, two forms and JSON, and defines the tables that link users to
 * roles and departments. The forms, one with typed table settings and one with plain JSON lists,
 * share most of their members through UserSchemaBase, so one JSON helper and one converter
 * template serve both and branch where they differ. A stored user passes through the converter
 * into a form and from there through the key table into JSON; a request takes the opposite way.
 * PublicJson is the last step for an untyped user whose JSON must not carry passwords.
 */
#include "entity/user.h"

#include "entity/dept.h"
#include "entity/role.h"

namespace core::entity {
namespace {

RowTable<User> UserColumns() {
  using R = User;
  RowTable<R> t("user");
  // Roles and departments are attached members without a column type; the links themselves have
  // tables of their own, user_role and user_dept. Many settings are JSON in the forms but text
  // columns here, so the converter has to encode and parse them. That includes startTime, which is
  // a text holding a configuration object, unlike createTime and the timeout columns, which are
  // real times. A new column reaches the forms once BaseJson and UserBuildConverter name it too;
  // examineUser, for instance, is named by neither.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "用户唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "用户名称")
      .Col(&R::password, "password", Text().NotNull(), "用户密码")
      .Col(&R::is_super, "isSuper", Boolean(), "判断用户是否是超级管理员的标志位")
      .Col(&R::is_share, "isShare", Boolean(), "判断用户是否是分享用户")
      .Attached(&R::roles_ids, "rolesIds")
      .Attached(&R::roles, "roles")
      .Attached(&R::department_ids, "departmentIds")
      .Attached(&R::department, "department")
      .Col(&R::table_setting, "tableSetting", Text(), "管理表")
      .Col(&R::table_data_setting, "tableDataSetting", Text(), "管理表记录")
      .Col(&R::email, "email", Text(), "用户邮箱")
      .Col(&R::type, "type", Text(), "类型")
      .Col(&R::openid, "openid", Text(), "用户openid")
      .Col(&R::open_name, "openName", Text(), "用户微信名称")
      .Col(&R::nick_name, "nickName", Text(), "用户微信昵称")
      .Col(&R::dduserid, "dduserid", Text(), "钉钉用户ID")
      .Col(&R::phone, "phone", Text(), "电话信息")
      .Col(&R::industry, "industry", Text(), "行业配置")
      .Col(&R::permission, "permission", Text(), "用户权限")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "用户创建时间")
      .Col(&R::extra, "extra", Text(), "额外属性")
      .Col(&R::remark, "remark", Text(), "备注")
      .Col(&R::only_node, "onlyNode", Boolean(), "仅管理个人资产")
      .Col(&R::expire_use, "expireUse", Integer(), "有效时长(秒)")
      .Col(&R::expires, "expires", Integer(), "旧有效时长(秒)")
      .Col(&R::dashboard, "dashboard", Text(), "画面id")
      .Col(&R::start_time, "startTime", Text(), "有效期起始时间配置")
      .Col(&R::no_child_dept, "noChildDept", Boolean(), "不查看子部门报警数据")
      .Col(&R::disabled, "disabled", Boolean(), "禁用")
      .Col(&R::binddingtalk, "binddingtalk", Boolean(), "绑定钉钉")
      .Col(&R::admin_access, "adminAccess", Boolean(), "adminAccess")
      .Col(&R::page_setting, "pageSetting", Text(), "页配置")
      .Col(&R::mainmenu, "mainmenu", Text(), "主页菜单配置")
      .Col(&R::share_user_type, "shareUserType", Text(), "分享画面类型")
      .Col(&R::timeout_time_use, "timeoutTimeUse", TimeCol(), "分享画面超时时间")
      .Col(&R::warning_filter, "warningFilter", Text(), "报警分组配置")
      .Col(&R::no_op_timeouttime, "noOpTimeouttime", TimeCol(), "不操作预期超时时间")
      .Col(&R::no_op_timeouttime_admin, "noOpTimeouttimeAdmin", TimeCol(), "不操作预期超时时间(中台)")
      .Col(&R::pwd_timeouttime, "pwdTimeouttime", TimeCol(), "强制修改密码预期超时时间")
      .Col(&R::pwd_expire_config, "pwdExpireConfig", Text(), "强制修改密码时长配置")
      .Col(&R::pwd_expire_config_setting, "pwdExpireConfigSetting", Text(), "强制修改密码时长前端配置")
      .Col(&R::error_login_timeouttime, "errorLoginTimeouttime", TimeCol(), "冻结预期超时时间")
      .Col(&R::error_login_timeouttime_admin, "errorLoginTimeouttimeAdmin", TimeCol(), "冻结预期超时时间(中台)")
      .Col(&R::custom, "custom", JsonCol(), "custom")
      .Col(&R::settings, "settings", Text(), "配置")
      .Col(&R::bindwechatee, "bindwechatee", Boolean(), "绑定企业微信")
      .Col(&R::wechateeuserid, "wechateeuserid", Text(), "企业微信用户ID")
      .Col(&R::table_fields_setting, "tableFieldsSetting", Text(), "tableFieldsSetting")
      .Col(&R::table_size_setting, "tableSizeSetting", Text(), "tableSizeSetting")
      .Col(&R::status, "status", Text(), "状态")
      .Col(&R::is_first_login, "isFirstLogin", Boolean(), "是否初次登录")
      .Col(&R::all_permission, "allPermission", Text(), "全部权限")
      .Col(&R::sleep_timeouttime, "sleepTimeouttime", TimeCol(), "sleepTimeouttime")
      .Col(&R::examine_type, "examineType", Text(), "examineType")
      .Col(&R::examine_status, "examineStatus", Text(), "examineStatus")
      .Col(&R::examine_obj, "examineObj", Text(), "examineObj")
      .Col(&R::examine_final, "examineFinal", Text(), "examineFinal")
      .Col(&R::examine_user, "examineUser", Text(), "审核申请人")
      .Col(&R::high_setting, "highSetting", Text(), "安全区配置")
      .Col(&R::old_pwd_list, "oldPwdList", Text(), "历史密码");
  return t;
}

// The JSON keys both forms share.
template <class S>
void BaseJson(JsonTable<S>& t, unsigned password) {
  using B = UserSchemaBase;
  // Keys and members form pairs that often run across a line end, so an edit has to keep each key
  // with the member after it. The flag for the stored password comes from the caller because the
  // two forms treat it differently, while the three other password fields are flagged alike in
  // both. Flags are bits and can be joined, as for examineObj. The keys for the table settings are
  // missing here because their members belong to the derived forms and differ in type.
  t("id", &B::id)("name", &B::name)("password", &B::password, password)("old_password", &B::old_password, kBlank)(
      "new_password", &B::new_password, kBlank)("password2", &B::password2, kBlank)("isSuper", &B::is_super)(
      "isShare", &B::is_share)("rolesIds", &B::roles_ids)("roles", &B::roles)("departmentIds", &B::department_ids)(
      "department", &B::department)("email", &B::email)("type", &B::type)("openid", &B::openid)(
      "openName", &B::open_name)("nickName", &B::nick_name)("dduserid", &B::dduserid)("phone", &B::phone)(
      "permission", &B::permission)("timeoutTimeUse", &B::timeout_time_use)("createTime", &B::create_time)(
      "adminAccess", &B::admin_access)("pageSetting", &B::page_setting, kObj)("extra", &B::extra, kObj)(
      "industry", &B::industry)("remark", &B::remark)("onlyNode", &B::only_node)("expireUse", &B::expire_use)(
      "expires", &B::expires)("dashboard", &B::dashboard, kObj)("startTime", &B::start_time, kObj)(
      "noChildDept", &B::no_child_dept)("disabled", &B::disabled)("binddingtalk", &B::binddingtalk)(
      "mainmenu", &B::mainmenu, kList)("shareUserType", &B::share_user_type)(
      "warningFilter", &B::warning_filter, kList)("noOpTimeouttime", &B::no_op_timeouttime)(
      "noOpTimeouttimeAdmin", &B::no_op_timeouttime_admin)("pwdTimeouttime", &B::pwd_timeouttime)(
      "pwdExpireConfig", &B::pwd_expire_config)("pwdExpireConfigSetting", &B::pwd_expire_config_setting, kObj)(
      "errorLoginTimeouttime", &B::error_login_timeouttime)(
      "errorLoginTimeouttimeAdmin", &B::error_login_timeouttime_admin)("custom", &B::custom, kObj)(
      "settings", &B::settings, kObj)("bindwechatee", &B::bindwechatee)("wechateeuserid", &B::wechateeuserid)(
      "tableFieldsSetting", &B::table_fields_setting, kObj)("tableSizeSetting", &B::table_size_setting, kObj)(
      "status", &B::status)("isFirstLogin", &B::is_first_login)("allPermission", &B::all_permission)(
      "sleepTimeouttime", &B::sleep_timeouttime, kAlways)("examineType", &B::examine_type, kAlways)(
      "examineStatus", &B::examine_status, kAlways)("examineObj", &B::examine_obj, kAlways | kObj)(
      "examineFinal", &B::examine_final, kAlways)("highSetting", &B::high_setting, kObj);
}

JsonTable<UserSchema> UserTypedJson() {
  JsonTable<UserSchema> t("UserSchema");
  BaseJson(t, kNever);  // read from requests only
  // Registered without a kind flag, since these members are typed here; the untyped form marks the
  // same two keys as lists.
  t("tableSetting", &UserSchema::table_setting)("tableDataSetting", &UserSchema::table_data_setting);
  return t;
}

JsonTable<UserSchemaNoStruct> UserUntypedJson() {
  using S = UserSchemaNoStruct;
  JsonTable<S> t("UserSchemaNoStruct");
  // The untyped form travels inside the user service with the stored password; PublicJson drops it.
  BaseJson(t, 0);
  // The list flags match the kList that UserBuildConverter adds for this form, so both layers
  // agree on the kind of value. The password history has a key in this form and none in the typed
  // one, which is why PublicJson has to remove it.
  t("tableSetting", &S::table_setting, kList)("tableDataSetting", &S::table_data_setting, kList)(
      "oldPwdList", &S::old_pwd_list);
  return t;
}

template <class S>
Converter<S, User> UserBuildConverter() {
  using B = UserSchemaBase;
  using R = User;
  // Steers the differences between the two converters. For UserSchema it is false: the password
  // gets kToOnly, so it goes into the row but does not come back, and the table settings get
  // kFromNonEmptyText alone. For UserSchemaNoStruct it is true: the password flag is 0, the table
  // settings also get kList, and the password history step is added. That step sits in an if
  // constexpr, so UserSchema needs no old_pwd_list member.
  constexpr bool kUntyped = std::is_same_v<S, UserSchemaNoStruct>;
  // Steps are registered in the order in which they apply, and one pair depends on it: the default
  // for the password expiry must come before the step that reads its column, or it would replace
  // the stored value. The text given to a step is not always the JSON key, as
  // "ErrorLoginTimeouttime" beside the key "errorLoginTimeouttime" shows, so neither can be
  // derived from the other.
  Converter<S, R> c("userSchema", "user");
  // Ids and the password (stored exactly as the form carries it). Only the untyped form reads it back.
  c.Copied(&B::id, &R::id).Copied(&B::name, &R::name).Copied(&B::password, &R::password, kUntyped ? 0u : kToOnly);
  // The password expiry is present in every converted user; the column overwrites it below.
  c.Custom({}, [](const R&, S& s) {
    // Works from row to form only; the empty first argument leaves the other direction without an
    // action. A user whose column is absent thus still has a configuration with default values.
    s.pwd_expire_config = PwdExpireConfig{};
    return Ok();
  });
  // Optional texts
  c.Optional(&B::email, &R::email)
      .Optional(&B::openid, &R::openid)
      .Optional(&B::open_name, &R::open_name)
      .Optional(&B::nick_name, &R::nick_name)
      .Optional(&B::dduserid, &R::dduserid)
      .Optional(&B::wechateeuserid, &R::wechateeuserid)
      .Optional(&B::phone, &R::phone)
      .Optional(&B::type, &R::type)
      .Optional(&B::remark, &R::remark)
      .Optional(&B::industry, &R::industry)
      .Optional(&B::share_user_type, &R::share_user_type);
  // Times
  c.TimeText(&B::timeout_time_use, &R::timeout_time_use, "timeoutTimeUse")
      .CreateTime(&B::create_time, &R::create_time)
      .TimeText(&B::no_op_timeouttime, &R::no_op_timeouttime, "noOpTimeouttime")
      .TimeText(&B::no_op_timeouttime_admin, &R::no_op_timeouttime_admin, "noOpTimeouttimeAdmin")
      .TimeText(&B::pwd_timeouttime, &R::pwd_timeouttime, "pwdTimeouttime")
      .TimeText(&B::error_login_timeouttime, &R::error_login_timeouttime, "ErrorLoginTimeouttime")
      .TimeText(&B::error_login_timeouttime_admin, &R::error_login_timeouttime_admin, "ErrorLoginTimeouttimeAdmin")
      .TimeText(&B::sleep_timeouttime, &R::sleep_timeouttime, "SleepTimeouttime");
  // 4.-6. approval state and the JSON settings
  c.Optional(&B::examine_type, &R::examine_type)
      .Optional(&B::examine_status, &R::examine_status)
      .Optional(&B::examine_final, &R::examine_final)
      .JsonText(&B::examine_obj, &R::examine_obj, "ExamineObj", kObj)
      .JsonText(&B::high_setting, &R::high_setting, "HighSetting", kObj)
      .JsonText(&B::page_setting, &R::page_setting, "pageSetting", kObj)
      .JsonText(&B::extra, &R::extra, "extra", kObj)
      .JsonText(&B::dashboard, &R::dashboard, "dashboard", kObj)
      .JsonText(&B::start_time, &R::start_time, "startTime", kObj)
      .JsonText(&B::mainmenu, &R::mainmenu, "mainmenu", kList)
      .JsonText(&B::permission, &R::permission, "permission", kNonEmptyOnly)
      .JsonText(&B::all_permission, &R::all_permission, "AllPermission", kNonEmptyOnly)
      .JsonText(&B::warning_filter, &R::warning_filter, "warningFilter", kList);
  // Status and flags
  c.Optional(&B::status, &R::status)
      .Value(&B::is_first_login, &R::is_first_login)
      .Value(&B::is_super, &R::is_super)
      .Value(&B::is_share, &R::is_share)
      .Value(&B::only_node, &R::only_node)
      .Value(&B::no_child_dept, &R::no_child_dept)
      .Value(&B::disabled, &R::disabled)
      .Value(&B::binddingtalk, &R::binddingtalk)
      .Value(&B::bindwechatee, &R::bindwechatee)
      .Value(&B::admin_access, &R::admin_access);
  // Managed tables and records, departments and roles, expiry
  c.JsonText(&S::table_setting, &R::table_setting, "TableSetting", kFromNonEmptyText | (kUntyped ? kList : 0u))
      .JsonText(&S::table_data_setting, &R::table_data_setting, "TableDataSetting",
                kFromNonEmptyText | (kUntyped ? kList : 0u))
      .RelList(&B::department, &B::department_ids, &R::department, &R::department_ids, "department")
      .RelList(&B::roles, &B::roles_ids, &R::roles, &R::roles_ids, "roles")
      .JsonText(&B::pwd_expire_config, &R::pwd_expire_config, "pwdExpireConfig")
      .JsonText(&B::pwd_expire_config_setting, &R::pwd_expire_config_setting, "PwdExpireConfigSetting", kObj)
      .Value(&B::expires, &R::expires)
      .Value(&B::expire_use, &R::expire_use)
      .JsonText(&B::custom, &R::custom, "Custom", kObj);
  // These three report the encoder's own error and read an absent column as an empty object
  c.JsonText(&B::settings, &R::settings, Words("{}", "settings"), kObj | kEmptyWhenAbsent)
      .JsonText(&B::table_fields_setting, &R::table_fields_setting, Words("{}", "TableFieldsSetting"),
                kObj | kEmptyWhenAbsent)
      .JsonText(&B::table_size_setting, &R::table_size_setting, Words("{}", "TableSizeSetting"),
                kObj | kEmptyWhenAbsent);
  // The password history stays with the untyped form
  if constexpr (kUntyped) c.JsonText(&S::old_pwd_list, &R::old_pwd_list, "OldPwdList", kNonEmptyOnly);
  // Members not named in any step stay behind. The fields old_password, new_password and password2
  // are in the JSON table but have no step, so they can arrive with a request yet are not written
  // to the row; code that changes a password has to read them from the form.
  return c;
}

const Converter<UserSchema, User>& UserTypedConv() {
  // One converter for each form type, built on first use and then shared by reference, so the long
  // list of steps is not rebuilt for each conversion.
  static const auto c = UserBuildConverter<UserSchema>();
  return c;
}
const Converter<UserSchemaNoStruct, User>& UserUntypedConv() {
  static const auto c = UserBuildConverter<UserSchemaNoStruct>();
  return c;
}

JsonTable<PwdExpireConfig> PwdJson() {
  using T = PwdExpireConfig;
  JsonTable<T> t("PwdExpireConfig");
  // This is the JSON shape of the pwdExpireConfig member of both forms, whose converter keeps it
  // as text in the user row. Renaming a key therefore affects stored users as well as requests.
  t("hasPwdExpire", &T::has_pwd_expire, kAlways)("pwdExpire", &T::pwd_expire, kAlways);
  return t;
}

RowTable<UserRole> UserRoleColumns() {
  using R = UserRole;
  RowTable<R> t("user_role");
  // Both columns name the same index, so the pair is unique and not each column alone: (u1, r1)
  // and (u1, r2) can exist together, while a second (u1, r1) is refused. Two separate unique
  // indexes would limit a user to one role and a role to one user.
  t.Col(&R::id, "id", Serial(), "", "ID")
      .Col(&R::user_id, "userId", Text().NotNull().UniqueIx("ix_user_role"), "用户唯一标识")
      .Col(&R::role_id, "roleId", Text().NotNull().UniqueIx("ix_user_role"), "角色唯一标识");
  return t;
}

RowTable<UserDept> UserDeptColumns() {
  using R = UserDept;
  RowTable<R> t("user_dept");
  // The index spans three columns here, so the same user and department may occur again under
  // another tableId. Leaving tableId out of the index would make departments from different tables
  // collide when their ids are equal.
  t.Col(&R::id, "id", Serial(), "", "ID")
      .Col(&R::user_id, "userId", Text().NotNull().UniqueIx("ix_user_dept"), "用户唯一标识")
      .Col(&R::dept_id, "departmentId", Text().NotNull().UniqueIx("ix_user_dept"), "部门唯一标识")
      .Col(&R::table_id, "tableId", Text().NotNull().UniqueIx("ix_user_dept"), "部门工作表唯一标识");
  return t;
}

}  // namespace

// Both forms are bound to the same row type, so a user saved through one can be read through the
// other.
CORE_ENTITY_ROW_IMPL(User, "user", UserColumns)
CORE_ENTITY_RECORD_IMPL(PwdExpireConfig, PwdJson)
CORE_ENTITY_FORM_IMPL(UserSchema, User, UserTypedConv, UserTypedJson)
CORE_ENTITY_FORM_IMPL(UserSchemaNoStruct, User, UserUntypedConv, UserUntypedJson)
CORE_ENTITY_ROW_IMPL(UserRole, "user_role", UserRoleColumns)
CORE_ENTITY_ROW_IMPL(UserDept, "user_dept", UserDeptColumns)

Json UserSchemaNoStruct::PublicJson() const {
  // Starts from the complete JSON and works on a copy, so the form keeps its passwords for later
  // use inside the service.
  Json j = ToJson();
  // The names must match the keys in BaseJson and UserUntypedJson exactly, because erasing a key
  // that is not there does nothing and raises no error. The list names what is dropped and
  // everything else passes through, so a new secret member has to be added here as well.
  for (const char* secret : {"password", "old_password", "new_password", "password2", "oldPwdList"}) j.erase(secret);
  return j;
}

}  // namespace core::entity
