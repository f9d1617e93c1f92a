// The add permission of a table: its "add" entry turned into a query on "user" that finds the acting user exactly
// when the entry lets him add. Every kind names a set of users measured against the table's creator.
#include "entity/permission.h"
#include "tabledata/permission_service.h"
#include "tabledata/permission_util.h"
#include "user/caller_admin.h"
#include "user/user_store.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::tabledata {

namespace {

// An empty list still gives a condition, {"id": []}, instead of none, so a kind that names nobody
// remains among the conditions. With ids "u1" and "u2" the result is {"id": {"$in": ["u1",
// "u2"]}}.
Json IdIn(const std::vector<std::string>& ids) {
  if (ids.empty()) return Json{{"id", Json::array()}};
  return Json{{"id", {{"$in", ids}}}};
}

// A missing key, a null and a value of another type all become {}, so the department lookups below
// always receive an object.
Json ObjectOrEmpty(const Json& doc, const char* key) {
  if (!doc.is_object()) return Json::object();
  auto it = doc.find(key);
  return it != doc.end() && it->is_object() ? *it : Json::object();
}

}  // namespace

// Collects one condition per recognised kind across all entries and joins them with the caller's
// query at the end; "public" leaves early instead. `permissions` is changed on the way, because
// role and user lists are rewritten in place, so callers should pass a copy they can spare. With
// `app_only` the flag goes to the role and department user lookups.
Result<Json> PermissionService::AddFilter(const Ctx& ctx, std::string_view project, const std::string& query_text,
                                          const entity::UserSchema& creator, Json& permissions,
                                          std::string_view operation, bool app_only) const {
  auto row = creator.ToEntity();
  if (!row) return Fail(row.error());
  // These are the departments of the table's creator, not of the acting user. They are read before
  // any kind is looked at, so a failure here ends the call even for a table open to everyone.
  auto info = GetUserInfo(ctx, project, *row);
  if (!info) return Fail(info.error());
  const Json own_depts = ObjectOrEmpty(*info, "department");
  const Json cascade = ObjectOrEmpty(*info, "departmentIDList");

  // Goes from a department map to its members and from those to user ids. Without members the id
  // lookup is skipped and the empty condition returned directly.
  auto members_condition = [&](const Json& dept_map) -> Result<Json> {
    auto members = DeptUsers(ctx, project, dept_map);
    if (!members) return Fail(members.error());
    if (members->empty()) return Json{{"id", Json::array()}};
    auto ids = UserIds(ctx, project, *members, app_only);
    if (!ids) return Fail(ids.error());
    return IdIn(*ids);
  };

  Json conditions = Json::array();
  // For any other operation no condition is collected, and the query goes to the final combination
  // with an empty list.
  if (permissions.is_array() && operation == "add") {
    for (auto& obj : permissions) {
      if (!obj.is_object()) continue;
      auto it = obj.find("add");
      if (it == obj.end() || !it->is_object()) continue;
      Json& entry = *it;
      auto limits = entry.find("permissionLimit");
      if (limits == entry.end() || !limits->is_array()) continue;
      // Kinds are handled in list order, and a name none of the branches knows adds nothing. For
      // ["sameRole", "public"] the role lookup still runs first, and its failure is returned
      // before "public" is reached.
      for (const auto& kind : util::InterfaceListToStringList(*limits)) {
        if (kind == "self") {
          conditions.push_back(Json{{"id", creator.id}});
        } else if (kind == "public") {
          // Conditions gathered so far are dropped: the caller's own query comes back unchanged,
          // or {} when its text is empty.
          if (query_text.empty()) return Json::object();
          auto doc = util::ParseJson(query_text);
          if (!doc) return Fail(doc.error());
          return std::move(*doc);
        } else if (kind == "sameRole") {
          auto ids = UserIdsOfRoles(ctx, project, creator.roles_ids, app_only);
          if (!ids) return Fail(ids.error());
          conditions.push_back(IdIn(*ids));
        } else if (kind == "specificRole" || kind == "specificUser") {
          const char* key = kind == "specificRole" ? "roles" : "users";
          // Must run before the list is looked up, since it may replace the value under `key`. A
          // failure is reported as a 400 with the role-format code, for user lists as well.
          if (auto st = util::FormatObjectToIDListMap(entry, key, "id"); !st) {
            return Fail(WrapResponseWithField(&st.error(), 400, "", kCodeRoleFormat, Json(), ""));
          }
          auto list = entry.find(key);
          if (list == entry.end() || !list->is_array()) continue;
          const auto ids = util::InterfaceListToStringList(*list);
          // Listed users go into the condition as they stand, without a lookup and so without
          // regard to `app_only`; listed roles first have to be resolved to their holders.
          if (kind == "specificUser") {
            conditions.push_back(IdIn(ids));
            continue;
          }
          auto holders = UserIdsOfRoles(ctx, project, ids, app_only);
          if (!holders) return Fail(holders.error());
          conditions.push_back(IdIn(*holders));
        } else if (kind == "sameDepartment" || kind == "cascadeDepartment") {
          auto c = members_condition(kind == "sameDepartment" ? own_depts : cascade);
          if (!c) return Fail(c.error());
          conditions.push_back(std::move(*c));
        } else if (kind == "specificDepartment") {
          auto d = entry.find("department");
          // A department value that is not an object skips this kind without adding a condition.
          if (d == entry.end() || !d->is_object()) continue;
          auto c = members_condition(*d);
          if (!c) return Fail(c.error());
          conditions.push_back(std::move(*c));
        }
      }
    }
  }
  return CombinePermissionQuery(query_text, conditions);
}

Result<Json> PermissionService::FilterPermissionDataSQLAddV2(const Ctx& ctx, std::string_view project,
                                                             const std::string& query_text,
                                                             const entity::UserSchema& creator, Json& permissions,
                                                             std::string_view operation) const {
  return AddFilter(ctx, project, query_text, creator, permissions, operation, false);
}

Result<Json> PermissionService::FilterPermissionDataSQLAddAppV2(const Ctx& ctx, std::string_view project,
                                                                const std::string& query_text,
                                                                const entity::UserSchema& creator, Json& permissions,
                                                                std::string_view operation) const {
  return AddFilter(ctx, project, query_text, creator, permissions, operation, true);
}

// The cheap exits come first: the root user, then administrators, then tables with no permission
// object or no creator id, which restrict nobody here. Otherwise the add entry becomes a user
// query limited to `user_id`, and the add is allowed when that query returns a row. Lookup
// failures are returned as errors of their own, distinct from the denial.
Status PermissionService::CheckAddPermission(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                             const entity::TableSchema& def) const {
  if (user_id == deps_.root_user) return Ok();
  auto admin = user::RootOrAdminOf(deps_.callers, ctx, project, user_id);
  if (!admin) return Fail(admin.error());
  if (*admin) return Ok();
  if (!def.permission.is_object() || !def.creator || def.creator->id.empty()) return Ok();
  const Error denied = New400Response(kCodeAddDenied, "当前用户不能进行添加操作");
  auto creator_row = deps_.users->Get(ctx, project, def.creator->id);
  if (!creator_row) return Fail(creator_row.error());
  // An empty id means the creator was not found; the kinds then have nobody to be measured
  // against, so the add is denied.
  if (creator_row->id.empty()) return Fail(denied);
  entity::UserSchema creator;
  if (auto st = creator.FromEntity(*creator_row); !st) return Fail(st.error());

  auto mine = GetCurrentUserInfo(ctx, project, user_id);
  if (!mine) return Fail(mine.error());
  // Only a JSON true counts; a missing value, a null or the text "true" takes the ordinary user
  // path.
  const bool is_app = mine->value("isApp", Json()) == Json(true);

  // The array form is what the filter walks, and it holds a copy, so the rewriting of lists there
  // leaves the table definition untouched.
  Json permissions = Json::array({def.permission});
  // For user "u7" the text is {"filter":{"id":"u7"}}. A "public" entry returns just this, so the
  // query below then only asks whether that user exists.
  const std::string query_text = Json{{"filter", {{"id", user_id}}}}.dump();
  auto doc = is_app ? FilterPermissionDataSQLAddAppV2(ctx, project, query_text, creator, permissions, "add")
                    : FilterPermissionDataSQLAddV2(ctx, project, query_text, creator, permissions, "add");
  if (!doc) return Fail(doc.error());
  sql::QueryOption q;
  q.filter = doc->value("filter", Json::object());
  // The filter has to be an object before "type" is set on it by key, which would throw on an
  // array or a text.
  if (!q.filter.is_object()) q.filter = Json::object();
  if (is_app) q.filter["type"] = "app";
  auto found = deps_.users->Query(ctx, project, q);
  if (!found) return Fail(found.error());
  if (found->rows.empty()) return Fail(denied);
  return Ok();
}

}  // namespace core::tabledata
