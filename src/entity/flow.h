// Workflows and the events that start them: the flow definition with its typed twin, drafts, run steps, flow log,
// flow tasks with each user's approval, trigger records, events and event handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entity/common.h"
#include "entity/convert.h"

namespace core::entity {

// Row of table "flow".
struct Flow {
  std::string id;
  std::string name;
  std::optional<std::string> flow;
  std::optional<std::string> settings;
  std::optional<std::string> type;
  std::optional<bool> disable;
  std::optional<bool> is_delete;
  std::optional<bool> invalid;
  std::optional<bool> not_save_log;
  std::optional<Time> create_time;
  std::optional<Time> modify_time;
  std::optional<Time> start_time;
  std::optional<Time> end_time;
  std::optional<std::string> extra;
  std::optional<std::string> publish_flow;
  std::optional<std::string> status;
  std::optional<bool> has_no_publish;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(Flow)
};

struct FlowSchema {
  std::string id;
  std::string name;
  Json flow;
  Json settings;
  std::string type;
  std::optional<bool> disable;
  std::optional<bool> is_delete;
  std::optional<bool> invalid;  // also true, when read back, once the end time has passed (MarkEndedFlow)
  std::optional<bool> not_save_log;
  std::string create_time;
  std::string modify_time;
  std::string start_time;
  std::string end_time;
  Json extra;
  Json publish_flow;
  std::string status;
  std::optional<bool> has_no_publish;
  Json i18n_prop;
  CORE_ENTITY_FORM(FlowSchema, Flow)
};

// A flow whose end lies in an earlier second than `now_seconds` (the reader's present, from its clock) is no longer
// valid, whatever its row says: marks the row so.
void MarkEndedFlow(Flow& row, int64_t now_seconds);

// The trigger settings of a flow as the flow triggers read them. All keys always written.
struct ExtFlowSettings {
  GeneralTable table;
  Json query;
  std::string event_type;
  std::string select_type;
  std::optional<std::vector<GeneralIDName>> select_record;
  std::string range_type;
  std::optional<std::vector<std::string>> field;
  std::optional<std::vector<GeneralIDNameValue>> update_field;
  CORE_ENTITY_RECORD(ExtFlowSettings)
};

// The typed twin of FlowSchema (no converters): the same keys, `flowXml` beside `flow`, typed trigger settings.
struct FlowSchemaStruct {
  std::string id;
  std::string name;
  Json flow;
  std::string flow_xml;
  std::optional<ExtFlowSettings> settings;
  std::string type;
  std::optional<bool> disable;
  std::optional<bool> is_delete;
  std::optional<bool> invalid;
  std::optional<bool> not_save_log;
  std::string create_time;
  std::string modify_time;
  std::string start_time;
  std::string end_time;
  Json extra;
  Json publish_flow;
  std::string status;
  std::optional<bool> has_no_publish;
  Json i18n_prop;
  CORE_ENTITY_RECORD(FlowSchemaStruct)
  // Filled from a flow by way of its JSON text, as the flow triggers read flows.
  static Result<FlowSchemaStruct> From(const FlowSchema& flow);
};

// Row of table "flow_draft"; no API form.
struct FlowDraft {
  std::string id;
  std::string name;
  std::optional<std::string> username;
  std::optional<std::string> flow_draft;
  std::optional<std::string> settings;
  std::optional<std::string> flow;
  std::optional<std::string> canvas;
  std::optional<bool> not_save_log;
  std::optional<std::string> status;
  std::optional<Time> create_time;
  std::optional<Time> modify_time;
  std::optional<Time> start_time;
  std::optional<Time> end_time;
  std::optional<std::string> extra;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(FlowDraft)
};

// Row of table "flow_job": one step of a flow run; no API form.
struct FlowJob {
  std::string id;
  std::optional<std::string> flow;
  std::optional<std::string> config;
  std::optional<std::string> flow_job;
  std::optional<std::string> job;
  std::optional<std::string> element;
  std::optional<std::string> next_element_id;
  std::optional<std::string> variables;
  std::optional<std::string> status;
  std::optional<std::string> user;
  std::optional<std::string> element_type;
  std::optional<Time> timestamp;
  std::optional<std::string> project_id;  // attached; always in the row's JSON form, null when absent
  CORE_ENTITY_ROW(FlowJob)
};

// Row of table "flow_log"; no API form.
struct FlowLog {
  std::string id;
  std::optional<std::string> flow_id;
  std::optional<std::string> job;
  std::optional<std::string> element;
  std::optional<std::string> error_message;
  std::optional<std::string> variables;
  std::optional<std::string> intent;
  std::optional<std::string> timestamp;  // nanoseconds as decimal text
  CORE_ENTITY_ROW(FlowLog)
};

// Row of table "flow_task".
struct FlowTask {
  std::string id;
  std::optional<std::string> job_key;
  std::optional<std::string> process;
  std::optional<std::string> value;
  std::optional<std::string> element_id;
  std::optional<std::string> element_job;
  std::optional<std::string> type;
  std::optional<std::string> variables;
  std::optional<std::string> bpmn_process_id;
  std::optional<std::string> data;
  std::optional<Time> create_time;  // set by the writer, not by the store
  std::optional<Time> process_time;
  std::optional<int64_t> processinstancekey;
  std::optional<std::string> old_flow;
  CORE_ENTITY_ROW(FlowTask)
};

struct FlowTaskSchema {
  std::string id;
  std::string job_key;
  std::string process;
  Json value;
  std::string element_id;
  std::string element_job;
  std::string type;
  Json variables;
  Ptr<FlowSchema> bpmn_process_id;  // to the row only: the row holds the flow id
  Json data;
  std::optional<int64_t> processinstancekey;
  std::string create_time;
  std::string process_time;
  Json old_flow;
  CORE_ENTITY_FORM(FlowTaskSchema, FlowTask)
};

// Table "flow_task_user": a user's approval state on a flow task; no API form.
struct FlowTaskUser {
  uint64_t id = 0;
  std::string flow_task_id;
  std::string user_id;
  std::optional<bool> status;
  std::optional<std::string> referral_user_id;
  std::optional<Time> process_time;
  std::optional<std::string> message;
  CORE_ENTITY_ROW(FlowTaskUser)
};

// Row of table "flow_trigger_record": the record of one flow trigger; no API form.
struct FlowTriggerRecord {
  std::string id;
  std::optional<std::string> flowid;
  std::optional<std::string> type;
  std::optional<std::string> errormessage;
  std::optional<std::string> variables;
  std::optional<std::string> bpmnprocessid;
  std::optional<int64_t> processdefinitionkey;
  std::optional<std::string> processinstancekey;
  std::optional<int64_t> timestamp;
  std::optional<std::string> status;
  std::optional<std::string> config;
  std::optional<std::string> setting;
  CORE_ENTITY_ROW(FlowTriggerRecord)
};

struct EventHandler;
struct EventHandlerSchema;

// Row of table "event".
struct Event {
  std::string id;
  std::string name;
  std::optional<std::string> settings;
  std::optional<std::string> type;
  std::vector<Ptr<EventHandler>> handlers;  // attached
  std::vector<std::string> handlers_ids;    // attached
  CORE_ENTITY_ROW(Event)
};

struct EventSchema {
  std::string id;
  std::string name;
  Json settings;
  std::string type;
  std::vector<Ptr<EventHandlerSchema>> handlers;
  std::vector<std::string> handlers_ids;
  CORE_ENTITY_FORM(EventSchema, Event)
};

// Row of table "event_handler".
struct EventHandler {
  std::string id;
  std::string handlername;
  std::optional<std::string> settings;
  std::optional<std::string> type;
  std::string event_id;
  Ptr<Event> event;  // attached
  CORE_ENTITY_ROW(EventHandler)
};

struct EventHandlerSchema {
  std::string id;
  std::string handlername;
  Json settings;
  std::string type;
  Ptr<EventSchema> event;
  CORE_ENTITY_FORM(EventHandlerSchema, EventHandler)
};

}  // namespace core::entity
