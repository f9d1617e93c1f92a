/*
 * Describes how table definitions are stored and exchanged, along with the rows that link tables,
 * pages, records and users. Only the table definition has both a row and a form, so it alone needs
 * a converter. The data service operations have JSON keys but no table of their own: they sit
 * inside the form and end up as text in the dataSource column. The remaining types are rows only,
 * and in the link and focus rows a serial id stands beside a named unique index that decides which
 * rows count as duplicates.
 */
#include "entity/table.h"

#include "entity/catalog.h"
#include "entity/dashboard.h"
#include "entity/user.h"

namespace core::entity {
namespace {

RowTable<Table> TableColumns() {
  using R = Table;
  RowTable<R> t("table");
  // dashboard_ids and dashboard are attached and have no column here; the links are rows of
  // table_dashboard. The creator and the catalog do have id columns, which share their names with
  // the attached objects and carry a further name as last argument. order is a float, so a value
  // such as 1.5 fits between 1 and 2 without renumbering.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "工作表唯一标识")
      .Col(&R::title, "title", Text().NotNull(), "工作表标题")
      .Col(&R::schema, "schema", Text(), "字段配置")
      .Col(&R::permission, "permission", Text(), "权限配置")
      .Attached(&R::dashboard_ids, "dashboardIds")
      .Attached(&R::dashboard, "dashboard")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&R::creator_id, "creator", Text(24).Index(), "创建者ID", "creatorID")
      .Attached(&R::creator, "creator")
      .Col(&R::function, "function", Text(), "功能")
      .Col(&R::catalog_id, "catalog", Text(24).Index(), "目录ID", "catalogID")
      .Attached(&R::catalog, "catalog")
      .Col(&R::default_properties, "defaultProperties", Text(), "内置字段配置")
      .Col(&R::order, "order", Float(), "排序")
      .Col(&R::show_field, "showField", Text(), "显示字段")
      .Col(&R::icon, "icon", Text(), "图标")
      .Col(&R::draft, "draft", Text(), "draft")
      .Col(&R::data_source, "dataSource", Text(), "数据接口配置")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp")
      .Col(&R::language_type, "languageType", Text(), "语言选择");
  return t;
}

JsonTable<DataServiceOp> OpJson() {
  using T = DataServiceOp;
  JsonTable<T> t("DataServiceOp");
  // With kAlways an operation that is not set still appears in the output, as an empty string. The
  // member delete_ ends in an underscore because delete is a C++ keyword; its key is plain
  // "delete".
  t("create", &T::create, kAlways)("createMany", &T::create_many, kAlways)("delete", &T::delete_, kAlways)(
      "deleteMany", &T::delete_many, kAlways)("update", &T::update, kAlways)("updateMany", &T::update_many, kAlways)(
      "replace", &T::replace, kAlways)("get", &T::get, kAlways)("getMany", &T::get_many, kAlways)(
      "count", &T::count, kAlways);
  return t;
}

JsonTable<TableSchema> TableFormJson() {
  using S = TableSchema;
  JsonTable<S> t("TableSchema");
  // "function" and "dataSource" have no kObj flag because their members are typed, a list of
  // strings and a DataServiceOp, whereas the flagged ones are free Json. "dashboardIds" and
  // "dashboard" are separate keys, one for the ids and one for the nested page forms.
  t("id", &S::id)("title", &S::title)("schema", &S::schema, kObj)("permission", &S::permission, kObj)(
      "dashboardIds", &S::dashboard_ids)("dashboard", &S::dashboard)("createTime", &S::create_time)(
      "creator", &S::creator)("function", &S::function)("catalog", &S::catalog)(
      "defaultProperties", &S::default_properties, kObj)("order", &S::order)("showField", &S::show_field)(
      "icon", &S::icon)("draft", &S::draft, kObj)("i18nProp", &S::i18n_prop, kObj)(
      "languageType", &S::language_type, kObj)("dataSource", &S::data_source);
  return t;
}

const Converter<TableSchema, Table>& TableConv() {
  using S = TableSchema;
  using R = Table;
  // Built once on first use and returned by reference, so each conversion of a table works from
  // the same immutable set of steps.
  static const Converter<S, R> c = [] {
    Converter<S, R> c("tableSchema", "table");
    // RelList handles the ids and the objects of the linked pages in one step, as both lists
    // describe the same links. JsonText turns typed members into text as well: function, a list of
    // strings, is kept in the row as a single text. The flags differ on purpose between members:
    // function has kFromNonEmptyText, default_properties adds kNonEmptyOnly to kObj, so copying
    // one line for a new member also copies its treatment of empty content.
    c.Copied(&S::id, &R::id)
        .Copied(&S::title, &R::title)
        .Optional(&S::show_field, &R::show_field)
        .Optional(&S::icon, &R::icon)
        // A creator that fails to convert leaves an empty user form; the table is answered all the same.
        .Ref(&S::creator, &R::creator_id, &R::creator, "creator", RefMode::kEmptyOnError)
        .Value(&S::order, &R::order)
        .JsonText(&S::schema, &R::schema, "schema", kObj)
        .JsonText(&S::permission, &R::permission, "permission", kObj)
        .JsonText(&S::data_source, &R::data_source, "dataSource")
        .RelList(&S::dashboard, &S::dashboard_ids, &R::dashboard, &R::dashboard_ids, "dashboard")
        .CreateTime(&S::create_time, &R::create_time)
        .JsonText(&S::function, &R::function, "function", kFromNonEmptyText)
        .Ref(&S::catalog, &R::catalog_id, &R::catalog, "catalog")
        .JsonText(&S::default_properties, &R::default_properties, "DefaultProperties", kObj | kNonEmptyOnly)
        .JsonText(&S::draft, &R::draft, "Draft", kObj)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj)
        .JsonText(&S::language_type, &R::language_type, "LanguageType", kObj);
    return c;
  }();
  return c;
}

RowTable<TableDashboard> DashboardLinkColumns() {
  using R = TableDashboard;
  RowTable<R> t("table_dashboard");
  // Both columns name the same index, so the pair is unique and neither column alone. Table t1 may
  // link to pages d1 and d2, and d1 may also be linked from t2, but a second row (t1, d1) is
  // refused.
  t.Col(&R::id, "id", Serial(), "", "ID")
      .Col(&R::table_id, "tableId", Text().NotNull().UniqueIx("ix_table_dashboard"), "工作表定义唯一标识")
      .Col(&R::dashboard_id, "dashboardId", Text().NotNull().UniqueIx("ix_table_dashboard"), "画面唯一标识");
  return t;
}

RowTable<TableRelations> RelationColumns() {
  using R = TableRelations;
  RowTable<R> t("table_relations");
  // The index spans three columns, including the parent. The rows (t1, k, p1) and (t1, k, p2) can
  // therefore stand side by side: one property may refer to two parent tables, and only an exact
  // repeat is refused.
  t.Col(&R::id, "id", Serial(), "", "ID")
      // The ids of definitions, as wide as the `table.id` key they refer to.
      .Col(&R::table_id, "tableId", Text(kKeyedTextSize).NotNull().UniqueIx("ix_table_relations"), "工作表唯一标识")
      .Col(&R::relate_key, "relateKey", Text().NotNull().UniqueIx("ix_table_relations"), "工作表关联字段标识")
      .Col(&R::parent_table_id, "parentTableId", Text(kKeyedTextSize).NotNull().UniqueIx("ix_table_relations"),
           "父工作表唯一标识");
  return t;
}

RowTable<TableDataParent> ParentColumns() {
  using R = TableDataParent;
  RowTable<R> t("table_record_schema");
  // Child and parent are each named by a table id and a record id, and the index covers all four.
  // A record may thus have several parents, even within one parent table: (t1, r1, t2, p1) and
  // (t1, r1, t2, p2) are both accepted.
  t.Col(&R::id, "id", Serial(), "", "ID")
      .Col(&R::table_id, "tableId", Text().NotNull().UniqueIx("ix_table_data"), "工作表定义唯一标识")
      .Col(&R::table_data_id, "tableDataId", Text().NotNull().UniqueIx("ix_table_data"), "工作表记录唯一标识")
      .Col(&R::table_parent_id, "tableParentId", Text().NotNull().UniqueIx("ix_table_data"),
           "父级工作表定义唯一标识")
      .Col(&R::table_data_parent_id, "tableDataParentId", Text().NotNull().UniqueIx("ix_table_data"),
           "父级工作表记录唯一标识");
  return t;
}

RowTable<TableDataStatusFocus> TableFocusColumns() {
  using R = TableDataStatusFocus;
  RowTable<R> t("table_data_focus");
  // focus is left out of the unique index, so there is at most one row for each user and record.
  // Changing the flag means updating that row; inserting a second one with the other value would
  // break the index.
  t.Col(&R::id, "id", Serial(), "", "ID")
      .Col(&R::table_id, "tableId", Text().NotNull().UniqueIx("ix_table_data_user_focus"), "工作表定义唯一标识")
      .Col(&R::table_data_id, "tableDataId", Text().NotNull().UniqueIx("ix_table_data_user_focus"),
           "工作表记录唯一标识")
      .Col(&R::user_id, "userId", Text().NotNull().UniqueIx("ix_table_data_user_focus"), "用户唯一标识")
      .Col(&R::focus, "focus", Boolean(), "关注状态");
  return t;
}

RowTable<TableRecord> TableRecordColumns() {
  using R = TableRecord;
  RowTable<R> t("table_record");
  // The indexes on tableInfo and tableData are plain ones, so many rows may name the same table or
  // the same asset; only id is unique. Only the fixed columns are declared here, which leaves the
  // function columns to the run-time row type.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "id")
      .Col(&R::table_info_id, "tableInfo", Text().Index(), "关联工作表", "tableInfoID")
      .Attached(&R::table_info, "tableInfo")
      .Col(&R::table_data_id, "tableData", Text().Index(), "关联资产", "tableDataID")
      .Attached(&R::table_data, "tableData");
  return t;
}

}  // namespace

// The macro follows what each type has: ROW takes a column builder, FORM a converter and a key
// builder, and RECORD a key builder alone, as DataServiceOp has no row. Each table name is written
// here and in its column builder, so a rename has to change both.
CORE_ENTITY_ROW_IMPL(Table, "table", TableColumns)
CORE_ENTITY_RECORD_IMPL(DataServiceOp, OpJson)
CORE_ENTITY_FORM_IMPL(TableSchema, Table, TableConv, TableFormJson)
CORE_ENTITY_ROW_IMPL(TableDashboard, "table_dashboard", DashboardLinkColumns)
CORE_ENTITY_ROW_IMPL(TableRelations, "table_relations", RelationColumns)
CORE_ENTITY_ROW_IMPL(TableDataParent, "table_record_schema", ParentColumns)
CORE_ENTITY_ROW_IMPL(TableDataStatusFocus, "table_data_focus", TableFocusColumns)
CORE_ENTITY_ROW_IMPL(TableRecord, "table_record", TableRecordColumns)

}  // namespace core::entity
