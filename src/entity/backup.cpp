/*
 * Maps backups, recurring backup plans and the archive and delete plans to their tables, and most
 * of them to an API form as well. A column builder describes the row, a key table the JSON, and a
 * converter carries values between the two, encoding nested parts as JSON text. Item and Cycle are
 * small JSON records with no table; they are nested in the forms and end up in text columns. The
 * two warning plans share one column template and get only a row here. The macro lines at the end
 * attach the builders to their types.
 */
#include "entity/backup.h"

namespace core::entity {
namespace {

JsonTable<Item> ItemJson() {
  JsonTable<Item> t("Item");
  // kAlways writes a key even when its value is empty, so the encoded item names all four parts,
  // including those not chosen. Without the flag an unselected part would be missing from the
  // text, and a reader could not tell it from one that was never known.
  t("fileServer", &Item::file_server, kAlways)("html", &Item::html, kAlways)("mongodb", &Item::mongodb, kAlways)(
      "influxdb", &Item::influxdb, kAlways);
  return t;
}

JsonTable<Cycle> CycleJson() {
  JsonTable<Cycle> t("Cycle");
  // Both keys are kept for the same reason: a count of 0 still appears next to its unit.
  t("count", &Cycle::count, kAlways)("unit", &Cycle::unit, kAlways);
  return t;
}

RowTable<Backup> BackupColumns() {
  using R = Backup;
  RowTable<R> t("backup");
  // Backup names are required but may repeat, unlike the plan names further down, which are
  // unique. tableIds, tableTitles and item are text columns that hold encoded JSON, so a query
  // sees them as plain strings. projectId is a column only: neither the JSON keys nor the
  // converter mention it, so code that makes a row from a form sets it separately.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "备份唯一标识")
      .Col(&R::name, "name", Text().NotNull(), "备份名称")
      .Col(&R::status, "status", Text(), "状态")
      .Col(&R::type, "type", Text(), "类型(export/import)")
      .Col(&R::log, "log", Text(), "日志")
      .Col(&R::path, "path", Text(), "路径")
      .Col(&R::table_ids, "tableIds", Text(), "工作表id列表")
      .Col(&R::table_titles, "tableTitles", Text(), "工作表标题列表")
      .Col(&R::project_id, "projectId", Text(), "项目ID")
      .Col(&R::item, "item", Text(), "备份项目")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&R::update_time, "updateTime", TimeCol().UpdateTime(), "修改时间");
  return t;
}

JsonTable<BackupSchema> BackupJson() {
  using S = BackupSchema;
  JsonTable<S> t("BackupSchema");
  // The path, the two table lists and both times stay in the output when empty, so a client finds
  // these keys in each backup. The remaining keys carry no such flag.
  t("id", &S::id)("name", &S::name)("status", &S::status)("type", &S::type)("log", &S::log)(
      "path", &S::path, kAlways)("tableIds", &S::table_ids, kAlways)("tableTitles", &S::table_titles, kAlways)(
      "createTime", &S::create_time, kAlways)("updateTime", &S::update_time, kAlways)("item", &S::item);
  return t;
}

const Converter<BackupSchema, Backup>& BackupConv() {
  using S = BackupSchema;
  using R = Backup;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("backupSchema", "backup");
    // Each Words pair holds the message for a failed encoding first and for a failed decoding
    // second, with {} taking the cause. If the stored tableIds text cannot be parsed, the error
    // reads "backup field tableIds unmarshal err, " followed by the parser's reason. Swapping the
    // two strings would still compile but report the wrong direction. updateTime goes through the
    // same CreateTime step as createTime, so both times are converted alike.
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Copied(&S::status, &R::status)
        .Copied(&S::type, &R::type)
        .Copied(&S::log, &R::log)
        .Copied(&S::path, &R::path)
        .JsonText(&S::table_ids, &R::table_ids,
                  Words("tableIds field marshal err, {}", "backup field tableIds unmarshal err, {}"))
        .JsonText(&S::table_titles, &R::table_titles,
                  Words("tableTitles field marshal err, {}", "backup field tableTitles unmarshal err, {}"))
        .JsonText(&S::item, &R::item, Words("item field marshal err, {}", "backup field item unmarshal err, {}"))
        .CreateTime(&S::create_time, &R::create_time)
        .CreateTime(&S::update_time, &R::update_time);
    return c;
  }();
  return c;
}

RowTable<BackupCycle> CycleColumns() {
  using R = BackupCycle;
  RowTable<R> t("backup_cycle");
  // The plan name is unique across the table, so a second plan of the same name is refused by the
  // database even if no earlier check caught it. item and cycle hold the JSON text of the two
  // nested records.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "周期备份唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "周期备份名称")
      .Col(&R::file_name, "fileName", Text(), "文件名称")
      .Col(&R::item, "item", Text(), "周期备份项目")
      .Col(&R::cycle, "cycle", Text(), "周期备份次数单位配置")
      .Col(&R::disable, "disable", Boolean(), "禁用")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<BackupCycleSchema> CycleFormJson() {
  using S = BackupCycleSchema;
  JsonTable<S> t("BackupCycleSchema");
  t("id", &S::id)("name", &S::name)("fileName", &S::file_name)("disable", &S::disable)("item", &S::item)(
      "cycle", &S::cycle)("i18nProp", &S::i18n_prop, kObj);
  return t;
}

const Converter<BackupCycleSchema, BackupCycle>& CycleConv() {
  using S = BackupCycleSchema;
  using R = BackupCycle;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("backupCycleSchema", "backupCycle");
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Copied(&S::file_name, &R::file_name)
        // The switch is always written, false included, so that a plan can be switched back on.
        .Custom(
            [](const S& s, R& r) {
              // This runs on each conversion to a row, whatever else the form carries, so a
              // partial form also brings its own value of disable along.
              r.disable = s.disable;
              return Ok();
            },
            [](const R& r, S& s) {
              // A NULL column leaves the form's value as it was; the test also guards the
              // dereference, which is undefined on an empty optional.
              if (r.disable) s.disable = *r.disable;
              return Ok();
            })
        .JsonText(&S::item, &R::item, Words("item field marshal err, {}", "backupCycle field item unmarshal err, {}"))
        .JsonText(&S::cycle, &R::cycle,
                  Words("cycle field marshal err, {}", "backupCycle field cycle unmarshal err, {}"))
        .JsonText(&S::i18n_prop, &R::i18n_prop,
                  Words("cycle field I18nProp err, {}", "backupCycle field I18nProp err, {}"), kObj);
    return c;
  }();
  return c;
}

RowTable<ArchiveTableDataSetting> ArchiveTableColumns() {
  using R = ArchiveTableDataSetting;
  RowTable<R> t("archive_table_data_setting");
  // The condition, the front-end settings and the translations are JSON kept in text columns.
  // Unlike the backup plan above, the switch here is nullable and passes through unchanged, so an
  // unset one is not turned into false.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "归档配置唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "归档配置名称")
      .Col(&R::interval, "interval", Integer(), "归档周期")
      .Col(&R::disable, "disable", Boolean(), "是否禁用")
      .Col(&R::query, "query", Text(), "归档条件")
      .Col(&R::table, "table", Text(), "归档工作表")
      .Col(&R::settings, "settings", Text(), "前端配置")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<ArchiveTableDataSettingSchema> ArchiveTableJson() {
  using S = ArchiveTableDataSettingSchema;
  JsonTable<S> t("ArchiveTableDataSettingSchema");
  t("id", &S::id)("name", &S::name)("interval", &S::interval)("table", &S::table)("disable", &S::disable)(
      "query", &S::query, kObj)("settings", &S::settings, kObj)("i18nProp", &S::i18n_prop, kObj);
  return t;
}

// The plan converters name the API form in both directions.
const Converter<ArchiveTableDataSettingSchema, ArchiveTableDataSetting>& ArchiveTableConv() {
  using S = ArchiveTableDataSettingSchema;
  using R = ArchiveTableDataSetting;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("archiveTableDataSettingSchema", "archiveTableDataSettingSchema");
    // Only settings carries kNonEmptyOnly: settings of {} are not stored, while query and i18nProp
    // are not subject to that rule. Adding the flag to query would change what happens when a
    // client sends an empty condition.
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Value(&S::interval, &R::interval)
        .Optional(&S::table, &R::table)
        .JsonText(&S::query, &R::query, "Query", kObj)
        .Value(&S::disable, &R::disable)
        .JsonText(&S::settings, &R::settings, "settings", kObj | kNonEmptyOnly)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj);
    return c;
  }();
  return c;
}

RowTable<DeleteTableDataSetting> DeleteTableColumns() {
  using R = DeleteTableDataSetting;
  RowTable<R> t("delete_table_data_setting");
  // Has the columns of the archive plan plus hasArchive and duration. A column added to one plan
  // for both uses has to be added to the other by hand, as the two tables share no builder.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "删除配置唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "删除配置名称")
      .Col(&R::interval, "interval", Integer(), "删除周期")
      .Col(&R::disable, "disable", Boolean(), "是否禁用")
      .Col(&R::has_archive, "hasArchive", Boolean(), "是否删除归档的工作表记录")
      .Col(&R::query, "query", Text(), "归档条件")
      .Col(&R::table, "table", Text(), "删除工作表记录工作表")
      .Col(&R::settings, "settings", Text(), "前端配置")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp")
      .Col(&R::duration, "duration", Integer(), "保留时长");
  return t;
}

JsonTable<DeleteTableDataSettingSchema> DeleteTableJson() {
  using S = DeleteTableDataSettingSchema;
  JsonTable<S> t("DeleteTableDataSettingSchema");
  t("id", &S::id)("name", &S::name)("interval", &S::interval)("table", &S::table)("disable", &S::disable)(
      "query", &S::query, kObj)("hasArchive", &S::has_archive)("settings", &S::settings, kObj)(
      "i18nProp", &S::i18n_prop, kObj)("duration", &S::duration);
  return t;
}

const Converter<DeleteTableDataSettingSchema, DeleteTableDataSetting>& DeleteTableConv() {
  using S = DeleteTableDataSettingSchema;
  using R = DeleteTableDataSetting;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("deleteTableDataSettingSchema", "deleteTableDataSettingSchema");
    // The steps mirror the archive plan's, with hasArchive and duration passed through by Value. A
    // new field needs a step here as well as a column and a JSON key; with the step left out, it
    // would be accepted in the form and not reach the row.
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Value(&S::interval, &R::interval)
        .JsonText(&S::query, &R::query, "Query", kObj)
        .Optional(&S::table, &R::table)
        .Value(&S::disable, &R::disable)
        .Value(&S::has_archive, &R::has_archive)
        .JsonText(&S::settings, &R::settings, "settings", kObj | kNonEmptyOnly)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj)
        .Value(&S::duration, &R::duration);
    return c;
  }();
  return c;
}

// The warning plans share their columns; the clean-up plan has its own comments and hasArchive.
template <class R>
RowTable<R> WarningPlanColumns(const char* table, bool cleanup) {
  // The type R decides which columns exist, while cleanup only picks the column comments. The two
  // are independent, so a caller has to pass a flag that matches its type; a mismatch would
  // compile and merely label the columns wrongly. The switch column is "disabled" here, not
  // "disable" as in the table-data plans.
  RowTable<R> t(table);
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), cleanup ? "删除配置唯一标识" : "归档配置唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), cleanup ? "删除配置名称" : "归档配置名称")
      .Col(&R::range, "range", Text(), cleanup ? "删除范围类型" : "归档范围类型")
      .Col(&R::type, "type", Text(), cleanup ? "删除报警类型" : "归档报警类型")
      .Col(&R::interval, "interval", Integer(), cleanup ? "删除周期" : "归档周期")
      .Col(&R::disabled, "disabled", Boolean(), "是否禁用");
  // The test looks for the member itself, so R needs no flag or specialisation. For a type without
  // has_archive the statement is discarded at compile time, which works because R is a template
  // parameter. It stands between two chains because a condition cannot sit inside one.
  if constexpr (requires { &R::has_archive; }) t.Col(&R::has_archive, "hasArchive", Boolean(), "是否删除归档的报警");
  // The chain resumes on the same table, so hasArchive, where present, comes after "disabled" and
  // before "status". With it the table has 16 columns, without it 15.
  t.Col(&R::status, "status", Text(), "确认状态")
      .Col(&R::processed, "processed", Text(), "处理状态")
      .Col(&R::department, "department", Text(), cleanup ? "删除报警部门" : "归档报警部门")
      .Col(&R::table, "table", Text(), cleanup ? "删除报警工作表" : "归档报警工作表")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp")
      .Col(&R::table_data, "tableData", Text(), "表记录条件")
      .Col(&R::department_filter, "departmentFilter", Text(), "或查询")
      .Col(&R::condition, "condition", Text(), "选择条件")
      .Col(&R::duration, "duration", Integer(), "保留时长");
  return t;
}
RowTable<ArchiveSetting> ArchiveSettingColumns() {
  return WarningPlanColumns<ArchiveSetting>("archive_setting", false);
}
RowTable<DeleteSetting> DeleteSettingColumns() { return WarningPlanColumns<DeleteSetting>("delete_setting", true); }

}  // namespace

// The table names repeat those given to the column builders and have to stay equal to them. A form
// line also names its row type, converter and key table in that order, while Item and Cycle need a
// key table alone.
CORE_ENTITY_RECORD_IMPL(Item, ItemJson)
CORE_ENTITY_RECORD_IMPL(Cycle, CycleJson)
CORE_ENTITY_ROW_IMPL(Backup, "backup", BackupColumns)
CORE_ENTITY_FORM_IMPL(BackupSchema, Backup, BackupConv, BackupJson)
CORE_ENTITY_ROW_IMPL(BackupCycle, "backup_cycle", CycleColumns)
CORE_ENTITY_FORM_IMPL(BackupCycleSchema, BackupCycle, CycleConv, CycleFormJson)
CORE_ENTITY_ROW_IMPL(ArchiveTableDataSetting, "archive_table_data_setting", ArchiveTableColumns)
CORE_ENTITY_FORM_IMPL(ArchiveTableDataSettingSchema, ArchiveTableDataSetting, ArchiveTableConv, ArchiveTableJson)
CORE_ENTITY_ROW_IMPL(DeleteTableDataSetting, "delete_table_data_setting", DeleteTableColumns)
CORE_ENTITY_FORM_IMPL(DeleteTableDataSettingSchema, DeleteTableDataSetting, DeleteTableConv, DeleteTableJson)
CORE_ENTITY_ROW_IMPL(ArchiveSetting, "archive_setting", ArchiveSettingColumns)
CORE_ENTITY_ROW_IMPL(DeleteSetting, "delete_setting", DeleteSettingColumns)

}  // namespace core::entity
