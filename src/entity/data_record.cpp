#include "entity/data_record.h"

#include "entity/user.h"

namespace core::entity {
namespace {

RowTable<DataRecord> DataRecordColumns() {
  using R = DataRecord;
  RowTable<R> t("data_record");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "查询记录唯一标识")
      .Col(&R::name, "name", Text().NotNull(), "查询记录名称")
      .Col(&R::params, "params", Text(), "查询记录请求参数")
      .Col(&R::filter, "filter", Text(), "查询记录过滤配置")
      .Col(&R::permission, "permission", Text(), "过滤权限配置")
      .Col(&R::permission_type, "permissionType", Text(), "过滤权限类型")
      .Col(&R::creator_id, "creator", Text(24).Index(), "用户ID", "creatorID")
      .Attached(&R::creator, "creator")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&R::type, "type", Text(), "查询记录类型")
      .Col(&R::settings, "settings", Text(), "查询参数配置")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<DataRecordPermissionSchema> PermissionJson() {
  using T = DataRecordPermissionSchema;
  JsonTable<T> t("DataRecordPermissionSchema");
  t("department", &T::department, kOmitNull)("user", &T::user)("permissionType", &T::permission_type);
  return t;
}

JsonTable<DataRecordSchema> DataRecordFormJson() {
  using S = DataRecordSchema;
  JsonTable<S> t("DataRecordSchema");
  t("id", &S::id)("name", &S::name)("params", &S::params, kObj)("filter", &S::filter, kObj)(
      "permission", &S::permission)("permissionType", &S::permission_type)("creator", &S::creator)(
      "createTime", &S::create_time)("type", &S::type)("settings", &S::settings, kObj)(
      "i18nProp", &S::i18n_prop, kObj);
  return t;
}

const Converter<DataRecordSchema, DataRecord>& DataRecordConv() {
  using S = DataRecordSchema;
  using R = DataRecord;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("dataRecordSchema", "dataRecord");
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        // Every saved query read back carries a sharing configuration.
        .Custom({},
                [](const R&, S& s) {
                  s.permission = DataRecordPermissionSchema{};
                  return Ok();
                })
        .JsonText(&S::params, &R::params, Words("{}", "params"), kObj | kEmptyWhenAbsent)
        .JsonText(&S::filter, &R::filter, Words("{}", "filter"), kObj | kEmptyWhenAbsent)
        .Ref(&S::creator, &R::creator_id, &R::creator, "creator")
        .Optional(&S::type, &R::type)
        .Optional(&S::permission_type, &R::permission_type)
        .TimeText(&S::create_time, &R::create_time, "{}")
        .JsonText(&S::settings, &R::settings, Words("{}", "settings"), kObj | kEmptyWhenAbsent)
        .JsonText(&S::permission, &R::permission, Words("{}", "Permission"))
        .JsonText(&S::i18n_prop, &R::i18n_prop, Words("dataRecord field I18nProp err, {}", "I18nProp"), kObj);
    return c;
  }();
  return c;
}

RowTable<DataRecordDeptPermission> DeptColumns() {
  using R = DataRecordDeptPermission;
  RowTable<R> t("data_record_dept");
  t.Col(&R::id, "id", Serial(), "", "ID")
      .Col(&R::data_record_id, "dataRecordId", Text().NotNull().UniqueIx("ix_data_record_dept"), "记录唯一标识")
      .Col(&R::department_id, "departmentId", Text().NotNull().UniqueIx("ix_data_record_dept"), "部门唯一标识");
  return t;
}

RowTable<DataRecordUserPermission> DataRecordUserColumns() {
  using R = DataRecordUserPermission;
  RowTable<R> t("data_record_user");
  t.Col(&R::id, "id", Serial(), "", "ID")
      .Col(&R::data_record_id, "dataRecordId", Text().NotNull().UniqueIx("ix_data_record_user"), "记录唯一标识")
      .Col(&R::user_id, "userId", Text().NotNull().UniqueIx("ix_data_record_user"), "用户唯一标识");
  return t;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(DataRecord, "data_record", DataRecordColumns)
CORE_ENTITY_RECORD_IMPL(DataRecordPermissionSchema, PermissionJson)
CORE_ENTITY_FORM_IMPL(DataRecordSchema, DataRecord, DataRecordConv, DataRecordFormJson)
CORE_ENTITY_ROW_IMPL(DataRecordDeptPermission, "data_record_dept", DeptColumns)
CORE_ENTITY_ROW_IMPL(DataRecordUserPermission, "data_record_user", DataRecordUserColumns)

}  // namespace core::entity
