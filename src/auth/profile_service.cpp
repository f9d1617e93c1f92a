/*
 * Reads and changes a caller's own profile, which is kept both in the login context in Redis and
 * in the user row of the database. A change runs under a lock: the row and its context are loaded,
 * CheckRights compares the change with that context, the accepted keys are gathered and checked
 * for shape, then the context is stored and last the row is updated. Each failing step returns its
 * error, so neither place is written before rights and shapes have passed.
 */
#include "auth/profile_service.h"

#include <algorithm>
#include <functional>

#include "auth/org_common.h"
#include "cache/user.h"
#include "entity/user.h"
#include "sql/client.h"
#include "tabledata/permission_service.h"
#include "user/user_store.h"
#include "util/value_util.h"

namespace core::auth {
namespace {

Error ProfileServiceUnavailable(const char* what) {
  return KindError(ErrorKind::kUnavailable, std::string(what) + "未配置");
}

bool Has(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

ProfileService::ProfileService(ProfileDeps deps) : d_(std::move(deps)) {}

// Picks one of the 64 mutexes by hashing project and caller, so the same pair gets the same mutex
// every time. Two different pairs may share one, which only makes them wait for each other. The
// line break keeps project "ab" with caller "c" apart from project "a" with caller "bc". The locks
// hold within this process alone.
std::mutex& ProfileService::LockOf(std::string_view project, const std::string& caller) const {
  size_t h = std::hash<std::string>{}(std::string(project) + '\n' + caller);
  return locks_[h % locks_.size()];
}

Result<int64_t> ProfileService::CountUsers(const Ctx& ctx, std::string_view project) const {
  if (!d_.db) return Fail(ProfileServiceUnavailable("SQL 存储"));
  static const sql::TableModel model = entity::User::Model();
  return d_.db->Count(ctx, project, entity::User::TableName(), sql::QueryOption{}, &model);
}

Result<Json> ProfileService::GetCurrentUserInfo(const Ctx& ctx, std::string_view project,
                                                const std::string& caller) const {
  if (!d_.permissions) return Fail(ProfileServiceUnavailable("权限上下文"));
  return d_.permissions->GetCurrentUserInfo(ctx, project, caller);
}

// Compares the change with the stored context, so it must run before any new value is copied into
// that context; otherwise the old menu would already have the new length. The root user and super
// users pass at once. For the others the menu is judged first, then the home page, and the first
// missing right decides the error code.
Status ProfileService::CheckRights(const Json& context, const Json& change) const {
  auto id = context.find("id");
  auto super = context.find("isSuper");
  bool unrestricted = (id != context.end() && id->is_string() && id->get_ref<const std::string&>() == d_.root_user) ||
                      (super != context.end() && super->is_boolean() && super->get<bool>());
  if (unrestricted) return Ok();

  auto perms = context.find("permissions");
  // A context without a permission list leaves p empty, so every right asked for below is missing.
  bool perms_list = perms != context.end() && perms->is_array();
  std::vector<std::string> p = perms_list ? util::InterfaceListToStringList(*perms) : std::vector<std::string>{};
  bool menu_right = Has(p, "frontSystemMenu.edit");
  bool home_right = Has(p, "homeDashboardConfig.edit");

  bool menu_authorised = false;
  auto new_menu = change.find("mainmenu");
  auto old_menu = context.find("mainmenu");
  // Without a permission list nothing may authorise a menu change by its length.
  if (perms_list && new_menu != change.end() && new_menu->is_array() && old_menu != context.end() &&
      old_menu->is_array()) {
    // The number of top-level entries selects the right: from 3 to 4 entries asks for the add key,
    // from 3 to 2 for the delete key.
    if (new_menu->size() > old_menu->size()) {
      if (!Has(p, "frontSystemMenu.add")) return Fail(New400Response(kCodeMenuAdd, "用户无添加菜单权限"));
      menu_authorised = true;
    } else if (new_menu->size() < old_menu->size()) {
      if (!Has(p, "frontSystemMenu.delete")) return Fail(New400Response(kCodeMenuDelete, "用户无删除菜单权限"));
      menu_authorised = true;
    }
  }
  // Reached without authorisation when the lengths are equal, or when either menu is absent or no
  // list; the edit key decides then.
  if (!menu_authorised && new_menu != change.end() && !menu_right) {
    return Fail(New400Response(kCodeMenuEdit, "用户无修改菜单权限"));
  }
  if (change.contains("dashboard") && !home_right) return Fail(New400Response(kCodeHomeEdit, "用户无修改主页权限"));
  return Ok();
}

Result<Json> ProfileService::ModifyCurrentUserInfo(const Ctx& ctx, std::string_view project,
                                                   const std::string& caller, Json change) const {
  if (!d_.db || !d_.users) return Fail(ProfileServiceUnavailable("用户存储"));
  if (!d_.permissions) return Fail(ProfileServiceUnavailable("权限上下文"));
  if (!d_.redis) return Fail(ProfileServiceUnavailable("Redis"));
  if (!change.is_object()) return Fail(New400Response(kCodeEmptyChange, "用户没修改权限,本次修改内容为空"));

  // Held until the method returns, so reading the context, changing it and storing it form one
  // step for this caller.
  std::lock_guard lock(LockOf(project, caller));
  auto row = d_.users->Get(ctx, project, caller);
  if (!row) return Fail(row.error());
  // A row with an empty id means that the store holds no such user.
  if (row->id.empty()) return Fail(errs::InvalidUser());
  auto context = d_.permissions->GetUserInfo(ctx, project, *row);
  if (!context) return Fail(context.error());
  if (!context->is_object()) return Fail(New400Response(kCodeLoginContext, "用户登录信息格式错误"));

  if (auto st = CheckRights(*context, change); !st) return Fail(st.error());
  if (change.empty()) return Fail(New400Response(kCodeEmptyChange, "用户没修改权限,本次修改内容为空"));

  // Two copies are filled side by side: kept uses the user row's key names, the context those of
  // the front end. They differ for the user name: {"username": "li"} becomes "name" in kept and
  // stays "username" in the context. A username that is no text is dropped like an unknown key.
  Json kept = Json::object();
  for (const auto& [key, value] : change.items()) {
    if (key == "email" || key == "phone" || key == "mainmenu" || key == "dashboard") {
      kept[key] = value;
      (*context)[key] = value;
    } else if (key == "username" && value.is_string()) {
      if (auto st = d_.users->CheckName(ctx, project, caller, value.get<std::string>()); !st) {
        return Fail(NamedField(st.error(), "username"));
      }
      kept["name"] = value;
      (*context)["username"] = value;
    }
  }
  // The stored values must have the shapes the user row keeps.
  if (auto m = kept.find("mainmenu"); m != kept.end() && !m->is_null()) {
    // An empty list passes, since all_of holds when there are no elements; a list such as [1] is
    // refused.
    bool objects = m->is_array() && std::all_of(m->begin(), m->end(), [](const Json& e) { return e.is_object(); });
    if (!objects) return Fail(Errorf("json: cannot unmarshal mainmenu into []map[string]interface {}"));
  }
  if (auto d = kept.find("dashboard"); d != kept.end() && !d->is_null() && !d->is_object()) {
    return Fail(Errorf("json: cannot unmarshal dashboard into map[string]interface {}"));
  }
  // These run over kept, so the user name is looked up as "name". Null passes for all three.
  for (const char* key : {"email", "phone", "name"}) {
    if (auto v = kept.find(key); v != kept.end() && !v->is_string() && !v->is_null()) {
      return Fail(Errorf(std::string("json: cannot unmarshal ") + key + " into string"));
    }
  }
  entity::UserSchema form;
  if (auto st = form.FromJson(kept); !st) return Fail(st.error());

  // The context is stored before the row is updated; if storing fails, the row is left untouched.
  if (auto st = cache::user::SetLogin(ctx, *d_.redis, std::string(project), caller, *context); !st) {
    return Fail(Wrap400Err(st.error(), kCodeLoginContext));
  }
  auto update = form.ToEntity();
  if (!update) return Fail(update.error());
  static const sql::TableModel model = entity::User::Model();
  sql::Row values = update->ToRow();
  // Only the values the change holds: empty values are not written (an emptied e-mail stays in the row).
  sql::Row written = sql::Row::object();
  // The entity's row can hold columns that the caller did not send, so a column is taken only if
  // kept has it too. With the change {"phone": "123"}, only "phone" reaches the update, whatever
  // else ToRow yields. The id is left out because it selects the row.
  for (const auto& [k, v] : values.items()) {
    if (k == "id" || v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
    if (kept.contains(k)) written[k] = v;
  }
  // A change of unknown keys alone, such as {"x": 1}, leaves nothing to write: the update is
  // skipped and the context is still answered.
  if (!written.empty()) {
    auto n = d_.db->UpdateByID(ctx, project, entity::User::TableName(), caller, sql::Item(written, &model));
    if (!n) return Fail(n.error());
  }
  return *context;
}

}  // namespace core::auth
