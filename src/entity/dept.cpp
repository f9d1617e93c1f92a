/*
 * Maps a department between its "dept" row, its JSON keys and two API forms that differ only in
 * how they hold the data scopes. One template builds the key table and another the converter for
 * both forms, so a change to a shared field reaches both. The macros at the end bind these
 * functions to the types.
 */
#include "entity/dept.h"

#include "entity/user.h"

namespace core::entity {
namespace {

RowTable<Dept> DeptColumns() {
  using R = Dept;
  RowTable<R> t("dept");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "部门唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "部门名称")
      .Col(&R::full_name, "fullName", Text(), "部门全名")
      .Col(&R::data_setting, "dataSetting", Text(), "工作表记录配置")
      .Col(&R::parent, "parent", Text(), "父级部门")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&R::modify_time, "modifyTime", TimeCol().UpdateTime(), "修改时间")
      .Attached(&R::user_ids, "userIds")
      .Attached(&R::users, "users")
      .Attached(&R::parent_obj, "parentObj");
  return t;
}

template <class S>
JsonTable<S> FormJson(const char* name, unsigned data_setting) {
  using B = DeptSchemaBase;
  JsonTable<S> t(name);
  t("id", &B::id)("name", &B::name)("fullName", &B::full_name)("dataSetting", &S::data_setting, data_setting)(
      "userIds", &B::user_ids)("users", &B::users)("parentId", &B::parent_id)("parent", &B::parent, kOmitNull)(
      "createTime", &B::create_time)("modifyTime", &B::modify_time);
  return t;
}

template <class S>
Converter<S, Dept> DeptBuildConverter() {
  using B = DeptSchemaBase;
  using R = Dept;
  // The untyped form holds the scopes as plain Json and needs the list kind here, as in
  // DeptUntypedJson; the typed vector needs no flag.
  constexpr unsigned kind = std::is_same_v<S, DeptSchemaNoStruct> ? kList : 0u;
  Converter<S, R> c("deptSchema", "dept");
  c.Copied(&B::id, &R::id).Copied(&B::name, &R::name).Optional(&B::full_name, &R::full_name);
  // The parent is taken from an object with a text id only; `parentId` is never read. Reading back, both keys
  // come only with the parent object that a caller attached.
  c.Custom(
      [](const S& s, R& r) {
        // A parent of {"id": "d1", "name": "Sales"} sets the row's parent to "d1" and keeps the
        // whole object. A bare "d1" or {"id": 7} leaves both row fields as they were, without an
        // error.
        if (s.parent.is_object()) {
          auto it = s.parent.find("id");
          if (it != s.parent.end() && it->is_string()) {
            r.parent = it->template get<std::string>();
            r.parent_obj = s.parent;
          }
        }
        return Ok();
      },
      [](const R& r, S& s) {
        // The answered parentId comes from the row's own column, not from the id inside the
        // attached object.
        if (!r.parent_obj.is_null()) {
          s.parent = r.parent_obj;
          s.parent_id = r.parent;
        }
        return Ok();
      });
  c.JsonText(&S::data_setting, &R::data_setting, "dataSetting", kind)
      .RelList(&B::users, &B::user_ids, &R::users, &R::user_ids, "user")
      .CreateTime(&B::create_time, &R::create_time)
      .CreateTime(&B::modify_time, &R::modify_time);
  return c;
}

const Converter<DeptSchema, Dept>& DeptTypedConv() {
  // Built on the first call and then shared by reference.
  static const auto c = DeptBuildConverter<DeptSchema>();
  return c;
}
const Converter<DeptSchemaNoStruct, Dept>& DeptUntypedConv() {
  static const auto c = DeptBuildConverter<DeptSchemaNoStruct>();
  return c;
}
JsonTable<DeptSchema> DeptTypedJson() { return FormJson<DeptSchema>("DeptSchema", 0); }
JsonTable<DeptSchemaNoStruct> DeptUntypedJson() { return FormJson<DeptSchemaNoStruct>("DeptSchemaNoStruct", kList); }

}  // namespace

CORE_ENTITY_ROW_IMPL(Dept, "dept", DeptColumns)
CORE_ENTITY_FORM_IMPL(DeptSchema, Dept, DeptTypedConv, DeptTypedJson)
CORE_ENTITY_FORM_IMPL(DeptSchemaNoStruct, Dept, DeptUntypedConv, DeptUntypedJson)

}  // namespace core::entity
