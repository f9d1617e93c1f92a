#include "entity/warning.h"

#include "entity/dept.h"
#include "entity/table.h"
#include "entity/user.h"

namespace core::entity {
namespace {

RowTable<Warning> WarningColumns() {
  using R = Warning;
  RowTable<R> t("warning");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "报警唯一标识")
      .Col(&R::level, "level", Text(10), "报警等级")
      .Col(&R::uid, "uid", Text(100), "报警资产编号")
      .Col(&R::type, "type", Text(100), "报警类型")
      .Col(&R::status, "status",
           Text(10).Index("idx_status").Index("idx_status_time").Index("idx_status_processed_time"), "报警确认状态")
      .Col(&R::processed, "processed",
           Text(10).Index("idx_processed").Index("idx_processed_time").Index("idx_status_processed_time"),
           "报警处理状态")
      .Col(&R::desc, "desc", Text(100), "报警描述")
      .Col(&R::audio, "audio", Text(100), "报警声音")
      .Col(&R::interval, "interval", Integer(), "报警间隔")
      .Col(&R::ruleid, "ruleid", Text(100), "报警规则ID")
      .Col(&R::remark, "remark", Text(100), "报警备注")
      .Col(&R::table_id, "table", Text(24).NotNull().Index(), "工作表ID", "tableID")
      .Attached(&R::table, "table")
      .Col(&R::table_data_id, "tableData", Text().Index(), "工作表记录ID", "tableDataID")
      .Attached(&R::table_data, "tableData")
      .Attached(&R::department_ids, "departmentIds")
      .Attached(&R::department, "department")
      .Col(&R::fields, "fields", Text(), "报警数据")
      .Col(&R::recovery_fields, "recoveryFields", Text(), "报警恢复时的数据")
      .Col(&R::time, "time",
           TimeCol()
               .NotNull()
               .CreateTime()
               .Index("idx_status_time", Order::kDesc)
               .Index("idx_processed_time", Order::kDesc)
               .Index("idx_status_processed_time", Order::kDesc),
           "创建时间")
      .Col(&R::recovery_time, "recoveryTime", TimeCol(), "报警恢复时间")
      .Col(&R::confirm_time, "confirmTime", TimeCol(), "报警确认时间")
      .Col(&R::handle_time, "handleTime", TimeCol(), "报警处理时间")
      .Col(&R::other, "other", Text(), "其他数据")
      .Col(&R::warn_tag, "warnTag", Text(), "报警数据点信息")
      .Col(&R::times_of_play, "timesOfPlay", Text(), "播放次数配置")
      .Col(&R::handle, "handle", Boolean(), "是否需要处理")
      .Col(&R::alert, "alert", Boolean(), "是否需要提醒")
      .Col(&R::handle_user_id, "handleUser", Text(24).Index(), "处理用户ID", "handleUserID")
      .Attached(&R::handle_user, "handleUser")
      .Col(&R::confirm_user_id, "confirmUser", Text(24).Index(), "确认用户ID", "confirmUserID")
      .Attached(&R::confirm_user, "confirmUser");
  return t;
}

JsonTable<WarningSchema> WarningFormJson() {
  using S = WarningSchema;
  JsonTable<S> t("WarningSchema");
  t("id", &S::id)("level", &S::level)("uid", &S::uid)("type", &S::type, kOmitNull)("status", &S::status)(
      "processed", &S::processed)("desc", &S::desc)("remark", &S::remark)("audio", &S::audio)(
      "interval", &S::interval)("ruleid", &S::ruleid)("table", &S::table)("tableData", &S::table_data, kObj)(
      "fields", &S::fields, kList)("departmentIds", &S::department_ids)("department", &S::department)(
      "recoveryFields", &S::recovery_fields, kList)("time", &S::time)("recoveryTime", &S::recovery_time)(
      "confirmTime", &S::confirm_time)("handleTime", &S::handle_time)("other", &S::other, kObj)(
      "warnTag", &S::warn_tag, kObj)("timesOfPlay", &S::times_of_play, kObj)("handle", &S::handle)(
      "alert", &S::alert)("handleUser", &S::handle_user)("confirmUser", &S::confirm_user);
  return t;
}

const Converter<WarningSchema, Warning>& WarningConv() {
  using S = WarningSchema;
  using R = Warning;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("warningSchema", "warning");
    c.Copied(&S::id, &R::id)
        .Optional(&S::level, &R::level)
        .Optional(&S::uid, &R::uid)
        // The kind: a text as it is, anything else (a list of kinds) as JSON text; read back as a list when the
        // text begins with "[".
        .Custom(
            [](const S& s, R& r) -> Status {
              if (s.type.is_null()) return Ok();
              if (s.type.is_string()) {
                r.type = s.type.get<std::string>();
                return Ok();
              }
              auto text = EncodeJson(s.type);
              if (!text) return Fail(FieldError("序列化报警类型失败:{}", text.error()));
              r.type = std::move(*text);
              return Ok();
            },
            [](const R& r, S& s) -> Status {
              if (!r.type) return Ok();
              if (r.type->starts_with("[")) {
                std::vector<std::string> kinds;
                if (auto st = FromJsonText(*r.type, kinds); !st)
                  return Fail(FieldError("解序列化报警类型失败:{}", st.error()));
                s.type = ToJson(kinds);
              } else {
                s.type = *r.type;
              }
              return Ok();
            })
        .Optional(&S::status, &R::status)
        .Optional(&S::processed, &R::processed)
        .Optional(&S::desc, &R::desc)
        .Optional(&S::remark, &R::remark)
        .Optional(&S::audio, &R::audio)
        .Optional(&S::ruleid, &R::ruleid)
        .RelList(&S::department, &S::department_ids, &R::department, &R::department_ids, "department")
        .TimeText(&S::recovery_time, &R::recovery_time, "recoveryTime")
        .TimeText(&S::confirm_time, &R::confirm_time, "confirmTime")
        .TimeText(&S::handle_time, &R::handle_time, "handleTime")
        .CreateTime(&S::time, &R::time)
        .Value(&S::interval, &R::interval)
        .Value(&S::handle, &R::handle)
        .Value(&S::alert, &R::alert)
        .JsonText(&S::other, &R::other, "other", kObj)
        .JsonText(&S::warn_tag, &R::warn_tag, "warnTag", kObj)
        .JsonText(&S::times_of_play, &R::times_of_play, "timesOfPlay", kObj)
        .JsonText(&S::fields, &R::fields, "fields", kList)
        .JsonText(&S::recovery_fields, &R::recovery_fields, "recoveryFields", kList)
        .Ref(&S::table, &R::table_id, &R::table, "table")
        // The record id: the text of the record's "id" (a number in plain decimal, other kinds the empty text).
        .Custom(
            [](const S& s, R& r) {
              if (s.table_data.is_object()) {
                auto it = s.table_data.find("id");
                if (it != s.table_data.end()) r.table_data_id = ToString(*it);
              }
              return Ok();
            },
            {})
        .JsonText(&S::table_data, &R::table_data, "tableData", kObj | kFromOnly)
        .Ref(&S::confirm_user, &R::confirm_user_id, &R::confirm_user, "confirmUser")
        .Ref(&S::handle_user, &R::handle_user_id, &R::handle_user, "handleUser");
    return c;
  }();
  return c;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(Warning, "warning", WarningColumns)
CORE_ENTITY_FORM_IMPL(WarningSchema, Warning, WarningConv, WarningFormJson)

}  // namespace core::entity
