#include "flow/flow_start.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "cache/client.h"
#include "platform/client.h"
#include "util/json_text.h"
#include "util/time_util.h"

namespace core::flow {

namespace {

// An optional truth value counts only when present and true.
bool True(const std::optional<bool>& v) { return v.has_value() && *v; }

bool Empty(const Json& v) { return v.is_null() || (v.is_object() && v.empty()) || (v.is_array() && v.empty()); }

Result<util::Time> ParseLocal(const std::string& text) {
  return util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
}

}  // namespace

Error WrapText(std::string text, const Error& cause) { return WithKind(Errorf(text + cause.Text()), KindOf(cause)); }

Result<std::shared_ptr<UniqueTime>> UniqueTime::Create(std::shared_ptr<Clock> clock) {
  unsigned char bytes[5];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    char reason[256] = "random source failed";
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof(reason));
    return Fail(Errorf(fmt::format("cannot initialize objectid package with crypto.rand.Reader: {}", reason)));
  }
  const uint32_t counter = (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 8) |
                           uint32_t{bytes[4]};
  return std::make_shared<UniqueTime>(bytes[0], counter, std::move(clock));
}

int64_t UniqueTime::GetTime() {
  const int64_t ms = util::Now(*clock_).UnixMilli();
  // fetch_add wraps at 2^32; the value after the increment is the one this call owns.
  const uint32_t c = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return ms * 1000000 + int64_t{process_unique_ % 99} * 10000 + int64_t{c % 9999};
}

std::string FormatStartTime(int64_t unix_nanos) {
  int64_t sec = unix_nanos / 1000000000;
  int64_t nanos = unix_nanos % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --sec;
  }
  const std::string whole = util::Time::Unix(sec, nanos, util::Zone::Local()).Rfc3339();
  if (nanos == 0) return whole;
  std::string frac = fmt::format("{:09d}", nanos);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // "YYYY-MM-DDThh:mm:ss" is 19 bytes; the zone mark follows it.
  return whole.substr(0, 19) + "." + frac + whole.substr(19);
}

std::string ElementText(const std::string& flow_id, std::string_view element_type, const Json& config) {
  std::string out = "{\"id\":";
  util::AppendJsonString(out, flow_id);
  out += ",\"type\":";
  util::AppendJsonString(out, element_type);
  out += ",\"_config\":";
  out += util::JsonEncode(config);
  out += "}";
  return out;
}

Status CheckFlow(const Ctx& ctx, cache::DataAquisitionClient& data, const std::string& project_id,
                 const entity::FlowSchema& flow, Clock& clock) {
  const std::string& id = flow.id;
  if (id.empty()) return Fail(Errorf("流程id为空"));
  if (Empty(flow.settings)) return Fail(Errorf(fmt::format("流程 {} 配置不存在", id)));
  if (flow.status != "published" && True(flow.has_no_publish)) return Fail(Errorf(fmt::format("流程 {} 未发版", id)));
  if (True(flow.invalid)) return Fail(Errorf(fmt::format("流程 {} 已经失效", id)));
  if (True(flow.disable)) return Fail(Errorf(fmt::format("流程 {} 已经被禁用", id)));
  if (Empty(flow.publish_flow)) return Fail(Errorf(fmt::format("流程 {} 未发布", id)));
  if (True(flow.is_delete)) return Fail(Errorf(fmt::format("流程 {} 已经被回收", id)));
  const int64_t now = util::Now(clock).UnixSeconds();
  if (!flow.start_time.empty()) {
    auto start = ParseLocal(flow.start_time);
    if (!start) return Fail(WrapText(fmt::format("流程 {} 开始时间范围字段值格式错误,", id), start.error()));
    if (start->UnixSeconds() > now) return Fail(Errorf(fmt::format("流程 {} 的定时任务开始时间未到,不执行", id)));
  }
  if (!flow.end_time.empty()) {
    auto end = ParseLocal(flow.end_time);
    if (!end) return Fail(WrapText(fmt::format("流程 {} 时间范围字段值格式错误,", id), end.error()));
    if (end->UnixSeconds() <= now) {
      Json result = Json::object();
      if (auto st = data.Update(ctx, "flow", project_id, id, Json{{"invalid", true}}, &result); !st) {
        return Fail(WrapText(fmt::format("失效流程 {} 更新失败,", id), st.error()));
      }
      return Fail(Errorf(fmt::format("流程 {} 的结束时间已到,不执行", id)));
    }
  }
  return Ok();
}

Result<FlowParams> GetParams(UniqueTime& unique, const std::string& project_id, const std::string& user_id,
                             const entity::FlowSchema& flow, std::string_view trigger_type,
                             std::string_view element_type, Json& trigger_data) {
  if (flow.publish_flow.is_null()) return Fail(Errorf("流程配置为空"));
  FlowParams p;
  p.config = util::JsonEncode(flow.publish_flow);
  const std::string start = FormatStartTime(unique.GetTime());
  if (!trigger_data.is_object()) trigger_data = Json::object();
  trigger_data["__triggerType__"] = std::string(trigger_type);
  trigger_data["__user__"] = user_id;
  p.variables = Json::object();
  p.variables["#project"] = project_id;
  p.variables["#startTimestamp"] = start;
  p.variables["__notSaveJobLog__"] = True(flow.not_save_log);
  // The variables hold the trigger data itself: the engine sees every key the trigger set.
  p.variables[flow.id] = trigger_data;
  p.element = ElementText(flow.id, element_type, flow.settings);
  return p;
}

Status StartFlow(const Ctx& ctx, platform::Client* api, UniqueTime& unique, const std::string& project_id,
                 const std::string& user_id, const entity::FlowSchema& flow, std::string_view trigger_type,
                 std::string_view element_type, Json& trigger_data) {
  auto params = GetParams(unique, project_id, user_id, flow, trigger_type, element_type, trigger_data);
  if (!params) return Fail(params.error());
  if (api == nullptr) return Fail(Errorf("流程触发失败:未配置平台客户端"));
  auto run = api->Run(ctx, project_id, params->config, params->element, params->variables);
  if (!run) return Fail(Errorf("流程触发失败:" + run.error().Text()));
  return Ok();
}

}  // namespace core::flow
