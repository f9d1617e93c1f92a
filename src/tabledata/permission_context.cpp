// The login permission context: reading it (stored, or computed when none is stored), building and storing it at
// login, and computing it without storing for a user who never logged in.
#include <set>

#include "cache/user.h"
#include "entity/dept.h"
#include "entity/permission.h"
#include "entity/role.h"
#include "entity/tree_walk.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/permission_service.h"
#include "tabledata/permission_util.h"
#include "tabledata/table_data_store.h"
#include "user/caller_admin.h"
#include "user/user_store.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tabledata {

using perm::Text;

StoreRecordReader::StoreRecordReader(std::shared_ptr<const TableDataStore> store,
                                     std::shared_ptr<const schema::TableSchemaStore> tables)
    : store_(std::move(store)), tables_(std::move(tables)) {}

// Reads the table's row, decodes its definition and hands both to the store, which needs the
// definition to read the records. Failures of these three steps are returned as they are.
Result<std::vector<Json>> StoreRecordReader::Query(const Ctx& ctx, const InputParam& in) const {
  auto row = tables_->Get(ctx, in.project_id, in.table_id);
  if (!row) return Fail(row.error());
  entity::TableSchema def;
  if (auto st = def.FromEntity(*row); !st) return Fail(st.error());
  std::vector<Json> out;
  // A table whose definition is gone holds no record anybody could be granted.
  if (def.id.empty()) return out;
  // The caller shares its option through in.query, so a copy is taken here and only the copy is
  // moved into the store. Without a query the read runs with a default option.
  sql::QueryOption q = in.query ? *in.query : sql::QueryOption{};
  auto n = store_->Query(ctx, in.project_id, in.table_id, std::move(q), RelateMapping{}, def, out);
  if (!n) return Fail(n.error());
  return out;
}

// Decodes a stored grant list strictly: one element or field of the wrong type fails the whole
// list, so no partial grants come back. A null list is an empty one, and an absent or null field
// keeps the entry's default. [{"tableId":"t1","all":true}] gives one entry for t1 with all set and
// data untouched.
Result<std::vector<FilterTableAndData>> FilterEntriesFromJson(const Json& list) {
  std::vector<FilterTableAndData> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail(Errorf("json: cannot unmarshal " + std::string(list.type_name()) +
                                           " into Go value of type []entity.FilterTableAndData"));
  for (const auto& e : list) {
    if (!e.is_object()) return Fail(Errorf("json: cannot unmarshal " + std::string(e.type_name()) +
                                           " into Go value of type entity.FilterTableAndData"));
    FilterTableAndData f;
    if (auto it = e.find("tableId"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return Fail(Errorf("json: cannot unmarshal tableId into string"));
      f.table_id = it->get<std::string>();
    }
    if (auto it = e.find("data"); it != e.end() && !it->is_null()) {
      if (!it->is_array()) return Fail(Errorf("json: cannot unmarshal data into []interface {}"));
      f.data = *it;
    }
    if (auto it = e.find("all"); it != e.end() && !it->is_null()) {
      if (!it->is_boolean()) return Fail(Errorf("json: cannot unmarshal all into bool"));
      f.all = it->get<bool>();
    }
    out.push_back(std::move(f));
  }
  return out;
}

Json FilterEntriesToJson(const std::vector<FilterTableAndData>& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(e.ToJson());
  return out;
}

// Both replacements below read deps_ and not the parameter, which has already been moved from at
// that point. The caller view is built from the database and root user when this body runs, so
// later steps can use deps_.callers directly.
PermissionService::PermissionService(PermissionDeps deps) : deps_(std::move(deps)) {
  deps_.clock = RequireClock(std::move(deps_.clock), "tabledata::PermissionService");
  deps_.callers = user::CallerViewOr(deps_.callers, deps_.db, nullptr, deps_.root_user);
}

// A missing redis client and a failed read both come back under kCodeLoginContext. An empty
// document is a success here: GetUserInfo takes it to mean that no context is stored.
Result<Json> PermissionService::ReadLogin(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  if (!deps_.redis) return Fail(Wrap400Err(Errorf("redis client is not configured"), kCodeLoginContext));
  auto doc = cache::user::GetLogin(ctx, *deps_.redis, std::string(project), user_id);
  if (!doc) return Fail(Wrap400Err(doc.error(), kCodeLoginContext));
  return std::move(*doc);
}

Result<entity::User> PermissionService::ReadUser(const Ctx& ctx, std::string_view project,
                                                 const std::string& user_id) const {
  return deps_.users->Get(ctx, project, user_id);
}

// Only an empty stored document leads to the computation; a read error is returned and does not
// fall back. The computed document is not written back, so the next call computes it again unless
// GetUserInfoInit has stored one in between.
Result<Json> PermissionService::GetUserInfo(const Ctx& ctx, std::string_view project, const entity::User& user) const {
  auto stored = ReadLogin(ctx, project, user.id);
  if (!stored) return Fail(stored.error());
  if (!stored->empty()) return std::move(*stored);
  return GetUserInfoOld(ctx, project, user);
}

// Takes the stored or computed context and adapts it to the answer for the calling user. The
// changes touch only the local document, so the stored context keeps its menu and dashboard
// entries.
Result<Json> PermissionService::GetCurrentUserInfo(const Ctx& ctx, std::string_view project,
                                                   const std::string& user_id) const {
  auto user = ReadUser(ctx, project, user_id);
  if (!user) return Fail(user.error());
  // A caller without a user row still has his own field in the login hash.
  if (user->id.empty()) user->id = user_id;
  auto info = GetUserInfo(ctx, project, *user);
  if (!info) return Fail(info.error());
  Json doc = std::move(*info);
  // Set on each read from the requested id, so the answer follows the configured root user even
  // when the stored document was built earlier.
  doc["isAdmin"] = user_id == deps_.root_user;
  const Json id = doc.value("id", Json());
  // A super user's context carries no permission keys, because AssembleGrants skips reading them.
  // Without this test he would look like a user lacking both view keys and would lose his
  // dashboard below.
  const bool unrestricted =
      id.is_string() && (id.get<std::string>() == deps_.root_user || doc.value("isSuper", Json()) == Json(true));
  if (!unrestricted) {
    std::set<std::string> keys;
    for (const auto& k : util::InterfaceListToStringList(doc.value("permissions", Json()))) keys.insert(k);
    // The two settings are treated differently without their view key. A filled menu array stays
    // and only an empty or non-array menu is dropped, so [] goes and [{"id":"m1"}] remains,
    // whereas the dashboard goes whatever it holds.
    if (keys.count("frontSystemMenu.view") == 0 && doc.contains("mainmenu")) {
      const Json& m = doc["mainmenu"];
      if (!m.is_array() || m.empty()) doc.erase("mainmenu");
    }
    if (keys.count("homeDashboardConfig.view") == 0) doc.erase("dashboard");
  }
  return doc;
}

// Reads the user again instead of trusting the entity the caller holds, so the time-out is the one
// the user store returns at this moment. An empty time-out means no limit; text that cannot be
// read as a time is an error and not a pass. The time is interpreted in the local zone.
Status PermissionService::CheckShareTimeout(const Ctx& ctx, std::string_view project,
                                            const std::string& user_id) const {
  auto again = ReadUser(ctx, project, user_id);
  if (!again) return Fail(WrapResponse(again.error(), 423, kCodeUserReread, Json::object(), ""));
  entity::UserSchema form;
  if (auto st = form.FromEntity(*again); !st) return Fail(st.error());
  if (form.timeout_time_use.empty()) return Ok();
  auto at = util::ConvertStringToTime(util::FormatTimeFormat(form.timeout_time_use), form.timeout_time_use,
                                      util::Zone::Local());
  if (!at) return Fail(Wrap400Err(at.error(), kCodeTimeParse));
  // Whole seconds on both sides: a time-out in the current second still passes.
  if (at->UnixSeconds() < deps_.clock->Seconds()) {
    return Fail(NewResponse(423, kCodeShareTimeout, Json::object(), ""));
  }
  return Ok();
}

// Having no dashboard source is a normal state and gives an empty list. Assemble and AssembledDoc
// also ignore a failed query, so dashboards alone do not stop a context from being built.
Result<std::vector<std::string>> PermissionService::DashboardIds(const Ctx& ctx, std::string_view project,
                                                                 const Json& filter) const {
  if (!deps_.dashboards) return std::vector<std::string>{};
  return deps_.dashboards->QueryIds(ctx, project, filter);
}

namespace {

// The root user counts as super user by id, without any role; everybody else needs a role with the
// super administrator name. The role list may hold null pointers, hence the test before the name
// is read.
bool IsSuperUser(const entity::User& user, const std::string& root) {
  if (user.id == root) return true;
  for (const auto& r : user.roles) {
    if (r && r->name == entity::kSuperAdminRoleName) return true;
  }
  return false;
}

// What the permission keys say about filters and dashboards. When one of the *_all flags is set,
// its list already holds every known dashboard, and single-dashboard keys for that action are
// skipped.
struct KeyLists {
  Json data_filter = Json::array();
  Json table_filter = Json::array();
  std::vector<std::string> view, edit, del;
  bool view_all = false, edit_all = false, delete_all = false;
  bool detail = false;
};

// Cuts the first occurrence wherever it stands, not only at the start or the end, and returns the
// text unchanged when there is none. "ext_t1.view" without "ext_" becomes "t1.view".
std::string RemoveFirst(std::string s, std::string_view part) {
  if (auto p = s.find(part); p != std::string::npos) s.erase(p, part.size());
  return s;
}

// Sorts the keys in one pass. The order of keys does not change which dashboards are granted: an
// "all" key replaces the ids gathered before it and its flag stops later ones from being added.
// Keys that match no branch are left out of the lists but remain in the context's permissions.
KeyLists ReadPermissionKeys(const std::vector<std::string>& keys, const std::vector<std::string>& all_dashboards) {
  KeyLists out;
  for (const auto& key : keys) {
    if (key == "model.view" || key == "table.view" || key == "event.view" || key == "dashboard.view") {
      out.data_filter.push_back(key);
    }
    // Such a key is kept whole for the data filter and without "ext_" for the table filter, so
    // "ext_t1.view" yields "ext_t1.view" in the first list and "t1.view" in the second.
    if (key.find("ext") != std::string::npos) {
      out.data_filter.push_back(key);
      out.table_filter.push_back(RemoveFirst(key, "ext_"));
    }
    if (!key.starts_with("dashboard_")) continue;
    // This has to come before the tests on the key's ending. "dashboard_filter_all.view" also ends
    // in ".view" and would otherwise be stored as a dashboard with the id "filter_all".
    if (key.starts_with("dashboard_filter_all")) {
      if (key == "dashboard_filter_all.view") {
        out.view_all = true;
        out.view = all_dashboards;
      } else if (key == "dashboard_filter_all.edit") {
        out.edit_all = true;
        out.edit = all_dashboards;
      } else if (key == "dashboard_filter_all.delete") {
        out.delete_all = true;
        out.del = all_dashboards;
      }
      continue;
    }
    // Leaves the bare dashboard id: "dashboard_d1.edit" becomes "d1.edit" and then "d1".
    auto strip = [&](std::string_view suffix) { return RemoveFirst(RemoveFirst(key, "dashboard_"), suffix); };
    if (key.ends_with(".view")) {
      if (!out.view_all) out.view.push_back(strip(".view"));
    } else if (key.ends_with(".edit")) {
      if (!out.edit_all) out.edit.push_back(strip(".edit"));
    } else if (key.ends_with(".delete")) {
      if (!out.delete_all) out.del.push_back(strip(".delete"));
    } else if (key == "dashboard_detailFilter") {
      out.detail = true;
    }
  }
  return out;
}

// Only an empty array turns into null; other values, an empty object among them, pass through.
Json NullWhenEmpty(const Json& v) { return v.is_array() && v.empty() ? Json() : v; }

// Starts from an object so that a user without departments gets {} and not null.
Json DeptMapJson(const std::map<std::string, std::vector<std::string>>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

// The department-store key of the keyed department documents: links and department fields that name departments
// of the department store rather than records of a department-type table.
static constexpr const char* kDeptStoreKey = "dept";

// The login permission context as Assemble puts it together, step by step.
struct PermissionService::Assembly {
  bool is_super = false;
  // Both stay empty for a super user, so code that reads them has to look at is_super first.
  std::vector<std::string> permissions, black;
  std::vector<entity::TableSchema> dept_tables;
  std::map<std::string, bool> dept_set;
  // AssembleGrants fills dept_tables completely before taking these addresses. Growing or
  // replacing that vector afterwards would leave the pointers dangling, and a copied Assembly
  // would still point into the original.
  std::map<std::string, const entity::TableSchema*> dept_by_id;  // into dept_tables
  // Department links, grouped by the table that holds the department; within a group the row order, each id once.
  std::map<std::string, std::vector<std::string>> groups;
  // All three are keyed like groups. own_depts holds the linked ids alone, dept_list adds their
  // descendants, and dept_for_node begins as the same list but is later cleared or extended by the
  // departments named in granted records.
  std::map<std::string, std::vector<std::string>> own_depts, dept_list, dept_for_node;
  // The grants that come from departments. They are kept apart from node_in_user because the
  // document shows them separately and because a user limited to his own records must not inherit
  // them.
  std::vector<FilterTableAndData> node;
  std::vector<std::string> store_dept_ids;  // the department-store departments with their descendants
  std::vector<std::string> all_dashboards;
  Json user_doc;
  bool only_node = false;
  // Starts with the user's own grants; the node step then merges department grants into it,
  // depending on only_node and on the form being built.
  std::vector<FilterTableAndData> node_in_user;
};

// Builds the context for both forms, and the order of the steps matters. Grouping and walking need
// the department tables loaded by AssembleGrants, the node step needs the grants and departments
// gathered by the walk, and it also needs only_node and the user's own entries, which are set just
// before it. The first failing step ends the build.
Result<Json> PermissionService::Assemble(const Ctx& ctx, std::string_view project, const entity::User& user,
                                         bool stored_form) const {
  Assembly a;
  if (auto st = AssembleGrants(ctx, project, user, stored_form, a); !st) return Fail(st.error());
  if (auto st = GroupDeptLinks(ctx, project, user, stored_form, a); !st) return Fail(st.error());
  if (auto st = WalkDepartments(ctx, project, stored_form, a); !st) return Fail(st.error());

  if (auto all = DashboardIds(ctx, project, Json()); all) {
    for (const auto& id : *all) {
      if (!id.empty()) a.all_dashboards.push_back(id);
    }
  }

  entity::UserSchema form;
  if (auto st = form.FromEntity(user); !st) return Fail(st.error());
  a.user_doc = form.ToJson();
  a.only_node = user.only_node.value_or(false);
  perm::OwnEntries(a.user_doc.value("tableSetting", Json()), a.user_doc.value("tableDataSetting", Json()),
                   a.node_in_user);

  auto st = stored_form ? StoredNodeDepartments(ctx, project, a) : ComputedNodeDepartments(ctx, project, a);
  if (!st) return Fail(st.error());
  return AssembledDoc(ctx, project, user, stored_form, a);
}

// The permission keys and the blacklist (none for a super user, who is not checked for an expired share either),
// and the project's department-type tables.
Status PermissionService::AssembleGrants(const Ctx& ctx, std::string_view project, const entity::User& user,
                                         bool stored_form, Assembly& a) const {
  // A super user skips the block below, so neither a failing permission lookup nor an expired
  // share can stop his context from being built.
  a.is_super = IsSuperUser(user, deps_.root_user);
  if (!a.is_super) {
    auto list = entity::GetPermissionList(ctx, project, deps_.db.get(), user);
    if (!list) return Fail(stored_form ? list.error() : Wrap400Err(list.error(), kCodeShareTimeout));
    a.permissions = list->granted;
    a.black = list->blacklist;
    if (auto st = CheckShareTimeout(ctx, project, user.id); !st) return Fail(st.error());
  }

  auto dept_tables = deps_.tables->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());
  a.dept_tables = std::move(*dept_tables);
  for (const auto& t : a.dept_tables) {
    a.dept_set[t.id] = true;
    a.dept_by_id[t.id] = &t;
  }
  return Ok();
}

// The user's department links: through the user store for the stored form, as rows of "user_dept" for the
// computed one, where a link to no department-type table names the department store.
Status PermissionService::GroupDeptLinks(const Ctx& ctx, std::string_view project, const entity::User& user,
                                         bool stored_form, Assembly& a) const {
  std::vector<entity::UserDept> links;
  if (stored_form) {
    auto l = deps_.users->QueryUserDept(ctx, project, {user.id});
    if (!l) return Fail(l.error());
    links = std::move(*l);
  } else {
    sql::QueryOption q;
    q.filter = Json{{"userId", user.id}};
    static const sql::TableModel model = entity::UserDept::Model();
    std::vector<sql::Row> rows;
    auto n = deps_.db->FindFilter(ctx, project, entity::UserDept::TableName(), q, sql::Dest(rows));
    if (!n) return Fail(n.error());
    for (const auto& r : rows) {
      entity::UserDept d;
      if (auto st = d.FromRow(r); !st) return Fail(st.error());
      links.push_back(std::move(d));
    }
  }
  for (const auto& l : links) {
    std::string key = l.table_id;
    // In the computed form a link to table "x" that is no department-type table is filed under
    // "dept". The stored form keeps "x" as the key, and WalkDepartments then passes over that
    // group because it finds no definition for it.
    if (!stored_form && a.dept_set.count(key) == 0) key = kDeptStoreKey;
    perm::AddText(a.groups[key], l.dept_id);
  }
  return Ok();
}

// Each group's departments with their descendants; the stored form also takes the grants of the department
// records themselves.
Status PermissionService::WalkDepartments(const Ctx& ctx, std::string_view project, bool stored_form,
                                          Assembly& a) const {
  // A group of a department-type table is walked in that table. In the computed form the remaining
  // group is the one for the department store and is walked there; in the stored form other groups
  // add nothing.
  for (const auto& [table_id, ids] : a.groups) {
    auto it = a.dept_by_id.find(table_id);
    if (it != a.dept_by_id.end()) {
      std::vector<std::string> found;
      if (stored_form) {
        sql::QueryOption q;
        q.filter = Json{{"id", ids}};
        // The two settings must be in the projection, since the grants are taken from these same
        // records a few lines further down.
        q.project = Json{{"id", 1}, {"tableSetting", 1}, {"tableDataSetting", 1}};
        auto records = RootQuery(ctx, project, table_id, q, true);
        if (!records) return Fail(records.error());
        for (const auto& rec : *records) {
          if (!rec.is_object()) continue;
          const Json id = rec.value("id", Json());
          // An id that is not text enters the walk as its JSON text, so the number 7 becomes "7".
          found.push_back(id.is_string() ? id.get<std::string>() : id.is_null() ? std::string() : id.dump());
          perm::OwnEntries(rec.value("tableSetting", Json()), rec.value("tableDataSetting", Json()), a.node);
        }
      } else {
        // The computed form walks from the linked ids without reading the records. The stored form
        // walks only from records that were returned, so a link to a deleted department starts no
        // walk, although its id stays in own_depts.
        found = ids;
      }
      a.own_depts[table_id] = ids;
      std::vector<std::string> cascade;
      // With nothing found the walk is skipped, but the table still gets an empty list in both
      // maps, so its key is present in the document.
      if (!found.empty()) {
        auto walked = entity::RecursionFindAssetByDeptTable(ctx, project, *deps_.db, found, *it->second);
        if (!walked) return Fail(Wrap400Err(walked.error(), kCodeDeptWalk));
        cascade = std::move(*walked);
      }
      a.dept_list[table_id] = cascade;
      a.dept_for_node[table_id] = cascade;
    } else if (!stored_form) {
      a.own_depts[table_id] = ids;
      auto walked = entity::RecursionFindAssetByDept(ctx, project, *deps_.db, ids);
      if (!walked) return Fail(Wrap400Err(walked.error(), kCodeDeptWalk));
      a.dept_list[table_id] = *walked;
      a.dept_for_node[table_id] = *walked;
      // ComputedNodeDepartments reads the departments with these ids to collect their grants,
      // descendants included.
      for (const auto& d : *walked) a.store_dept_ids.push_back(d);
    }
  }
  return Ok();
}

// The definitions (their schemas) of the tables of `ids`, by id.
Result<std::map<std::string, entity::TableSchema>> PermissionService::NodeDefinitions(
    const Ctx& ctx, std::string_view project, const std::vector<std::string>& ids) const {
  // An id without a table row gets no entry in the result, and both callers skip such tables. Only
  // the schema is asked for, because the map's keys come from the decoded definition.
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  q.project = Json{{"schema", 1}};
  std::vector<entity::Table> rows;
  auto n = deps_.tables->Query(ctx, project, q, rows);
  if (!n) return Fail(n.error());
  std::map<std::string, entity::TableSchema> defs;
  for (const auto& r : rows) {
    entity::TableSchema d;
    if (auto st = d.FromEntity(r); !st) return Fail(st.error());
    // std::move is only a cast here, so d.id is still intact when it is copied as the key; the
    // contents move afterwards, in the assignment.
    defs[d.id] = std::move(d);
  }
  return defs;
}

// The stored form: the department records' grants join the user's own (unless he sees only his own records), and
// the departments that the granted records' department fields name join the departments for the records.
Status PermissionService::StoredNodeDepartments(const Ctx& ctx, std::string_view project, Assembly& a) const {
  // Drops the departments reached by the walk, since this user sees only his own records. The loop
  // over granted records below may fill the map again from the user's own grants.
  if (a.only_node) {
    a.dept_for_node.clear();
  } else {
    // A table the user already has gets the department's grant merged in, and a table he lacks is
    // added. With own grants on t1 and department grants on t1 and t2, the list ends with one
    // entry for t1 and a new one for t2.
    for (const auto& g : a.node) {
      auto e = std::find_if(a.node_in_user.begin(), a.node_in_user.end(),
                            [&](const FilterTableAndData& f) { return f.table_id == g.table_id; });
      if (e == a.node_in_user.end()) {
        a.node_in_user.push_back(g);
      } else {
        perm::MergeInto(*e, g);
      }
    }
  }
  // Departments named by the granted records' department fields.
  if (!a.node_in_user.empty()) {
    std::vector<std::string> ids;
    for (const auto& e : a.node_in_user) perm::AddText(ids, e.table_id);
    auto defs = NodeDefinitions(ctx, project, ids);
    if (!defs) return Fail(defs.error());
    for (const auto& e : a.node_in_user) {
      auto d = defs->find(e.table_id);
      if (d == defs->end()) continue;
      auto fields = perm::DeptRelationFields(d->second, a.dept_set);
      // Without a field that points to a department table the records could name no department, so
      // they are not read.
      if (fields.empty()) continue;
      sql::QueryOption rq;
      Json proj = Json::object();
      for (const auto& [f, t] : fields) proj[f] = 1;
      rq.project = proj;
      // A whole-table grant reads all records without a filter. Otherwise the granted ids are the
      // filter, and missing data becomes an empty array so that the filter keeps its shape.
      if (!e.all) rq.filter = Json{{"id", e.data.is_array() ? e.data : Json::array()}};
      auto records = RootQuery(ctx, project, e.table_id, rq, false);
      if (!records) return Fail(records.error());
      for (const auto& rec : *records) {
        for (const auto& [f, t] : fields) {
          // Only text values count; an absent or null field adds nothing. The id is filed under t,
          // the department table that this field points to.
          auto v = rec.find(f);
          if (v != rec.end() && v->is_string()) perm::AddText(a.dept_for_node[t], v->get<std::string>());
        }
      }
    }
  }
  // Comes after the departments were collected, so records that become visible here name no
  // further departments. A user limited to his own records does not get them.
  if (!a.only_node) {
    if (auto st = AddTablesWithoutDept(ctx, project, a.node_in_user, true, a.dept_tables); !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

// The computed form: departments of the department store grant through their data settings, and the
// department-store field of the granted records names the departments for the records.
Status PermissionService::ComputedNodeDepartments(const Ctx& ctx, std::string_view project, Assembly& a) const {
  sql::QueryOption q;
  q.filter = Json{{"id", a.store_dept_ids}};
  std::vector<sql::Row> rows;
  // Without departments there is nothing to look up; rows stays empty and the loop below does
  // nothing.
  if (!a.store_dept_ids.empty()) {
    auto n = deps_.db->FindFilter(ctx, project, entity::Dept::TableName(), q, sql::Dest(rows));
    if (!n) return Fail(n.error());
  }
  for (const auto& r : rows) {
    entity::Dept row;
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    entity::DeptSchema d;
    if (auto st = d.FromEntity(row); !st) return Fail(st.error());
    const Json ds = d.ToJson().value("dataSetting", Json());
    // The grants go to a.node and not straight to the user's entries, because the document shows
    // them on their own and the merge below is subject to only_node.
    if (auto st = AnalyzeFilterDataSettingOld(ctx, project, ds, a.node); !st) {
      return Fail(Wrap400Err(st.error(), kCodeDeptSetting));
    }
  }
  // There is no entry to merge into and no granted record to read, so the department grants stay
  // in a.node alone.
  if (a.node_in_user.empty()) return Ok();
  if (a.only_node) {
    a.dept_for_node.clear();
  } else {
    // Unlike the stored form, this adds no tables: a department grant only widens an entry the
    // user already has. With an own entry for t1 and department grants on t1 and t2, t2 appears in
    // a.node but not in a.node_in_user.
    for (const auto& g : a.node) {
      for (auto& e : a.node_in_user) {
        if (e.table_id == g.table_id) perm::MergeInto(e, g);
      }
    }
  }
  std::vector<std::string> ids;
  ids.reserve(a.node_in_user.size());
  for (const auto& e : a.node_in_user) ids.push_back(e.table_id);
  auto defs = NodeDefinitions(ctx, project, ids);
  if (!defs) return Fail(defs.error());
  for (const auto& e : a.node_in_user) {
    auto d = defs->find(e.table_id);
    if (d == defs->end()) continue;
    // One field per table is enough here, because only links to the department store are of
    // interest; what it names is filed under the department-store key.
    const std::string field = perm::DeptStoreField(d->second);
    if (field.empty()) continue;
    sql::QueryOption rq;
    rq.project = Json{{field, 1}};
    if (!e.all) rq.filter = Json{{"id", e.data.is_array() ? e.data : Json::array()}};
    auto records = RootQuery(ctx, project, e.table_id, rq, false);
    if (!records) return Fail(records.error());
    for (const auto& rec : *records) {
      auto v = rec.find(field);
      if (v != rec.end() && v->is_string()) perm::AddText(a.dept_for_node[kDeptStoreKey], v->get<std::string>());
    }
  }
  return Ok();
}

// The context document: the dashboards the user may view, edit and delete (his own among them), his departments and
// record grants, and for the stored form his warning filter.
Result<Json> PermissionService::AssembledDoc(const Ctx& ctx, std::string_view project, const entity::User& user,
                                             bool stored_form, const Assembly& a) const {
  KeyLists keys = ReadPermissionKeys(a.permissions, a.all_dashboards);
  // The user's own dashboards are added after the permission keys were read, so he gets them for
  // all three actions even without a matching key.
  if (auto own = DashboardIds(ctx, project, Json{{"user", user.id}}); own) {
    for (const auto& id : *own) {
      if (id.empty()) continue;
      perm::AddText(keys.view, id);
      perm::AddText(keys.edit, id);
      perm::AddText(keys.del, id);
    }
  }

  const Json& user_doc = a.user_doc;
  Json doc = Json::object();
  doc["id"] = user.id;
  doc["username"] = user.name;
  doc["permissions"] = a.permissions;
  doc["blackPermissions"] = a.black;
  doc["isSuper"] = a.is_super;
  // "node" and "uid" carry the same department grants, while "nodeInUser" further down carries the
  // user's entries after the merge.
  doc["node"] = FilterEntriesToJson(a.node);
  doc["uid"] = FilterEntriesToJson(a.node);
  doc["department"] = DeptMapJson(a.own_depts);
  doc["departmentIDList"] = DeptMapJson(a.dept_list);
  doc["departmentIDListForNode"] = DeptMapJson(a.dept_for_node);
  doc["nodeInUser"] = FilterEntriesToJson(a.node_in_user);
  doc["onlyNode"] = a.only_node;
  doc["roles"] = NullWhenEmpty(user_doc.value("rolesIds", Json()));
  doc["rolesObjList"] = NullWhenEmpty(user_doc.value("roles", Json()));
  doc["dashboard"] = user_doc.value("dashboard", Json());
  doc["mainmenu"] = user_doc.value("mainmenu", Json());
  doc["pageSetting"] = user_doc.value("pageSetting", Json());
  doc["email"] = user.email.value_or("");
  doc["dataFilterPermission"] = keys.data_filter;
  doc["tableFilterPermission"] = keys.table_filter;
  doc["dashboardFilterViewPermission"] = keys.view;
  doc["dashboardFilterEditPermission"] = keys.edit;
  doc["dashboardFilterDeletePermission"] = keys.del;
  doc["hasDetailDashboardVerify"] = keys.detail;
  // Application users are the user rows of type "app": their add permission takes the application road.
  doc["isApp"] = user.type.value_or("") == "app";
  // A computed document has neither highSetting nor warnFilter, so a reader cannot rely on these
  // keys being there.
  if (stored_form) {
    doc["highSetting"] = user_doc.value("highSetting", Json());
    auto groups = WarningGroups(ctx, project);
    if (!groups) return Fail(groups.error());
    std::vector<FilterTableAndData> warn_entries;
    // Warning entries narrow or combine with the record grants only when the user's filter matched
    // a warning group; otherwise the warning filter is simply his nodeInUser list.
    const bool matched = perm::WarningEntries(user_doc.value("warningFilter", Json()), *groups, warn_entries);
    doc["warnFilter"] =
        matched ? FilterEntriesToJson(MergeWarningAndTableDataFilter(a.node_in_user, warn_entries)) : doc["nodeInUser"];
  }
  // The stored and the returned document are the same decoded text.
  auto text = doc.dump();
  // Parsing runs with exceptions off, so a failure shows up as a discarded value and is turned
  // into an error result here.
  Json out = Json::parse(text, nullptr, false);
  if (out.is_discarded()) return Fail(Errorf("序列化数据错误"));
  return out;
}

// Builds the stored form and writes it under the user's id. The document is returned only once it
// has been stored, so a missing redis client or a failed write makes the whole call fail even
// though the build succeeded.
Result<Json> PermissionService::GetUserInfoInit(const Ctx& ctx, std::string_view project,
                                                const entity::User& user) const {
  auto doc = Assemble(ctx, project, user, true);
  if (!doc) return Fail(doc.error());
  if (!deps_.redis) return Fail(Errorf("redis client is not configured"));
  if (auto st = cache::user::SetLogin(ctx, *deps_.redis, std::string(project), user.id, *doc); !st) {
    return Fail(st.error());
  }
  return std::move(*doc);
}

// Builds the computed form and leaves redis alone; GetUserInfo falls back to it when it finds no
// stored context.
Result<Json> PermissionService::GetUserInfoOld(const Ctx& ctx, std::string_view project,
                                               const entity::User& user) const {
  return Assemble(ctx, project, user, false);
}

// Reads records in the name of the root user. The callers are still working out what a user may
// see, so the read must not go out under that user's id.
Result<std::vector<Json>> PermissionService::RootQuery(const Ctx& ctx, std::string_view project,
                                                       const std::string& table_id, sql::QueryOption option,
                                                       bool with_text) const {
  InputParam in;
  in.project_id = std::string(project);
  in.user_id = deps_.root_user;
  in.table_id = table_id;
  // The text has to be made before the next line moves the option away.
  if (with_text) in.query_string = option.ToJson().dump();
  in.query = std::make_shared<sql::QueryOption>(std::move(option));
  return deps_.records->Query(ctx, in);
}

}  // namespace core::tabledata
