/*
 * Describes roles three ways: the columns of table "role", the JSON keys of the role form, and the
 * conversion between form and row. The macros at the end hand these builders to Role and
 * RoleSchema, so a new stored field needs a member in both structs and an entry in each builder.
 * The users of a role have no column here; user.h is included because encoding the attached users
 * calls ToRowJson, which needs the complete User.
 */
#include "entity/role.h"

#include "entity/user.h"

namespace core::entity {
namespace {

RowTable<Role> RoleColumns() {
  using R = Role;
  RowTable<R> t("role");
  // Without a size, keyed texts (id, name) become 191-character strings, while unkeyed ones such
  // as permission become long text. As a required text, name defaults to the empty text, and its
  // unique index lets only one role hold that.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "角色唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "角色名称")
      .Col(&R::description, "description", Text(), "角色描述")
      .Attached(&R::user_ids, "userIds")
      .Attached(&R::users, "users")
      .Col(&R::permission, "permission", Text(), "角色管理的权限")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&R::dashboard, "dashboard", Text(), "画面id")
      .Col(&R::disabled, "disabled", Boolean(), "是否禁用")
      .Col(&R::mainmenu, "mainmenu", Text(), "主页菜单配置")
      .Col(&R::is_black_list, "isBlackList", Boolean(), "黑名单权限")
      .Col(&R::high_setting, "highSetting", Text(), "安全区配置")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<RoleSchema> Json_() {
  using S = RoleSchema;
  JsonTable<S> t("RoleSchema");
  t("id", &S::id)("name", &S::name)("description", &S::description)("userIds", &S::user_ids)("users", &S::users)(
      "permission", &S::permission)("createTime", &S::create_time)("dashboard", &S::dashboard, kObj)(
      "disabled", &S::disabled)("mainmenu", &S::mainmenu, kList)("isBlackList", &S::is_black_list)(
      "highSetting", &S::high_setting, kObj)("i18nProp", &S::i18n_prop, kObj);
  return t;
}

const Converter<RoleSchema, Role>& RoleConv() {
  using S = RoleSchema;
  using R = Role;
  // Built on the first call, which the language makes thread-safe; the static storage keeps the
  // returned reference valid.
  static const Converter<S, R> c = [] {
    Converter<S, R> c("roleSchema", "role");
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Optional(&S::description, &R::description)
        .JsonText(&S::permission, &R::permission, "permission")
        .JsonText(&S::dashboard, &R::dashboard, "dashboard", kObj)
        .JsonText(&S::high_setting, &R::high_setting, "HighSetting", kObj)
        .Value(&S::disabled, &R::disabled)
        .Value(&S::is_black_list, &R::is_black_list)
        .CreateTime(&S::create_time, &R::create_time)
        .RelList(&S::users, &S::user_ids, &R::users, &R::user_ids, "user")
        .JsonText(&S::mainmenu, &R::mainmenu, "mainmenu", kList)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj);
    return c;
  }();
  return c;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(Role, "role", RoleColumns)
CORE_ENTITY_FORM_IMPL(RoleSchema, Role, RoleConv, Json_)

}  // namespace core::entity
