// The record permission filter of a table for view and edit, and the user's record filter read from the context.
#include <set>

#include "cache/user.h"
#include "entity/user.h"
#include "sql/client.h"
#include "tabledata/permission_service.h"
#include "tabledata/permission_util.h"
#include "user/user_store.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::tabledata {

// Joins the permission conditions to the caller's query, so that a record must meet the query and
// at least one of the conditions. Text that does not parse to an object is an error even when
// there are no conditions. Empty text counts as no query: conditions [A] then give {"filter":
// {"$or": [A]}}, and no conditions give an empty object.
Result<Json> CombinePermissionQuery(const std::string& query_text, const Json& conditions) {
  if (query_text.empty()) {
    if (conditions.empty()) return Json::object();
    return Json{{"filter", {{"$or", conditions}}}};
  }
  auto doc = util::ParseJson(query_text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal " + std::string(doc->type_name()) +
                                            " into Go value of type map[string]interface {}"));
  if (conditions.empty()) return std::move(*doc);
  // Indexing adds a null under a missing "filter", so the test below covers a missing filter as
  // well as one that is no object. Either is replaced by the conditions alone.
  Json& f = (*doc)["filter"];
  if (!f.is_object()) {
    f = Json{{"$or", conditions}};
  } else if (!f.contains("$or")) {
    f["$or"] = conditions;
  } else {
    // The query's own alternatives and the permission's both hold: each becomes one item of "$and". An "$and"
    // that is not a list is kept as the first item so none of its conditions is lost.
    Json own = f["$or"];
    f.erase("$or");
    Json and_list = Json::array();
    if (f.contains("$and")) {
      if (f["$and"].is_array()) {
        and_list = f["$and"];
      } else {
        and_list.push_back(f["$and"]);
      }
    }
    // A filter {"$or": [A], "$and": [B]} with conditions [C] ends as {"$and": [B, {"$or": [A]},
    // {"$or": [C]}]}. Adding C to the query's own "$or" would instead let in records that match C
    // but not A.
    and_list.push_back(Json{{"$or", own}});
    and_list.push_back(Json{{"$or", conditions}});
    f["$and"] = and_list;
  }
  return std::move(*doc);
}

namespace {

// Limits records to the given creators. An empty list becomes an empty array as the value of
// creator, not an empty "$in"; the permission branches below write that same form when the user
// does not qualify.
Json CreatorIn(const std::vector<std::string>& ids) {
  if (ids.empty()) return Json{{"creator", Json::array()}};
  return Json{{"creator", {{"$in", ids}}}};
}

// The department-type table id -> own department ids of a context key; anything but an object reads as empty.
Json ObjectOrEmpty(const Json& doc, const char* key) {
  if (!doc.is_object()) return Json::object();
  auto it = doc.find(key);
  return it != doc.end() && it->is_object() ? *it : Json::object();
}

}  // namespace

// Looks the ids up in the user table and returns those found there, so an id without a user row
// drops out. With app_only the row's type must also be "app". An empty input returns before any
// query is made.
Result<std::vector<std::string>> PermissionService::UserIds(const Ctx& ctx, std::string_view project,
                                                            const std::vector<std::string>& ids,
                                                            bool app_only) const {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  sql::QueryOption q;
  q.filter = Json{{"id", {{"$in", ids}}}};
  if (app_only) q.filter["type"] = "app";
  auto page = deps_.users->Query(ctx, project, q);
  if (!page) return Fail(page.error());
  for (const auto& u : page->rows) {
    entity::UserSchema form;
    if (auto st = form.FromEntity(u); !st) return Fail(st.error());
    if (!form.id.empty()) out.push_back(form.id);
  }
  return out;
}

// The user table has no role column: the holders of a role are its user_role links.
Result<std::vector<std::string>> PermissionService::UserIdsOfRoles(const Ctx& ctx, std::string_view project,
                                                                   const std::vector<std::string>& role_ids,
                                                                   bool app_only) const {
  if (role_ids.empty()) return std::vector<std::string>{};
  auto links = deps_.users->QueryRoleUser(ctx, project, role_ids);
  if (!links) return Fail(links.error());
  std::vector<std::string> holders;
  for (const auto& l : *links) perm::AddText(holders, l.user_id);
  // The links carry only user ids; this second lookup drops holders without a user row and applies
  // app_only.
  return UserIds(ctx, project, holders, app_only);
}

// The members of the departments of a {department-type table id: [department ids]} document, each once, in the
// order first met.
Result<std::vector<std::string>> PermissionService::DeptUsers(const Ctx& ctx, std::string_view project,
                                                              const Json& dept_map) const {
  std::vector<std::string> members;
  for (const auto& [table_id, list] : dept_map.items()) {
    if (!list.is_array()) continue;
    auto ids = util::InterfaceListToStringList(list);
    // A department table with no usable ids is passed over, so no link query runs with an empty id
    // list.
    if (ids.empty()) continue;
    auto links = deps_.users->QueryDeptUser(ctx, project, table_id, ids);
    if (!links) return Fail(WrapResponseWithField(&links.error(), 400, "", kCodeLinksRead, Json(), ""));
    for (const auto& l : *links) perm::AddText(members, l.user_id);
  }
  return members;
}

Result<Json> PermissionService::FilterPermissionDataSQLV2(const Ctx& ctx, std::string_view project,
                                                          const std::string& query_text, const Json& user_info,
                                                          const Json& permissions,
                                                          std::string_view operation) const {
  // The Mut form may rewrite role lists inside the permissions, so it works on a copy here and the
  // caller's document stays as it was.
  Json own = permissions;
  return FilterPermissionDataSQLV2Mut(ctx, project, query_text, user_info, own, operation);
}

// Turns the view or edit entries of a permission list into conditions on the record's creator,
// then joins them to the query. Each limit kind adds at most one condition, and the conditions are
// alternatives: "self" and "sameRole" together admit the user's own records and those of users
// sharing a role. The user context must hold a list under roles and a text id, otherwise the call
// fails before the permissions are read; missing departments merely read as empty.
Result<Json> PermissionService::FilterPermissionDataSQLV2Mut(const Ctx& ctx, std::string_view project,
                                                             const std::string& query_text, const Json& user_info,
                                                             Json& permissions, std::string_view operation) const {
  if (!user_info.is_object() || !user_info.contains("roles") || !user_info["roles"].is_array()) {
    return Fail(New400Response(kCodeNoRoles, "用户的角色ID列表字段不存在或格式错误"));
  }
  const Json department = ObjectOrEmpty(user_info, "department");
  const Json cascade = ObjectOrEmpty(user_info, "departmentIDList");
  if (!user_info.contains("id") || !user_info["id"].is_string()) {
    return Fail(New400Response(kCodeNoUserId, "用户缓存中用户id字段不存在或类型错误"));
  }
  const std::string user_id = user_info["id"].get<std::string>();
  const std::vector<std::string> role_ids = util::InterfaceListToStringList(user_info["roles"]);

  Json conditions = Json::array();
  if (!permissions.is_array()) return CombinePermissionQuery(query_text, conditions);
  for (auto& obj : permissions) {
    if (!obj.is_object()) continue;
    for (auto& [key, entry] : obj.items()) {
      // Only the entry named by the operation counts, and only for view and edit; with another
      // operation every entry is skipped and the query comes back without conditions.
      if ((key != "view" && key != "edit") || key != operation || !entry.is_object()) continue;
      auto limits = entry.find("permissionLimit");
      if (limits == entry.end() || !limits->is_array()) continue;
      for (const auto& kind : util::InterfaceListToStringList(*limits)) {
        if (kind == "self") {
          conditions.push_back(Json{{"creator", user_id}});
        } else if (kind == "public") {
          // "public" ends the walk at once and drops the conditions gathered so far: ["self",
          // "public"] returns the query alone. An error from a kind listed earlier still comes
          // first.
          if (query_text.empty()) return Json::object();
          auto doc = util::ParseJson(query_text);
          if (!doc) return Fail(doc.error());
          return std::move(*doc);
        } else if (kind == "sameRole") {
          auto ids = UserIdsOfRoles(ctx, project, role_ids, false);
          if (!ids) return Fail(ids.error());
          conditions.push_back(CreatorIn(*ids));
        } else if (kind == "specificRole") {
          // Rewrites the entry's roles in place as a plain id list, which is why the permissions
          // are taken by mutable reference. The lookup of "roles" has to follow this call to see
          // the rewritten list.
          if (auto st = util::FormatObjectToIDListMap(entry, "roles", "id"); !st) {
            return Fail(WrapResponseWithField(&st.error(), 400, "", kCodeRoleFormat, Json(), ""));
          }
          auto r = entry.find("roles");
          if (r == entry.end() || !r->is_array()) continue;
          std::set<std::string> named;
          for (const auto& s : util::InterfaceListToStringList(*r)) named.insert(s);
          bool holds = false;
          for (const auto& mine : role_ids) holds = holds || named.count(mine) > 0;
          // This kind tests the user, not the record's creator: one shared role is enough, and a
          // holder adds no condition here.
          if (!holds) conditions.push_back(Json{{"creator", Json::array()}});
        } else if (kind == "sameDepartment" || kind == "cascadeDepartment") {
          // Both kinds collect department members in the same way and differ only in the source:
          // the user's own departments, or the context's departmentIDList.
          auto members = DeptUsers(ctx, project, kind == "sameDepartment" ? department : cascade);
          if (!members) return Fail(members.error());
          if (members->empty()) {
            conditions.push_back(Json{{"creator", Json::array()}});
            continue;
          }
          auto ids = UserIds(ctx, project, *members, false);
          if (!ids) return Fail(ids.error());
          conditions.push_back(CreatorIn(*ids));
        } else if (kind == "specificDepartment") {
          auto d = entry.find("department");
          if (d == entry.end() || !d->is_object()) continue;
          bool belongs = false;
          for (const auto& [table_id, list] : d->items()) {
            // The membership test must come before the indexing below: department is const, and
            // indexing a const JSON object by an absent key is undefined behaviour.
            if (!list.is_array() || !department.contains(table_id)) continue;
            std::set<std::string> mine;
            for (const auto& s : util::InterfaceListToStringList(department[table_id])) mine.insert(s);
            // Ids are compared only within the same department table. A user with {"T1": ["d1"]}
            // does not match an entry {"T1": ["d2"], "T2": ["d1"]}, because d1 is listed there
            // under T2.
            for (const auto& s : util::InterfaceListToStringList(list)) belongs = belongs || mine.count(s) > 0;
          }
          if (!belongs) conditions.push_back(Json{{"creator", Json::array()}});
        }
      }
    }
  }
  return CombinePermissionQuery(query_text, conditions);
}

Result<std::vector<FilterTableAndData>> PermissionService::GetFilterIDs(const Ctx& ctx, std::string_view project,
                                                                        const std::string& user_id) const {
  auto info = ReadLogin(ctx, project, user_id);
  if (!info) return Fail(info.error());
  // An empty login context means the filter is computed from the stored settings instead. A
  // context that exists but lacks nodeInUser does not fall back; it gives an empty list.
  if (info->empty()) return GetFilterIDsOld(ctx, project, user_id);
  auto it = info->find("nodeInUser");
  if (it == info->end()) return std::vector<FilterTableAndData>{};
  return FilterEntriesFromJson(*it);
}

// Reads the record filter and the departments from one login context, so both come from the same
// read. Unlike GetFilterIDs it has no fallback: an empty context gives an empty filter and no
// departments.
Result<FilterWithDeptMap> PermissionService::GetFilterIDsWithDeptV2(const Ctx& ctx, std::string_view project,
                                                                    const std::string& user_id) const {
  auto info = ReadLogin(ctx, project, user_id);
  if (!info) return Fail(info.error());
  FilterWithDeptMap out;
  if (auto it = info->find("nodeInUser"); it != info->end()) {
    auto list = FilterEntriesFromJson(*it);
    if (!list) return Fail(list.error());
    out.filter = std::move(*list);
  }
  if (auto it = info->find("departmentIDList"); it != info->end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Errorf("json: cannot unmarshal departmentIDList into map[string][]string"));
    for (const auto& [k, v] : it->items()) {
      if (v.is_null()) {
        // Indexing creates the key, so a table with a null list stays in the map with no
        // departments.
        out.departments[k];
        continue;
      }
      if (!v.is_array()) return Fail(Errorf("json: cannot unmarshal departmentIDList into map[string][]string"));
      auto& list = out.departments[k];
      for (const auto& s : v) {
        // One id that is not text fails the whole call; no partly filled result is returned.
        if (!s.is_string()) return Fail(Errorf("json: cannot unmarshal departmentIDList into map[string][]string"));
        list.push_back(s.get<std::string>());
      }
    }
  }
  return out;
}

}  // namespace core::tabledata
