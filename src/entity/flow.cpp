/*
 * Describes how flows, drafts, run steps, logs, tasks, trigger records, events and handlers are
 * laid out in tables and JSON, and converts those that have an API form. Column functions describe
 * the stored row, JSON functions the keys of a form, and converter functions pair form fields with
 * row fields; the macros near the end bind them to the types. The last two functions work on flows
 * alone: one makes the typed twin by way of JSON text, the other marks a row whose end time has
 * passed.
 */
#include "entity/flow.h"

namespace core::entity {
namespace {

RowTable<Flow> FlowColumns() {
  using R = Flow;
  // The graph, settings, extra, published versions and i18n values are JSON documents kept as
  // text, which FlowConv parses and writes. Deletion is a flag in the row, so a flow flagged as
  // deleted still holds its unique name.
  RowTable<R> t("flow");
  t.Col(&R::id, "id", Text(30).Primary().NotNull().Unique(), "流程唯一标识")
      .Col(&R::name, "name", Text(100).NotNull().Unique(), "流程名称")
      .Col(&R::flow, "flow", Text(), "流程图形配置")
      .Col(&R::settings, "settings", Text(), "流程配置")
      .Col(&R::type, "type", Text(), "流程类型")
      .Col(&R::disable, "disable", Boolean(), "是否禁用")
      .Col(&R::is_delete, "isDelete", Boolean(), "是否删除")
      .Col(&R::invalid, "invalid", Boolean(), "是否失效")
      .Col(&R::not_save_log, "notSaveLog", Boolean(), "是否存日志")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&R::modify_time, "modifyTime", TimeCol().UpdateTime(), "修改时间")
      .Col(&R::start_time, "startTime", TimeCol(), "开始时间")
      .Col(&R::end_time, "endTime", TimeCol(), "结束时间")
      .Col(&R::extra, "extra", Text(), "额外属性")
      .Col(&R::publish_flow, "publishFlow", Text(), "发布流程")
      .Col(&R::status, "status", Text(), "发布状态")
      .Col(&R::has_no_publish, "hasNoPublish", Boolean(), "是否发版过")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

// The keys FlowSchema and its typed twin share, around the twin's own `flowXml` and `settings`.
template <class S>
void FlowKeys(JsonTable<S>& t) {
  // Both twins must have each member named here, or the template won't compile.
  // FlowSchemaStruct::From depends on the sharing: a field registered for one twin only would be
  // lost on the way to the other.
  t("id", &S::id)("name", &S::name)("flow", &S::flow, kObj)("type", &S::type)("disable", &S::disable)(
      "isDelete", &S::is_delete)("invalid", &S::invalid)("notSaveLog", &S::not_save_log)(
      "createTime", &S::create_time)("modifyTime", &S::modify_time)("startTime", &S::start_time)(
      "endTime", &S::end_time)("extra", &S::extra, kObj)("publishFlow", &S::publish_flow, kList)(
      "status", &S::status)("hasNoPublish", &S::has_no_publish)("i18nProp", &S::i18n_prop, kObj);
}

JsonTable<FlowSchema> FlowJson() {
  JsonTable<FlowSchema> t("FlowSchema");
  FlowKeys(t);
  // Kept out of FlowKeys because the member's type differs: plain Json here, which needs the
  // object kind, and an optional ExtFlowSettings in the twin, which brings its own key table.
  t("settings", &FlowSchema::settings, kObj);
  return t;
}

JsonTable<FlowSchemaStruct> FlowStructJson() {
  JsonTable<FlowSchemaStruct> t("FlowSchemaStruct");
  FlowKeys(t);
  // FlowSchema has no flowXml key, so flow_xml stays empty in a twin made by From; it is filled
  // only when the JSON comes from elsewhere.
  t("flowXml", &FlowSchemaStruct::flow_xml)("settings", &FlowSchemaStruct::settings);
  return t;
}

JsonTable<ExtFlowSettings> ExtSettingsJson() {
  using T = ExtFlowSettings;
  JsonTable<T> t("ExtFlowSettings");
  // The rule that all keys are written is kept key by key, so a new key needs kAlways too. The
  // optional lists carry it as well, which keeps their keys present when they hold no value.
  t("table", &T::table, kAlways)("query", &T::query, kAlways | kObj)("eventType", &T::event_type, kAlways)(
      "selectType", &T::select_type, kAlways)("selectRecord", &T::select_record, kAlways)(
      "rangeType", &T::range_type, kAlways)("field", &T::field, kAlways)("updateField", &T::update_field, kAlways);
  return t;
}

const Converter<FlowSchema, Flow>& FlowConv() {
  using S = FlowSchema;
  using R = Flow;
  // The lambda runs once, on the first call, and the finished converter is shared by reference
  // from then on. The inner `c` is a separate object that is built up and returned.
  static const Converter<S, R> c = [] {
    Converter<S, R> c("flowSchema", "flow");
    // Each JSON field must have the same kind here as in FlowKeys: publish_flow is a list, the
    // others are objects. Settings alone carries kNonEmptyOnly, so don't merge its flags with the
    // rest. All four times are text in the form and pass through TimeText, where a department's
    // two go through CreateTime.
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .JsonText(&S::flow, &R::flow, "flow", kObj)
        .Value(&S::not_save_log, &R::not_save_log)
        .JsonText(&S::settings, &R::settings, "settings", kObj | kNonEmptyOnly)
        .Optional(&S::type, &R::type)
        .Value(&S::disable, &R::disable)
        .Value(&S::is_delete, &R::is_delete)
        .Value(&S::invalid, &R::invalid)
        .Value(&S::has_no_publish, &R::has_no_publish)
        .TimeText(&S::create_time, &R::create_time, "createTime")
        .TimeText(&S::modify_time, &R::modify_time, "modifyTime")
        .TimeText(&S::start_time, &R::start_time, "startTime")
        .TimeText(&S::end_time, &R::end_time, "endTime")
        .JsonText(&S::extra, &R::extra, "extra", kObj)
        .JsonText(&S::publish_flow, &R::publish_flow, "publishFlow", kList)
        .Optional(&S::status, &R::status)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj);
    return c;
  }();
  return c;
}

RowTable<FlowDraft> FlowDraftColumns() {
  using R = FlowDraft;
  // The `flow` column is 30 long to fit a flow's id, while the draft's own id has 24. Names are
  // unique over the whole table, not per user, so two users can't each have a draft called "A".
  // The table requires username although the struct leaves it optional.
  RowTable<R> t("flow_draft");
  t.Col(&R::id, "id", Text(24).Primary().NotNull().Unique(), "流程草稿唯一标识")
      .Col(&R::name, "name", Text(100).NotNull().Unique(), "流程名称")
      .Col(&R::username, "username", Text(100).NotNull(), "流程用户")
      .Col(&R::flow_draft, "flowDraft", Text(), "流程画面配置")
      .Col(&R::settings, "settings", Text(), "流程配置")
      .Col(&R::flow, "flow", Text(30), "流程唯一标识")
      .Col(&R::canvas, "canvas", Text(), "流程画面")
      .Col(&R::not_save_log, "notSaveLog", Boolean(), "是否存日志")
      .Col(&R::status, "status", Text(), "流程状态")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "模型创建时间")
      .Col(&R::modify_time, "modifyTime", TimeCol().UpdateTime(), "修改时间")
      .Col(&R::start_time, "startTime", TimeCol(), "开始时间")
      .Col(&R::end_time, "endTime", TimeCol(), "结束时间")
      .Col(&R::extra, "extra", Text(), "额外属性")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

RowTable<FlowJob> JobColumns() {
  using R = FlowJob;
  RowTable<R> t("flow_job");
  // Columns that give the same index name share one index: flowJob with job, and status with
  // elementType and timestamp. Renaming it on one column would take that column out of the shared
  // index. The project id is attached and has no column, so it can't be used in a query on this
  // table.
  t.Col(&R::id, "id", Text(24).Primary().NotNull().Unique(), "流程JOB唯一标识")
      .Col(&R::flow, "flow", Text().Index("idx_flow_id"), "流程标识")
      .Col(&R::config, "config", Text(), "配置")
      .Col(&R::flow_job, "flowJob", Text().Index("idx_flowJob_job"), "JOB标识")
      .Col(&R::job, "job", Text().Index("idx_flowJob_job"), "JOB标识")
      .Col(&R::element, "element", Text(), "流程环节配置")
      .Col(&R::next_element_id, "nextElementId", Text(), "下一个节点")
      .Col(&R::variables, "variables", Text(), "输出变量")
      .Col(&R::status, "status", Text().Index("idx_elementType_status_timestamp"), "状态")
      .Col(&R::user, "user", Text().Index("idx_userid"), "用户标识")
      .Col(&R::element_type, "elementType", Text().Index("idx_elementType_status_timestamp"), "时间")
      .Col(&R::timestamp, "timestamp", TimeCol().Index("idx_elementType_status_timestamp"), "时间")
      .Attached(&R::project_id, "projectId", kAlways);
  return t;
}

RowTable<FlowLog> FlowLogColumns() {
  using R = FlowLog;
  RowTable<R> t("flow_log");
  // The timestamp is text, so sorting by it compares characters: "999" comes after "1000". The
  // order follows time only among values with the same number of digits.
  t.Col(&R::id, "id", Text(24).Primary().NotNull().Unique(), "流程日志唯一标识")
      .Col(&R::flow_id, "flowId", Text(), "流程标识")
      .Col(&R::job, "job", Text(), "JOB标识")
      .Col(&R::element, "element", Text(), "流程环节配置")
      .Col(&R::error_message, "errorMessage", Text(), "错误信息")
      .Col(&R::variables, "variables", Text(), "输出变量")
      .Col(&R::intent, "intent", Text(), "状态")
      .Col(&R::timestamp, "timestamp", Text(), "时间纳秒");
  return t;
}

RowTable<FlowTask> TaskColumns() {
  using R = FlowTask;
  RowTable<R> t("flow_task");
  // createTime is required but, unlike in the flow table, has no CreateTime() to fill it.
  // bpmnProcessId is required too, and TaskConv sets it only when the form carries a flow.
  t.Col(&R::id, "id", Text(24).Primary().NotNull().Unique(), "流程任务唯一标识")
      .Col(&R::job_key, "jobKey", Text(), "流程处理任务标识")
      .Col(&R::process, "process", Text(), "流程状态")
      .Col(&R::value, "value", Text(), "流程任务值")
      .Col(&R::element_id, "elementId", Text(), "流程节点标识")
      .Col(&R::element_job, "elementJob", Text(), "流程节点实例标识")
      .Col(&R::type, "type", Text(), "流程类型")
      .Col(&R::variables, "variables", Text(), "流程传输变量")
      .Col(&R::bpmn_process_id, "bpmnProcessId", Text().NotNull(), "bpmn唯一标识")
      .Col(&R::data, "data", Text(), "数据")
      .Col(&R::create_time, "createTime", TimeCol().NotNull(), "创建时间")
      .Col(&R::process_time, "processTime", TimeCol(), "处理时间")
      .Col(&R::processinstancekey, "processinstancekey", Integer(), "流程实例")
      .Col(&R::old_flow, "oldFlow", Text(), "触发时的流程配置");
  return t;
}

JsonTable<FlowTaskSchema> TaskJson() {
  using S = FlowTaskSchema;
  JsonTable<S> t("FlowTaskSchema");
  // In the form bpmnProcessId is a whole nested flow, though the row's column of that name holds
  // just an id. A client therefore sends an object under this key, not a text.
  t("id", &S::id)("jobKey", &S::job_key)("process", &S::process)("value", &S::value, kObj)(
      "elementId", &S::element_id)("elementJob", &S::element_job)("type", &S::type)(
      "variables", &S::variables, kObj)("bpmnProcessId", &S::bpmn_process_id)("data", &S::data, kObj)(
      "processinstancekey", &S::processinstancekey)("createTime", &S::create_time)(
      "processTime", &S::process_time)("oldFlow", &S::old_flow, kObj);
  return t;
}

const Converter<FlowTaskSchema, FlowTask>& TaskConv() {
  using S = FlowTaskSchema;
  using R = FlowTask;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("flowTaskSchema", "flowTask");
    // processinstancekey is listed twice, once for each direction, so it takes a different place
    // in the order of steps each way. Dropping either entry would leave the number uncopied in
    // that direction.
    c.Copied(&S::id, &R::id)
        .Optional(&S::job_key, &R::job_key)
        .Value(&S::processinstancekey, &R::processinstancekey, kFromOnly)
        .Optional(&S::process, &R::process)
        .JsonText(&S::value, &R::value, "value", kObj)
        .Optional(&S::element_id, &R::element_id)
        .Optional(&S::element_job, &R::element_job)
        .Optional(&S::type, &R::type)
        .Custom(
            [](const S& s, R& r) {
              // Only the id is taken from the nested flow: one with id "f1" and a full graph
              // stores just "f1". With no flow in the form the row keeps the value it had. The
              // empty second function means reading back never fills the form's flow, so a caller
              // who wants it must load it by the row's id.
              if (s.bpmn_process_id) r.bpmn_process_id = s.bpmn_process_id->id;
              return Ok();
            },
            {})
        .JsonText(&S::variables, &R::variables, "variables", kObj | kNonEmptyOnly)
        .JsonText(&S::old_flow, &R::old_flow, "OldFlow", kObj | kNonEmptyOnly)
        .JsonText(&S::data, &R::data, "data", kObj)
        .Value(&S::processinstancekey, &R::processinstancekey, kToOnly)
        .TimeText(&S::create_time, &R::create_time, "createTime")
        .TimeText(&S::process_time, &R::process_time, "processTime");
    return c;
  }();
  return c;
}

RowTable<FlowTaskUser> TaskUserColumns() {
  using R = FlowTaskUser;
  RowTable<R> t("flow_task_user");
  // Task and user are unique as a pair, since both columns name the same index: task "t1" may have
  // rows for "u1" and "u2", but not a second one for "u1". The optional status has three states,
  // so test for a missing value before reading it as false.
  t.Col(&R::id, "id", Serial(), "", "ID")
      .Col(&R::flow_task_id, "flowTaskId", Text().NotNull().UniqueIx("ix_flow_task_user"), "流程任务唯一标识")
      .Col(&R::user_id, "userId", Text().UniqueIx("ix_flow_task_user"), "not null")
      .Col(&R::status, "status", Boolean(), "审批状态")
      .Col(&R::referral_user_id, "referralUserId", Text(), "转审用户ID")
      .Col(&R::process_time, "processTime", TimeCol(), "处理时间")
      .Col(&R::message, "message", Text(), "审批信息");
  return t;
}

RowTable<FlowTriggerRecord> TriggerColumns() {
  using R = FlowTriggerRecord;
  RowTable<R> t("flow_trigger_record");
  // Types differ from the sister tables: processinstancekey is text here but an integer in
  // flow_task, and timestamp is an integer here, a time in flow_job and text in flow_log. Convert
  // before comparing across them.
  t.Col(&R::id, "id", Text(24).Primary().NotNull().Unique(), "流程日志唯一标识")
      .Col(&R::flowid, "flowid", Text(30), "流程唯一标识")
      .Col(&R::type, "type", Text(), "流程类型")
      .Col(&R::errormessage, "errormessage", Text(), "错误信息")
      .Col(&R::variables, "variables", Text(), "流程变量")
      .Col(&R::bpmnprocessid, "bpmnprocessid", Text(), "bpmn唯一标识")
      .Col(&R::processdefinitionkey, "processdefinitionkey", Integer(), "流程key")
      .Col(&R::processinstancekey, "processinstancekey", Text(), "流程实例key")
      .Col(&R::timestamp, "timestamp", Integer(), "创建时间")
      .Col(&R::status, "status", Text(), "记录状态")
      .Col(&R::config, "config", Text(), "配置config")
      .Col(&R::setting, "setting", Text(), "流程配置");
  return t;
}

RowTable<Event> EventColumns() {
  using R = Event;
  RowTable<R> t("event");
  // The handlers and their ids have no columns here. The link is stored on the other side, in the
  // `event` column of event_handler, so a caller has to gather them from there.
  t.Col(&R::id, "id", Text(24).Primary().NotNull().Unique(), "事件唯一标识")
      .Col(&R::name, "name", Text(100).NotNull().Unique(), "事件名称")
      .Col(&R::settings, "settings", Text(), "事件配置")
      .Col(&R::type, "type", Text(), "事件类型")
      .Attached(&R::handlers, "handlers")
      .Attached(&R::handlers_ids, "handlersIds");
  return t;
}

JsonTable<EventSchema> EventJson() {
  using S = EventSchema;
  JsonTable<S> t("EventSchema");
  // An event nests its handlers and a handler nests its event. Attaching both directions at once
  // would make the two forms point at each other in a cycle.
  t("id", &S::id)("name", &S::name)("settings", &S::settings, kObj)("type", &S::type)("handlers", &S::handlers)(
      "handlersIds", &S::handlers_ids);
  return t;
}

const Converter<EventSchema, Event>& EventConv() {
  using S = EventSchema;
  using R = Event;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("eventSchema", "event");
    // RelList ties four members together, the nested handlers and the id list on both sides, so
    // handlers and handlers_ids belong to one step and must be changed together.
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .JsonText(&S::settings, &R::settings, "settings", kObj)
        .Optional(&S::type, &R::type)
        .RelList(&S::handlers, &S::handlers_ids, &R::handlers, &R::handlers_ids, "handlers");
    return c;
  }();
  return c;
}

RowTable<EventHandler> HandlerColumns() {
  using R = EventHandler;
  RowTable<R> t("event_handler");
  // The name "event" serves twice, for the column with the event's id and for the attached event
  // object; the extra name "eventID" tells the id from the object. The column has the same length,
  // 24, as the id of an event.
  t.Col(&R::id, "id", Text(24).Primary().NotNull().Unique(), "事件handle唯一标识")
      .Col(&R::handlername, "handlername", Text(100).NotNull().Unique(), "事件handle名称")
      .Col(&R::settings, "settings", Text(), "事件handle配置")
      .Col(&R::type, "type", Text(), "事件handle类型")
      .Col(&R::event_id, "event", Text(24).Index(), "事件ID", "eventID")
      .Attached(&R::event, "event");
  return t;
}

JsonTable<EventHandlerSchema> HandlerJson() {
  using S = EventHandlerSchema;
  JsonTable<S> t("EventHandlerSchema");
  t("id", &S::id)("handlername", &S::handlername)("settings", &S::settings, kObj)("type", &S::type)(
      "event", &S::event);
  return t;
}

const Converter<EventHandlerSchema, EventHandler>& HandlerConv() {
  using S = EventHandlerSchema;
  using R = EventHandler;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("eventHandlerSchema", "eventHandler");
    // The form has a single `event` member while the row has two, the stored id and the attached
    // object; Ref covers both. Settings carries kNonEmptyOnly here, which the settings of an event
    // do not.
    c.Copied(&S::id, &R::id)
        .Copied(&S::handlername, &R::handlername)
        .Optional(&S::type, &R::type)
        .JsonText(&S::settings, &R::settings, Words("Settings", "settings"), kObj | kNonEmptyOnly)
        .Ref(&S::event, &R::event_id, &R::event, "event");
    return c;
  }();
  return c;
}

}  // namespace

// A ROW type has a table, a FORM type has JSON keys and a converter to its row, and a RECORD type
// has JSON keys alone. Each table name is repeated from its column function, so change both
// together. The functions named here have internal linkage, which ties these lines to this source
// file.
CORE_ENTITY_ROW_IMPL(Flow, "flow", FlowColumns)
CORE_ENTITY_FORM_IMPL(FlowSchema, Flow, FlowConv, FlowJson)
CORE_ENTITY_RECORD_IMPL(ExtFlowSettings, ExtSettingsJson)
CORE_ENTITY_RECORD_IMPL(FlowSchemaStruct, FlowStructJson)
CORE_ENTITY_ROW_IMPL(FlowDraft, "flow_draft", FlowDraftColumns)
CORE_ENTITY_ROW_IMPL(FlowJob, "flow_job", JobColumns)
CORE_ENTITY_ROW_IMPL(FlowLog, "flow_log", FlowLogColumns)
CORE_ENTITY_ROW_IMPL(FlowTask, "flow_task", TaskColumns)
CORE_ENTITY_FORM_IMPL(FlowTaskSchema, FlowTask, TaskConv, TaskJson)
CORE_ENTITY_ROW_IMPL(FlowTaskUser, "flow_task_user", TaskUserColumns)
CORE_ENTITY_ROW_IMPL(FlowTriggerRecord, "flow_trigger_record", TriggerColumns)
CORE_ENTITY_ROW_IMPL(Event, "event", EventColumns)
CORE_ENTITY_FORM_IMPL(EventSchema, Event, EventConv, EventJson)
CORE_ENTITY_ROW_IMPL(EventHandler, "event_handler", HandlerColumns)
CORE_ENTITY_FORM_IMPL(EventHandlerSchema, EventHandler, HandlerConv, HandlerJson)

Result<FlowSchemaStruct> FlowSchemaStruct::From(const FlowSchema& flow) {
  // Going through text lets the shared keys do the mapping, with no field-by-field copy to
  // maintain. Settings of {"eventType": "x"} in the plain flow become a typed record whose
  // event_type is "x".
  auto text = ToJsonText(flow);
  if (!text) return Fail(text.error());
  FlowSchemaStruct out;
  // If the text doesn't fit the typed twin, the caller gets the error and the partly filled `out`
  // is dropped.
  if (auto st = FromJsonText(*text, out); !st) return Fail(st.error());
  return out;
}

void MarkEndedFlow(Flow& row, int64_t now_seconds) {
  // With an end in second 100, the flow still counts as valid at 100 and is marked from 101 on.
  // Without an end time nothing changes, and the flag is never cleared, so a row already invalid
  // stays so. Only the row in memory changes; call this before converting it, since FlowConv
  // copies the flag into the form.
  if (row.end_time && row.end_time->UnixSeconds() < now_seconds) row.invalid = true;
}

}  // namespace core::entity
