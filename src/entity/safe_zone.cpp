/*
 * Holds the column, JSON and conversion descriptions of safe zones and scripts, and the column
 * description of records. SafeZone and ScriptSetting each pair a row with a form through a
 * converter, whereas Record is registered here as a row only.
 */
#include "entity/safe_zone.h"

#include "entity/dept.h"
#include "entity/table.h"
#include "entity/user.h"

namespace core::entity {
namespace {

RowTable<SafeZone> ZoneColumns() {
  using R = SafeZone;
  RowTable<R> t("safezone");
  // num is nullable and has no index, so several zones may share one value.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "安全区唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "安全区名称")
      .Col(&R::num, "num", Float(), "安全值")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<SafeZoneSchema> ZoneJson() {
  using S = SafeZoneSchema;
  JsonTable<S> t("SafeZoneSchema");
  t("id", &S::id)("name", &S::name)("num", &S::num)("i18nProp", &S::i18n_prop, kObj);
  return t;
}

const Converter<SafeZoneSchema, SafeZone>& ZoneConv() {
  using S = SafeZoneSchema;
  using R = SafeZone;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("safeZoneSchema", "safeZone");
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Value(&S::num, &R::num)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj);
    return c;
  }();
  return c;
}

RowTable<ScriptSetting> ScriptColumns() {
  using R = ScriptSetting;
  RowTable<R> t("script_setting");
  // content has no key and so becomes long text; putting an index on it would narrow it to the 191
  // characters that id and name get.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "脚本唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "脚本名称")
      .Col(&R::content, "content", Text(), "content")
      .Col(&R::description, "description", Text(), "description")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<ScriptSettingSchema> ScriptJson() {
  using S = ScriptSettingSchema;
  JsonTable<S> t("ScriptSettingSchema");
  t("id", &S::id)("name", &S::name)("content", &S::content)("description", &S::description)(
      "i18nProp", &S::i18n_prop, kObj);
  return t;
}

const Converter<ScriptSettingSchema, ScriptSetting>& ScriptConv() {
  using S = ScriptSettingSchema;
  using R = ScriptSetting;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("scriptSettingSchema", "scriptSetting");
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Optional(&S::content, &R::content)
        .Optional(&S::description, &R::description)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj);
    return c;
  }();
  return c;
}

// The table and user columns are declared with 24 characters, while tableData, indexed but without
// a size, gets 191. time becomes the model's create-time column.
RowTable<Record> SafeZoneRecordColumns() {
  using R = Record;
  RowTable<R> t("record");
  // The row's own JSON form writes the columns first and then the attached fields into the same
  // object. The three reference columns therefore need a row key of their own: a record of table
  // t1 is stored with "table" = t1, but its JSON has "tableID" = t1 beside the attached "table".
  // Without that key the attached value would overwrite the id. Reading the JSON back fills
  // columns only, so attached fields are not restored.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "资产记录标识")
      .Attached(&R::department_ids, "departmentIds")
      .Attached(&R::department, "department")
      .Col(&R::time, "time", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&R::data, "data", Text(), "操作内容")
      .Col(&R::type, "type", Text(), "资产记录类型")
      .Col(&R::table_id, "table", Text(24).Index(), "工作表ID", "tableID")
      .Attached(&R::table, "table")
      .Col(&R::table_data_id, "tableData", Text().Index(), "工作表记录ID", "tableDataID")
      .Attached(&R::table_data, "tableData")
      .Col(&R::user_id, "user", Text(24).Index(), "用户ID", "userID")
      .Attached(&R::user, "user");
  return t;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(SafeZone, "safezone", ZoneColumns)
CORE_ENTITY_FORM_IMPL(SafeZoneSchema, SafeZone, ZoneConv, ZoneJson)
CORE_ENTITY_ROW_IMPL(ScriptSetting, "script_setting", ScriptColumns)
CORE_ENTITY_FORM_IMPL(ScriptSettingSchema, ScriptSetting, ScriptConv, ScriptJson)
CORE_ENTITY_ROW_IMPL(Record, "record", SafeZoneRecordColumns)

}  // namespace core::entity
