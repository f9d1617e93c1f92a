// The record-event trigger's per-flow step: the data a "表事件" flow is started with for one written or deleted
// record (watched fields, record selection, filter match, display values of relations, user references), and the
// outcomes that only mean the event does not concern the flow.
#pragma once

#include <string>
#include <string_view>

#include "entity/flow.h"
#include "flow/time_condition.h"
#include "flow/triggers.h"

namespace core::flow {

// The expected outcomes: the flow does not apply to this event. Logged at debug level, never as failures.
enum class ExtModifySkip { kNone, kNotID, kNotRecord, kNotUpdateField, kDeleteTrigger, kNotRun };

// The five outcome errors as the logs name them: "数据中无id", "未找到匹配记录", "无更新记录字段",
// "删除记录包含_deleteTrigger", "未匹配不执行".
const Error& ErrExtModifyNotID();
const Error& ErrExtModifyNotRecord();
const Error& ErrExtModifyNotUpdateField();
const Error& ErrExtModifyDeleteTrigger();
const Error& ErrExtModifyNotRun();
const Error& SkipError(ExtModifySkip skip);

// The flow event of a caller's event name ("工作表记录修改" gives "更新记录时"); the empty text for an unknown name.
std::string_view FlowEventOf(std::string_view ext_flow_type);
// The caller name a flow sees for its event ("更新记录时" gives "表记录修改"); empty where the name stays.
std::string_view CanonicalEventName(std::string_view flow_event);

struct ExtModifyData {
  ExtModifySkip skip = ExtModifySkip::kNone;
  entity::ExtFlowSettings settings;  // with the converted query
};

// Builds the data of one flow into `record` (written in place). `variables` is the JSON text of
// {"#project": project id}. A skip is an expected outcome; an error is a real failure.
Result<ExtModifyData> GetExtModifyData(const Ctx& ctx, const TriggerEnv& env, const std::string& project_id,
                                       const std::string& user_id, const std::string& operate_type,
                                       const std::string& flow_id, entity::ExtFlowSettings settings,
                                       const std::string& variables, Json& record, const Json& old);

// Whether an update concerns a flow watching `fields`: true at the first watched key that changed.
bool WatchedFieldChanged(const std::vector<std::string>& fields, const Json& record, const Json& old,
                         const ColsNameMap& cols);

// A user reference for the expression language: {"#$user": {"id", "_tableName": "user", "name"}}.
Json UserReference(const Json& id, const Json& name);

}  // namespace core::flow
