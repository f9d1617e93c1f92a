/*
 * Brings a project into being with its first administrator and logs him in. RegisterAdmin checks
 * the project id, creates the tables, refuses a project that already has users, completes the form
 * and hands it to RegisterAdminTx, which writes the administrator and the default settings, role,
 * site and safe zones in one transaction. After the commit it issues the token, stores the login
 * record in Redis and writes a log entry. A striped lock keeps registrations of one project apart
 * within this process; across processes the transaction's outcome decides.
 */
#include "auth/register_service.h"

#include <functional>

#include <fmt/format.h>

#include "access/safe_zone_service.h"
#include "auth/register_tables.h"
#include "auth/role_store.h"
#include "entity/base.h"
#include "entity/log.h"
#include "entity/role.h"
#include "entity/safe_zone.h"
#include "entity/setting.h"
#include "entity/site.h"
#include "frame/log/log.h"
#include "frame/redis/redis.h"
#include "oplog/log_service.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "user/password_hash.h"
#include "user/user_store.h"
#include "util/checks.h"
#include "util/html_text.h"
#include "util/time_util.h"

namespace core::auth {
namespace {

// Builds one warning kind with all four flags switched on; the defaults differ only in id and
// name.
Json Kind(const char* id, const char* name) {
  return Json{{"id", id}, {"name", name}, {"alert", true}, {"handle", true}, {"show", true}, {"fix", true}};
}

Error RegisterServiceUnavailable(const char* what) {
  return KindError(ErrorKind::kUnavailable, fmt::format("{}未配置", what));
}

// A key of the body as sent, null when absent.
Json Echo(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? Json(nullptr) : *it;
}

}  // namespace

// Gives the application user for the project "default" when both key and secret are set, and
// nullopt otherwise, in which case the transaction writes no such row. The key serves as the user
// name.
std::optional<entity::User> DefaultAppUser(std::string_view project, const std::string& key,
                                           const std::string& secret) {
  if (project != "default" || key.empty() || secret.empty()) return std::nullopt;
  entity::User app;
  app.id = std::string(kDefaultAppUserId);
  app.type = "app";
  app.is_super = true;
  app.name = key;
  app.password = secret;  // an application's secret is matched as sent
  return app;
}

RegisterService::RegisterService(RegisterDeps deps) : d_(std::move(deps)) {
  // Later methods dereference the clock without a check, so it goes through RequireClock once, at
  // construction.
  d_.clock = RequireClock(std::move(d_.clock), "auth::RegisterService");
}

// The list is built on the first call and shared by reference afterwards; WarningSetting therefore
// works on a copy.
const Json& RegisterService::DefaultWarningKinds() {
  static const Json kinds = Json::array({
      Kind("ada21497-888f-4f6d-acc3-cb04250d8037", "超限报警"),
      Kind("61024533-e716-439d-bf3f-e8f2a5c99128", "仪表故障"),
      Kind("1f849be4-2907-4459-9665-3fda916bf286", "其他报警"),
      Kind("1d345be4-2567-4764-7890-3ghj278vb342", "数值超限"),
      Kind("1z875be4-2267-4564-7790-4kij278vb342", "驱动掉线报警"),
      Kind("1z875xn8-2237-4544-7770-4kix918vb342", "常规表数据报警"),
      Kind("1z875zt8-2357-4664-7756-4kfg9vzyu672", "采集数据类型不一致"),
  });
  return kinds;
}

// Builds the warning part of the project's settings. A configured list replaces the default kinds
// as a whole and is not merged with them: "[]" gives a project without kinds, an empty text gives
// the defaults. Text that is no JSON list of objects is an error, which rolls back the
// registration because this runs inside the transaction.
Result<Json> RegisterService::WarningSetting() const {
  Json kinds = DefaultWarningKinds();
  if (!d_.warningkind.empty()) {
    // With the last argument false the parser throws nothing and returns a discarded value, which
    // the next line tests.
    Json parsed = Json::parse(d_.warningkind, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) {
      return Fail(Errorf("Warningkind 不是 JSON 列表"));
    }
    for (const auto& k : parsed) {
      if (!k.is_object()) return Fail(Errorf("Warningkind 不是 JSON 对象列表"));
    }
    kinds = std::move(parsed);
  }
  return Json{{"show_recovery", true},
              {"show_all", true},
              {"alarm_sound", true},
              {"alarm_card", true},
              {"warningkind", std::move(kinds)}};
}

// Writes the project's first rows in one transaction: any error returned from the lambda ends it
// as failed, so an administrator does not remain without settings, role, site or zones. Writes
// inside must go through tx or a CreateByTx method; one sent through d_.db would not belong to the
// transaction.
Status RegisterService::RegisterAdminTx(const Ctx& ctx, std::string_view project, const entity::User& admin) const {
  static const sql::TableModel site_model = entity::Site::Model();
  static const sql::TableModel zone_model = entity::SafeZone::Model();
  // Only a warning: registration goes on, and DefaultAppUser returns nullopt under the same
  // condition.
  if (project == "default" && (d_.app_key.empty() || d_.app_secret.empty())) {
    log::Warn("项目 {} 未配置 API.ak 或 API.sk, 不创建默认第三方应用", project);
  }
  auto done = d_.db->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    // CreateByTx takes a pointer to the row, so it gets a copy and the caller's admin stays as it
    // was.
    entity::User row = admin;
    if (auto st = d_.users->CreateByTx(ctx, tx, project, &row); !st) return st;

    auto warning = WarningSetting();
    if (!warning) return Fail(warning.error());
    entity::Setting setting;
    setting.warning = warning->dump();
    if (auto st = d_.settings->CreateByTx(ctx, tx, project, &setting); !st) return st;

    entity::RoleSchema role_form;
    role_form.id = std::string(kSuperAdminRoleId);
    role_form.name = std::string(kSuperAdminRoleName);
    role_form.description = std::string(kSuperAdminRoleName);
    role_form.disabled = false;
    auto role = role_form.ToEntity();
    if (!role) return Fail(role.error());
    if (auto st = d_.roles->CreateByTx(ctx, tx, project, &*role, {}); !st) return st;

    entity::SiteSchema site_form;
    site_form.id = std::string(kDefaultSiteId);
    site_form.name = "默认前台";
    site_form.terminal = "PC";
    site_form.terminal_size = Json{{"width", 1440}, {"height", 1024}};
    site_form.is_default = true;
    auto site = site_form.ToEntity();
    if (!site) return Fail(site.error());
    if (auto n = tx.Create(ctx, project, entity::Site::TableName(), sql::Item(site->ToRow(), &site_model)); !n) {
      return Fail(n.error());
    }

    if (auto app = DefaultAppUser(project, d_.app_key, d_.app_secret)) {
      if (auto st = d_.users->CreateByTx(ctx, tx, project, &*app); !st) return st;
    }

    // The forms are converted first and then written with a single Create, so a form that cannot
    // be converted fails before any zone is sent.
    std::vector<sql::Row> zones;
    for (const auto& form : access::DefaultSafeZones()) {
      auto zone = form.ToEntity();
      if (!zone) return Fail(zone.error());
      zones.push_back(zone->ToRow());
    }
    if (auto n = tx.Create(ctx, project, entity::SafeZone::TableName(), sql::Item(zones, &zone_model)); !n) {
      return Fail(n.error());
    }
    return Ok();
  });
  // Once the rows are in (or rolled back), a read that ran while the transaction was open may have kept the
  // project's settings as they were before it: drop that.
  d_.settings->Forget(project);
  return done;
}

Result<Registered> RegisterService::RegisterAdmin(const Ctx& ctx, std::string_view project,
                                                  const std::string& remote_addr, const Json& body,
                                                  entity::UserSchema form) const {
  // Checked before the first use, since the steps below dereference these pointers directly. The
  // log is not among them, because an absent log is tolerated.
  if (!d_.db || !d_.users || !d_.roles || !d_.settings) return Fail(RegisterServiceUnavailable("项目注册的存储"));
  if (!d_.auther) return Fail(RegisterServiceUnavailable("认证器"));
  if (!d_.redis) return Fail(RegisterServiceUnavailable("Redis"));
  // Both checks of the id come before InitTable, so a refused id leaves no tables behind.
  if (auto st = sql::CheckProjectId(project, d_.db->DialectName()); !st) return Fail(st.error());
  // The project id also names the project's folders (media, backups, uploads): one plain path segment, or no
  // project (and no schema) comes into being.
  if (!util::IsPlainSegment(project)) {
    return Fail(
        New400Response(kCodeStore, fmt::format("项目ID[{}]不合法: 项目ID须能作为一个文件夹名称, 不能是\".\"或\"..\", "
                                               "不能含有\"/\"、\"\\\"或控制字符",
                                               project)));
  }

  // Covers everything from creating the tables to the login record, so a second registration of
  // the same project in this process counts the users only after the first has finished. Projects
  // whose hashes fall on the same slot wait for each other without further effect.
  std::lock_guard lock(locks_[std::hash<std::string_view>{}(project) % locks_.size()]);
  // A table that another process creates at the same moment can fail the first attempt.
  if (auto st = InitTable(ctx, *d_.db, project); !st) {
    if (auto again = InitTable(ctx, *d_.db, project); !again) return Fail(again.error());
  }
  // From here on form.id is set; it names the user in the token, the Redis field, the reply and
  // the log entry.
  if (form.id.empty()) form.id = d_.root_user;

  static const sql::TableModel user_model = entity::User::Model();
  auto count_users = [&]() { return d_.db->Count(ctx, project, entity::User::TableName(), {}, &user_model); };
  auto count = count_users();
  if (!count) return Fail(count.error());
  // Asked before the password is looked at, so a project with users gives this refusal even to a
  // form without a password.
  if (*count > 0) return Fail(New400Response(kCodeUsersExist, "包含用户数据"));
  if (form.password.empty()) {
    return Fail(
        NewResponseWithField(400, "password", kCodePasswordEmpty, Json::object(), "传入参数中password字段为空"));
  }

  // These values are set here whatever the body says: the first user bears the root user's name,
  // is a super user and is active.
  form.name = d_.root_user;
  form.permission = std::vector<std::string>{};
  form.is_super = true;
  form.is_first_login = false;
  form.status = "active";
  if (!form.disabled) form.disabled = false;
  // The period counts in seconds from now: 3600 gives the local time one hour ahead. Without a
  // period the form's own value stays.
  if (form.expire_use) form.timeout_time_use = entity::FormatLocal(util::Now(*d_.clock).AddSeconds(*form.expire_use));
  // Links are not written at registration: the lists are only echoed.
  form.roles_ids.clear();
  form.roles.clear();
  form.department_ids.clear();
  form.department.clear();
  // Hashing comes before ToEntity, so the row is built from the hash and the password as sent does
  // not reach the database.
  auto hashed = user::HashPassword(form.password);
  if (!hashed) return Fail(hashed.error());
  form.password = std::move(*hashed);
  auto admin = form.ToEntity();
  if (!admin) return Fail(admin.error());

  static const sql::TableModel zone_model = entity::SafeZone::Model();
  // Runs ahead of the transaction; if it fails, registration ends before the administrator's row
  // is written.
  if (auto st = d_.db->UpdateTable(ctx, project, entity::SafeZone::TableName(), &zone_model); !st) {
    return Fail(st.error());
  }
  if (auto st = RegisterAdminTx(ctx, project, *admin); !st) {
    // Two first registrations at once: the unique user name lets one commit; the other finds the winner's rows.
    if (auto again = count_users(); again && *again > 0) {
      return Fail(New400Response(kCodeUsersExist, "包含用户数据"));
    }
    // If the recount fails or finds no users, the transaction's own error is the one to report.
    return Fail(st.error());
  }

  // The token is issued only after the commit, so it cannot name a user whose row was rolled back.
  auto issued = d_.auther->GenerateToken(ctx, Custom{std::string(kTokenTypeProject)}, std::string(project), form.id);
  if (!issued) return Fail(issued.error());
  Registered out;
  // Type and token are joined by a space: "Bearer" and "abc" would give "Bearer abc". Header and
  // reply carry this same text.
  out.token = issued->token_type + " " + issued->access_token;
  // The echoed keys come from the raw body, because the form's role and department lists were
  // cleared above. "rolesIds" fills two reply keys, and a key that was not sent appears as null.
  out.reply = Json{{"id", form.id},
                   {"username", d_.root_user},
                   {"permissions", Json::array()},
                   {"node", Json::array()},
                   {"department", Echo(body, "department")},
                   {"departmentIDList", Json::object()},
                   {"roles", Echo(body, "rolesIds")},
                   {"rolesObjList", Echo(body, "rolesIds")},
                   {"token", out.token},
                   {"dashboard", Echo(body, "dashboard")}};
  // One hash per project, one field per user: for the project "default" the key is "default/login"
  // and the field is the user's id. The value is the reply as JSON text, token included.
  auto stored = d_.redis->HMSet(ctx, std::string(project) + "/login", {{form.id, out.reply.dump()}});
  if (!stored) return Fail(stored.error());
  WriteLoginLog(ctx, project, remote_addr, form.id);
  return out;
}

// Writes the login entry for the new administrator; without a log service it does nothing.
void RegisterService::WriteLoginLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                    const std::string& user_id) const {
  if (!d_.log) return;
  entity::LogSchema entry;
  entry.id = entity::NewObjectId();
  entry.remote_addr = remote_addr;
  entry.type = "登录成功";
  entry.message = "登录成功";
  entry.data = Json::object();
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  // The text is HTML, so the name is escaped before it is put in: "a<b" becomes "a&lt;b" and
  // cannot open a tag.
  entry.diff = fmt::format("{}于{}登录<span style=\"color: green\">成功</span>", util::EscapeHtml(d_.root_user),
                           entity::FormatLocal(util::Now(*d_.clock)));
  // The entry never fails the registration.
  (void)d_.log->Create(ctx, project, remote_addr, d_.root_user, entry);
}

}  // namespace core::auth
