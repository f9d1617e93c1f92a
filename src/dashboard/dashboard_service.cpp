/*
 * Applies the rights, name rules and recycle-bin rules around dashboard writes, and leaves the SQL
 * itself to the dashboard store. An edit passes through the caller's right, the decoding of the
 * form, a read of the stored row, the name check, the bin state, the write and finally the change
 * log, and each step relies on the ones before it. A creation has no such right check; it stores
 * the row and then extends the creator's itemised rights to the new id. The rights are worked out
 * in one place as an optional list of dashboard ids, where no value means that the caller is not
 * limited.
 */
#include "dashboard/dashboard_service.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/grants/role_grants.h"
#include "cache/caches.h"
#include "cache/role.h"
#include "cache/user.h"
#include "dashboard/catalog_store.h"
#include "entity/base.h"
#include "entity/catalog.h"
#include "entity/permission.h"
#include "entity/site.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/base/codes.h"
#include "frame/http/caller_meta.h"
#include "frame/http/reply.h"
#include "frame/log/log.h"
#include "sql/client.h"
#include "tabledata/permission_service.h"
#include "user/caller_admin.h"
#include "user/user_store.h"
#include "util/value_util.h"

namespace core::dashboard {
namespace {

constexpr const char* kDashboardServiceService = "service";

// The same key is read in the user's info when a right is checked and appended to in the login
// entry when a dashboard is created, so both sides must keep using this function.
const char* ListKey(Right right) {
  switch (right) {
    case Right::kView:
      return "dashboardFilterViewPermission";
    case Right::kEdit:
      return "dashboardFilterEditPermission";
    case Right::kDelete:
      return "dashboardFilterDeletePermission";
  }
  return "";
}

// Only a JSON boolean true counts. A missing key, 1, "true" or a document that is no object all
// read as false.
bool IsTrue(const Json& doc, const char* key) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

Error WithName(const Error& e) { return WithField(e, "name"); }

// The form's catalog and site as {id} references, read back from what the document named.
template <class S>
entity::Ptr<S> IdRef(const std::string& id) {
  auto out = std::make_shared<S>();
  out->id = id;
  return out;
}

Status DecodeForm(const Json& doc, entity::DashboardSchema& form) {
  if (auto st = form.FromJson(doc); !st) return Fail(http::BodyError(st.error().Text()));
  return Ok();
}

}  // namespace

// The catalog and site within which a name is checked. A reference the document lacks leaves its
// part unset, so Update has to restore the stored references before it calls this.
NameScope ScopeOf(const entity::DashboardSchema& doc) {
  NameScope s;
  if (doc.catalog) s.catalog = doc.catalog->id;
  if (doc.site) s.site = doc.site->id;
  return s;
}

DashboardService::DashboardService(DashboardDeps deps) : d_(std::move(deps)) {
  // Runs after the dependencies were moved into the member, so it reads them from there; the
  // parameter has been emptied by then.
  d_.callers = user::CallerViewOr(d_.callers, d_.db, d_.caches, d_.root_user);
}

// Without a caller view nobody counts as an administrator, and the itemised rights decide.
Result<bool> DashboardService::IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  if (!d_.callers) return false;
  return user::RootOrAdminOf(d_.callers, ctx, project, user_id);
}

// Gives the ids the user is limited to for one right, or no value when no such limit applies. The
// root user and administrators are settled first, so they need neither the user store nor the
// permission service. A failed read is returned as an error and is never turned into a decision.
Result<std::optional<std::vector<std::string>>> DashboardService::RightList(const Ctx& ctx, std::string_view project,
                                                                            const std::string& user_id,
                                                                            Right right) const {
  using List = std::optional<std::vector<std::string>>;
  // The root id must be set before it is compared; otherwise an empty user id would equal an
  // unconfigured root user.
  if (!d_.root_user.empty() && user_id == d_.root_user) return List(std::nullopt);
  auto admin = IsAdmin(ctx, project, user_id);
  if (!admin) return Fail(admin.error());
  if (*admin) return List(std::nullopt);
  if (!d_.users || !d_.permissions) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  auto user = d_.users->Get(ctx, project, user_id);
  if (!user) return Fail(user.error());
  auto info = d_.permissions->GetUserInfo(ctx, project, *user);
  if (!info) return Fail(info.error());
  // The itemised lists count only for users with this flag; for others they are not consulted.
  if (!IsTrue(*info, "hasDetailDashboardVerify")) return List(std::nullopt);
  auto list = info->find(ListKey(right));
  if (list == info->end() || !list->is_array()) return List(std::nullopt);
  auto ids = util::InterfaceListToStringList(*list);
  if (ids.empty()) return List(std::nullopt);
  return List(std::move(ids));
}

// Having no list means yes. With the list ["a", "b"], the id "b" is allowed and "c" is not.
Result<bool> DashboardService::MayAct(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                      const std::string& id, Right right) const {
  auto list = RightList(ctx, project, user_id, right);
  if (!list) return Fail(list.error());
  const std::optional<std::vector<std::string>>& ids = *list;
  if (!ids.has_value()) return true;
  return std::find(ids->begin(), ids->end(), id) != ids->end();
}

Status DashboardService::CheckEdit(const Ctx& ctx, std::string_view project, const Caller& caller,
                                   const std::string& id) const {
  // Service requests and the root user pass before any rights are read, so these calls work
  // without the user store and permission service.
  if (caller.request_type == kDashboardServiceService || (!d_.root_user.empty() && caller.user_id == d_.root_user))
    return Ok();
  auto may = MayAct(ctx, project, caller.user_id, id, Right::kEdit);
  if (!may) return Fail(may.error());
  if (!*may) return Fail(New400Response(kCodeEditRefused, "当前用户没有该画面的修改权限"));
  return Ok();
}

// Lets the creator of a dashboard keep access to it where rights are itemised: the new id goes
// into the lists of his login entry, and the matching permission keys go into his roles. The login
// entry serves the current session, the roles the rights computed from them later.
Status DashboardService::GrantNew(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                  const std::string& id) const {
  if (!d_.redis) return Fail(KindError(ErrorKind::kUnavailable, "Redis未配置"));
  const std::string proj(project);
  auto info = cache::user::GetLogin(ctx, *d_.redis, proj, user_id);
  if (!info) return Fail(Wrap400Err(info.error(), kCodeLoginContext));
  // Super users and users without itemised rights are not limited by lists, so there is nothing to
  // extend.
  if (IsTrue(*info, "isSuper") || !IsTrue(*info, "hasDetailDashboardVerify")) return Ok();
  // Each list is appended on the server in one step: two creations at once both keep their id.
  for (Right r : {Right::kView, Right::kEdit, Right::kDelete}) {
    auto list = info->find(ListKey(r));
    // A list the login entry does not have is skipped, not created, because a new list holding
    // just this id would turn an absent limit into a real one.
    if (list == info->end() || !list->is_array()) continue;
    auto done = cache::user::AppendLoginList(ctx, *d_.redis, proj, user_id, ListKey(r), Json(id));
    if (!done) return Fail(done.error());
  }
  if (!d_.users || !d_.roles) return Fail(KindError(ErrorKind::kUnavailable, "角色存储未配置"));
  auto user = d_.users->Get(ctx, project, user_id);
  if (!user) return Fail(user.error());
  // For the id "42" these are "dashboard_42.view", "dashboard_42.edit" and "dashboard_42.delete".
  const std::string view = fmt::format("dashboard_{}.view", id);
  const std::string edit = fmt::format("dashboard_{}.edit", id);
  const std::string del = fmt::format("dashboard_{}.delete", id);
  for (const auto& role : user->roles) {
    if (!role || role->id.empty()) continue;
    bool granted = false;
    // The role's list is read again under its row lock: what other creations appended meanwhile stays.
    auto st = d_.roles->AppendPermissionWrap(ctx, project, role->id, [&](const std::vector<std::string>& keys) {
      auto holds = [&keys](std::string_view k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
      std::vector<std::string> add;
      if (holds("dashboard_deafultview")) add.push_back(view);
      if (holds("dashboard_deafultedit")) add.push_back(edit);
      if (holds("dashboard_deafultdelete")) add.push_back(del);
      // Set inside the callback and read after the call; a role that gained nothing keeps its
      // cached entry.
      granted = !add.empty();
      return add;
    });
    if (!st) return st;
    // The role's cached entry would still list the keys it had before.
    if (granted && d_.caches) (void)cache::role::TriggerDelete(ctx, *d_.caches, *d_.redis, proj, role->id);
  }
  return Ok();
}

// Stores a new dashboard together with the creator's focus mark. The document is both input and
// output: once the row is stored it is overwritten with the form as saved, including a generated
// id, and before that a failure leaves it as it was.
WriteResult DashboardService::Create(const Ctx& ctx, std::string_view project, const Caller& caller,
                                     entity::DashboardSchema& doc) const {
  // The edge has rewritten the body already; documents from in-process callers get the same treatment here. The
  // texts are rewritten one by one, so no project id can change the document's structure.
  Json text = doc.ToJson();
  http::RewriteProjectTexts(text, project);
  entity::DashboardSchema form;
  if (auto st = form.FromJson(text); !st) {
    return WriteResult::Failure(Wrap400ErrResponse(st.error(), kCodeBodyParse, Json(),
                                                   "替换特殊符号时解序列化请求参数发生错误 - " + st.error().Text()));
  }
  // The id is fixed before the name check because the check, the row, the focus mark and the
  // grants all have to name the same dashboard.
  if (form.id.empty()) form.id = entity::NewObjectId();
  if (auto st = d_.store->CheckName(ctx, project, form.id, form.name, ScopeOf(form)); !st) {
    return WriteResult::Failure(WithName(st.error()), "name");
  }
  // The owner is the caller, whatever user the document named.
  form.user = IdRef<entity::UserSchema>(caller.user_id);
  entity::DashboardStatusFocus focus;
  focus.dashboard_id = form.id;
  focus.user_id = caller.user_id;
  focus.focus = form.focus;
  // An absent state is stored as false, so the new dashboard is explicitly live and not null.
  if (!form.is_delete) form.is_delete = false;
  entity::Dashboard row = form.ToEntity();
  if (auto st = d_.store->CreateWrap(ctx, project, &row, &focus); !st) return WriteResult::Failure(st.error());
  doc = form;
  if (d_.root_user.empty() || caller.user_id != d_.root_user) {
    if (auto st = GrantNew(ctx, project, caller.user_id, form.id); !st) return WriteResult::Failure(st.error());
  }
  // Logging comes last because the log writer reads the stored row back. Service requests leave no
  // entry.
  if (caller.request_type != kDashboardServiceService)
    WriteChangeLog(ctx, project, caller, kLogAdd, form.id, form, nullptr);
  return WriteResult::Success();
}

// Settles whether the edited dashboard is live or in the bin, and may change the state and the
// name in the form. It must run after the name and scope are filled in and before the form becomes
// a row, or those changes would not be saved.
WriteResult DashboardService::BinState(const Ctx& ctx, std::string_view project, const std::string& id,
                                       const entity::Dashboard& stored, entity::DashboardSchema& form) const {
  const bool stored_deleted = stored.is_delete.value_or(false);
  if (!form.is_delete) {
    // A dashboard in the bin stays there; any other is kept live. The state is written either way: a replacement
    // writes every column, and an absent one would be stored as null, out of the bin and out of the live list.
    form.is_delete = stored_deleted;
    return WriteResult::Success();
  }
  if (*form.is_delete == stored_deleted) return WriteResult::Success();
  // Going into the bin, the store may hand back a different name, which is then the one saved; an
  // empty one keeps the form's name.
  if (*form.is_delete) {
    std::string free_name;
    if (auto st = d_.store->CheckNameRecoveryDeleted(ctx, project, id, form.name, ScopeOf(form), free_name); !st) {
      return WriteResult::Failure(WithName(st.error()), "name");
    }
    if (!free_name.empty()) form.name = free_name;
    return WriteResult::Success();
  }
  // Coming out of the bin, the name has to pass the name check of its catalog and site.
  if (auto st = d_.store->CheckName(ctx, project, id, form.name, ScopeOf(form)); !st) {
    return WriteResult::Failure(WithName(st.error()), "name");
  }
  return WriteResult::Success();
}

// Writes the change-log entry of an edit. The stored row has to be the one read before the write,
// since it supplies the old content.
WriteResult DashboardService::LogEdit(const Ctx& ctx, std::string_view project, const Caller& caller,
                                      const std::string& id, const entity::DashboardSchema& form,
                                      const entity::Dashboard& stored) const {
  if (caller.request_type == kDashboardServiceService) return WriteResult::Success();
  // A record dashboard's entry keeps the page as it was before the edit.
  Json old_content;
  // Without record data the old content stays null. That does no harm, as WriteChangeLog uses it
  // only when the form holds a non-empty record.
  if (!form.table_data.is_null()) {
    entity::DashboardSchema old;
    if (auto st = old.FromEntity(stored); !st) return WriteResult::Failure(st.error());
    old_content = old.ToJson();
  }
  WriteChangeLog(ctx, project, caller, kLogEdit, id, form, &old_content);
  return WriteResult::Success();
}

// A partial edit: what the document leaves out is filled from the stored row, and what it sends as
// null is cleared. The filled form also serves the name check and the log, so the gaps must be
// closed before either runs.
WriteResult DashboardService::Update(const Ctx& ctx, std::string_view project, const Caller& caller,
                                     const std::string& id, const Json& doc) const {
  if (auto st = CheckEdit(ctx, project, caller, id); !st) return WriteResult::Failure(st.error());
  entity::DashboardSchema form;
  if (auto st = DecodeForm(doc, form); !st) return WriteResult::Failure(st.error());
  // Keys sent as null are cleared: only the dashboard's own columns (anything else names no column).
  static const sql::TableModel kModel = entity::Dashboard::Model();
  Json clear = Json::object();
  for (const auto& [key, value] : doc.items()) {
    // The id is left out, so a null id in the document cannot blank the row's key.
    if (value.is_null() && key != "id" && kModel.Find(key) != nullptr) clear[key] = nullptr;
  }
  // The id of the call wins over one in the body, so the right checked above belongs to the row
  // that is written.
  form.id = id;
  auto stored = d_.store->Get(ctx, project, id);
  if (!stored) return WriteResult::Failure(stored.error(), "dashboard");
  // Nothing to change: the write would update no row and still leave the caller's focus row behind, which then
  // blocks a later creation of that id.
  if (stored->id.empty()) return WriteResult::Failure(errs::NotFound(), "dashboard");
  // Tells a missing key from one sent as null. With {"site": null} the key is present, so the
  // stored site is not put back and the clearing stands; with {} it is restored.
  auto lacks = [&doc](const char* key) { return !doc.contains(key); };
  if (lacks("catalog") && !stored->catalog_id.empty()) form.catalog = IdRef<entity::CatalogSchema>(stored->catalog_id);
  if (lacks("site") && !stored->site_id.empty()) form.site = IdRef<entity::SiteSchema>(stored->site_id);
  if (form.name.empty()) form.name = stored->name;
  // The table is restored for the log too: without it, an edit that does not mention the table
  // would be logged as one of a normal dashboard.
  if (lacks("table") && !stored->table_id.empty()) {
    auto table = std::make_shared<entity::TableSchema>();
    if (stored->table && !stored->table->id.empty()) {
      if (auto st = table->FromEntity(*stored->table); !st) return WriteResult::Failure(st.error());
    } else {
      table->id = stored->table_id;
    }
    form.table = std::move(table);
  }
  // The record falls back to a bare {"id": ...} when its content was not read. Either form is a
  // non-empty object, which keeps the edit logged as one of a record dashboard.
  if (lacks("tableData") && !stored->table_data_id.empty()) {
    form.table_data = stored->table_data.is_object() && !stored->table_data.empty()
                          ? stored->table_data
                          : Json{{"id", stored->table_data_id}};
  }
  if (auto st = d_.store->CheckName(ctx, project, id, form.name, ScopeOf(form)); !st) {
    return WriteResult::Failure(WithName(st.error()), "name");
  }
  if (auto r = BinState(ctx, project, id, *stored, form); !r.status) return r;
  entity::Dashboard row = form.ToEntity();
  row.id = id;
  // Whether the caller already has a focus row decides if the write below inserts one or updates
  // it.
  auto mine = d_.store->QueryDashboardFocus(ctx, project, {id}, {caller.user_id});
  if (!mine) return WriteResult::Failure(mine.error());
  entity::DashboardStatusFocus focus;
  focus.focus = form.focus;
  if (mine->empty()) {
    focus.dashboard_id = id;
    focus.user_id = caller.user_id;
  }
  // A focus record without a dashboard id updates the caller's row in place: his second edit never inserts a
  // second row for the same dashboard.
  if (auto st = d_.store->UpdateWrap(ctx, project, caller.user_id, id, &row, focus, clear); !st) {
    return WriteResult::Failure(st.error());
  }
  return LogEdit(ctx, project, caller, id, form, *stored);
}

// Writes the whole row from the document. Unlike in Update, a catalog, site, table or record that
// the document leaves out is not restored; only an empty name, an absent bin state and the
// creation time come from the stored row.
WriteResult DashboardService::Replace(const Ctx& ctx, std::string_view project, const Caller& caller,
                                      const std::string& id, const Json& doc) const {
  if (auto st = CheckEdit(ctx, project, caller, id); !st) return WriteResult::Failure(st.error());
  entity::DashboardSchema form;
  if (auto st = DecodeForm(doc, form); !st) return WriteResult::Failure(st.error());
  form.id = id;
  auto stored = d_.store->Get(ctx, project, id);
  if (!stored) return WriteResult::Failure(stored.error(), "dashboard");
  if (form.name.empty()) form.name = stored->name;
  if (auto st = d_.store->CheckName(ctx, project, id, form.name, ScopeOf(form)); !st) {
    return WriteResult::Failure(WithName(st.error()), "name");
  }
  if (auto r = BinState(ctx, project, id, *stored, form); !r.status) return r;
  entity::Dashboard row = form.ToEntity();
  row.id = id;
  // Every column is written, so the creation time has to be carried over or the form's value would
  // replace it.
  row.create_time = stored->create_time;
  if (auto st = d_.store->ReplaceWrapTx(ctx, project, caller.user_id, row, form.focus); !st) {
    return WriteResult::Failure(st.error());
  }
  return LogEdit(ctx, project, caller, id, form, *stored);
}

}  // namespace core::dashboard
