// Password changes: the administrators' password step of an update or replacement, the signed-in user's own check and
// change, and the credential check of a name and password.
#include <algorithm>

#include <fmt/format.h>

#include "entity/base.h"
#include "entity/role.h"
#include "frame/log/log.h"
#include "frame/redis/redis.h"
#include "sql/client.h"
#include "user/password_hash.h"
#include "user/user_store.h"
#include "user/user_write_steps.h"

namespace core::user {
namespace {

std::vector<std::string> History(const entity::User& row) {
  std::vector<std::string> out;
  if (!row.old_pwd_list || row.old_pwd_list->empty()) return out;
  auto parsed = entity::ParseJsonText(*row.old_pwd_list);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : *parsed) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

WriteResult UserService::PasswordStep(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                      const std::string& caller, const std::string& id, const entity::User& stored,
                                      const entity::UserSchemaNoStruct& form, bool is_update) const {
  const bool app = stored.type.value_or("") == kTypeApp;
  if (form.password.empty()) {
    return WriteResult::Failure(
        steps::WithField(New400Response(kCodePasswordEmpty, "传入参数中password字段为空"), "password"), "password");
  }
  if (!SecretEquals(form.password, form.password2)) {
    return WriteResult::Failure(New400Response(kCodePasswordMismatch, "两次输入的新密码不一致"));
  }
  const Error repeated = New400Response(kCodePasswordRepeated, "新密码与旧密码重复,请重新设定");
  if (steps::PasswordMatches(stored.password, form.password, app)) return WriteResult::Failure(repeated);
  if (auto st = steps::PasswordStrength(form.password); !st) return WriteResult::Failure(st.error(), "password");
  Json columns = Json::object();
  entity::UserSchemaNoStruct stored_form;
  if (auto st = stored_form.FromEntity(stored); !st) return WriteResult::Failure(st.error());
  if (stored_form.pwd_expire_config && stored_form.pwd_expire_config->has_pwd_expire &&
      stored_form.pwd_expire_config->pwd_expire != 0) {
    columns["pwdTimeouttime"] = entity::FormatLocal(util::Now().AddSeconds(stored_form.pwd_expire_config->pwd_expire));
  }
  auto expand = UserExpand(ctx, project);
  if (!expand) return WriteResult::Failure(expand.error());
  if (steps::NoRepeatPwd(*expand)) {
    auto history = History(stored);
    for (const auto& old : history) {
      if (steps::PasswordMatches(old, form.password, app)) return WriteResult::Failure(repeated);
    }
    if (!stored.password.empty() && std::find(history.begin(), history.end(), stored.password) == history.end()) {
      history.push_back(stored.password);
    }
    columns["oldPwdList"] = Json(history).dump();
  }
  auto hashed = steps::StoredPassword(form.password, app);
  if (!hashed) return WriteResult::Failure(hashed.error());
  columns["password"] = *hashed;
  if (is_update) columns["isFirstLogin"] = false;
  if (auto n = d_.db->UpdateByID(ctx, project, "user", Json(id), sql::Item(columns)); !n) {
    return WriteResult::Failure(n.error());
  }
  DropUserCache(ctx, project, id);
  const Json empty = Json::object();
  WriteUserLog(ctx, project, remote_addr, caller, std::string(kLogPasswordChange), std::string(kLogPasswordChange), id,
               &empty, &empty);
  // The user signs in again with the new password: the record of his session goes.
  if (d_.redis) (void)d_.redis->HDel(Ctx(), std::string(project) + "/login", {id});
  return WriteResult::Success();
}

Status UserService::UpdateCurrentUserPassword(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                              const std::string& caller, const entity::UserSchema& form) const {
  if (!d_.users || !d_.db) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  auto row = d_.users->Get(ctx, project, caller);
  if (!row) return Fail(row.error());
  const bool app = row->type.value_or("") == kTypeApp;
  if (!form.password.empty()) {
    if (row->password.empty()) return Fail(Errorf("用户信息中密码字段不存在或类型错误"));
    if (!steps::PasswordMatches(row->password, form.password, app)) return Fail(Errorf("传入参数中旧密码不正确"));
    return Ok();
  }
  if (form.old_password.empty()) return Fail(Errorf("传入参数中旧密码字段不存在或类型错误"));
  if (form.new_password.empty()) return Fail(Errorf("传入参数中新密码字段不存在或类型错误"));
  if (!steps::PasswordMatches(row->password, form.old_password, app)) return Fail(Errorf("传入参数中旧密码不正确"));
  auto hashed = steps::StoredPassword(form.new_password, app);
  if (!hashed) return Fail(hashed.error());
  if (auto n = d_.db->UpdateByID(ctx, project, "user", Json(caller), sql::Item(Json{{"password", *hashed}})); !n) {
    return Fail(n.error());
  }
  DropUserCache(ctx, project, caller);
  const Json empty = Json::object();
  WriteUserLog(ctx, project, remote_addr, caller, std::string(kLogPasswordChange), std::string(kLogPasswordChange),
               caller, &empty, &empty);
  if (d_.redis) (void)d_.redis->HDel(Ctx(), std::string(project) + "/login", {caller});
  return Ok();
}

Result<entity::User> UserService::CheckUser(const Ctx& ctx, std::string_view project, const Json& body) const {
  if (!d_.users || !d_.db) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  const Json* name = body.is_object() && body.contains("username") ? &body["username"] : nullptr;
  if (name == nullptr || !name->is_string()) {
    return Fail(NewResponseWithField(400, "username", 120020002, Json(), "传入参数中没有用户名字段"));
  }
  const Json* password = body.contains("password") ? &body["password"] : nullptr;
  if (password == nullptr || !password->is_string()) {
    return Fail(NewResponseWithField(400, "password", 120020003, Json(), "传入参数中没有密码字段"));
  }
  auto row = d_.users->GetByName(ctx, project, name->get<std::string>());
  if (!row) return Fail(row.error());
  const std::string clear = password->get<std::string>();
  const bool app = row->type.value_or("") == kTypeApp;
  if (app) {
    if (!SecretEquals(row->password, clear) || row->password.empty()) {
      return Fail(New400Response(120020024, "密码错误，请重新输入"));
    }
  } else {
    const PasswordMatch m = MatchPassword(row->password, clear);
    if (!m.matched) return Fail(New400Response(120020024, "密码错误，请重新输入"));
    if (m.needs_rehash) {
      // A legacy value (the password itself or its SHA-1) leaves the row the first time it proves right.
      if (auto hashed = HashPassword(clear)) {
        auto n = d_.db->UpdateByID(ctx, project, "user", Json(row->id), sql::Item(Json{{"password", *hashed}}));
        if (n) {
          row->password = *hashed;
          DropUserCache(ctx, project, row->id);
        } else {
          log::WithContext(ctx).Warn("密码存储形式更新失败: {}", n.error().Text());
        }
      }
    }
  }
  auto expand = UserExpand(ctx, project);
  if (!expand) return Fail(expand.error());
  if (steps::NoRepeatPwd(*expand)) {
    for (const auto& old : History(*row)) {
      if (steps::PasswordMatches(old, clear, app)) {
        return Fail(New400Response(120020029, "登录平台失败！密码与历史密码重复，存在密码被恶意篡改的风险！"));
      }
    }
  }
  const std::string status = row->status.value_or("");
  if (status.empty() && row->disabled.value_or(false)) {
    return Fail(New400Response(120020006, fmt::format("用户【{}】已被禁用,无法登录", row->name)));
  }
  if (status == "close") {
    return Fail(New400ErrResponse(120020026, Json{{"name", row->name}}, fmt::format("用户【{}】已被注销，无法登录", row->name)));
  }
  if (status == "sleep") {
    return Fail(
        New400ErrResponse(120020025, Json{{"name", row->name}}, fmt::format("用户【{}】已处于休眠状态，无法登录", row->name)));
  }
  if (row->examine_final.value_or("") == "needExecute" && row->examine_type.value_or("") == "add") {
    return Fail(New400ErrResponse(120020028, Json{{"name", row->name}},
                                  fmt::format("用户【{}】为正在审核的新添加用户，无法登录", row->name)));
  }
  for (const auto& role : row->roles) {
    if (role && role->disabled.value_or(false)) {
      return Fail(New400Response(120020007, fmt::format("用户({})的角色({})被禁用,无法登录", row->name, role->name)));
    }
  }
  return std::move(*row);
}

}  // namespace core::user
