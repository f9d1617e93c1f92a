// User update (partial change) and replacement.
#include <set>

#include "entity/base.h"
#include "frame/log/log.h"
#include "sql/client.h"
#include "user/password_hash.h"
#include "user/caller_rights.h"
#include "user/user_store.h"
#include "user/user_write_steps.h"
#include "util/value_util.h"

namespace core::user {
namespace {

// Runs the action when the scope ends, whichever return path ends it.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// The password-expiry deadline of an update or replace: expiry switched on, or its period changed.
void ExpiryDeadline(entity::UserSchemaNoStruct& form, const entity::UserSchemaNoStruct& stored, const Json& doc,
                    const util::Time& now) {
  if (!doc.contains("pwdExpireConfig") || doc["pwdExpireConfig"].is_null() || !form.pwd_expire_config) return;
  const auto& r = *form.pwd_expire_config;
  const bool s_on = stored.pwd_expire_config && stored.pwd_expire_config->has_pwd_expire;
  const bool switched_on = r.has_pwd_expire && !s_on;
  const bool period_changed = s_on && r.pwd_expire != 0 && r.pwd_expire != stored.pwd_expire_config->pwd_expire;
  if (switched_on || period_changed) form.pwd_timeouttime = steps::DeadlineText(now, r.pwd_expire);
}

// The read-back document of the user for the log: custom properties at the top level.
Json LogPrevious(Json doc, const Json& expand) {
  if (!expand.empty()) {
    if (auto it = doc.find("custom"); it != doc.end() && it->is_object()) {
      Json custom = std::move(*it);
      doc.erase("custom");
      for (auto& [k, v] : custom.items()) doc[k] = std::move(v);
    }
  }
  return doc;
}

// The null members of a partial change. A null clears a column of the row. A null link member (roles, the
// department list and their id lists) names no column: it changes no link. A declared custom property is cleared
// inside "custom". Any other null names nothing that can be cleared and is refused before anything is written,
// in words of our own rather than the database's.
Status SortNullMembers(const Json& expand, Json& doc, Json& null_columns) {
  static const sql::TableModel kModel = entity::User::Model();
  static const std::set<std::string, std::less<>> kLinks = {"roles", "rolesIds", "department", "departmentIds"};
  const auto custom = UserStore::GetCustomUserProp(expand);
  for (auto it = null_columns.begin(); it != null_columns.end();) {
    const std::string key = it.key();
    if (kLinks.contains(key)) {
      doc.erase(key);
      it = null_columns.erase(it);
      continue;
    }
    if (custom.contains(key)) {
      it = null_columns.erase(it);
      continue;
    }
    if (kModel.Find(key) == nullptr) {
      // The code a failed column write answers, without the driver's text.
      return Fail(steps::WithField(New400Response(kCodeTxFailed, "字段[" + key + "]不能置空"), key));
    }
    ++it;
  }
  return Ok();
}

util::Time CreationOf(const entity::User& row, const util::Time& now) {
  return row.create_time ? row.create_time->Local() : now;
}

// The row models of a replacement's transaction.
struct ReplaceModels {
  const sql::TableModel& user;
  const sql::TableModel& role;
  const sql::TableModel& dept;
};

// The replacement's transaction: the user row, then (when the document names them) his role links and (when a
// department key was present) his department links, each set deleted and written again.
Status ReplaceUserRows(sql::SimpleClient& tx, const Ctx& ctx, std::string_view project, const std::string& id,
                       const entity::User& row, const Json* roles, bool dept_changed,
                       const std::vector<entity::UserDept>& links, const ReplaceModels& models) {
  if (auto n = tx.Replace(ctx, project, "user", Json(id), sql::Item(row.ToRow(), &models.user)); !n) {
    return Fail(n.error());
  }
  sql::QueryOption mine;
  mine.filter = Json{{"userId", id}};
  if (roles != nullptr) {
    if (!roles->is_array()) return Fail(Errorf("json: roles 不是列表"));
    if (auto n = tx.DeleteFilter(ctx, project, entity::UserRole::TableName(), mine); !n) return Fail(n.error());
    std::vector<sql::Row> rows;
    for (const auto& r : *roles) {
      const Json* rid = r.is_object() && r.contains("id") ? &r["id"] : nullptr;
      if (rid == nullptr || !rid->is_string() || rid->get_ref<const std::string&>().empty()) {
        return Fail(New400Response(kCodeRoleIdEmpty, "角色id为空"));
      }
      rows.push_back(entity::UserRole{0, id, rid->get<std::string>()}.ToRow());
    }
    if (!rows.empty()) {
      if (auto n = tx.Create(ctx, project, entity::UserRole::TableName(), sql::Item(rows, &models.role)); !n) {
        return Fail(n.error());
      }
    }
  }
  if (dept_changed) {
    if (auto n = tx.DeleteFilter(ctx, project, entity::UserDept::TableName(), mine); !n) return Fail(n.error());
    std::vector<sql::Row> rows;
    rows.reserve(links.size());
    for (const auto& l : links) rows.push_back(l.ToRow());
    if (!rows.empty()) {
      if (auto n = tx.Create(ctx, project, entity::UserDept::TableName(), sql::Item(rows, &models.dept)); !n) {
        return Fail(n.error());
      }
    }
  }
  return Ok();
}

}  // namespace

WriteResult UserService::Update(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                const std::string& request_type, const std::string& id, const std::string& caller,
                                Json doc) const {
  return UpdateImpl(ctx, project, remote_addr, request_type, id, caller, std::move(doc), false);
}

WriteResult UserService::UpdateImpl(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                    const std::string& request_type, const std::string& id, const std::string& caller,
                                    Json doc, bool password_stored) const {
  // The built-in application user never changes
  if (id == kDefaultAppId) return WriteResult::Failure(New400Response(kCodeUpdateDefaultApp, "不允许修改默认第三方应用"));
  if (!d_.users || !d_.db || !d_.tables) return WriteResult::Failure(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  if (!doc.is_object()) return WriteResult::Failure(Errorf("用户数据不是对象"));
  const bool service = request_type == kRequestTypeService;
  // The request as received (the approval step keeps it)
  const Json received = util::DeepCopy(doc);
  // The stored user
  auto stored_row = d_.users->Get(ctx, project, id);
  if (!stored_row) return WriteResult::Failure(stored_row.error());
  auto rights = CheckWriteRights(ctx, project, caller, id, doc, &*stored_row);
  if (!rights) return WriteResult::Failure(rights.error());
  // A restricted caller's withdrawal or resubmission is his only for the approval step to act on.
  const bool requester_only = !*rights && RequesterCommand(doc);
  if (stored_row->id.empty() && !service) return WriteResult::Failure(errs::NotFound());
  entity::UserSchemaNoStruct stored;
  if (!stored_row->id.empty()) {
    if (auto st = stored.FromEntity(*stored_row); !st) return WriteResult::Failure(st.error());
  }
  // Whatever happens from here on, a write that reached the database must not leave a stale cache entry behind.
  ScopeExit drop([&] { DropUserCache(ctx, project, id); });
  // Dotted keys: the two front-end setting columns change one entry and keep the others
  std::set<std::string> firsts;
  for (const auto& [k, _] : doc.items()) {
    if (auto dot = k.find('.'); dot != std::string::npos) firsts.insert(k.substr(0, dot));
  }
  for (const auto& first : firsts) {
    if (first == "tableSizeSetting" || first == "tableFieldsSetting") {
      const Json& kept = first == "tableSizeSetting" ? stored.table_size_setting : stored.table_fields_setting;
      doc[first] = kept.is_object() ? kept : Json::object();
    }
  }
  if (!firsts.empty()) {
    if (auto st = util::NestingUpdateMerge(doc); !st) return WriteResult::Failure(st.error());
  }
  // The form and the columns to clear
  entity::UserSchemaNoStruct form;
  if (auto st = form.FromJson(doc); !st) return WriteResult::Failure(st.error());
  Json null_columns = Json::object();
  for (const auto& [k, v] : doc.items()) {
    if (v.is_null()) null_columns[k] = nullptr;
  }
  // 6.-7. type and id never change; the name stays unique
  form.type = stored.type;
  form.id = id;
  const bool app = form.type == kTypeApp;
  if (!form.name.empty()) {
    if (auto st = d_.users->CheckName(ctx, project, id, form.name); !st) {
      return WriteResult::Failure(steps::WithField(st.error(), "name"), "name");
    }
  }
  // A password change changes nothing else
  if (!form.password2.empty()) return PasswordStep(ctx, project, remote_addr, caller, id, *stored_row, form, true);
  // 9.-13. what the update computes
  form.create_time.clear();
  if (auto st = OutsideIds(ctx, project, form, &stored); !st) return WriteResult::Failure(st.error());
  const util::Time now = util::Now(*d_.clock);
  if (auto st = steps::ValidityWindow(form, CreationOf(*stored_row, now)); !st) return WriteResult::Failure(st.error());
  ExpiryDeadline(form, stored, doc, now);
  if (form.status == "active") null_columns["sleepTimeouttime"] = nullptr;
  // The row write skips false; a demotion the grant check allowed is written as its own column.
  if (auto it = doc.find("isSuper"); it != doc.end() && it->is_boolean() && !it->get<bool>()) {
    null_columns["isSuper"] = false;
  }
  // 14.-15. settings and the approval step
  auto expand = UserExpand(ctx, project);
  if (!expand) return WriteResult::Failure(expand.error());
  if (auto st = SortNullMembers(*expand, doc, null_columns); !st) return WriteResult::Failure(st.error());
  if (!service) {
    if (auto ended = ApprovalStep(ctx, project, remote_addr, request_type, id, caller, stored, doc, received,
                                  steps::NeedExamine(*expand))) {
      return std::move(*ended);
    }
  }
  if (requester_only) return WriteResult::Failure(errs::NoPerm());
  // An approved change being applied closes the request
  if (stored.examine_final == "finish") form.examine_final = "updated";
  // Department links
  auto links = LinksOfDocument(ctx, project, id, doc, form, false);
  if (!links) return WriteResult::Failure(links.error());
  // Custom properties
  if (auto st = CustomProperties(ctx, project, id, *expand, doc, form); !st) return WriteResult::Failure(st.error());
  // The links the user had, for the member lists
  auto old_links = d_.users->QueryUserDept(ctx, project, {id});
  if (!old_links) return WriteResult::Failure(old_links.error());
  // The row, its links and the cleared columns in one transaction
  if (!form.password.empty() && !password_stored) {
    auto hashed = steps::StoredPassword(form.password, app);
    if (!hashed) return WriteResult::Failure(hashed.error());
    form.password = *hashed;
  }
  auto row = form.ToEntity();
  if (!row) return WriteResult::Failure(row.error());
  row->id = id;
  // The password history is the server's own record: a request never writes it.
  row->old_pwd_list.reset();
  null_columns.erase("oldPwdList");
  if (auto st = d_.users->UpdateWrap(ctx, project, id, &*row, links->links, null_columns, links->dept_changed, doc);
      !st) {
    return WriteResult::Failure(st.error());
  }
  // 22.-24. log, (the cache is dropped on the way out) member lists
  return FinishChange(ctx, project, remote_addr, caller, id, !service && !app, *expand, *links, *old_links, doc);
}

WriteResult UserService::Replace(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                 const std::string& request_type, const std::string& id, const std::string& caller,
                                 Json doc, bool password_stored) const {
  if (id == kDefaultAppId) return WriteResult::Failure(New400Response(kCodeUpdateDefaultApp, "不允许修改默认第三方应用"));
  if (!d_.users || !d_.db || !d_.tables) return WriteResult::Failure(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  if (!doc.is_object()) return WriteResult::Failure(Errorf("用户数据不是对象"));
  const bool service = request_type == kRequestTypeService;
  if (password_stored && KeepsRootRow(caller, id)) return WriteResult::Success();
  entity::UserSchemaNoStruct form;
  if (auto st = form.FromJson(doc); !st) return WriteResult::Failure(st.error());
  form.id = id;
  if (!form.name.empty()) {
    if (auto st = d_.users->CheckName(ctx, project, id, form.name); !st) {
      return WriteResult::Failure(steps::WithField(st.error(), "name"), "name");
    }
  }
  auto stored_row = d_.users->Get(ctx, project, id);
  if (!stored_row) return WriteResult::Failure(stored_row.error());
  if (stored_row->id.empty() && !service) return WriteResult::Failure(errs::NotFound());
  entity::UserSchemaNoStruct stored;
  if (!stored_row->id.empty()) {
    if (auto st = stored.FromEntity(*stored_row); !st) return WriteResult::Failure(st.error());
  }
  ScopeExit drop([&] { DropUserCache(ctx, project, id); });
  auto rights = CheckWriteRights(ctx, project, caller, id, doc, &*stored_row);
  if (!rights) return WriteResult::Failure(rights.error());
  // A replacement runs no approval step: the requester's commands are partial changes only.
  if (!*rights && RequesterCommand(doc)) return WriteResult::Failure(errs::NoPerm());
  if (!*rights) {
    // A restricted caller's replacement of his own row keeps every member he leaves out.
    KeepStoredMembers(stored, doc);
    if (auto st = form.FromJson(doc); !st) return WriteResult::Failure(st.error());
    form.id = id;
  }
  if (!stored.type.empty()) form.type = stored.type;
  const bool app = form.type == kTypeApp;
  // The password step writes the new password, its history and deadline; the whole-row write below keeps them.
  std::optional<entity::User> after_password;
  if (!form.password2.empty()) {
    auto changed = PasswordStep(ctx, project, remote_addr, caller, id, *stored_row, form, false);
    if (!changed.status) return changed;
    auto again = d_.users->Get(ctx, project, id);
    if (!again) return WriteResult::Failure(again.error());
    after_password = std::move(*again);
  }
  // A peer's replacement (which acts as the root user) keeps the super-administrator flag it sends, or the stored one;
  // only a person's request takes it from who the caller is.
  if (service) {
    if (!doc.contains("isSuper") || doc["isSuper"].is_null()) form.is_super = stored.is_super.value_or(false);
  } else {
    form.is_super = caller == d_.root_user;
  }

  if (auto st = OutsideIds(ctx, project, form, &stored); !st) return WriteResult::Failure(st.error());
  const util::Time now = util::Now(*d_.clock);
  if (auto st = steps::ValidityWindow(form, CreationOf(*stored_row, now)); !st) return WriteResult::Failure(st.error());
  ExpiryDeadline(form, stored, doc, now);
  auto links = LinksOfDocument(ctx, project, id, doc, form, false);
  if (!links) return WriteResult::Failure(links.error());
  auto expand = UserExpand(ctx, project);
  if (!expand) return WriteResult::Failure(expand.error());
  if (auto st = CustomProperties(ctx, project, id, *expand, doc, form); !st) return WriteResult::Failure(st.error());
  auto old_links = d_.users->QueryUserDept(ctx, project, {id});
  if (!old_links) return WriteResult::Failure(old_links.error());
  const entity::User& current = after_password ? *after_password : *stored_row;
  if (after_password) {
    form.password.clear();  // already written in stored form
  } else if (!form.password.empty() && !password_stored) {
    auto hashed = steps::StoredPassword(form.password, app);
    if (!hashed) return WriteResult::Failure(hashed.error());
    form.password = *hashed;
  }
  auto row = form.ToEntity();
  if (!row) return WriteResult::Failure(row.error());
  row->id = id;
  row->create_time = stored_row->create_time;
  // A replacement without a password keeps the one the user signs in with; the history is the server's own.
  if (row->password.empty()) row->password = current.password;
  row->old_pwd_list = current.old_pwd_list;
  if (after_password) row->pwd_timeouttime = current.pwd_timeouttime;
  static const sql::TableModel kUserModel = entity::User::Model();
  static const sql::TableModel kRoleModel = entity::UserRole::Model();
  static const sql::TableModel kDeptModel = entity::UserDept::Model();
  const Json* roles = doc.contains("roles") && !doc["roles"].is_null() ? &doc["roles"] : nullptr;
  auto tx_body = [&](sql::SimpleClient& tx) -> Status {
    return ReplaceUserRows(tx, ctx, project, id, *row, roles, links->dept_changed, links->links,
                           ReplaceModels{kUserModel, kRoleModel, kDeptModel});
  };
  // The link tables of a project that never linked anything are made first: a failing statement would end the
  // whole transaction on PostgreSQL.
  for (auto [table, model] : {std::pair{entity::UserRole::TableName(), &kRoleModel},
                              std::pair{entity::UserDept::TableName(), &kDeptModel}}) {
    if (auto st = d_.db->CreateTable(ctx, project, table, model); !st) {
      return WriteResult::Failure(Wrap400Err(st.error(), kCodeTxFailed));
    }
  }
  if (auto st = d_.db->Transaction(ctx, tx_body); !st) return WriteResult::Failure(Wrap400Err(st.error(), kCodeTxFailed));
  return FinishChange(ctx, project, remote_addr, caller, id, !service && !app, *expand, *links, *old_links, doc);
}

Status UserService::CustomProperties(const Ctx& ctx, std::string_view project, const std::string& id,
                                     const Json& expand, Json& doc, entity::UserSchemaNoStruct& form) const {
  if (expand.empty()) return Ok();
  Json custom = GetUserCustom(expand, doc);
  if (auto st = d_.users->CheckUserCustomProperty(ctx, project, expand, custom, id); !st) return Fail(st.error());
  form.custom = std::move(custom);
  return Ok();
}

WriteResult UserService::FinishChange(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                      const std::string& caller, const std::string& id, bool logged,
                                      const Json& expand, const DeptLinks& links,
                                      const std::vector<entity::UserDept>& old_links, const Json& doc) const {
  if (logged) {
    auto back = d_.users->GetV2(ctx, project, id);
    if (!back) return WriteResult::Failure(back.error());
    const Json content = steps::LogDocument(doc);
    const Json previous = LogPrevious(std::move(*back), expand);
    WriteUserLog(ctx, project, remote_addr, caller, std::string(kLogUserEdit), std::string(kLogUserEdit), id, &content,
                 &previous);
  }
  if (links.dept_changed) {
    if (auto st = UpdateMemberLists(ctx, project, id, links, &old_links, doc); !st) {
      return WriteResult::Failure(st.error());
    }
  }
  return WriteResult::Success();
}

}  // namespace core::user
