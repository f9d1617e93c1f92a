/*
 * Applies the rules for reading and changing roles in front of the role store. An update or a
 * replacement refuses the super-administrator role, checks what the caller may grant, writes
 * through the store, logs the change and drops the cached role. Reads are limited to the caller's
 * own roles unless the caller is root or an administrator, and filter conditions on members become
 * conditions on role ids before the store gets them. The injected dependencies are the shared
 * state; several of them may be null and are tested before use.
 */
#include "auth/role_service.h"

#include <algorithm>
#include <set>

#include "auth/org_common.h"
#include "auth/role_store.h"
#include "cache/caches.h"
#include "cache/role.h"
#include "entity/base.h"
#include "entity/log.h"
#include "entity/permission.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "oplog/log_service.h"
#include "user/caller_admin.h"
#include "user/caller_rights.h"
#include "user/filter_visitor.h"
#include "user/user_store.h"
#include "util/filter_build.h"
#include "util/json_text.h"
#include "util/record_merge.h"
#include "util/value_util.h"

namespace core::auth {
namespace {

// These texts are stored as both type and message of a log entry, and ActionOf compares against
// them. A new type needs a branch there too, or its queue message carries an empty action.
constexpr std::string_view kTypeAdd = "角色增加";
constexpr std::string_view kTypeEdit = "角色修改";
constexpr std::string_view kTypeDelete = "角色删除";

std::string ActionOf(std::string_view type) {
  if (type == kTypeAdd) return "add";
  if (type == kTypeEdit) return "edit";
  if (type == kTypeDelete) return "delete";
  return "";
}

// Each id once, in the order first met.
std::vector<std::string> Distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

}  // namespace

// Collects what the write would hand out and lets CheckGrant decide for the caller. Two things
// count: the super-administrator name on the role, and members who gain the role. Removing members
// adds nothing to the grant. It has to run before the store writes.
Status RoleService::CheckRoleGrant(const Ctx& ctx, std::string_view project, const std::string& caller,
                                   const std::string& role_id, const RoleDoc& doc, bool fresh) const {
  if (!d_.db || !d_.users) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  user::Grant grant;
  grant.admin_role_name = doc.form.name == entity::kSuperAdminRoleName;
  // An update without a member list cannot add anyone, so the links are not read. For a new role
  // the linked set stays empty and each member with an id counts as added.
  if (fresh || doc.users_given) {
    std::set<std::string> linked;
    if (!fresh) {
      auto links = d_.users->QueryRoleUser(ctx, project, {role_id});
      if (!links) return Fail(links.error());
      for (const auto& l : *links) linked.insert(l.user_id);
    }
    // With u1 and u2 linked, a list of u1 and u3 adds u3, so the role goes into the grant; a list
    // of u1 alone does not.
    const bool adds = std::any_of(doc.form.users.begin(), doc.form.users.end(), [&](const auto& member) {
      return member && !member->id.empty() && !linked.contains(member->id);
    });
    if (adds) grant.roles.push_back(role_id);
  }
  return user::CheckGrant(ctx, d_.callers, project, caller, grant);
}

RoleService::RoleService(RoleServiceDeps deps) : d_(std::move(deps)) {
  // Reads d_ and not deps, which has been moved from by now.
  d_.callers = user::CallerViewOr(d_.callers, d_.db, d_.caches, d_.root_user);
}

// Administrator checks are forgotten for the whole project, since a change to one role can alter
// the answer for many users. The role's own entry is dropped only when both the caches and Redis
// are there.
void RoleService::DropCache(const Ctx& ctx, std::string_view project, const std::string& id) const {
  // A role's name decides who is an administrator.
  if (d_.caches) d_.caches->admin_checks.Forget(project);
  // A failed drop only costs a later reload of the entry.
  if (d_.caches && d_.redis) (void)cache::role::TriggerDelete(ctx, *d_.caches, *d_.redis, std::string(project), id);
}

Status RoleService::Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                           const std::string& request_type, const std::string& caller, RoleDoc& doc) const {
  auto& form = doc.form;
  // Settled first because the grant check, the links and the log entry use the id. The document is
  // changed in place, which lets the API answer with a new id.
  if (form.id.empty()) form.id = entity::NewObjectId();
  if (auto st = CheckRoleGrant(ctx, project, caller, form.id, doc, true); !st) return st;
  if (auto st = d_.store->CheckName(ctx, project, form.id, form.name); !st) return Fail(NamedField(st.error(), "name"));
  // The keys have the form "role|user", such as "r1|u1". They matter when the body brings an id
  // that already has links: those members are skipped and not inserted again.
  std::set<std::string> existing;
  if (d_.users) {
    // A failed read counts as no links: at worst the insert meets the unique index.
    if (auto all = d_.users->QueryRoleAndUserAll(ctx, project)) {
      for (const auto& l : *all) existing.insert(l.role_id + "|" + l.user_id);
    }
  }
  std::vector<entity::UserRole> links;
  for (const auto& member : form.users) {
    if (!member || member->id.empty()) {
      return Fail(NamedField(New400Response(kCodeMemberIdEmpty, "用户id为空"), "user"));
    }
    if (existing.contains(form.id + "|" + member->id)) continue;
    entity::UserRole link;
    link.user_id = member->id;
    link.role_id = form.id;
    links.push_back(std::move(link));
  }
  if (!form.disabled) form.disabled = false;
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  if (auto st = d_.store->CreateWrap(ctx, project, &*row, links); !st) return st;
  if (request_type != kRequestTypeService) {
    // The entry's old data becomes an empty object here, whereas Delete passes null and leaves it
    // at its default.
    const Json empty = Json::object();
    WriteRoleLog(ctx, project, remote_addr, caller, std::string(kTypeAdd), form.id, form.ToJson(), &empty);
  }
  return Ok();
}

// Loads a role for a change. The store answers a missing role with an empty id and not with an
// error, hence the separate test. The stored name decides the protection, not the one sent. The
// given code also picks the message: Update and Replace pass the change code, Delete the deletion
// code.
Result<entity::Role> RoleService::Changeable(const Ctx& ctx, std::string_view project, const std::string& id,
                                             int64_t protected_code) const {
  auto stored = d_.store->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());
  if (stored->name == entity::kSuperAdminRoleName) {
    return Fail(New400Response(protected_code, protected_code == kCodeSuperAdminChange ? "不允许修改超级管理员角色"
                                                                                       : "不允许删除超级管理员角色"));
  }
  return stored;
}

// Must run after the store's write, because it reads the role back and logs it next to the form
// that was sent. A service request returns before that read.
Status RoleService::LogChange(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                              const std::string& request_type, const std::string& caller, const std::string& id,
                              const RoleDoc& doc) const {
  if (request_type == kRequestTypeService) return Ok();
  auto after = d_.store->Get(ctx, project, id);
  if (!after) return Fail(after.error());
  entity::RoleSchema form;
  if (auto st = form.FromEntity(*after); !st) return st;
  const Json second = form.ToJson();
  WriteRoleLog(ctx, project, remote_addr, caller, std::string(kTypeEdit), id, doc.form.ToJson(), &second);
  return Ok();
}

Status RoleService::Update(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                           const std::string& request_type, const std::string& id, const std::string& caller,
                           RoleDoc& doc) const {
  auto stored = Changeable(ctx, project, id, kCodeSuperAdminChange);
  if (!stored) return Fail(stored.error());
  if (auto st = CheckRoleGrant(ctx, project, caller, id, doc, false); !st) return st;
  auto& form = doc.form;
  form.id = id;
  // Dropped before the write and again after it: a read in between can load the old row into the
  // cache, and the second drop clears that copy. If the update is refused after this point, the
  // cost is one reload.
  DropCache(ctx, project, id);
  // A partial update may come without a name, and then there is none to check.
  if (!form.name.empty()) {
    if (auto st = d_.store->CheckName(ctx, project, id, form.name); !st) return Fail(NamedField(st.error(), "name"));
  }
  // No write stores a creation time that a caller sends.
  form.create_time.clear();
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  if (auto st = d_.store->UpdateWrap(ctx, project, id, &*row, form, doc.users_given); !st) return st;
  if (auto st = LogChange(ctx, project, remote_addr, request_type, caller, id, doc); !st) return st;
  DropCache(ctx, project, id);
  return Ok();
}

Status RoleService::Replace(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                            const std::string& request_type, const std::string& id, const std::string& caller,
                            RoleDoc& doc) const {
  auto stored = Changeable(ctx, project, id, kCodeSuperAdminChange);
  if (!stored) return Fail(stored.error());
  if (auto st = CheckRoleGrant(ctx, project, caller, id, doc, false); !st) return st;
  auto& form = doc.form;
  form.id = id;
  DropCache(ctx, project, id);
  if (!form.name.empty()) {
    if (auto st = d_.store->CheckName(ctx, project, id, form.name); !st) return Fail(NamedField(st.error(), "name"));
  }
  form.create_time.clear();
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  // The sent time was cleared above, so the row has none and takes over the stored one. This has
  // to follow ToEntity, which builds the row.
  row->create_time = stored->create_time;
  if (doc.users_given) {
    // Checked before the transaction so that nothing is written for a member without id.
    if (auto links = RoleLinks(id, form); !links) return Fail(TxFailed(links.error()));
  }
  if (auto st = d_.store->ReplaceTx(ctx, project, *row, form, doc.users_given); !st) return st;
  if (auto st = LogChange(ctx, project, remote_addr, request_type, caller, id, doc); !st) return st;
  DropCache(ctx, project, id);
  return Ok();
}

Status RoleService::Delete(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                           const std::string& request_type, const std::string& id, const std::string& caller) const {
  auto stored = Changeable(ctx, project, id, kCodeSuperAdminDelete);
  if (!stored) return Fail(stored.error());
  // The row loaded before the deletion supplies the log entry below, since it cannot be read back
  // afterwards.
  if (auto st = d_.store->DeleteTx(ctx, project, id); !st) return st;
  if (request_type != kRequestTypeService) {
    entity::RoleSchema form;
    if (auto st = form.FromEntity(*stored); !st) return st;
    WriteRoleLog(ctx, project, remote_addr, caller, std::string(kTypeDelete), id, form.ToJson(), nullptr);
  }
  DropCache(ctx, project, id);
  return Ok();
}

// Stores the entry, then announces it on the message queue if there is one. It returns nothing:
// the role change is already written, so a failure here is logged or dropped and does not undo it.
// Without a log writer there is no announcement either.
void RoleService::WriteRoleLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                               const std::string& caller, const std::string& type, const std::string& role_id,
                               const Json& content, const Json* second) const {
  if (!d_.log) return;
  // The name in content wins; the one in second is the fallback when content has no name text.
  // With neither, the name stays empty.
  std::string name;
  if (second && second->is_object()) {
    if (auto it = second->find("name"); it != second->end() && it->is_string()) name = it->get<std::string>();
  }
  if (auto it = content.find("name"); it != content.end() && it->is_string()) name = it->get<std::string>();
  entity::LogSchema entry;
  entry.id = entity::NewObjectId();
  entry.remote_addr = remote_addr;
  entry.type = type;
  entry.message = type;
  entry.data = content;
  if (second) entry.old_data = *second;
  entry.role = std::make_shared<entity::RoleSchema>();
  entry.role->id = role_id;
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = caller;
  entry.data_tmp_name = name;
  entry.obj_tmp_name = name;
  // The log writer applies the project's quota, the level of the type and the log-save rule.
  if (auto st = d_.log->Create(ctx, project, remote_addr, caller, entry); !st) {
    log::WithContext(ctx).Error("写入角色日志失败: {}", st.error().Text());
    return;
  }
  if (!d_.mq) return;
  // Only a stored entry is announced: one left out by the quota or the save rule does not read back.
  auto stored = d_.log->Get(ctx, project, entry.id);
  if (!stored || stored->id.empty()) return;
  entity::LogSchema back;
  if (auto st = back.FromEntity(*stored); !st) return;
  Json message = back.ToJson();
  // This changes the message alone, as the entry is already stored with the whole second document.
  // If GenerateTotalMatchOldData gives no result, the message carries that whole document too.
  if (second) {
    auto matched = util::GenerateTotalMatchOldData(*second, content);
    message["oldData"] = matched ? *matched : *second;
  }
  message["logHandleType"] = "role";
  message["logHandleAction"] = ActionOf(type);
  std::string payload;
  try {
    payload = util::JsonEncode(message);
  } catch (const std::exception&) {
    return;
  }
  if (auto st = d_.mq->Publish(ctx, {"logHandle", std::string(project), entry.id}, payload); !st) {
    log::WithContext(ctx).Warn("角色日志消息发布失败: {}", st.error().Text());
  }
}

// The answer has three cases: an error, no value for root or an administrator, whose view is not
// limited, and a list of role ids for other callers. An empty list is not the same as no value: it
// stands for a caller without roles, who is still limited.
Result<std::optional<std::vector<std::string>>> RoleService::OwnRoles(const Ctx& ctx, std::string_view project,
                                                                      const std::string& caller) const {
  if (caller == d_.root_user) return std::optional<std::vector<std::string>>{};
  if (!d_.db) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  auto admin = user::RootOrAdminOf(d_.callers, ctx, project, caller);
  if (!admin) return Fail(admin.error());
  if (*admin) return std::optional<std::vector<std::string>>{};
  if (!d_.users) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  auto user = d_.users->Get(ctx, project, caller);
  if (!user) return Fail(user.error());
  std::vector<std::string> ids;
  for (const auto& r : user->roles) {
    if (r) ids.push_back(r->id);
  }
  return std::optional<std::vector<std::string>>(std::move(ids));
}

// Rewrites the option in place for the store. A usersId condition is replaced by one on role ids,
// found through the user-role links, and the member fields that the filter names are added to the
// projection. An absent or empty filter ends the work early.
Status RoleService::RewriteQuery(const Ctx& ctx, std::string_view project, sql::QueryOption& q) const {
  if (!q.project.is_object()) q.project = Json::object();
  if (!q.filter.is_object() || q.filter.empty()) {
    q.filter = Json::object();
    return Ok();
  }
  Json& projection = q.project;
  // This pass only fills the projection: a filter key "users.name" adds "users.name": 1. It runs
  // before the second pass starts changing the filter.
  user::VisitFilterPlaces(q.filter, [&](Json& doc, user::FilterPlace, Json*) {
    for (const auto& k : KeysOf(doc)) {
      if (k.find("users.") != std::string::npos) projection[k] = 1;
    }
  });
  // Collected during the visit and applied after it, so that the merges do not rebuild the filter
  // while it is being walked.
  std::vector<IdMerge> merges;
  // The visitor returns nothing, so the first failure is kept here. Later places then return at
  // once, and the merges are not applied.
  Status failure = Ok();
  auto role_ids = [&](const std::vector<std::string>& users) -> Result<std::vector<std::string>> {
    auto links = d_.store->QueryRoleUser(ctx, project, users);
    if (!links) return Fail(Wrap400Err(links.error(), kCodeLinksRead));
    std::vector<std::string> ids;
    for (const auto& l : *links) ids.push_back(l.role_id);
    return Distinct(ids);
  };
  user::VisitFilterPlaces(q.filter, [&](Json& doc, user::FilterPlace place, Json*) {
    if (!failure) return;
    auto it = doc.find("usersId");
    if (it == doc.end()) return;
    projection["users.id"] = 1;
    projection["users.name"] = 1;
    std::vector<std::pair<std::string, std::vector<std::string>>> conditions;
    // A plain id is treated as a list of one: if u1 has the roles r1 and r2, "usersId": "u1"
    // becomes $in [r1, r2].
    if (it->is_string()) {
      auto ids = role_ids({it->get<std::string>()});
      if (!ids) {
        failure = Fail(ids.error());
        return;
      }
      conditions.emplace_back("$in", std::move(*ids));
      doc.erase("usersId");
    } else if (it->is_object()) {
      // Copied because erasing usersId from the document destroys the value that the loop is still
      // reading.
      const Json value = *it;
      bool removed = false;
      for (const auto& [op, operand] : value.items()) {
        // Keys without "$" are not operators. The condition is erased once, at the first operator
        // met, so an object without operators stays in the filter as it is.
        if (op.find('$') == std::string::npos) continue;
        if (!removed) {
          doc.erase("usersId");
          removed = true;
        }
        if (!operand.is_array()) continue;
        auto ids = role_ids(util::InterfaceListToStringList(operand));
        if (!ids) {
          failure = Fail(ids.error());
          return;
        }
        // The operator is kept and its operand replaced: {"$nin": ["u1"]} with u1 in r1 and r2
        // gives $nin [r1, r2].
        conditions.emplace_back(op, std::move(*ids));
      }
    } else {
      return;
    }
    // The place decides how a condition goes back in. Those at the top or under "and" are merged
    // with "and", those under "or" with "or"; for kAndOr the condition is appended at once to the
    // document it was found in.
    for (auto& [op, ids] : conditions) {
      switch (place) {
        case user::FilterPlace::kTop:
        case user::FilterPlace::kAnd:
          merges.push_back({"and", op, std::move(ids)});
          break;
        case user::FilterPlace::kOr:
          merges.push_back({"or", op, std::move(ids)});
          break;
        case user::FilterPlace::kAndOr:
          AppendOrCondition(doc, op, ids);
          break;
      }
    }
  });
  if (!failure) return failure;
  if (auto st = ApplyIdMerges(q.filter, merges); !st) return st;
  // Runs after the merges and looks at the top level of the filter alone; a createTime that is not
  // an object is left as it is.
  if (auto it = q.filter.find("createTime"); it != q.filter.end() && it->is_object()) {
    if (auto st = ParseTimeCondition(*it); !st) return st;
  }
  return Ok();
}

Result<RoleService::List> RoleService::Query(const Ctx& ctx, std::string_view project, const std::string& caller,
                                             sql::QueryOption option) const {
  if (auto n = d_.store->RepairDisabled(ctx, project); !n) return Fail(n.error());
  auto own = OwnRoles(ctx, project, caller);
  if (!own) return Fail(own.error());
  // For a caller with the roles r1 and r2 this joins $in [r1, r2] to the filter with "and". Root
  // and administrators have no value here, so their filter is not limited. An empty list is passed
  // on like the others.
  if (*own) {
    if (auto st = util::RelateFieldQueryToIDQuery(option.filter, "and", "$in", **own); !st) return Fail(st.error());
  }
  if (auto st = RewriteQuery(ctx, project, option); !st) return Fail(st.error());
  auto page = d_.store->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  List out;
  out.count = page->count;
  out.items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    entity::RoleSchema form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    out.items.push_back(std::move(form));
  }
  return out;
}

// A role outside the caller's own is answered with an empty form and no error, just like a role
// that does not exist, so an empty id is the sign that nothing was found.
Result<entity::RoleSchema> RoleService::Get(const Ctx& ctx, std::string_view project, const std::string& caller,
                                            const std::string& id) const {
  auto own = OwnRoles(ctx, project, caller);
  if (!own) return Fail(own.error());
  if (*own && std::find((*own)->begin(), (*own)->end(), id) == (*own)->end()) return entity::RoleSchema{};
  auto row = d_.store->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  entity::RoleSchema form;
  if (row->id.empty()) return form;
  if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
  return form;
}

// Unlike OwnRoles it has no shortcut for root: the database must be configured, and RootOrAdminOf
// decides. The answer is {"data": true} or {"data": false}.
Result<Json> RoleService::AdminRoleCheck(const Ctx& ctx, std::string_view project, const std::string& caller) const {
  if (!d_.db) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  auto admin = user::RootOrAdminOf(d_.callers, ctx, project, caller);
  if (!admin) return Fail(admin.error());
  return Json{{"data", *admin}};
}

}  // namespace core::auth
