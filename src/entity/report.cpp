/*
 * Defines reports and their saved copies from one shared set of columns, JSON keys and conversion
 * steps. Three templates do the work and take the one differing part, the data member with its
 * name and kind, as arguments: a list for a report, an object for a copy. Thin functions below
 * fill in those arguments, and the macros at the end bind the results to the types. A change
 * inside a template therefore affects both tables and both forms. The table of followed reports
 * stands apart and has no form.
 */
#include "entity/report.h"

#include "entity/catalog.h"
#include "entity/table.h"
#include "entity/user.h"

namespace core::entity {
namespace {

// The report columns in order, with the data column (dataList or data) in its place before i18nProp.
template <class R, class C>
RowTable<R> Columns(const char* table, std::optional<std::string> C::*data, const char* data_col,
                    const char* data_comment) {
  using B = ReportRowBase;
  // C is deduced from the member pointer, while the shared columns are named through the base
  // struct; pointers to base members also work on the derived row, which lets one chain serve both
  // tables.
  RowTable<R> t(table);
  // Rules set in this chain hold for both tables, so the unique name applies among copies as well
  // as among reports. The ids of catalog, work table and users are limited to 24 characters.
  t.Col(&B::id, "id", Text().Primary().NotNull().Unique(), "报表唯一标识")
      .Col(&B::name, "name", Text().NotNull().Unique(), "报表名称")
      .Col(&B::interval, "interval", Text(100), "报表周期")
      .Col(&B::interval_num, "interval_num", Integer(), "周期间隔")
      .Col(&B::type, "type", Text(100), "统计类型")
      .Col(&B::report_type, "reportType", Text(100), "报表类型")
      .Col(&B::can_edit, "canEdit", Text(100), "查看可编辑")
      .Col(&B::start_time, "startTime", Text(100), "起始时间")
      .Col(&B::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&B::catalog_id, "catalog", Text(24).Index(), "目录ID", "catalogID")
      .Col(&B::table_info_id, "tableInfo", Text(24).Index(), "工作表ID", "tableInfoID")
      .Col(&B::table_data_id, "tableData", Text().Index(), "工作表记录ID", "tableDataID")
      .Col(&B::table, "table", Text(), "自定义属性")
      .Col(&B::creator_id, "creator", Text(24).Index(), "创建者ID", "creatorID")
      .Col(&B::modify_user_id, "modifyUser", Text(24).Index(), "修改者ID", "modifyUserID")
      .Col(&B::export_user_id, "exportUser", Text(24).Index(), "导出者ID", "exportUserID")
      .Col(&B::print_user_id, "printUser", Text(24).Index(), "打印者ID", "printUserID")
      .Col(&B::modify_time, "modifyTime", TimeCol(), "修改时间")
      .Col(&B::print_time, "printTime", TimeCol(), "打印时间")
      .Col(&B::export_time, "exportTime", TimeCol(), "导出时间")
      .Col(data, data_col, Text(), data_comment)
      .Col(&B::i18n_prop, "i18nProp", Text(), "i18nProp")
      .Attached(&B::catalog, "catalog")
      .Attached(&B::table_info, "tableInfo")
      .Attached(&B::table_data, "tableData")
      .Attached(&B::creator, "creator")
      .Attached(&B::modify_user, "modifyUser")
      .Attached(&B::export_user, "exportUser")
      .Attached(&B::print_user, "printUser");
  return t;
}

// The focus key exists in the JSON only: the columns and the conversion steps leave it out, so
// converting a row never sets it and a value sent in a form is not stored.
template <class S, class C>
JsonTable<S> FormJson(const char* name, Json C::*data, const char* data_key, unsigned data_kind) {
  using B = ReportSchemaBase;
  JsonTable<S> t(name);
  t("id", &B::id)("name", &B::name, kOmitNull)("type", &B::type, kOmitNull)("reportType", &B::report_type, kOmitNull)(
      "catalog", &B::catalog)("tableData", &B::table_data, kObj)("tableInfo", &B::table_info)("focus", &B::focus)(
      "interval", &B::interval, kOmitNull)("interval_num", &B::interval_num)("canEdit", &B::can_edit, kOmitNull)(
      "startTime", &B::start_time, kOmitNull)("createTime", &B::create_time)("table", &B::table, kObj)(
      "creator", &B::creator)("modifyUser", &B::modify_user)("exportUser", &B::export_user)(
      "printUser", &B::print_user)("modifyTime", &B::modify_time)("printTime", &B::print_time)(
      "exportTime", &B::export_time)(data_key, data, data_kind)(
      "i18nProp", &B::i18n_prop, kObj);
  return t;
}

// Builds the steps for either pair of form and row. S and R are the concrete types given by the
// caller, while CS and CR are deduced from the two data member pointers.
template <class S, class R, class CS, class CR>
Converter<S, R> Build(const char* form, const char* row, Json CS::*data, std::optional<std::string> CR::*data_col,
                      const char* data_word, unsigned data_kind) {
  using B = ReportSchemaBase;
  using RB = ReportRowBase;
  Converter<S, R> c(form, row);
  // `name` and `startTime` are present texts: written whenever present (also empty), always read back.
  auto present = [](std::optional<std::string> B::*api, std::string RB::*col) {
    // The pair holds the form-to-row function first and the row-to-form one second, in the order
    // that Custom takes them. Both capture the member pointers by value because they live on in
    // the converter after this function has returned.
    return std::pair<typename Converter<S, R>::To, typename Converter<S, R>::From>(
        [api, col](const S& s, R& r) {
          // An absent value leaves the row's text alone, while an empty one replaces it. With "Q1"
          // in the row, a form without a name keeps "Q1" and a form with "" clears it.
          if (s.*api) r.*col = *(s.*api);
          return Ok();
        },
        [api, col](const R& r, S& s) {
          s.*api = r.*col;
          return Ok();
        });
  };
  auto [name_to, name_from] = present(&B::name, &RB::name);
  auto [start_to, start_from] = present(&B::start_time, &RB::start_time);
  c.Copied(&B::id, &RB::id)
      .Custom(name_to, name_from)
      .Value(&B::type, &RB::type)
      .Value(&B::report_type, &RB::report_type)
      .Ref(&B::creator, &RB::creator_id, &RB::creator, "creator")
      .Ref(&B::modify_user, &RB::modify_user_id, &RB::modify_user, "modifyUser")
      .Ref(&B::export_user, &RB::export_user_id, &RB::export_user, "exportUser")
      .Ref(&B::print_user, &RB::print_user_id, &RB::print_user, "printUser")
      // The record id: the text of the record's "id"; reading back shows the attached record only.
      .Custom(
          [](const S& s, R& r) {
            // The two directions of table_data are split: this step writes the id alone, and the
            // kFromOnly step further down reads the attached text. Thus {"id": "r7", "v": 3}
            // stores "r7" and loses the rest. A value that is no object, or has no id, leaves the
            // column as it was.
            if (s.table_data.is_object()) {
              auto it = s.table_data.find("id");
              if (it != s.table_data.end()) r.table_data_id = ToString(*it);
            }
            return Ok();
          },
          {})
      .TimeText(&B::modify_time, &RB::modify_time, "modifyTime")
      .TimeText(&B::export_time, &RB::export_time, "exportTime")
      .TimeText(&B::print_time, &RB::print_time, "printTime")
      .Ref(&B::catalog, &RB::catalog_id, &RB::catalog, "catalog")
      .Ref(&B::table_info, &RB::table_info_id, &RB::table_info, "tableInfo")
      .JsonText(&B::table_data, &RB::table_data, "tableData", kObj | kFromOnly)
      .Value(&B::interval, &RB::interval)
      .Value(&B::interval_num, &RB::interval_num)
      .Value(&B::can_edit, &RB::can_edit)
      .JsonText(&B::table, &RB::table, "table", kObj)
      .TimeText(&B::create_time, &RB::create_time, "createTime")
      .Custom(start_to, start_from)
      .JsonText(data, data_col, data_word, data_kind)
      .JsonText(&B::i18n_prop, &RB::i18n_prop, "I18nProp", kObj);
  return c;
}

// These wrappers fix the template arguments, since the macros at the end take plain function
// names. The data member and its kind appear here and again in the converters below, so both
// places must name the same ones.
RowTable<Report> ReportColumns() { return Columns<Report>("report", &Report::data_list, "dataList", "dataList"); }
RowTable<ReportCopy> CopyColumns() { return Columns<ReportCopy>("report_copy", &ReportCopy::data, "data", "副本数据"); }
JsonTable<ReportSchema> ReportJson() { return FormJson<ReportSchema>("ReportSchema", &ReportSchema::data_list, "dataList", kList); }
JsonTable<ReportCopySchema> CopyJson() {
  return FormJson<ReportCopySchema>("ReportCopySchema", &ReportCopySchema::data, "data", kObj);
}

const Converter<ReportSchema, Report>& ReportConv() {
  // Built on the first call and shared afterwards; C++ guards the initialisation against
  // concurrent first calls. The kind kList matches the one in ReportJson.
  static const auto c = Build<ReportSchema, Report>("reportSchema", "report", &ReportSchema::data_list,
                                                    &Report::data_list, "DataList", kList);
  return c;
}
const Converter<ReportCopySchema, ReportCopy>& CopyConv() {
  // Differs from the report converter in its types, names and data member, and in kObj, because a
  // copy's data is one object and not a list.
  static const auto c = Build<ReportCopySchema, ReportCopy>("reportCopySchema", "reportCopy",
                                                            &ReportCopySchema::data, &ReportCopy::data, "Data", kObj);
  return c;
}

// Report and user share a unique index, so following the same report twice cannot produce two
// rows, while a user may follow many reports and a report may have many followers.
RowTable<ReportStatusFocus> ReportFocusColumns() {
  using R = ReportStatusFocus;
  RowTable<R> t("report_focus");
  t.Col(&R::id, "id", Serial(), "", "ID")
      .Col(&R::report_id, "reportId", Text().NotNull().UniqueIx("ix_report_user_focus"), "报表唯一标识")
      .Col(&R::user_id, "userId", Text().NotNull().UniqueIx("ix_report_user_focus"), "用户唯一标识");
  return t;
}

}  // namespace

// Row types come with their table name and column function, forms with their converter and key
// table. The table names repeat those passed to the column templates and must stay equal to them.
CORE_ENTITY_ROW_IMPL(Report, "report", ReportColumns)
CORE_ENTITY_ROW_IMPL(ReportCopy, "report_copy", CopyColumns)
CORE_ENTITY_FORM_IMPL(ReportSchema, Report, ReportConv, ReportJson)
CORE_ENTITY_FORM_IMPL(ReportCopySchema, ReportCopy, CopyConv, CopyJson)
CORE_ENTITY_ROW_IMPL(ReportStatusFocus, "report_focus", ReportFocusColumns)

}  // namespace core::entity
