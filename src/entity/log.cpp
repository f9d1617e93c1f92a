/*
 * Describes how an operation-log entry is stored, written as JSON and converted between its row
 * and its API form. The column table serves the row, the key table serves the form's JSON, and the
 * converter carries values between the two, in one or both directions per step. Plain fields take
 * one-line steps, while departments, the entry's record and batch records have hand-written ones
 * that may skip or reject input. A new stored field that the API should show needs an entry in all
 * three places. The archive table reuses the row's model under another name, and a small link
 * table joins assets to entries.
 */
#include "entity/log.h"

#include "entity/dashboard.h"
#include "entity/dept.h"
#include "entity/flow.h"
#include "entity/report.h"
#include "entity/role.h"
#include "entity/system_variable.h"
#include "entity/table.h"
#include "entity/user.h"
#include "entity/warning.h"

namespace core::entity {
namespace {

// Col gives a member a column definition, while Attached names a member that has none and holds
// joined or in-memory data. The index names idx_user_time and idx_type_time each stand on two
// columns, time and either user or type, so renaming one means changing both places.
RowTable<Log> LogLogColumns() {
  using R = Log;
  RowTable<R> t("log");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "日志唯一标识")
      .Col(&R::remote_addr, "remoteAddr", Text().NotNull(), "访问地址")
      .Col(&R::time, "time",
           TimeCol()
               .NotNull()
               .CreateTime()
               .Index("idx_time", Order::kDesc)
               .Index("idx_user_time", Order::kDesc)
               .Index("idx_type_time", Order::kDesc),
           "日志创建时间")
      .Col(&R::message, "message", Text(), "操作信息")
      .Col(&R::data, "data", JsonCol(), "操作数据")
      .Col(&R::old_data, "oldData", JsonCol(), "原有操作数据")
      .Col(&R::user_id, "user", Text(191).Index("idx_user").Index("idx_user_time"), "用户ID", "userID")
      .Attached(&R::user, "user")
      .Col(&R::userops_id, "userops", Text(191).Index(), "操作用户ID", "useropsID")
      .Attached(&R::userops, "userops")
      .Col(&R::table_id, "table", Text(191).Index(), "工作表ID", "tableID")
      .Attached(&R::table, "table")
      .Col(&R::table_data_id, "tableData", Text().Index(), "工作表记录ID", "tableDataID")
      .Attached(&R::table_data, "tableData")
      .Attached(&R::data_setting, "dataSetting")
      .Col(&R::table_datas, "tableDatas", Text(), "批量工作表记录ID")
      .Col(&R::flow_id, "flow", Text(191).Index(), "流程ID", "flowID")
      .Attached(&R::flow, "flow")
      .Col(&R::role_id, "role", Text(191).Index(), "角色ID", "roleID")
      .Attached(&R::role, "role")
      .Col(&R::confirm_user_id, "confirmUser", Text(191).Index(), "确认者ID", "confirmUserID")
      .Attached(&R::confirm_user, "confirmUser")
      .Col(&R::warning_id, "warning", Text(191).Index(), "报警ID", "warningID")
      .Attached(&R::warning, "warning")
      .Col(&R::dashboard_id, "dashboard", Text(191).Index(), "画面ID", "dashboardID")
      .Attached(&R::dashboard, "dashboard")
      .Col(&R::event_id, "event", Text(191).Index(), "事件ID", "eventID")
      .Attached(&R::event, "event")
      .Col(&R::event_handler_id, "eventHandler", Text(191).Index(), "事件handle的ID", "eventHandlerID")
      .Attached(&R::event_handler, "eventHandler")
      .Col(&R::report_id, "report", Text(191).Index(), "报表ID", "reportID")
      .Attached(&R::report, "report")
      .Col(&R::system_variable_id, "systemVariable", Text(191).Index(), "系统变量ID", "systemVariableID")
      .Attached(&R::system_variable, "systemVariable")
      .Col(&R::ext, "ext", Text(), "工作表记录对象")
      .Col(&R::ext_name, "extName", Text(), "工作表表名")
      .Col(&R::user_name, "userName", Text(), "操作用户名")
      .Col(&R::type, "type", Text().NotNull().Index("idx_type").Index("idx_type_time"), "日志类型")
      .Col(&R::diff, "diff", Text(), "日志语义化")
      .Col(&R::need_permission, "needPermission", Text(), "查看需要的权限")
      .Col(&R::extra, "extra", Text(), "额外属性")
      .Col(&R::signatures, "signatures", Text(), "电子签名配置")
      .Col(&R::authorizers, "authorizers", Text(), "授权")
      .Col(&R::data_tmp_name, "dataTmpName", Text(), "临时内容名称")
      .Col(&R::obj_tmp_name, "objTmpName", Text(), "临时对象名称")
      .Col(&R::level, "level", Text(), "级别")
      .Attached(&R::department_ids, "departmentIds")
      .Attached(&R::department, "department");
  return t;
}

// Pairs each JSON key with a form member. The kind flags go with the converter: table_datas is
// marked kList because the batch step builds an array, and data, old_data, extra and ext carry
// kObj in both places, so change a kind here and there together.
JsonTable<LogSchema> LogJson() {
  using S = LogSchema;
  JsonTable<S> t("LogSchema");
  t("id", &S::id)("remoteAddr", &S::remote_addr)("time", &S::time)("message", &S::message)("data", &S::data, kObj)(
      "oldData", &S::old_data, kObj)("table", &S::table)("user", &S::user)("userops", &S::userops)(
      "tableData", &S::table_data, kObj)("tableDatas", &S::table_datas, kList)("dataSetting", &S::data_setting)(
      "flow", &S::flow)("role", &S::role)("confirmUser", &S::confirm_user)("warning", &S::warning)(
      "dashboard", &S::dashboard)("event", &S::event)("eventHandler", &S::event_handler)("report", &S::report)(
      "systemVariable", &S::system_variable)("type", &S::type)("diff", &S::diff)(
      "needPermission", &S::need_permission)("extName", &S::ext_name)("userName", &S::user_name)(
      "departmentIds", &S::department_ids)("department", &S::department)("ext", &S::ext, kObj)(
      "extra", &S::extra, kObj)("signatures", &S::signatures, kOmitNull)("authorizers", &S::authorizers)(
      "dataTmpName", &S::data_tmp_name)("objTmpName", &S::obj_tmp_name)("level", &S::level);
  return t;
}

// The text of a record object's non-null id; false when it has none.
bool RecordIdText(const Json& record, std::string& out) {
  // A null record, a list or a bare string ends here, so callers may pass a form's record without
  // testing its type first. On false, out keeps its old value, which is why both callers test the
  // result before using the text.
  if (!record.is_object()) return false;
  auto it = record.find("id");
  if (it == record.end() || it->is_null()) return false;
  // The id need not be a string, since any non-null value is turned into text. An empty string is
  // non-null too, so it counts as an id and the result is true.
  out = ToString(*it);
  return true;
}

// Custom steps take two functions, first form to row, then row to form; an empty one leaves that
// direction out. The type field is registered twice, once kFromOnly and once kToOnly, so the two
// entries together cover both directions and removing either loses one.
const Converter<LogSchema, Log>& LogConv() {
  using S = LogSchema;
  using R = Log;
  // Built on first use and kept for the life of the program. C++ runs this initialiser once even
  // when several threads arrive together, and the returned reference stays valid.
  static const Converter<S, R> c = [] {
    Converter<S, R> c("logSchema", "log");
    // Ids; the entry's time is taken from the form (its parse error is returned as it is)
    c.Copied(&S::id, &R::id).Copied(&S::remote_addr, &R::remote_addr).Copied(&S::type, &R::type, kFromOnly);
    // Every entry read back carries a data scope, an empty one when none was attached.
    c.Custom({}, [](const R&, S& s) {
      // This step stands ahead of the data_setting text step near the end. Run after it, the
      // assignment would replace a decoded scope with an empty one.
      s.data_setting = DataSetting{};
      return Ok();
    });
    // The entry's time is an instant: an offset or "Z" in the text is applied, not dropped.
    c.TimeText(&S::time, &R::time, "{}", kToOnly | kClientInstant);
    // Texts
    c.Optional(&S::message, &R::message)
        .Copied(&S::type, &R::type, kToOnly)
        .Optional(&S::diff, &R::diff)
        .Optional(&S::need_permission, &R::need_permission)
        .Optional(&S::ext_name, &R::ext_name)
        .Optional(&S::data_tmp_name, &R::data_tmp_name)
        .Optional(&S::obj_tmp_name, &R::obj_tmp_name)
        .Optional(&S::level, &R::level)
        .Optional(&S::user_name, &R::user_name);
    // Documents
    c.JsonText(&S::data, &R::data, "data", kObj)
        .JsonText(&S::old_data, &R::old_data, "oldData", kObj)
        .JsonText(&S::extra, &R::extra, "extra", kObj | kNonEmptyOnly)
        .JsonText(&S::signatures, &R::signatures, "signature")
        .JsonText(&S::ext, &R::ext, "ext", kObj);
    // References; without an attached row the user concerned and the operating user still show their ids
    c.Ref(&S::user, &R::user_id, &R::user, "user", RefMode::kIdOnly)
        .Ref(&S::userops, &R::userops_id, &R::userops, "UserOps", RefMode::kIdOnly)
        .Ref(&S::flow, &R::flow_id, &R::flow, "flow")
        .Ref(&S::role, &R::role_id, &R::role, "Role")
        .Ref(&S::confirm_user, &R::confirm_user_id, &R::confirm_user, "confirmUser")
        .Ref(&S::warning, &R::warning_id, &R::warning, "warning")
        .Ref(&S::dashboard, &R::dashboard_id, &R::dashboard, "dashboard")
        .Ref(&S::table, &R::table_id, &R::table, "table")
        .Ref(&S::event, &R::event_id, &R::event, "event")
        .Ref(&S::event_handler, &R::event_handler_id, &R::event_handler, "eventHandler")
        .Ref(&S::report, &R::report_id, &R::report, "report")
        .Ref(&S::system_variable, &R::system_variable_id, &R::system_variable, "SystemVariable");
    // The TimeText step on this same pair is marked kToOnly and so fills the row alone; reading
    // the time back into the form is left to this step.
    c.CreateTime(&S::time, &R::time);
    // Departments: converted with the typed department converter; the ids are copied beside them
    c.Custom(
        [](const S& s, R& r) -> Status {
          // Null entries are skipped, so the row's list can be shorter than the form's: [A, null,
          // B] gives two departments. The index in an error is the place in the form's list, so a
          // failing B is reported as 2, not 1.
          for (size_t i = 0; i < s.department.size(); ++i) {
            if (!s.department[i]) continue;
            auto row = s.department[i]->ToEntity();
            if (!row) return Fail(IndexError("logSchema field department index [{}] err, {}", i, row.error()));
            r.department.push_back(std::make_shared<Dept>(std::move(*row)));
          }
          // An absent list leaves the row's ids as they are, whereas a present but empty one
          // overwrites them with nothing.
          if (s.department_ids) r.department_ids = *s.department_ids;
          return Ok();
        },
        [](const R& r, S& s) -> Status {
          // An empty vector leaves the form's list unset, so a form sent with an empty id list
          // reads back with no list at all.
          if (!r.department_ids.empty()) s.department_ids = r.department_ids;
          for (size_t i = 0; i < r.department.size(); ++i) {
            auto f = std::make_shared<DeptSchema>();
            // A failure stops the loop but does not undo it: with a bad department at index 2,
            // those at 0 and 1 are already in the form, so the form must not be used after an
            // error.
            if (auto st = f->FromEntity(r.department[i].get()); !st)
              return Fail(IndexError("log field department index [{}] err, {}", i, st.error()));
            s.department.push_back(std::move(f));
          }
          return Ok();
        });
    // The record of the entry, by the text of its id
    c.Custom(
        [](const S& s, R& r) {
          std::string id;
          // Only the id goes into the row: {"id": "r1", "name": "x"} stores "r1" and drops the
          // name. A record without an id is no error and leaves table_data_id unchanged.
          if (RecordIdText(s.table_data, id)) r.table_data_id = id;
          return Ok();
        },
        [](const R& r, S& s) {
          // The form gets the attached record or nothing. A stored table_data_id without an
          // attached record does not show up here, unlike the user references above, which fall
          // back to their ids.
          if (!r.table_data.is_null()) s.table_data = r.table_data;
          return Ok();
        });
    // The records of a batch are stored as the list of their ids and read back as objects holding only the id
    c.Custom(
        [](const S& s, R& r) -> Status {
          // An empty list or a value that is no list writes nothing, so a fresh row keeps an unset
          // column instead of an empty list.
          if (!s.table_datas.is_array() || s.table_datas.empty()) return Ok();
          // Starting from an explicit array matters when no record has an id: the text is then
          // "[]" and not "null".
          Json ids = Json::array();
          for (const auto& m : s.table_datas) {
            std::string id;
            // Records without an id are dropped silently. For example, [{"id": "a"}, {"name":
            // "x"}, {"id": "b"}] is stored as ["a","b"], so positions in the stored list may
            // differ from those in the form.
            if (RecordIdText(m, id)) ids.push_back(id);
          }
          auto text = EncodeJson(ids);
          if (!text) return Fail(FieldError("logSchema field TableDatas err, {}", text.error()));
          r.table_datas = *text;
          return Ok();
        },
        [](const R& r, S& s) -> Status {
          if (!r.table_datas) return Ok();
          auto parsed = DecodeJson(*r.table_datas);
          if (!parsed) return Fail(FieldError("log field TableDatas err, {}", parsed.error()));
          // A stored JSON null counts as no batch, the same as an unset column; any other value
          // that is not a list is an error.
          if (parsed->is_null()) return Ok();
          if (!parsed->is_array())
            return Fail(FieldError("log field TableDatas err, {}", TypeMismatch(*parsed, {}, "list")));
          Json out = Json::array();
          for (const auto& e : *parsed) {
            // Both shapes of element are accepted: objects pass through whole and strings are
            // wrapped, so ["a", {"id": "b", "n": 1}] becomes [{"id": "a"}, {"id": "b", "n": 1}]. A
            // number, null or nested list fails the whole conversion.
            if (e.is_object()) out.push_back(e);
            else if (e.is_string()) out.push_back(Json{{"id", e}});
            else return Fail(FieldError("log field TableDatas err, {}", TypeMismatch(e, {}, "record id")));
          }
          // Assigned only once every element has passed, so a bad element leaves the form's list
          // untouched.
          s.table_datas = std::move(out);
          return Ok();
        });
    // The data scope lives in the attached text only; the authorising users
    c.JsonText(&S::data_setting, &R::data_setting, "dataSetting")
        .JsonText(&S::authorizers, &R::authorizers, "Authorizers");
    return c;
  }();
  return c;
}

// Asset id and entry id share the unique index ix_node_log, so the pair is unique while either id
// may repeat: one asset can have many entries and one entry many assets.
RowTable<NodeLog> NodeLogColumns() {
  using R = NodeLog;
  RowTable<R> t("node_log");
  t.Col(&R::id, "id", Serial(), "", "ID")
      .Col(&R::node_id, "nodeId", Text().NotNull().UniqueIx("ix_node_log"), "资产唯一标识")
      .Col(&R::log_id, "logId", Text().NotNull().UniqueIx("ix_node_log"), "日志唯一标识");
  return t;
}

}  // namespace

// The macros stand outside the unnamed namespace because they supply members of types declared in
// the header. The table name is given here and again in the column function, and the two must
// agree.
CORE_ENTITY_ROW_IMPL(Log, "log", LogLogColumns)
CORE_ENTITY_FORM_IMPL(LogSchema, Log, LogConv, LogJson)
CORE_ENTITY_ROW_IMPL(NodeLog, "node_log", NodeLogColumns)

sql::TableModel Log::ArchiveModel() {
  // Works on a copy, so renaming it leaves the model of "log" as it is. Columns added to
  // LogLogColumns reach the archive model with no change here.
  auto m = Model();
  m.name = std::string(ArchiveTableName());
  return m;
}

}  // namespace core::entity
