// The table-event trigger: a logged change of a table definition (or of a table's dashboard) starts the project's
// "表事件" flows whose event is that kind of change and whose settings name the table.
#include <fmt/format.h>

#include "cache/caches.h"
#include "cache/flow.h"
#include "flow/flow_start.h"
#include "flow/template_convert.h"
#include "flow/triggers.h"
#include "frame/log/log.h"
#include "util/json_text.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::flow {

namespace {

std::string FlowEventOfChange(std::string_view type) {
  if (type == "表修改" || type == "工作表修改") return "修改数据表";
  if (type == "表删除" || type == "工作表删除") return "删除数据表";
  if (type == "编辑工作表画面" || type == "删除工作表画面" || type == "新增工作表画面") return std::string(type);
  return "";
}

bool DashboardEvent(std::string_view e) { return e == "编辑工作表画面" || e == "删除工作表画面" || e == "新增工作表画面"; }

const std::string* TextAt(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

Json DashboardReference(const std::string& id) { return Json{{"id", id}, {"_tableName", "dashboard"}}; }

// The document sent with one flow; an empty document when the flow does not concern the table.
Result<Json> GetTableModifyData(const Ctx& ctx, const TriggerEnv& env, const std::string& event, Json& settings,
                                Json doc) {
  const std::string table = doc["table"].get<std::string>();
  const std::string title = doc["tableTitle"].get<std::string>();
  if (const std::string* range = TextAt(settings, "eventRange"); range != nullptr && *range != "table") {
    return Fail(Errorf(fmt::format("范围字段值 {} 未匹配到", *range)));
  }
  if (auto st = util::FormatObjectToIDListMap(settings, "table", "id"); !st) {
    return Fail(WrapText("配置的表对象中id字段不存在或类型错误,", st.error()));
  }
  bool concerned = false;
  if (auto it = settings.find("table"); it != settings.end()) {
    if (it->is_string()) {
      concerned = *it == table;
    } else if (it->is_array()) {
      bool texts = true;
      for (const Json& e : *it) texts = texts && e.is_string();
      for (const Json& e : *it) concerned = concerned || (texts && e == table);
    }
  }
  if (!concerned) return Json::object();
  doc["time"] = util::Now(*env.clock).Text();
  if (DashboardEvent(event)) {
    auto it = doc.find("dashboard");
    if (it != doc.end() && it->is_object()) {
      const std::string* name = TextAt(*it, "name");
      const std::string* id = TextAt(*it, "id");
      const std::string dashboard_name = name != nullptr ? *name : "";
      std::optional<Json> ref;
      if (id != nullptr) ref = DashboardReference(*id);
      doc["dashboardName"] = dashboard_name;
      if (ref) doc["#$dashboard"] = std::move(*ref);
    } else if (it != doc.end() && it->is_string()) {
      doc["#$dashboard"] = DashboardReference(it->get<std::string>());
    } else {
      return Fail(Errorf("数据消息中dashboard字段类型不是字符串"));
    }
  }
  if (const std::string* content = TextAt(settings, "content")) {
    const std::string vars = util::JsonEncode(doc);
    EvalContext ev(*env.clock, env.caches, env.redis, env.data, env.runner);
    auto filled = ConvertVariable(ctx, ev, vars, Json(*content));
    if (!filled) return Fail(WrapText("表修改触发事件的内容模板替换失败,", filled.error()));
    doc["content"] = std::move(*filled);
  }
  doc["#$table"] = Json{{"id", table}, {"_tableName", "table"}, {"title", title}};
  doc.erase("data");
  doc.erase("oldData");
  return doc;
}

}  // namespace

Status TriggerTableModifyFlow(const Ctx& ctx, const TriggerEnv& env, const std::string& project_id,
                              const std::string& trigger_type, const std::string& user_id, const Json& doc) {
  if (TextAt(doc, "table") == nullptr) return Fail(Errorf("数据消息中table字段不存在或类型错误"));
  if (TextAt(doc, "type") == nullptr) return Fail(Errorf("数据消息中command对象中name字段不存在或类型错误"));
  if (TextAt(doc, "tableTitle") == nullptr) return Fail(Errorf("数据消息中title字段不存在或类型错误"));
  if (env.caches == nullptr || env.redis == nullptr || env.data == nullptr || env.unique == nullptr) {
    return Fail(Errorf("流程触发未配置缓存或数据客户端"));
  }
  const std::string table = *TextAt(doc, "table");
  const std::string event = FlowEventOfChange(*TextAt(doc, "type"));
  auto flows = cache::flow::GetByType(*env.caches, *env.data, project_id, "表事件");
  if (!flows) return Fail(WrapText(fmt::format("获取当前表 {} 的表修改逻辑流程失败,", table), flows.error()));
  auto lg = log::WithContext(ctx);
  for (const entity::FlowSchema& flow : **flows) {
    const std::string* event_type = TextAt(flow.settings, "eventType");
    if (event_type == nullptr || *event_type != event) {
      lg.Debug("流程 {} 配置eventType不匹配", flow.id);
      continue;
    }
    if (auto st = CheckFlow(ctx, *env.data, project_id, flow, *env.clock); !st) {
      lg.Error("{}", st.error().Text());
      continue;
    }
    Json settings = flow.settings;
    auto data = GetTableModifyData(ctx, env, event, settings, doc);
    if (!data) {
      lg.Error("流程 {} {}", flow.id, data.error().Text());
      continue;
    }
    if (data->empty()) continue;
    entity::FlowSchema start;
    start.id = flow.id;
    start.settings = std::move(settings);
    start.not_save_log = flow.not_save_log;
    start.publish_flow = flow.publish_flow;
    if (auto st = StartFlow(ctx, env.api, *env.unique, project_id, user_id, start, trigger_type, kElementTable, *data);
        !st) {
      lg.Error("流程 {} 推进到下一阶段失败,{}", flow.id, st.error().Text());
      continue;
    }
    lg.Debug("流程 {} 推进到下一阶段成功", flow.id);
  }
  return Ok();
}

}  // namespace core::flow
