/*
 * Creates a throw-away user for a share and logs it in, or, for a dashboard share without a new
 * user, only records the share. Both public calls keep one order: credentials, validity, the grant
 * check, the creation of the user, then LogIn, which issues the token and stores the login
 * context. ShareByID writes the user and its links itself in one transaction, while
 * ShareDashboardByID hands a user form to `create_user`. When LogIn fails the user already exists,
 * so both calls go through RemoveShareUser, which deletes it and hands back the original error.
 */
#include "auth/share_service.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "access/checks.h"
#include "auth/entry_login.h"
#include "auth/login_page_service.h"
#include "cache/caches.h"
#include "cache/user.h"
#include "entity/base.h"
#include "entity/dashboard.h"
#include "entity/dept.h"
#include "entity/log.h"
#include "entity/permission.h"
#include "entity/role.h"
#include "entity/user.h"
#include "frame/crypto/hash.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "oplog/log_service.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/permission_service.h"
#include "user/caller_rights.h"
#include "user/caller_admin.h"
#include "user/user_store.h"
#include "util/number_util.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::auth {
namespace {

constexpr std::string_view kShareKind = "分享画面";
// The bound comes from the nanosecond reply of ShareByID: 9000000000 s times 1000000000 is 9.0e18,
// just below the largest int64_t, about 9.22e18.
constexpr int64_t kMaxValiditySeconds = 9000000000;  // about 285 years

Error Unavailable(const char* what) { return KindError(ErrorKind::kUnavailable, std::string(what) + "未配置"); }

Json EmptyReply() { return Json{{"token", ""}, {"expires", 0}}; }

// The texts of a list: texts as they are, other values by their text form.
std::vector<std::string> Texts(const Json& list) {
  if (!list.is_array()) return {};
  return util::InterfaceListToStringList(list);
}

// `given` is kept apart from the number because the reply of ShareByID differs: a validity from
// the body is reported in nanoseconds, the default as 0, though the user ends after 14 days in
// that case too.
struct Validity {
  int64_t seconds = kShareDefaultValidity;
  bool given = false;  // false: the default applied
};

// `expireUse`, else `expires`, else the default; a value that is no number fails.
Result<Validity> ValidityOf(const Json& body) {
  // The order of the keys is their priority. A null counts as absent, so {"expireUse": null,
  // "expires": 60} gives 60, but a value of "expireUse" that is no number fails and does not fall
  // through to "expires".
  for (const char* key : {"expireUse", "expires"}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    auto n = util::GetFloatNumber(*it);
    if (!n) return Fail(n.error());
    // The reply counts the validity in nanoseconds: it must fit a 64-bit integer.
    if (!std::isfinite(*n) || std::fabs(*n) > kMaxValiditySeconds) {
      return Fail(Errorf(fmt::format("{} 超出范围", key)));
    }
    // A share that has ended before it starts is refused before its user exists.
    if (*n < 0) return Fail(Errorf(fmt::format("{} 不能小于0", key)));
    // The checks above run on the untruncated number, so the cast cannot overflow and -0.5 is
    // refused instead of becoming 0. 90.7 gives 90 seconds, and 0 is accepted.
    return Validity{static_cast<int64_t>(std::trunc(*n)), true};
  }
  return Validity{};
}

struct Credentials {
  std::string name;
  std::string password;
};

// Two separate UUIDs: the first is the user's name, the second leaves this function only as its
// SHA1 digest. Either one failing ends the share before anything is stored.
Result<Credentials> NewCredentials() {
  auto name = access::NewUUID();
  if (!name) return Fail(name.error());
  auto secret = access::NewUUID();
  if (!secret) return Fail(secret.error());
  return Credentials{*name, crypto::SHA1(*secret)};
}

}  // namespace

ShareService::ShareService(ShareDeps deps) : d_(std::move(deps)) {
  d_.clock = RequireClock(std::move(d_.clock), "auth::ShareService");
  // Works on the members of `d_`, since `deps` has been moved from by now. Every grant check below
  // goes through this view.
  d_.callers = user::CallerViewOr(d_.callers, d_.db, d_.caches, d_.root_user);
}

// The links and the user row go in one transaction, so a failed deletion leaves all of them in
// place. Such a failure is only logged: the caller of the share gets `refusal`, the reason the
// share failed, and not the error of the clean-up.
Error ShareService::RemoveShareUser(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                    Error refusal) const {
  auto st = d_.db->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    sql::QueryOption mine;
    mine.filter = Json{{"userId", user_id}};
    // The link tables name the user in "userId", the user table in "id", hence the two filters.
    for (std::string_view links : {entity::UserRole::TableName(), entity::UserDept::TableName()}) {
      if (auto n = tx.DeleteFilter(ctx, project, links, mine); !n) return Fail(n.error());
    }
    sql::QueryOption row;
    row.filter = Json{{"id", user_id}};
    if (auto n = tx.DeleteFilter(ctx, project, entity::User::TableName(), row); !n) return Fail(n.error());
    return Ok();
  });
  if (!st) log::WithContext(ctx).Error("分享用户 {} 删除失败: {}", user_id, st.error().Text());
  // The caches are dropped whether or not the transaction succeeded, so a later read does not rely
  // on what was kept while the user existed.
  if (d_.caches) d_.caches->admin_checks.Forget(project);
  if (d_.caches && d_.redis) (void)cache::user::TriggerDelete(ctx, *d_.caches, *d_.redis, std::string(project), user_id);
  return refusal;
}

// Expects the user's row to be stored already and `redis`, `users`, `login` and `permissions` to
// be set; both callers check these first. `token_error_wrapped` chooses the form of a token
// failure: true puts the user's name into the message, false passes the error on as it is. The
// other errors do not depend on it.
Result<Json> ShareService::LogIn(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                 const std::string& name, bool token_error_wrapped) const {
  auto row = d_.users->Get(ctx, project, user_id);
  if (!row) return Fail(row.error());
  if (d_.caches && d_.redis) {
    // A failure to drop the cached user is logged and the login goes on.
    if (auto st = cache::user::TriggerDelete(ctx, *d_.caches, *d_.redis, std::string(project), user_id); !st) {
      log::WithContext(ctx).Error("更新内存信息失败:{}", st.error().Text());
    }
  }
  // Makes sure that the row read back is the one just created: its name must be the random name
  // the caller generated. A row without a name is refused here as well.
  if (row->name != name) {
    return Fail(NewResponseWithField(400, "name", kCodeShareName, Json::object(), fmt::format("用户{}名称不正确", name)));
  }
  auto info = d_.login->IssueToken(ctx, project, user_id);
  if (!info) {
    if (!token_error_wrapped) return Fail(info.error());
    return Fail(Errorf(fmt::format("用户{}的token创建失败:{}", name, info.error().Text())));
  }
  Json keys = info->Keys();
  // The context a login builds (the one the record reads narrow by): the department and user nodes of the shared
  // roles and departments are filled in, which the cached variant leaves empty for a user who never logged in.
  auto context = d_.permissions->GetUserInfoInit(ctx, project, *row);
  if (!context) return Fail(context.error());
  if (!context->is_object()) *context = Json::object();
  // The stored context carries the token's keys beside the permission data, and on an equal name
  // the token's key wins. Only `keys` goes back to the caller; the permission data stays in the
  // store.
  for (const auto& [k, v] : keys.items()) (*context)[k] = v;
  if (auto st = cache::user::SetLogin(ctx, *d_.redis, std::string(project), user_id, *context); !st) {
    return Fail(st.error());
  }
  return keys;
}

// The remote address and the id are accepted but not used. Up to the transaction nothing is
// written, so every refusal before it leaves no user behind.
Result<Json> ShareService::ShareByID(const Ctx& ctx, std::string_view project, const std::string& /*remote_addr*/,
                                     const std::string& /*id*/, const std::string& caller, Json body) const {
  if (!body.is_object()) return Fail(Errorf("json: cannot unmarshal into map[string]interface {}"));
  auto type = body.find("shareUserType");
  // A missing key, a value that is no text and any text other than "new" all give the empty reply.
  // This comes before the checks of the stores, so such a request succeeds even where they are not
  // configured.
  if (type == body.end() || !type->is_string() || type->get_ref<const std::string&>() != "new") return EmptyReply();
  if (!d_.db || !d_.users || !d_.tables || !d_.permissions || !d_.redis) return Fail(Unavailable("分享的存储"));
  if (!d_.login) return Fail(Unavailable("登录服务"));

  auto cred = NewCredentials();
  if (!cred) return Fail(cred.error());
  auto validity = ValidityOf(body);
  if (!validity) return Fail(validity.error());
  body["expireUse"] = validity->seconds;

  std::vector<std::string> roles;
  // Without "roles", or when it is no list, the user gets no role links and the grant check sees
  // an empty list.
  if (auto r = body.find("roles"); r != body.end()) roles = Texts(*r);
  // The one grant rule of user writes: a caller who is neither root nor an administrator hands on only roles he holds.
  if (auto st = user::CheckGrant(ctx, d_.callers, project, caller, user::Grant{.roles = roles}); !st) {
    return Fail(st.error());
  }

  // The id is made here, not by the database, because the link rows below need it before the user
  // row is written.
  const std::string user_id = entity::NewObjectId();
  auto dept_tables = d_.tables->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());
  if (auto st = user::UserStore::AddFormatedList(body, *dept_tables); !st) return Fail(st.error());

  // Each department type table is looked up in the body under its own id, with one text or a list
  // of texts as the value. With a table "area", {"area": ["a1", "a2"]} gives two links of the type
  // "area". List elements that are no texts are skipped, while an empty text refuses the whole
  // share.
  std::vector<entity::UserDept> depts;
  bool has_department_table = false;
  for (const auto& t : *dept_tables) {
    if (t.id == "department") has_department_table = true;
    auto v = body.find(t.id);
    if (v == body.end()) continue;
    std::vector<std::string> ids;
    if (v->is_string()) {
      ids.push_back(v->get<std::string>());
    } else if (v->is_array()) {
      for (const auto& e : *v) {
        if (e.is_string()) ids.push_back(e.get<std::string>());
      }
    }
    for (const auto& d : ids) {
      if (d.empty()) return Fail(New400Response(kCodeShareDeptId, fmt::format("部门类型表({})id为空", t.id)));
      depts.push_back(entity::UserDept{0, user_id, d, t.id});
    }
  }
  entity::User row;
  row.id = user_id;
  row.name = cred->name;
  row.password = cred->password;
  row.type = "share";
  row.is_share = true;
  row.is_super = false;
  row.timeout_time_use = util::Now(*d_.clock).AddSeconds(validity->seconds);
  // Only when no type table is called "department" is that key read here; otherwise the loop above
  // has already made its links. These links carry an empty type, and their ids are also noted on
  // the user row itself.
  if (!has_department_table) {
    if (auto d = body.find("department"); d != body.end()) {
      for (const auto& id : Texts(*d)) {
        depts.push_back(entity::UserDept{0, user_id, id, ""});
        row.department_ids.push_back(id);
      }
    }
  }

  // The items passed to Create hold pointers to these models. As statics they are built once, on
  // the first share, and outlive every transaction.
  static const sql::TableModel user_model = entity::User::Model();
  static const sql::TableModel role_model = entity::UserRole::Model();
  static const sql::TableModel dept_model = entity::UserDept::Model();
  // The user and its links are written together or not at all, so a failed link leaves no user
  // without the roles or departments asked for. An empty list is skipped, not sent as an insert
  // without rows.
  auto st = d_.db->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.Create(ctx, project, entity::User::TableName(), sql::Item(row.ToRow(), &user_model)); !n) {
      return Fail(n.error());
    }
    if (!roles.empty()) {
      std::vector<sql::Row> links;
      for (const auto& r : roles) links.push_back(entity::UserRole{0, user_id, r}.ToRow());
      if (auto n = tx.Create(ctx, project, entity::UserRole::TableName(), sql::Item(links, &role_model)); !n) {
        return Fail(n.error());
      }
    }
    if (!depts.empty()) {
      std::vector<sql::Row> links;
      for (const auto& d : depts) links.push_back(d.ToRow());
      if (auto n = tx.Create(ctx, project, entity::UserDept::TableName(), sql::Item(links, &dept_model)); !n) {
        return Fail(n.error());
      }
    }
    return Ok();
  });
  if (!st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  // A new user with role links: an administrator answer kept for the id is out of date.
  if (d_.caches) d_.caches->admin_checks.Forget(project);

  auto keys = LogIn(ctx, project, user_id, cred->name, true);
  // The transaction is committed by now and cannot be rolled back, so the user has to be deleted
  // explicitly.
  if (!keys) return Fail(RemoveShareUser(ctx, project, user_id, keys.error()));
  Json reply = std::move(*keys);
  // A validity of 60 seconds from the body gives 60000000000. The limit checked in ValidityOf
  // keeps this product within int64_t.
  reply["expires"] = validity->given ? validity->seconds * int64_t{1000000000} : int64_t{0};
  return reply;
}

// The dashboard is read and converted before the two cases part, so a failed read ends the share
// before a log entry or a user exists.
Result<Json> ShareService::ShareDashboardByID(const Ctx& ctx, std::string_view project,
                                              const std::string& remote_addr, const std::string& dashboard_id,
                                              const std::string& caller, Json body) const {
  if (!body.is_object()) return Fail(Errorf("json: cannot unmarshal into map[string]interface {}"));
  // The body as a user form: keys the form does not know are dropped.
  entity::UserSchema form;
  if (auto st = form.FromJson(body); !st) return Fail(st.error());
  const bool fresh_user = form.share_user_type == "new";
  if (!d_.dashboards) return Fail(Unavailable("画面存储"));
  auto dashboard = d_.dashboards->Get(ctx, project, dashboard_id);
  if (!dashboard) return Fail(dashboard.error());
  entity::DashboardSchema shared;
  if (auto st = shared.FromEntity(*dashboard); !st) return Fail(st.error());
  Json shared_doc = shared.ToJson();
  // Without a new user the share is only an entry in the log under the caller's id. This branch
  // needs none of the stores checked below.
  if (!fresh_user) {
    WriteShareLog(ctx, project, remote_addr, caller, shared_doc);
    return EmptyReply();
  }
  if (!d_.db || !d_.users || !d_.permissions || !d_.redis) return Fail(Unavailable("分享的存储"));
  if (!d_.login) return Fail(Unavailable("登录服务"));
  if (!d_.create_user) return Fail(Unavailable("用户服务"));

  auto cred = NewCredentials();
  if (!cred) return Fail(cred.error());
  // "expireUse" goes before "expires", and the default applies only when the form has neither.
  // With only "expires" at 3600 the validity is 3600 seconds.
  int64_t validity = kShareDefaultValidity;
  if (form.expire_use) {
    validity = *form.expire_use;
  } else if (form.expires) {
    validity = *form.expires;
  }
  if (validity > kMaxValiditySeconds || validity < -kMaxValiditySeconds) return Fail(Errorf("expireUse 超出范围"));
  if (validity < 0) return Fail(Errorf("expireUse 不能小于0"));
  form.expire_use = validity;

  // This list serves the grant check only; the form keeps its own fields. Both ways of naming a
  // role are joined, because a role named in just one of them must be checked too: roles_ids ["a"]
  // with roles [{"id": "b"}] checks "a" and "b". Null entries and empty ids are left out.
  std::vector<std::string> roles = form.roles_ids;
  for (const auto& r : form.roles) {
    if (r && !r->id.empty()) roles.push_back(r->id);
  }
  // The one grant rule of user writes: a caller who is neither root nor an administrator hands on only roles he holds.
  if (auto st = user::CheckGrant(ctx, d_.callers, project, caller, user::Grant{.roles = roles}); !st) {
    return Fail(st.error());
  }

  const std::string user_id = entity::NewObjectId();
  // Set after the body has been parsed, so an id, a name, a password or an end of validity sent by
  // the caller is overwritten.
  form.id = user_id;
  form.name = cred->name;
  form.password = cred->password;
  form.timeout_time_use = entity::FormatLocal(util::Now(*d_.clock).AddSeconds(validity));
  // A share user is never a super user, whatever the body asks.
  form.is_share = true;
  form.type = "share";
  form.is_super = false;
  Json doc = form.ToJson();
  // Set on the document itself, so `create_user` receives the digest whatever ToJson does with
  // passwords.
  doc["password"] = cred->password;
  if (auto st = d_.create_user(ctx, project, doc); !st) return Fail(st.error());

  auto keys = LogIn(ctx, project, user_id, cred->name, false);
  if (!keys) return Fail(RemoveShareUser(ctx, project, user_id, keys.error()));
  // Written only after the login has succeeded, so a share that was taken back leaves no entry.
  // Here the entry names the new share user; without a new user it names the caller.
  WriteShareLog(ctx, project, remote_addr, user_id, shared_doc);
  Json reply = std::move(*keys);
  reply["expires"] = 0;
  return reply;
}

// Best effort: the method returns nothing, and each step that fails ends it silently, so a share
// never fails because of its log entry or its announcement.
void ShareService::WriteShareLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                 const std::string& user_id, const Json& dashboard) const {
  if (!d_.log) return;
  entity::LogSchema entry;
  // The id is chosen here so that the stored entry can be read back by it further down.
  entry.id = entity::NewObjectId();
  entry.type = std::string(kShareKind);
  entry.message = std::string(kShareKind);
  entry.remote_addr = remote_addr;
  entry.data = dashboard;
  entry.dashboard = std::make_shared<entity::DashboardSchema>();
  entry.dashboard->id = dashboard.value("id", "");
  entry.data_tmp_name = dashboard.value("name", "");
  entry.obj_tmp_name = entry.data_tmp_name;
  entry.table = std::make_shared<entity::TableSchema>();
  // Only the id of the dashboard's table is taken over, and only if it is a text; otherwise the
  // entry keeps an empty table object.
  if (auto t = dashboard.find("table"); t != dashboard.end() && t->is_object()) {
    if (auto id = t->find("id"); id != t->end() && id->is_string()) entry.table->id = id->get<std::string>();
  }
  entry.table_data = Json::object();
  if (auto t = dashboard.find("tableData"); t != dashboard.end() && t->is_object()) {
    auto id = t->find("id");
    // An object without a text id still gives the key "id", with an empty text.
    entry.table_data["id"] = id != t->end() && id->is_string() ? id->get<std::string>() : std::string();
  }
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  // The root user is passed as the one who writes the entry; the person it is about stands in
  // `entry.user`.
  if (auto st = d_.log->Create(ctx, project, "", d_.root_user, entry); !st) return;
  if (!d_.mq) return;
  // The message is built from the stored entry, not from `entry`, so it carries what the store
  // holds. If the entry cannot be found again, nothing is published.
  auto stored = d_.log->Get(ctx, project, entry.id);
  if (!stored || stored->id.empty()) return;
  entity::LogSchema back;
  if (auto st = back.FromEntity(*stored); !st) return;
  Json message = back.ToJson();
  // These two keys exist only in the message; the stored entry does not have them.
  message["logHandleType"] = "dashboard";
  message["logHandleAction"] = "share";
  (void)d_.mq->Publish(ctx, {"logHandle", std::string(project), entry.id}, message.dump());
}

}  // namespace core::auth
