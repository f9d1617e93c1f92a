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
  auto same = steps::PasswordMatches(stored.password, form.password, app);
  if (!same) return WriteResult::Failure(same.error());
  if (*same) return WriteResult::Failure(repeated);
  if (auto st = steps::PasswordStrength(form.password); !st) return WriteResult::Failure(st.error(), "password");
  Json columns = Json::object();
  entity::UserSchemaNoStruct stored_form;
  if (auto st = stored_form.FromEntity(stored); !st) return WriteResult::Failure(st.error());
  if (stored_form.pwd_expire_config && stored_form.pwd_expire_config->has_pwd_expire &&
      stored_form.pwd_expire_config->pwd_expire != 0) {
    columns["pwdTimeouttime"] =
        entity::FormatLocal(util::Now(*d_.clock).AddSeconds(stored_form.pwd_expire_config->pwd_expire));
  }
  auto expand = UserExpand(ctx, project);
  if (!expand) return WriteResult::Failure(expand.error());
  if (steps::NoRepeatPwd(*expand)) {
    auto history = History(stored);
    for (const auto& old : history) {
      auto again = steps::PasswordMatches(old, form.password, app);
      if (!again) return WriteResult::Failure(again.error());
      if (*again) return WriteResult::Failure(repeated);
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
    auto right = steps::PasswordMatches(row->password, form.password, app);
    if (!right) return Fail(right.error());
    if (!*right) return Fail(Errorf(steps::kOldPasswordWrong));
    return Ok();
  }
  if (form.old_password.empty()) return Fail(Errorf(steps::kOldPasswordMissing));
  if (form.new_password.empty()) return Fail(Errorf("传入参数中新密码字段不存在或类型错误"));
  auto right = steps::PasswordMatches(row->password, form.old_password, app);
  if (!right) return Fail(right.error());
  if (!*right) return Fail(Errorf(steps::kOldPasswordWrong));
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

}  // namespace core::user
