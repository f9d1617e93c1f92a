// User creation and the steps every user write shares: department links from a document, member lists of the
// department records, the validity window, the outside messaging ids and the stored password form.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cache/caches.h"
#include "cache/user.h"
#include "entity/base.h"
#include "entity/dept.h"
#include "entity/role.h"
#include "entity/table.h"
#include "frame/log/log.h"
#include "frame/redis/redis.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "user/password_hash.h"
#include "user/caller_rights.h"
#include "user/user_store.h"
#include "user/user_write_steps.h"
#include "util/checks.h"

namespace core::user {

namespace steps {

// Record ids of a member list held as JSON text; a list that does not decode ends the member-list transaction.
Result<std::vector<std::string>> MemberIds(const std::string& text) {
  auto parsed = entity::ParseJsonText(text);
  if (!parsed || !parsed->is_array()) return Fail(Errorf("部门成员列表不是文本列表: " + text.substr(0, 64)));
  std::vector<std::string> ids;
  for (const auto& v : *parsed) {
    if (!v.is_string()) return Fail(Errorf("部门成员列表不是文本列表"));
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

Json LogDocument(const Json& doc) {
  Json out = doc.is_object() ? doc : Json::object();
  for (const char* k : kRequestSecrets) {
    if (out.contains(k)) out[k] = "";
  }
  out.erase("oldPwdList");
  return out;
}

bool NeedExamine(const Json& user_expand) {
  auto it = user_expand.find("needExamine");
  return it != user_expand.end() && *it == Json(true);
}

bool NoRepeatPwd(const Json& user_expand) {
  auto it = user_expand.find("noRepeatPwd");
  return it != user_expand.end() && *it == Json(true);
}

Status ValidityWindow(entity::UserSchemaNoStruct& form, const util::Time& start_default) {
  if (!form.start_time.is_object()) return Ok();
  auto type = form.start_time.find("type");
  if (type == form.start_time.end() || !type->is_string()) return Ok();
  std::optional<util::Time> start;
  if (type->get<std::string>() == "custom") {
    auto time = form.start_time.find("time");
    if (time != form.start_time.end() && time->is_string()) {
      const std::string text = time->get<std::string>();
      auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
      if (!t) return Fail(Wrap400Err(t.error(), kCodeTimeParse));
      start = *t;
    }
  } else {
    start = start_default;
  }
  if (start && form.expire_use) form.timeout_time_use = start->AddSeconds(*form.expire_use).Local().Text();
  return Ok();
}

std::string DeadlineText(const util::Time& now, int64_t seconds) { return now.AddSeconds(seconds).Local().Rfc3339(); }

Result<std::string> StoredPassword(const std::string& clear, bool app) {
  if (app) return clear;
  return HashPassword(clear);
}

Result<bool> PasswordMatches(const std::string& stored, const std::string& clear, bool app) {
  if (stored.empty()) return false;
  if (app) return SecretEquals(stored, clear);
  auto m = MatchPassword(stored, clear);
  if (!m) return Fail(m.error());
  return m->matched;
}

Error WithField(Error e, std::string field) {
  e.field = std::move(field);
  return e;
}

Status PasswordStrength(const std::string& password) {
  if (auto n = util::CheckPasswordStrength(password); !n) return Fail(n.error());
  return Ok();
}

// Rewrites the member lists of some records of one department-type table inside one transaction. The records are
// locked before they are read (each updated onto itself, in id order so that two writers never wait on each other
// crosswise; SQLite's transaction holds the database's write lock from its start), so a concurrent write of the same
// list waits for this one and then reads what it wrote: no member is lost.
Status RewriteMembersTx(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, const std::string& table,
                        std::vector<std::string> record_ids, const std::string& user_id, bool add) {
  std::sort(record_ids.begin(), record_ids.end());
  record_ids.erase(std::unique(record_ids.begin(), record_ids.end()), record_ids.end());
  if (record_ids.empty()) return Ok();
  {
    for (const auto& rid : record_ids) {
      if (auto n = tx.Update(ctx, project, table, Json(rid), sql::Item(Json{{"id", rid}})); !n) return Fail(n.error());
    }
    sql::QueryOption q;
    q.filter = Json{{"id", Json{{"$in", record_ids}}}};
    q.project = Json{{"id", 1}, {"users", 1}};
    std::vector<sql::Row> rows;
    if (auto n = tx.FindMany(ctx, project, table, q, sql::Dest(rows)); !n) return Fail(n.error());
    for (const auto& row : rows) {
      auto id = row.find("id");
      if (id == row.end() || id->is_null()) continue;
      auto users = row.find("users");
      const bool has_text = users != row.end() && users->is_string() && !users->get_ref<const std::string&>().empty();
      std::vector<std::string> members;
      if (has_text) {
        auto ids = MemberIds(users->get<std::string>());
        if (!ids) return Fail(ids.error());
        members = std::move(*ids);
      } else if (!add) {
        continue;  // nothing listed, nothing to remove
      }
      const bool listed = std::find(members.begin(), members.end(), user_id) != members.end();
      if (add) {
        if (listed && has_text) continue;
        if (!listed) members.push_back(user_id);
      } else {
        if (!listed) continue;
        members.erase(std::remove(members.begin(), members.end(), user_id), members.end());
      }
      if (auto n = tx.Update(ctx, project, table, *id, sql::Item(Json{{"users", Json(members).dump()}})); !n) {
        return Fail(n.error());
      }
    }
    return Ok();
  }
}

Status MarkUser(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& id,
                const Json& columns) {
  static const sql::TableModel kUserModel = entity::User::Model();
  if (auto n = db.UpdateByID(ctx, project, "user", Json(id), sql::Item(columns, &kUserModel)); !n) {
    return Fail(n.error());
  }
  return Ok();
}

Status RewriteMembers(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& table,
                      const std::vector<std::string>& record_ids, const std::string& user_id, bool add) {
  if (record_ids.empty()) return Ok();
  auto st = db.Transaction(
      ctx, [&](sql::SimpleClient& tx) { return RewriteMembersTx(ctx, tx, project, table, record_ids, user_id, add); });
  if (!st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  return Ok();
}


}  // namespace steps

namespace {

// 16 random bytes in the 8-4-4-4-12 UUID layout: the key and the secret of a new application user.
Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return Fail(Errorf("failed to read random bytes"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// An application's key and secret, where the document gives none: fresh UUIDs.
Status FillAppCredentials(entity::UserSchemaNoStruct& form) {
  for (std::string* member : {&form.name, &form.password}) {
    if (!member->empty()) continue;
    auto uuid = NewUUID();
    if (!uuid) return Fail(uuid.error());
    *member = *uuid;
  }
  return Ok();
}

// The password rules of a new user: a password is given, a person's is strong enough (unless already stored) and
// gets its deadline. The refusal, when there is one.
std::optional<WriteResult> CheckNewPassword(entity::UserSchemaNoStruct& form, bool app, bool password_stored,
                                            const util::Time& now) {
  if (form.password.empty()) {
    return WriteResult::Failure(
        steps::WithField(New400Response(kCodePasswordEmpty, "传入参数中password字段为空"), "password"), "password");
  }
  if (!app) {
    if (!password_stored) {
      if (auto st = steps::PasswordStrength(form.password); !st) return WriteResult::Failure(st.error(), "password");
    }
    if (form.pwd_expire_config && form.pwd_expire_config->has_pwd_expire && form.pwd_expire_config->pwd_expire != 0) {
      form.pwd_timeouttime = steps::DeadlineText(now, form.pwd_expire_config->pwd_expire);
    }
  }
  return std::nullopt;
}

// The new user's role links (`roles`), leaving out a link the project holds already. The refusal of a role without
// id, when there is one.
std::optional<WriteResult> NewRoleLinks(const Ctx& ctx, const UserStore& users, std::string_view project,
                                        const std::string& id, const entity::UserSchemaNoStruct& form,
                                        std::vector<entity::UserRole>& roles) {
  std::set<std::string> existing;
  if (auto all = users.QueryRoleAndUserAll(ctx, project)) {
    for (const auto& l : *all) existing.insert(l.role_id + "|" + l.user_id);
  }
  for (const auto& r : form.roles) {
    if (!r || r->id.empty()) {
      return WriteResult::Failure(steps::WithField(New400Response(kCodeRoleIdEmpty, "角色id为空"), "role"), "role");
    }
    if (existing.count(r->id + "|" + id) != 0) continue;
    roles.push_back(entity::UserRole{0, id, r->id});
  }
  return std::nullopt;
}

}  // namespace

void UserService::DropUserCache(const Ctx& ctx, std::string_view project, const std::string& id) const {
  if (!d_.caches) return;
  // The administrator answers hang on the user row and its role links.
  d_.caches->admin_checks.Forget(project);
  if (!d_.redis) return;
  // A failed drop only leaves an entry that expires by itself.
  (void)cache::user::TriggerDelete(ctx, *d_.caches, *d_.redis, std::string(project), id);
}

Result<UserService::DeptLinks> UserService::LinksOfDocument(const Ctx& ctx, std::string_view project,
                                                            const std::string& user_id, Json& doc,
                                                            const entity::UserSchemaNoStruct& form,
                                                            bool create) const {
  DeptLinks out;
  std::set<std::string> existing;
  if (create) {
    // A failed read counts as no links: the unique index is the last guard.
    if (auto all = d_.users->QueryUserAndDeptAll(ctx, project)) {
      for (const auto& l : *all) existing.insert(l.table_id + "|" + l.dept_id + "|" + l.user_id);
    }
  } else if (auto it = doc.find("department"); it != doc.end() && it->is_array()) {
    out.dept_changed = true;
  }
  for (const auto& d : form.department) {
    if (!d || d->id.empty()) {
      Error e = New400Response(kCodeDeptIdEmpty, "部门id为空");
      return Fail(create ? steps::WithField(e, "department") : e);
    }
    if (create && existing.count("department|" + d->id + "|" + user_id) != 0) continue;
    out.links.push_back(entity::UserDept{0, user_id, d->id, "department"});
  }
  out.legacy_list = !form.department.empty();

  auto dept_tables = d_.tables->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());
  if (auto st = UserStore::AddFormatedList(doc, *dept_tables); !st) return Fail(st.error());
  for (const auto& t : *dept_tables) {
    out.dept_tables.push_back(t.id);
    if (t.id == "department" && out.legacy_list) continue;
    auto it = doc.find(t.id);
    if (it == doc.end() || it->is_null()) continue;
    out.dept_changed = true;
    auto refuse = [&] {
      return New400ErrResponse(kCodeShareDeptId, Json{{"id", t.id}}, fmt::format("部门类型表({})id为空", t.id));
    };
    if (it->is_string()) {
      if (it->get_ref<const std::string&>().empty()) return Fail(refuse());
      out.links.push_back(entity::UserDept{0, user_id, it->get<std::string>(), t.id});
    } else if (it->is_array()) {
      for (const auto& v : *it) {
        if (!v.is_string()) continue;
        if (v.get_ref<const std::string&>().empty()) return Fail(refuse());
        out.links.push_back(entity::UserDept{0, user_id, v.get<std::string>(), t.id});
      }
    }
  }
  return out;
}

Status UserService::UpdateMemberLists(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                      const DeptLinks& links, const std::vector<entity::UserDept>* old,
                                      const Json& doc) const {
  // Table id -> record ids, in the order first met.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& l : links.links) {
    if (!groups.count(l.table_id)) order.push_back(l.table_id);
    groups[l.table_id].push_back(l.dept_id);
  }
  std::map<std::string, std::vector<std::string>> removals;
  std::vector<std::string> named = order;
  if (old != nullptr) {
    named.clear();
    for (const auto& t : links.dept_tables) {
      auto it = doc.find(t);
      if (it == doc.end()) continue;
      named.push_back(t);
      if (it->is_null() || (it->is_array() && it->empty())) groups[t];  // an emptied key: the user leaves them all
    }
    for (const auto& l : *old) {
      if (l.table_id.empty()) continue;
      auto g = groups.find(l.table_id);
      if (g != groups.end() && std::find(g->second.begin(), g->second.end(), l.dept_id) != g->second.end()) continue;
      removals[l.table_id].push_back(l.dept_id);
    }
  }
  if (named.empty()) return Ok();
  sql::QueryOption q;
  q.filter = Json{{"id", Json{{"$in", named}}}};
  q.project = Json{{"schema", 1}, {"function", 1}, {"id", 1}, {"title", 1}};
  std::vector<entity::Table> rows;
  if (auto n = d_.tables->Query(ctx, project, q, rows); !n) return Fail(n.error());
  std::set<std::string> found;
  for (const auto& r : rows) found.insert(r.id);
  for (const auto& [table, ids] : groups) {
    if (!found.count(table) || ids.empty()) continue;
    if (auto st = steps::RewriteMembers(ctx, *d_.db, project, table, ids, user_id, true); !st) return st;
  }
  for (const auto& [table, ids] : removals) {
    if (!found.count(table)) continue;
    if (auto st = steps::RewriteMembers(ctx, *d_.db, project, table, ids, user_id, false); !st) return st;
  }
  return Ok();
}

Status UserService::OutsideIds(const Ctx& ctx, std::string_view project, entity::UserSchemaNoStruct& form,
                               const entity::UserSchemaNoStruct* stored) const {
  struct Binding {
    bool on;
    std::string* id;
    bool stored_empty;
    int64_t code;
    bool dingtalk;
  };
  const std::string phone = !form.phone.empty() ? form.phone : stored != nullptr ? stored->phone : std::string();
  const Binding bindings[] = {
      {form.binddingtalk.value_or(false) || (stored != nullptr && stored->binddingtalk.value_or(false)), &form.dduserid,
       stored == nullptr || stored->dduserid.empty(), kCodeDingTalkLookup, true},
      {form.bindwechatee.value_or(false) || (stored != nullptr && stored->bindwechatee.value_or(false)),
       &form.wechateeuserid, stored == nullptr || stored->wechateeuserid.empty(), kCodeWechatLookup, false},
  };
  for (const auto& b : bindings) {
    // A creation asks only when its own switch is on (a stored user does not exist yet).
    if (!b.on || !b.stored_empty || phone.empty()) continue;
    if (!d_.outside_ids) {
      const Error unavailable = KindError(ErrorKind::kUnavailable, "外部用户查询服务未配置");
      return Fail(Wrap400Err(unavailable, b.code));
    }
    auto id = b.dingtalk ? d_.outside_ids->DingTalkUserID(ctx, std::string(project), phone)
                         : d_.outside_ids->WorkWechatUserID(ctx, std::string(project), phone);
    if (!id) return Fail(Wrap400Err(id.error(), b.code));
    *b.id = *id;
  }
  return Ok();
}

WriteResult UserService::Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                const std::string& request_type, const std::string& caller, Json& doc,
                                bool password_stored) const {
  if (!d_.users || !d_.db || !d_.tables) return WriteResult::Failure(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  if (!doc.is_object()) return WriteResult::Failure(Errorf("用户数据不是对象"));
  // The API form
  entity::UserSchemaNoStruct form;
  if (auto st = form.FromJson(doc); !st) return WriteResult::Failure(st.error());
  const bool app = form.type == kTypeApp;
  const bool service = request_type == kRequestTypeService;
  if (password_stored && KeepsRootRow(caller, form.id)) return WriteResult::Success();
  // What the new user may be is decided by the caller, whatever the request type says.
  if (auto rights = CheckWriteRights(ctx, project, caller, "", doc, nullptr); !rights) {
    return WriteResult::Failure(rights.error());
  }
  // An application's key and secret
  if (app) {
    if (auto st = FillAppCredentials(form); !st) return WriteResult::Failure(st.error());
  }
  // 3.-5. id, name, defaults
  if (form.id.empty()) form.id = entity::NewObjectId();
  const std::string id = form.id;
  doc["id"] = id;
  if (auto st = d_.users->CheckName(ctx, project, id, form.name); !st) {
    return WriteResult::Failure(steps::WithField(st.error(), "name"), "name");
  }
  if (!form.disabled) form.disabled = false;
  // 6.-8. settings and approval state
  auto expand = UserExpand(ctx, project);
  if (!expand) return WriteResult::Failure(expand.error());
  const bool examine = !service && steps::NeedExamine(*expand);
  if (examine) {
    form.examine_status = "examine";
    form.examine_type = "add";
    form.examine_final = "needExecute";
    form.is_first_login = true;
  }
  if (!form.is_first_login) form.is_first_login = true;
  if (form.status.empty() && form.examine_final != "needExecute") form.status = "active";
  // 9.-10. password rules
  if (auto refused = CheckNewPassword(form, app, password_stored, util::Now(*d_.clock))) return std::move(*refused);
  // Outside messaging ids: a creation asks for each switch that is on
  if (auto st = OutsideIds(ctx, project, form, nullptr); !st) return WriteResult::Failure(st.error());
  // 12.-13. flags and the validity window
  if (!form.is_super) form.is_super = false;
  if (auto st = steps::ValidityWindow(form, util::Now(*d_.clock)); !st) return WriteResult::Failure(st.error());
  // Role links
  std::vector<entity::UserRole> roles;
  if (auto refused = NewRoleLinks(ctx, *d_.users, project, id, form, roles)) return std::move(*refused);
  // 15.-16. department links
  auto links = LinksOfDocument(ctx, project, id, doc, form, true);
  if (!links) {
    const bool marked = links.error().code == kCodeDeptIdEmpty;
    return WriteResult::Failure(links.error(), marked ? "department" : "");
  }
  // Custom properties
  if (!expand->empty()) {
    Json custom = GetUserCustom(*expand, doc);
    if (auto st = d_.users->CheckUserCustomProperty(ctx, project, *expand, custom, id); !st) {
      return WriteResult::Failure(st.error());
    }
    form.custom = std::move(custom);
  }
  // The row in stored form with its links
  if (!password_stored) {
    auto stored_password = steps::StoredPassword(form.password, app);
    if (!stored_password) return WriteResult::Failure(stored_password.error());
    form.password = *stored_password;
  }
  auto row = form.ToEntity();
  if (!row) return WriteResult::Failure(row.error());
  row->id = id;
  if (examine) row->examine_user = caller;
  if (auto st = d_.users->CreateWrap(ctx, project, &*row, roles, links->links); !st) {
    return WriteResult::Failure(st.error());
  }
  // The caller sees the document as stored: never the clear password it sent.
  doc = form.ToJson();
  DropUserCache(ctx, project, id);
  // Member lists
  if (links->dept_changed) {
    if (auto st = UpdateMemberLists(ctx, project, id, *links, nullptr, doc); !st) return WriteResult::Failure(st.error());
  }
  // Approval notice (no log entry: the addition is logged when approved)
  if (examine) {
    return WriteResult{std::string(kExamineFlag),
                       Fail(New400Response(kCodeExamineAdd, "提交审核成功，请耐心等待审核结果"))};
  }
  // Log
  if (!service && !app) {
    const Json content = steps::LogDocument(doc);
    const Json empty = Json::object();
    WriteUserLog(ctx, project, remote_addr, caller, std::string(kLogUserAdd), std::string(kLogUserAdd), id, &content,
                 &empty);
  }
  return WriteResult::Success();
}

}  // namespace core::user
