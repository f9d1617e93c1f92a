/*
 * Decides which users a caller may see, answers user lists and lookups, deletes users and records
 * changes in the log. Where a read is limited, GetVisibleUserIDs or its V2 counterpart supplies
 * the ids: a list adds them to its filter, a lookup checks its id against them. List filters then
 * go through RewriteFilter, which turns role and department keys into conditions on user ids
 * before the store runs the query. A deletion commits its transaction first and only then writes
 * the log and ends the user's logins. Collaborators live in `d_` and may be missing, which is why
 * public methods test the ones they need before use.
 */
#include "user/user_service.h"

#include "frame/auth/auther.h"

#include <algorithm>
#include <array>
#include <set>

#include "auth/org_common.h"
#include "cache/caches.h"
#include "cache/user.h"
#include "entity/base.h"
#include "entity/log.h"
#include "entity/permission.h"
#include "entity/setting.h"
#include "entity/table.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/redis/redis.h"
#include "oplog/log_service.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/permission_service.h"
#include "tabledata/table_data_store.h"
#include "user/caller_admin.h"
#include "user/caller_rights.h"
#include "user/filter_visitor.h"
#include "user/request_type.h"
#include "user/user_end.h"
#include "user/user_store.h"
#include "user/user_write_steps.h"
#include "util/filter_build.h"
#include "util/json_text.h"
#include "util/record_merge.h"
#include "util/value_util.h"

namespace core::user {
namespace {

using auth::IdMerge;
using auth::KeysOf;

// Each id once, in the order first met, appended to `out`.
void AppendDistinct(std::vector<std::string>& out, std::set<std::string>& seen, const std::vector<std::string>& ids) {
  // `seen` has to hold the ids already in `out`, otherwise they could be appended again. With
  // `out` [a], `seen` {a} and `ids` [b, a, b] the result is [a, b].
  for (const auto& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
}

// Keeps the first-met order, which a plain set would replace by sorted order: [b, a, b] gives [b,
// a].
std::vector<std::string> Distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  AppendDistinct(out, seen, ids);
  return out;
}

// Serves for user documents and for query filters alike. In a filter only the plain form
// {"type":"app"} counts; an operator such as {"type":{"$in":["app"]}} does not.
bool IsApp(const Json& doc) {
  auto it = doc.find("type");
  return it != doc.end() && it->is_string() && it->get<std::string>() == kTypeApp;
}

// The members that hold a password, an application secret or a password history.
void StripSecrets(Json& doc) {
  // Other kinds of JSON are left alone, because erasing by key throws on them.
  if (!doc.is_object()) return;
  for (const char* k : {"password", "old_password", "new_password", "password2", "oldPwdList"}) doc.erase(k);
}

// A null document, a missing member and a value that is no text all give the empty string, which
// the log writer takes as "no name here".
std::string TextMember(const Json* doc, const char* key) {
  if (doc == nullptr || !doc->is_object()) return {};
  auto it = doc->find(key);
  return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Encodes a content value and reads it back as an object; anything else fails the writer.
Result<Json> AsMap(const Json& v) {
  try {
    // The round trip yields a copy of its own, so the secrets can be stripped from it while the
    // caller's document stays whole. Exceptions from encoding or parsing become a failure, on
    // which StoreAndAnnounce drops the entry.
    Json back = Json::parse(util::JsonEncode(v));
    if (!back.is_object()) return Fail(Errorf("content is not an object"));
    return back;
  } catch (const std::exception& e) {
    return Fail(Errorf(e.what()));
  }
}

std::string AddAction(std::string_view type) {
  if (type == kLogUserAdd) return "add";
  if (type == kLogUserEdit) return "edit";
  if (type == kLogPasswordChange) return "pwd";
  if (type == kLogUserDelete) return "delete";
  // An unknown type gives no action, and the announcement then goes out without its
  // "logHandleAction" member.
  return "";
}

// The deletion writer knows no password change.
std::string DeleteAction(std::string_view type) {
  if (type == kLogUserEdit) return "edit";
  if (type == kLogUserDelete) return "delete";
  if (type == kLogUserAdd) return "add";
  return "";
}

// What the list queries of the web front end know beyond the peers' query.
struct RewriteScope {
  // False in Query, which passes a default scope: there only "rolesId" and "departmentId" are
  // rewritten, and keys of custom properties or of single department tables stay as sent.
  bool v2 = false;
  std::vector<std::string> dept_tables;  // ids of the department-type tables
  bool has_department_table = false;     // one of them is "department"
  std::set<std::string> custom_keys;     // keys of the custom user properties
};

}  // namespace

// `deps` is moved from at once, so the lines below must read `d_` and not the argument.
UserService::UserService(UserServiceDeps deps) : d_(std::move(deps)) {
  d_.clock = RequireClock(std::move(d_.clock), "user::UserService");
  d_.callers = user::CallerViewOr(d_.callers, d_.db, d_.caches, d_.root_user);
}

std::string UserService::RequestTypeFor(const Ctx& ctx, std::string_view project, const std::string& caller,
                                        std::string requested) const {
  return TrustedRequestType(d_.callers.get(), ctx, project, caller, std::move(requested), d_.root_user);
}

// ---- visibility ----

Result<bool> UserService::Unrestricted(const Ctx& ctx, std::string_view project, const std::string& caller) const {
  // Answered before the database is tested, so the root user is recognised even where none is
  // configured. For other callers a missing database is an error and not a "no".
  if (caller == d_.root_user) return true;
  if (!d_.db) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return user::RootOrAdminOf(d_.callers, ctx, project, caller);
}

// Works in three stages: load the definitions of the filters' tables, collect the record ids each
// filter grants, then ask the record store which users those records name. Ids are appended to
// what `out` already holds; after a failure `out` may hold a part of them.
Status UserService::AppendFilterUsers(const Ctx& ctx, std::string_view project,
                                      const std::vector<tabledata::FilterTableAndData>& filters,
                                      std::vector<std::string>& out) const {
  // Tested before the stores, so a caller without filters succeeds even where no record store is
  // configured.
  if (filters.empty()) return Ok();
  if (!d_.tables || !d_.records) return Fail(KindError(ErrorKind::kUnavailable, "表数据存储未配置"));
  std::vector<std::string> table_ids;
  for (const auto& f : filters) table_ids.push_back(f.table_id);
  // Several filters may name the same table; its definition is loaded once.
  table_ids = Distinct(table_ids);
  sql::QueryOption tq;
  tq.filter = Json{{"id", table_ids}};
  // The user relation field is found in the schema, which a read without projection does not carry.
  tq.project = Json{{"id", 1}, {"title", 1}, {"schema", 1}};
  std::vector<entity::Table> rows;
  if (auto n = d_.tables->Query(ctx, project, tq, rows); !n) return Fail(n.error());
  std::map<std::string, entity::TableSchema> defs;
  for (const auto& row : rows) {
    entity::TableSchema def;
    if (auto st = def.FromEntity(row); !st) return st;
    defs.emplace(def.id, std::move(def));
  }
  // Seeded from `out`, so users the caller of this method already collected are not added a second
  // time.
  std::set<std::string> seen(out.begin(), out.end());
  for (const auto& f : filters) {
    // A filter whose table is gone grants nothing.
    auto it = defs.find(f.table_id);
    if (it == defs.end()) continue;
    Json ids = Json::array();
    // A filter over the whole table carries no id list, so the records are read and their ids
    // gathered, leaving out records without one. Other filters bring the ids in `data`; anything
    // but a list there counts as no ids.
    if (f.all) {
      std::vector<Json> records;
      if (auto n = d_.records->Query(ctx, project, f.table_id, sql::QueryOption{}, {}, it->second, records); !n) {
        return Fail(n.error());
      }
      for (const auto& r : records) {
        if (auto id = r.find("id"); id != r.end() && !id->is_null()) ids.push_back(*id);
      }
    } else if (f.data.is_array()) {
      ids = f.data;
    }
    auto users = d_.records->QueryTableDataUser(ctx, project, ids, it->second);
    if (!users) return Fail(users.error());
    AppendDistinct(out, seen, *users);
  }
  return Ok();
}

// Collects users from the record filters and, if there are departments, from the department links.
// `has_filters` separates "no filter at all" from "filters that match nobody", a difference an
// empty id list alone would not show.
Result<UserService::Visible> UserService::GetVisibleUserIDs(const Ctx& ctx, std::string_view project,
                                                            const std::string& caller) const {
  if (!d_.permissions || !d_.users) return Fail(KindError(ErrorKind::kUnavailable, "权限服务未配置"));
  auto scope = d_.permissions->GetFilterIDsWithDept(ctx, project, caller);
  if (!scope) return Fail(scope.error());
  Visible out;
  // Returns before the departments are looked at: without a record filter, departments alone make
  // nobody visible here.
  if (scope->filter.empty()) return out;
  out.has_filters = true;
  if (auto st = AppendFilterUsers(ctx, project, scope->filter, out.ids); !st) return Fail(st.error());
  if (!scope->departments.empty()) {
    auto links = d_.users->QueryDeptUser(ctx, project, "", scope->departments);
    if (!links) return Fail(links.error());
    std::set<std::string> seen(out.ids.begin(), out.ids.end());
    for (const auto& l : *links) AppendDistinct(out.ids, seen, {l.user_id});
  }
  return out;
}

// Differs from the first form in that departments come grouped by their table, so links are read
// table by table, and departments count even when there are no record filters. There is no flag
// for missing filters; an empty list just means nobody is visible.
Result<std::vector<std::string>> UserService::GetVisibleUserIDsV2(const Ctx& ctx, std::string_view project,
                                                                  const std::string& caller) const {
  if (!d_.permissions || !d_.users) return Fail(KindError(ErrorKind::kUnavailable, "权限服务未配置"));
  auto scope = d_.permissions->GetFilterIDsWithDeptV2(ctx, project, caller);
  if (!scope) return Fail(scope.error());
  std::vector<std::string> out;
  if (auto st = AppendFilterUsers(ctx, project, scope->filter, out); !st) return Fail(st.error());
  std::set<std::string> seen(out.begin(), out.end());
  for (const auto& [table_id, depts] : scope->departments) {
    auto links = d_.users->QueryDeptUser(ctx, project, table_id, depts);
    if (!links) return Fail(links.error());
    for (const auto& l : *links) AppendDistinct(out, seen, {l.user_id});
  }
  return out;
}

// Either mark is enough: the type "share" or the share flag, with an unset flag counting as false.
// `d_.users` must be set; GetV2 and QueryV2 check it before they get here.
Result<bool> UserService::IsShareUser(const Ctx& ctx, std::string_view project, const std::string& caller) const {
  auto row = d_.users->Get(ctx, project, caller);
  if (!row) return Fail(row.error());
  return row->type == std::string("share") || row->is_share.value_or(false);
}

// Reads the first settings row. A project without settings, or with a value that is no object,
// gives {}, which callers treat as "no custom properties" and, in Delete, as "no approval needed".
Result<Json> UserService::UserExpand(const Ctx& ctx, std::string_view project) const {
  if (!d_.db) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  auto rows = auth::ReadRows<entity::Setting>(ctx, *d_.db, project, Json::object());
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Json::object();
  entity::SettingSchema form;
  if (auto st = form.FromEntity(rows->front()); !st) return Fail(st.error());
  return form.user_expand.is_object() ? form.user_expand : Json::object();
}

// ---- lookups ----

Result<entity::UserSchemaNoStruct> UserService::Get(const Ctx& ctx, std::string_view project,
                                                    const std::string& caller, const std::string& id) const {
  if (!d_.users) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  auto open = Unrestricted(ctx, project, caller);
  if (!open) return Fail(open.error());
  // Visibility is settled before the row is read. An id out of reach gets the same empty form as
  // an id that does not exist, so the answer does not tell which it was.
  if (!*open) {
    auto visible = GetVisibleUserIDs(ctx, project, caller);
    if (!visible) return Fail(visible.error());
    if (std::find(visible->ids.begin(), visible->ids.end(), id) == visible->ids.end()) {
      return entity::UserSchemaNoStruct{};
    }
  }
  auto row = d_.users->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  entity::UserSchemaNoStruct form;
  // The store reports a missing user as a row with an empty id and not as an error.
  if (row->id.empty()) return form;
  if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
  return form;
}

// Reads the document first, because whether it is an application user decides which checks follow.
// Then it limits visibility, lifts custom properties to the top level and removes what the caller
// may not read.
Result<Json> UserService::GetV2(const Ctx& ctx, std::string_view project, const std::string& caller,
                                const std::string& id) const {
  if (!d_.users) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  auto doc = d_.users->GetV2(ctx, project, id);
  if (!doc) return Fail(doc.error());
  const bool app = IsApp(*doc);
  // Three states: unset means the rights were not asked yet. They are asked at most once, either
  // for visibility or, for an application user, when the secret is decided.
  std::optional<bool> open;
  if (caller == d_.root_user) open = true;
  // The caller's own document and application users skip the visibility check; for the latter the
  // secret and the share rules further down apply instead.
  if (!open && !app && caller != id) {
    auto admin = Unrestricted(ctx, project, caller);
    if (!admin) return Fail(admin.error());
    open = *admin;
    if (!*open) {
      auto visible = GetVisibleUserIDsV2(ctx, project, caller);
      if (!visible) return Fail(visible.error());
      if (std::find(visible->begin(), visible->end(), id) == visible->end()) return Json::object();
    }
  }
  auto expand = UserExpand(ctx, project);
  if (!expand) return Fail(expand.error());
  // Lifts the custom properties: {"id":"u1","custom":{"area":"x"}} becomes {"id":"u1","area":"x"}.
  // The nested object is moved out and erased before members are added. Password history and
  // password are erased after this step, so that a custom property of the same name does not bring
  // them back.
  if (!expand->empty()) {
    if (auto it = doc->find("custom"); it != doc->end() && it->is_object()) {
      Json custom = std::move(*it);
      doc->erase("custom");
      for (auto& [k, v] : custom.items()) (*doc)[k] = std::move(v);
    }
  }
  // Removed for every caller, the root user included.
  doc->erase("oldPwdList");
  // An application secret is for the root user and administrators only: a share user or any other caller who may
  // see the application user still must not read its secret.
  bool keep_secret = false;
  if (app) {
    if (!open) {
      auto admin = Unrestricted(ctx, project, caller);
      if (!admin) return Fail(admin.error());
      open = *admin;
    }
    keep_secret = *open;
    // A share link's user must not even learn which key an application logs in with.
    if (!keep_secret) {
      auto share = IsShareUser(ctx, project, caller);
      if (!share) return Fail(share.error());
      if (*share) doc->erase("name");
    }
  }
  // `keep_secret` becomes true only for application users, so an ordinary user's password is
  // dropped even when the root user asks.
  if (!keep_secret) doc->erase("password");
  return std::move(*doc);
}

// ---- lists ----

namespace {

using UserIdResolver = std::function<Result<std::vector<std::string>>(const std::vector<std::string>&)>;

// The projection widened so that the related records of the filter's keys (nodes, roles, departments and the
// department-type tables) come back.
void WidenUserProjection(Json& filter, const RewriteScope& scope, Json& projection) {
  VisitFilterPlaces(filter, [&](Json& doc, FilterPlace, Json*) {
    for (const auto& k : KeysOf(doc)) {
      // Matches anywhere in the key: "roles.name" adds {"roles.name":1} to the projection, and
      // with a department-type table "region" so does "region.name". A key such as "name" adds
      // nothing.
      bool widen = k.find("node.") != std::string::npos || k.find("roles.") != std::string::npos ||
                   k.find("department.") != std::string::npos;
      for (const auto& t : scope.dept_tables) {
        if (widen) break;
        widen = k.find(t + ".") != std::string::npos;
      }
      if (widen) projection[k] = 1;
    }
  });
}

// One relation key of one place of the filter: its value (an id, or operators over id lists) becomes id conditions
// over the users `resolve` finds, merged at the top level or (inside an "$or" of an "$and") placed beside the key.
Status RewriteUserRelationKey(Json& doc, FilterPlace place, const std::string& key, const UserIdResolver& resolve,
                              std::vector<IdMerge>& merges) {
  auto it = doc.find(key);
  if (it == doc.end()) return Ok();
  std::vector<std::pair<std::string, std::vector<std::string>>> conditions;
  // {"rolesId":"r1"} with users u1 and u2 in that role becomes the condition "$in" [u1, u2], and
  // the key goes. The ids are resolved before the erase, since the iterator is invalid afterwards.
  if (it->is_string()) {
    auto ids = resolve({it->get<std::string>()});
    if (!ids) {
      return Fail(ids.error());
    }
    conditions.emplace_back("$in", std::move(*ids));
    doc.erase(key);
  } else if (it->is_object()) {
    // A copy, not a reference: the loop erases the key from `doc`, which destroys the value it walks.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const Json value = *it;
    // The key is erased once, at the first operator met; an object without operators therefore
    // stays untouched. {"$in":["r1"],"$nin":["r2"]} yields two conditions, each keeping its
    // operator, so users of r2 remain excluded.
    bool removed = false;
    for (const auto& [op, operand] : value.items()) {
      if (op.find('$') == std::string::npos) continue;
      if (!removed) {
        doc.erase(key);
        removed = true;
      }
      // An operator without a list names no users: the condition is dropped.
      if (!operand.is_array()) continue;
      auto ids = resolve(util::InterfaceListToStringList(operand));
      if (!ids) {
        return Fail(ids.error());
      }
      conditions.emplace_back(op, std::move(*ids));
    }
  } else {
    return Ok();  // numbers, lists, booleans and null stay as they are
  }
  // Conditions for the first three places are only collected, because the filter is still being
  // walked; RewriteFilter applies them afterwards. A condition in an "$or" nested in an "$and" is
  // written into its own place instead, as at the top level it would no longer be bound to that
  // one "$or".
  for (auto& [op, ids] : conditions) {
    switch (place) {
      case FilterPlace::kTop:
      case FilterPlace::kAnd:
        merges.push_back({"and", op, std::move(ids)});
        break;
      case FilterPlace::kOr:
        merges.push_back({"or", op, std::move(ids)});
        break;
      case FilterPlace::kAndOr:
        auth::AppendOrCondition(doc, op, ids);
        break;
    }
  }
  return Ok();
}

// Rewrites the user-related keys at the four places of the filter: relation keys into id conditions, custom
// properties into their place under "custom", the top-level creation time into time values; widens the projection
// so that the related records come back.
Status RewriteFilter(const Ctx& ctx, std::string_view project, const UserStore& users, sql::QueryOption& q,
                     const RewriteScope& scope) {
  if (!q.project.is_object()) q.project = Json::object();
  // With nothing to rewrite, the filter is still left as an object, so later code can rely on its
  // kind.
  if (!q.filter.is_object() || q.filter.empty()) {
    q.filter = Json::object();
    return Ok();
  }
  Json& projection = q.project;
  // Has to see the filter as it was sent, before keys are erased or renamed below.
  WidenUserProjection(q.filter, scope, projection);

  // A user with two of the asked roles has two links; the result names that user once.
  auto role_users = [&](const std::vector<std::string>& ids) -> Result<std::vector<std::string>> {
    auto links = users.QueryRoleUser(ctx, project, ids);
    if (!links) return Fail(Wrap400Err(links.error(), kCodeLinksRead));
    std::vector<std::string> out;
    for (const auto& l : *links) out.push_back(l.user_id);
    return Distinct(out);
  };
  auto dept_users = [&](const std::string& table) {
    // `table` is captured by value because the returned function outlives the parameter. The
    // references to the store and the context hold, as the function is used only during this call.
    return [&users, &ctx, project, table](const std::vector<std::string>& ids) -> Result<std::vector<std::string>> {
      auto links = users.QueryDeptUser(ctx, project, table, ids);
      if (!links) return Fail(Wrap400Err(links.error(), kCodeLinksRead));
      std::vector<std::string> out;
      for (const auto& l : *links) out.push_back(l.user_id);
      return Distinct(out);
    };
  };

  std::vector<IdMerge> merges;
  // The visitor returns nothing, so an error is carried out through this variable. The key loop
  // tests it before each key, which stops further rewriting and keeps the first error.
  Status failure = Ok();
  // One relation key of one place: its value becomes id conditions placed by the place.
  auto relation = [&](Json& doc, FilterPlace place, const std::string& key, const UserIdResolver& resolve) {
    if (auto st = RewriteUserRelationKey(doc, place, key, resolve, merges); !st) failure = st;
  };

  VisitFilterPlaces(q.filter, [&](Json& doc, FilterPlace place, Json*) {
    // The key list is taken once while the body erases and adds members, so a listed key may be
    // gone by its turn; hence the test for its presence.
    for (const auto& key : KeysOf(doc)) {
      if (!failure) return;
      if (!doc.contains(key)) continue;
      if (key == "rolesId") {
        projection["roles.id"] = 1;
        projection["roles.name"] = 1;
        relation(doc, place, key, role_users);
      } else if (key == "createTime") {
        continue;  // converted at the top level below; elsewhere it stays text
      } else if (key == "departmentId") {
        projection["department.id"] = 1;
        projection["department.name"] = 1;
        relation(doc, place, key,
                 dept_users(scope.v2 && scope.has_department_table ? std::string("department") : std::string()));
      } else if (scope.v2) {
        // {"area":"x"} becomes {"custom.area":"x"}, the place where the store keeps custom
        // properties. The branches above come first, so a custom property named like one of their
        // keys is treated as that key.
        if (scope.custom_keys.count(key) != 0) {
          Json value = std::move(doc[key]);
          doc.erase(key);
          doc["custom." + key] = std::move(value);
          continue;
        }
        // For a department-type table "region" the key is "regionId"; its links are read from that
        // table alone.
        for (const auto& t : scope.dept_tables) {
          if (key != t + "Id") continue;
          projection[t + ".id"] = 1;
          projection[t + ".name"] = 1;
          relation(doc, place, key, dept_users(t));
          break;
        }
      }
    }
  });
  // A filter rewritten only in part must not be run: on an error both list methods return without
  // querying.
  if (!failure) return failure;
  if (auto st = auth::ApplyIdMerges(q.filter, merges); !st) return st;
  // Only operator objects such as {"$gte": ...} are converted; a plain value stays as sent.
  if (auto it = q.filter.find("createTime"); it != q.filter.end() && it->is_object()) {
    if (auto st = auth::ParseTimeCondition(*it); !st) return st;
  }
  return Ok();
}

}  // namespace

// `option` is changed in place: its filter and projection come back rewritten, so the caller
// should not reuse it as the query it sent.
Result<UserService::List> UserService::Query(const Ctx& ctx, std::string_view project, const std::string& caller,
                                             sql::QueryOption& option) const {
  if (!d_.users) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  auto open = Unrestricted(ctx, project, caller);
  if (!open) return Fail(open.error());
  // Looks at the query as the caller wrote it, before conditions of our own are added and before
  // any user is read.
  if (auto st = CheckSecretQuery(entity::User::TableName(), option, *open); !st) return Fail(st.error());
  if (!option.project.is_object()) option.project = Json::object();
  if (!*open) {
    auto visible = GetVisibleUserIDs(ctx, project, caller);
    if (!visible) return Fail(visible.error());
    // No filter at all means an empty list with total 0, without a query. Filters that match
    // nobody go on with an empty id list.
    if (!visible->has_filters) return List{};
    if (auto st = util::RelateFieldQueryToIDQuery(option.filter, "and", "$in", visible->ids); !st) {
      return Fail(st.error());
    }
  }
  if (auto st = RewriteFilter(ctx, project, *d_.users, option, RewriteScope{}); !st) return Fail(st.error());
  auto page = d_.users->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  List out;
  out.total = page->total;
  out.users.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    entity::UserSchemaNoStruct form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    out.users.push_back(std::move(form));
  }
  return out;
}

// Runs in a fixed order: check the query for secrets, repair the "disabled" flag, limit
// visibility, rewrite the filter, query, then tidy each document. Like Query it changes `option`
// in place.
Result<UserService::DocList> UserService::QueryV2(const Ctx& ctx, std::string_view project, const std::string& caller,
                                                  sql::QueryOption& option) const {
  if (!d_.users || !d_.db || !d_.tables) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  {
    auto may_read = Unrestricted(ctx, project, caller);
    if (!may_read) return Fail(may_read.error());
    if (auto st = CheckSecretQuery(entity::User::TableName(), option, *may_read); !st) return Fail(st.error());
  }
  // Users written before the flag existed read as enabled from now on.
  sql::QueryOption unset;
  unset.filter = Json{{"disabled", nullptr}};
  // Only the number is wanted, so the bodies are left out, and the update below runs only when the
  // count is not zero. A list can therefore write to the database, and a failed repair fails the
  // list.
  unset.with_count = true;
  unset.without_body = true;
  auto count = d_.users->QueryV2(ctx, project, unset);
  if (!count) return Fail(count.error());
  if (count->total != 0) {
    sql::QueryOption repair;
    repair.filter = Json{{"disabled", nullptr}};
    if (auto n = d_.db->UpdateMany(ctx, project, "user", repair, sql::Item(Json{{"disabled", false}})); !n) {
      return Fail(n.error());
    }
  }
  // Decided from the filter as sent, before visibility conditions and rewriting change it. Such a
  // query skips the visibility limit and gets the secret and share rules for application users
  // instead.
  const bool app_query = option.filter.is_object() && !option.filter.empty() && IsApp(option.filter);
  if (!option.project.is_object()) option.project = Json::object();
  std::optional<bool> open;
  if (caller == d_.root_user) open = true;
  if (!app_query && !open) {
    auto admin = Unrestricted(ctx, project, caller);
    if (!admin) return Fail(admin.error());
    open = *admin;
    if (!*open) {
      auto visible = GetVisibleUserIDsV2(ctx, project, caller);
      if (!visible) return Fail(visible.error());
      // Callers see themselves whatever the filters grant: for caller u1 the ids [u2] become [u2,
      // u1].
      if (std::find(visible->begin(), visible->end(), caller) == visible->end()) visible->push_back(caller);
      if (auto st = util::RelateFieldQueryToIDQuery(option.filter, "and", "$in", *visible); !st) {
        return Fail(st.error());
      }
    }
  }
  RewriteScope scope;
  scope.v2 = true;
  auto dept_tables = d_.tables->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());
  for (const auto& t : *dept_tables) {
    scope.dept_tables.push_back(t.id);
    if (t.id == "department") scope.has_department_table = true;
  }
  auto expand = UserExpand(ctx, project);
  if (!expand) return Fail(expand.error());
  std::set<std::string> projected_custom;
  if (!expand->empty()) {
    for (const auto& [k, _] : UserStore::GetCustomUserProp(*expand)) scope.custom_keys.insert(k);
    // Notes which custom properties the caller asked for, then requests the whole "custom" member,
    // as that is where they are stored. It is added only after the loop, so the projection is not
    // changed while it is walked.
    for (const auto& [k, _] : option.project.items()) {
      if (scope.custom_keys.count(k) != 0) projected_custom.insert(k);
    }
    if (!projected_custom.empty()) option.project["custom"] = 1;
  }
  if (auto st = RewriteFilter(ctx, project, *d_.users, option, scope); !st) return Fail(st.error());
  // The store keeps a password only on documents it can tell are application users.
  if (app_query && option.project.contains("password")) option.project["type"] = 1;
  auto page = d_.users->QueryV2(ctx, project, option);
  if (!page) return Fail(page.error());
  // Stays false for lists that are not application queries, so those carry no password even for
  // the root user.
  bool keep_secret = false;
  if (app_query) {
    if (!open) {
      auto admin = Unrestricted(ctx, project, caller);
      if (!admin) return Fail(admin.error());
      open = *admin;
    }
    keep_secret = *open;
  }
  bool hide_key = false;
  // Asked only when the secret is withheld; for callers who may read it the login key stays
  // visible anyway.
  if (app_query && !keep_secret) {
    auto share = IsShareUser(ctx, project, caller);
    if (!share) return Fail(share.error());
    hide_key = *share;
  }
  DocList out;
  out.total = page->total;
  out.docs = std::move(page->docs);
  // With {"area":1} projected, {"custom":{"area":"x","size":3}} leaves only "area":"x" at the top
  // level. The secret members are erased after the lifting, for the same reason as in GetV2.
  for (auto& doc : out.docs) {
    if (auto it = doc.find("custom"); it != doc.end()) {
      Json custom = std::move(*it);
      doc.erase("custom");
      if (custom.is_object()) {
        for (auto& [k, v] : custom.items()) {
          if (projected_custom.count(k) != 0) doc[k] = std::move(v);
        }
      }
    }
    doc.erase("oldPwdList");
    if (!keep_secret) doc.erase("password");
    if (hide_key) doc.erase("name");
  }
  return out;
}

// ---- writes ----

Status UserService::Delete(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                           const std::string& request_type, const std::string& id, const std::string& caller) const {
  if (!d_.users || !d_.db) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  auto row = d_.users->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  // Tested before the protected ids, so an unknown id answers "not found" whatever it is.
  if (row->id.empty()) return Fail(errs::NotFound());
  entity::UserSchemaNoStruct form;
  if (auto st = form.FromEntity(*row); !st) return st;
  if (id == kDefaultAppId) return Fail(New400Response(kCodeDeleteDefaultApp, "不允许删除默认第三方应用"));
  if (id == d_.root_user) return Fail(New400Response(kCodeDeleteRoot, "不允许删除超级管理员"));
  if (request_type != kRequestTypeService) {
    auto expand = UserExpand(ctx, project);
    if (!expand) return Fail(expand.error());
    // Compared with the boolean true, so the text "true" does not switch approval on.
    if (auto it = expand->find("needExamine"); it != expand->end() && *it == Json(true)) {
      // The first request stores the marks below and returns success with the user still there; a
      // second one finds them and is refused.
      if (form.examine_status == "examine" && form.examine_final == "needExecute") {
        return Fail(New400Response(kCodeDeletePending, "该用户删除正在审核中"));
      }
      const Json marks{{"examineStatus", "examine"},
                       {"examineType", "delete"},
                       {"examineFinal", "needExecute"},
                       {"examineUser", caller}};
      // Returning here means nothing is deleted or logged and the user's logins go on until the
      // deletion is carried out.
      return steps::MarkUser(ctx, *d_.db, project, id, marks);
    }
  }
  // A project that never linked a role or wrote a log still deletes: the tables are made first, because a failing
  // statement would end the whole transaction on PostgreSQL.
  static const sql::TableModel kRoleLinks = entity::UserRole::Model();
  static const sql::TableModel kDeptLinks = entity::UserDept::Model();
  static const sql::TableModel kLog = entity::Log::Model();
  for (auto [table, model] : {std::pair{entity::UserRole::TableName(), &kRoleLinks},
                              std::pair{entity::UserDept::TableName(), &kDeptLinks},
                              std::pair{entity::Log::TableName(), &kLog}}) {
    if (auto st = d_.db->CreateTable(ctx, project, table, model); !st) return Fail(auth::TxFailed(st.error()));
  }
  // The user, the role links and the department links go together with the change to the log, so a
  // failure in one step does not leave links to a deleted user behind.
  auto st = d_.db->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto del = tx.DeleteByID(ctx, project, "user", Json(id)); !del) return del;
    sql::QueryOption links;
    links.filter = Json{{"userId", id}};
    if (auto n = tx.DeleteFilter(ctx, project, entity::UserRole::TableName(), links); !n) return Fail(n.error());
    if (auto n = tx.DeleteFilter(ctx, project, entity::UserDept::TableName(), links); !n) return Fail(n.error());
    sql::QueryOption written;
    // The log entries written by this user are kept; only their "tableData" is emptied.
    written.filter = Json{{"user", id}};
    if (auto n = tx.UpdateMany(ctx, project, entity::Log::TableName(), written, sql::Item(Json{{"tableData", ""}}));
        !n) {
      return Fail(n.error());
    }
    return Ok();
  });
  // Everything below needs a committed deletion: after a failed transaction no deletion is logged
  // and the user's logins are not ended.
  if (!st) return Fail(auth::TxFailed(st.error()));
  if (request_type != kRequestTypeService && form.type != kTypeApp) {
    // Built from the row read at the start, since the user can no longer be read from the database
    // now.
    const Json content = form.ToJson();
    WriteUserDeleteLog(ctx, project, remote_addr, caller, std::string(kLogUserDelete), std::string(kLogUserDelete), id,
                       &content);
  }
  // A user who was never cached or never logged in deletes all the same.
  EndDeletedUser(ctx, project, id, d_.auther.get(), d_.caches.get(), d_.redis.get());
  return Ok();
}

// ---- change log and custom properties ----

Json UserService::GetUserCustom(const Json& user_expand, Json& user_doc) {
  // Takes the custom properties out of `user_doc`: with a property "area", {"name":"a","area":"x"}
  // returns {"area":"x"} and leaves {"name":"a"}. The value is moved out before its key is erased,
  // and properties the document lacks get no entry.
  Json out = Json::object();
  if (!user_doc.is_object()) return out;
  for (const auto& [key, _] : UserStore::GetCustomUserProp(user_expand)) {
    auto it = user_doc.find(key);
    if (it == user_doc.end()) continue;
    out[key] = std::move(*it);
    user_doc.erase(key);
  }
  return out;
}

void UserService::WriteUserLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                               const std::string& caller, const std::string& message, const std::string& type,
                               const std::string& user_id, const Json* content, const Json* old_content) const {
  StoreAndAnnounce(ctx, project, remote_addr, caller, message, type, user_id, content, old_content, AddAction(type));
}

void UserService::WriteUserDeleteLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                     const std::string& caller, const std::string& message, const std::string& type,
                                     const std::string& user_id, const Json* content) const {
  // A deletion passes its content as the current document and has no old one.
  StoreAndAnnounce(ctx, project, remote_addr, caller, message, type, user_id, content, nullptr, DeleteAction(type));
}

// Stores the entry, reads it back and announces it. It returns nothing: problems end it early or
// reach the process log, so a deletion already committed is not reported as failed.
void UserService::StoreAndAnnounce(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                   const std::string& caller, const std::string& message, const std::string& type,
                                   const std::string& user_id, const Json* content, const Json* old_content,
                                   const std::string& action) const {
  if (!d_.log) return;
  // Unset means "no document given", which differs from an empty object; it decides whether the
  // entry gets that member at all.
  std::optional<Json> data;
  std::optional<Json> old;
  if (content != nullptr && !content->is_null()) {
    auto m = AsMap(*content);
    if (!m) return;
    data = std::move(*m);
    StripSecrets(*data);
  }
  if (old_content != nullptr && !old_content->is_null()) {
    auto m = AsMap(*old_content);
    if (!m) return;
    old = std::move(*m);
    StripSecrets(*old);
  }
  // The current name wins and the old one is the fallback: old "a" and new "b" give "b", while a
  // new document without a name gives "a".
  std::string name = TextMember(old ? &*old : nullptr, "name");
  if (auto n = TextMember(data ? &*data : nullptr, "name"); !n.empty()) name = n;
  entity::LogSchema entry;
  // The id is made here and not left to the log service, because the same id reads the entry back
  // and goes into the message's routing.
  entry.id = entity::NewObjectId();
  entry.remote_addr = remote_addr;
  entry.type = type;
  entry.message = message;
  if (data) entry.data = *data;
  if (old) entry.old_data = *old;
  entry.user = std::make_shared<entity::UserSchema>();
  // `user` is who made the change and `userops` the user it was made to; only the ids are filled.
  entry.user->id = caller;
  entry.userops = std::make_shared<entity::UserSchema>();
  entry.userops->id = user_id;
  entry.data_tmp_name = name;
  entry.obj_tmp_name = name;
  // The log writer applies the project's quota, the level of the type and the log-save rule.
  if (auto st = d_.log->Create(ctx, project, remote_addr, caller, entry); !st) {
    log::WithContext(ctx).Error("写入用户日志失败: {}", st.error().Text());
    return;
  }
  if (!d_.mq) return;
  // Only a stored entry is announced: one left out by the quota or the save rule does not read back.
  auto stored = d_.log->Get(ctx, project, entry.id);
  if (!stored || stored->id.empty()) return;
  entity::LogSchema back;
  if (auto st = back.FromEntity(*stored); !st) return;
  Json payload = back.ToJson();
  if (old) {
    // The old document is fitted to the new one; if that fails, the whole old document is
    // announced instead.
    auto matched = util::GenerateTotalMatchOldData(*old, data ? *data : Json::object());
    payload["oldData"] = matched ? *matched : *old;
  }
  payload["logHandleType"] = "user";
  if (!action.empty()) payload["logHandleAction"] = action;
  // The read-back holds what was stored, which never had a secret; the announcement is checked once more because
  // it leaves the process.
  if (auto it = payload.find("data"); it != payload.end()) StripSecrets(*it);
  if (auto it = payload.find("oldData"); it != payload.end()) StripSecrets(*it);
  Publish(ctx, project, entry.id, std::move(payload));
}

// `d_.mq` must be set, which StoreAndAnnounce has checked. A message that cannot be encoded is
// dropped silently and a failed publish is only a warning; in both cases the stored log entry
// remains.
void UserService::Publish(const Ctx& ctx, std::string_view project, const std::string& entry_id, Json message) const {
  std::string text;
  try {
    text = util::JsonEncode(message);
  } catch (const std::exception&) {
    return;
  }
  if (auto st = d_.mq->Publish(ctx, {"logHandle", std::string(project), entry_id}, text); !st) {
    log::WithContext(ctx).Warn("用户日志消息发布失败: {}", st.error().Text());
  }
}

}  // namespace core::user
