// The login trigger: after a successful login, the project's "用户登录" flows whose recipients include the user.
#include <fmt/format.h>

#include "cache/caches.h"
#include "cache/flow.h"
#include "cache/role.h"
#include "cache/user.h"
#include "flow/flow_start.h"
#include "flow/triggers.h"
#include "frame/log/log.h"
#include "util/value_util.h"

namespace core::flow {

namespace {

bool ListOfTexts(const Json& v) {
  if (!v.is_array()) return false;
  for (const Json& e : v)
    if (!e.is_string()) return false;
  return true;
}

// References of ids for the expression language, keyed by id: {"<id>": {"id": "<id>", "_tableName": kind}}.
Json References(const std::vector<std::string>& ids, const std::string& kind) {
  Json out = Json::object();
  for (const std::string& id : ids) out[id] = Json{{"id", id}, {"_tableName", kind}};
  return out;
}

// Whether the department document of a deptRole flow ({dept table id: [dept ids]}) names one of the user's
// departments; an empty document names everybody.
bool DepartmentsMatch(const Json& wanted, const DeptMap& departments) {
  if (wanted.empty()) return true;
  for (const auto& [table, ids] : wanted.items()) {
    if (!ids.is_array() || ids.empty()) continue;
    auto mine = departments.find(table);
    if (mine == departments.end()) continue;
    for (const std::string& id : util::InterfaceListToStringList(ids))
      if (mine->second.count(id) > 0) return true;
  }
  return false;
}

Result<Json> GetLoginData(const Ctx& ctx, const TriggerEnv& env, const std::string& project_id,
                          const std::string& user_id, Json& login, const DeptMap& departments,
                          const entity::FlowSchema& flow) {
  if (!login.is_object()) login = Json::object();
  // The cached flow is shared by every task: its settings are converted in a copy.
  Json settings = flow.settings.is_object() ? flow.settings : Json::object();
  const std::string& id = flow.id;
  const Json* send_to_v = settings.contains("sendTo") ? &settings["sendTo"] : nullptr;
  const std::string send_to = send_to_v != nullptr && send_to_v->is_string() ? send_to_v->get<std::string>() : "";
  if (send_to == "all") {
    // every user
  } else if (send_to == "deptRole") {
    if (!settings.contains("department") || !settings["department"].is_object()) {
      if (auto st = util::FormatObjectToIDListMap(settings, "department", "id"); !st) {
        return Fail(Errorf(fmt::format("流程 {} 配置的部门对象中id字段不存在或类型错误", id)));
      }
    }
    if (auto st = util::FormatObjectToIDListMap(settings, "role", "id"); !st) {
      return Fail(Errorf(fmt::format("流程 {} 配置的角色对象中id字段不存在或类型错误", id)));
    }
    // The department condition decides alone; the listed departments and roles travel in the settings.
    const Json dept = settings.value("department", Json());
    if (dept.is_object() && !DepartmentsMatch(dept, departments)) {
      return Fail(Errorf(fmt::format("流程 {} 包含有效部门", id)));
    }
  } else {
    if (auto st = util::FormatObjectToIDListMap(settings, "users", "id"); !st) {
      return Fail(WrapText(fmt::format("流程 {} 数据信息中用户字段中id字段不存在或类型错误,", id), st.error()));
    }
    const Json users = settings.value("users", Json());
    if (!ListOfTexts(users)) return Fail(Errorf(fmt::format("流程 {} 数据信息中用户ID数组字段不存在或类型错误", id)));
    bool listed = false;
    for (const Json& u : users) listed = listed || u.get_ref<const std::string&>() == user_id;
    if (!listed) return Fail(Errorf(fmt::format("流程 {} allUser 有部门或包含用户id", id)));
  }

  if (!departments.empty()) {
    for (const auto& [table, ids] : departments) {
      login["#$" + table] = References(std::vector<std::string>(ids.begin(), ids.end()), table);
    }
  } else {
    login["#$department"] = References(util::InterfaceListToStringList(login.value("department", Json())), "dept");
  }

  // A user that cannot be read still gets the flow: with an empty name and no roles.
  entity::UserSchema user;
  if (auto u = cache::user::Get(ctx, *env.caches, *env.redis, *env.data, project_id, user_id)) user = **u;
  if (!user.roles_ids.empty()) {
    std::vector<std::string> names;
    if (auto roles = cache::role::GetByList(ctx, *env.caches, *env.redis, *env.data, project_id, user.roles_ids)) {
      for (const auto& r : *roles) names.push_back(r->name);
    }
    login["roleName"] = fmt::format("{}", fmt::join(names, "；"));
  }
  login["#$role"] = References(user.roles_ids, "role");
  login["#$user"] = Json{{"id", user_id}, {"_tableName", "user"}, {"name", user.name}};
  login["flowTriggerUser"] = user_id;
  return settings;
}

}  // namespace

Status TriggerLoginFlow(const Ctx& ctx, const TriggerEnv& env, const std::string& project_id, Json login,
                        const DeptMap& departments) {
  if (env.caches == nullptr || env.redis == nullptr || env.data == nullptr || env.unique == nullptr) {
    return Fail(Errorf("流程触发未配置缓存或数据客户端"));
  }
  auto flows = cache::flow::GetByType(*env.caches, *env.data, project_id, "用户登录");
  if (!flows) return Fail(Errorf("获取用户登录流程失败:" + flows.error().Text()));
  const Json* user_v = login.is_object() && login.contains("user") ? &login["user"] : nullptr;
  const std::string user_id = user_v != nullptr && user_v->is_string() ? user_v->get<std::string>() : "";
  auto lg = log::WithContext(ctx);
  for (const entity::FlowSchema& flow : **flows) {
    if (auto st = CheckFlow(ctx, *env.data, project_id, flow, *env.clock); !st) {
      lg.Error("{}", st.error().Text());
      continue;
    }
    auto settings = GetLoginData(ctx, env, project_id, user_id, login, departments, flow);
    if (!settings) {
      lg.Error("{}", settings.error().Text());
      continue;
    }
    entity::FlowSchema start;
    start.id = flow.id;
    start.settings = std::move(*settings);
    start.not_save_log = flow.not_save_log;
    start.publish_flow = flow.publish_flow;
    if (auto st = StartFlow(ctx, env.api, *env.unique, project_id, user_id, start, kTriggerUser, kElementLogin, login);
        !st) {
      lg.Error("流程 {} 名称 {} 推进到下一阶段失败,{}", flow.id, flow.name, st.error().Text());
      continue;
    }
    lg.Debug("流程 {} 名称 {} 推进到下一阶段成功", flow.id, flow.name);
  }
  return Ok();
}

}  // namespace core::flow
