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

Result<std::vector<Json>> StoreRecordReader::Query(const Ctx& ctx, const InputParam& in) const {
  auto row = tables_->Get(ctx, in.project_id, in.table_id);
  if (!row) return Fail(row.error());
  entity::TableSchema def;
  if (auto st = def.FromEntity(*row); !st) return Fail(st.error());
  std::vector<Json> out;
  // A table whose definition is gone holds no record anybody could be granted.
  if (def.id.empty()) return out;
  sql::QueryOption q = in.query ? *in.query : sql::QueryOption{};
  auto n = store_->Query(ctx, in.project_id, in.table_id, std::move(q), RelateMapping{}, def, out);
  if (!n) return Fail(n.error());
  return out;
}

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

PermissionService::PermissionService(PermissionDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = SystemClock();
  deps_.callers = user::CallerViewOr(deps_.callers, deps_.db, nullptr, deps_.root_user);
}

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

Result<Json> PermissionService::GetUserInfo(const Ctx& ctx, std::string_view project, const entity::User& user) const {
  auto stored = ReadLogin(ctx, project, user.id);
  if (!stored) return Fail(stored.error());
  if (!stored->empty()) return std::move(*stored);
  return GetUserInfoOld(ctx, project, user);
}

Result<Json> PermissionService::GetCurrentUserInfo(const Ctx& ctx, std::string_view project,
                                                   const std::string& user_id) const {
  auto user = ReadUser(ctx, project, user_id);
  if (!user) return Fail(user.error());
  // A caller without a user row still has his own field in the login hash.
  if (user->id.empty()) user->id = user_id;
  auto info = GetUserInfo(ctx, project, *user);
  if (!info) return Fail(info.error());
  Json doc = std::move(*info);
  doc["isAdmin"] = user_id == deps_.root_user;
  const Json id = doc.value("id", Json());
  const bool unrestricted =
      id.is_string() && (id.get<std::string>() == deps_.root_user || doc.value("isSuper", Json()) == Json(true));
  if (!unrestricted) {
    std::set<std::string> keys;
    for (const auto& k : util::InterfaceListToStringList(doc.value("permissions", Json()))) keys.insert(k);
    if (keys.count("frontSystemMenu.view") == 0 && doc.contains("mainmenu")) {
      const Json& m = doc["mainmenu"];
      if (!m.is_array() || m.empty()) doc.erase("mainmenu");
    }
    if (keys.count("homeDashboardConfig.view") == 0) doc.erase("dashboard");
  }
  return doc;
}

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

Result<std::vector<std::string>> PermissionService::DashboardIds(const Ctx& ctx, std::string_view project,
                                                                 const Json& filter) const {
  if (!deps_.dashboards) return std::vector<std::string>{};
  return deps_.dashboards->QueryIds(ctx, project, filter);
}

namespace {

bool IsSuperUser(const entity::User& user, const std::string& root) {
  if (user.id == root) return true;
  for (const auto& r : user.roles) {
    if (r && r->name == entity::kSuperAdminRoleName) return true;
  }
  return false;
}

struct KeyLists {
  Json data_filter = Json::array();
  Json table_filter = Json::array();
  std::vector<std::string> view, edit, del;
  bool view_all = false, edit_all = false, delete_all = false;
  bool detail = false;
};

std::string RemoveFirst(std::string s, std::string_view part) {
  if (auto p = s.find(part); p != std::string::npos) s.erase(p, part.size());
  return s;
}

KeyLists ReadPermissionKeys(const std::vector<std::string>& keys, const std::vector<std::string>& all_dashboards) {
  KeyLists out;
  for (const auto& key : keys) {
    if (key == "model.view" || key == "table.view" || key == "event.view" || key == "dashboard.view") {
      out.data_filter.push_back(key);
    }
    if (key.find("ext") != std::string::npos) {
      out.data_filter.push_back(key);
      out.table_filter.push_back(RemoveFirst(key, "ext_"));
    }
    if (!key.starts_with("dashboard_")) continue;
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

Json NullWhenEmpty(const Json& v) { return v.is_array() && v.empty() ? Json() : v; }

Json DeptMapJson(const std::map<std::string, std::vector<std::string>>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

// The department-store key of the keyed department documents: links and department fields that name departments
// of the department store rather than records of a department-type table.
static constexpr const char* kDeptStoreKey = "dept";

Result<Json> PermissionService::Assemble(const Ctx& ctx, std::string_view project, const entity::User& user,
                                         bool stored_form) const {
  const bool is_super = IsSuperUser(user, deps_.root_user);
  std::vector<std::string> permissions, black;
  if (!is_super) {
    auto list = entity::GetPermissionList(ctx, project, deps_.db.get(), user);
    if (!list) return Fail(stored_form ? list.error() : Wrap400Err(list.error(), kCodeShareTimeout));
    permissions = list->granted;
    black = list->blacklist;
    if (auto st = CheckShareTimeout(ctx, project, user.id); !st) return Fail(st.error());
  }

  auto dept_tables = deps_.tables->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());
  std::map<std::string, bool> dept_set;
  std::map<std::string, const entity::TableSchema*> dept_by_id;
  for (const auto& t : *dept_tables) {
    dept_set[t.id] = true;
    dept_by_id[t.id] = &t;
  }

  // Department links, grouped by the table that holds the department; within a group the row order, each id once.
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
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& l : links) {
    std::string key = l.table_id;
    if (!stored_form && dept_set.count(key) == 0) key = kDeptStoreKey;
    perm::AddText(groups[key], l.dept_id);
  }

  std::map<std::string, std::vector<std::string>> own_depts, dept_list, dept_for_node;
  std::vector<FilterTableAndData> node;
  std::vector<std::string> store_dept_ids;  // the department-store departments with their descendants
  for (const auto& [table_id, ids] : groups) {
    auto it = dept_by_id.find(table_id);
    if (it != dept_by_id.end()) {
      std::vector<std::string> found;
      if (stored_form) {
        sql::QueryOption q;
        q.filter = Json{{"id", ids}};
        q.project = Json{{"id", 1}, {"tableSetting", 1}, {"tableDataSetting", 1}};
        auto records = RootQuery(ctx, project, table_id, q, true);
        if (!records) return Fail(records.error());
        for (const auto& rec : *records) {
          if (!rec.is_object()) continue;
          const Json id = rec.value("id", Json());
          found.push_back(id.is_string() ? id.get<std::string>() : id.is_null() ? std::string() : id.dump());
          perm::OwnEntries(rec.value("tableSetting", Json()), rec.value("tableDataSetting", Json()), node);
        }
      } else {
        found = ids;
      }
      own_depts[table_id] = ids;
      std::vector<std::string> cascade;
      if (!found.empty()) {
        auto walked = entity::RecursionFindAssetByDeptTable(ctx, project, *deps_.db, found, *it->second);
        if (!walked) return Fail(Wrap400Err(walked.error(), kCodeDeptWalk));
        cascade = std::move(*walked);
      }
      dept_list[table_id] = cascade;
      dept_for_node[table_id] = cascade;
    } else if (!stored_form) {
      own_depts[table_id] = ids;
      auto walked = entity::RecursionFindAssetByDept(ctx, project, *deps_.db, ids);
      if (!walked) return Fail(Wrap400Err(walked.error(), kCodeDeptWalk));
      dept_list[table_id] = *walked;
      dept_for_node[table_id] = *walked;
      for (const auto& d : *walked) store_dept_ids.push_back(d);
    }
  }

  std::vector<std::string> all_dashboards;
  if (auto all = DashboardIds(ctx, project, Json()); all) {
    for (const auto& id : *all) {
      if (!id.empty()) all_dashboards.push_back(id);
    }
  }
  KeyLists keys = ReadPermissionKeys(permissions, all_dashboards);

  entity::UserSchema form;
  if (auto st = form.FromEntity(user); !st) return Fail(st.error());
  const Json user_doc = form.ToJson();
  const bool only_node = user.only_node.value_or(false);

  std::vector<FilterTableAndData> node_in_user;
  perm::OwnEntries(user_doc.value("tableSetting", Json()), user_doc.value("tableDataSetting", Json()), node_in_user);

  if (stored_form) {
    if (only_node) {
      dept_for_node.clear();
    } else {
      for (const auto& g : node) {
        auto e = std::find_if(node_in_user.begin(), node_in_user.end(),
                              [&](const FilterTableAndData& f) { return f.table_id == g.table_id; });
        if (e == node_in_user.end()) {
          node_in_user.push_back(g);
        } else {
          perm::MergeInto(*e, g);
        }
      }
    }
    // Departments named by the granted records' department fields.
    if (!node_in_user.empty()) {
      std::vector<std::string> ids;
      for (const auto& e : node_in_user) perm::AddText(ids, e.table_id);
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
        defs[d.id] = std::move(d);
      }
      for (const auto& e : node_in_user) {
        auto d = defs.find(e.table_id);
        if (d == defs.end()) continue;
        auto fields = perm::DeptRelationFields(d->second, dept_set);
        if (fields.empty()) continue;
        sql::QueryOption rq;
        Json proj = Json::object();
        for (const auto& [f, t] : fields) proj[f] = 1;
        rq.project = proj;
        if (!e.all) rq.filter = Json{{"id", e.data.is_array() ? e.data : Json::array()}};
        auto records = RootQuery(ctx, project, e.table_id, rq, false);
        if (!records) return Fail(records.error());
        for (const auto& rec : *records) {
          for (const auto& [f, t] : fields) {
            auto v = rec.find(f);
            if (v != rec.end() && v->is_string()) perm::AddText(dept_for_node[t], v->get<std::string>());
          }
        }
      }
    }
    if (!only_node) {
      if (auto st = AddTablesWithoutDept(ctx, project, node_in_user, true, *dept_tables); !st) return Fail(st.error());
    }
  } else {
    // The computed form: departments of the department store grant through their data settings.
    sql::QueryOption q;
    q.filter = Json{{"id", store_dept_ids}};
    std::vector<sql::Row> rows;
    if (!store_dept_ids.empty()) {
      auto n = deps_.db->FindFilter(ctx, project, entity::Dept::TableName(), q, sql::Dest(rows));
      if (!n) return Fail(n.error());
    }
    for (const auto& r : rows) {
      entity::Dept row;
      if (auto st = row.FromRow(r); !st) return Fail(st.error());
      entity::DeptSchema d;
      if (auto st = d.FromEntity(row); !st) return Fail(st.error());
      const Json ds = d.ToJson().value("dataSetting", Json());
      if (auto st = AnalyzeFilterDataSettingOld(ctx, project, ds, node); !st) {
        return Fail(Wrap400Err(st.error(), kCodeDeptSetting));
      }
    }
    if (!node_in_user.empty()) {
      if (only_node) {
        dept_for_node.clear();
      } else {
        for (const auto& g : node) {
          for (auto& e : node_in_user) {
            if (e.table_id == g.table_id) perm::MergeInto(e, g);
          }
        }
      }
      std::vector<std::string> ids;
      for (const auto& e : node_in_user) ids.push_back(e.table_id);
      sql::QueryOption tq;
      tq.filter = Json{{"id", ids}};
      tq.project = Json{{"schema", 1}};
      std::vector<entity::Table> trows;
      auto n = deps_.tables->Query(ctx, project, tq, trows);
      if (!n) return Fail(n.error());
      std::map<std::string, entity::TableSchema> defs;
      for (const auto& r : trows) {
        entity::TableSchema d;
        if (auto st = d.FromEntity(r); !st) return Fail(st.error());
        defs[d.id] = std::move(d);
      }
      for (const auto& e : node_in_user) {
        auto d = defs.find(e.table_id);
        if (d == defs.end()) continue;
        const std::string field = perm::DeptStoreField(d->second);
        if (field.empty()) continue;
        sql::QueryOption rq;
        rq.project = Json{{field, 1}};
        if (!e.all) rq.filter = Json{{"id", e.data.is_array() ? e.data : Json::array()}};
        auto records = RootQuery(ctx, project, e.table_id, rq, false);
        if (!records) return Fail(records.error());
        for (const auto& rec : *records) {
          auto v = rec.find(field);
          if (v != rec.end() && v->is_string()) perm::AddText(dept_for_node[kDeptStoreKey], v->get<std::string>());
        }
      }
    }
  }

  if (auto own = DashboardIds(ctx, project, Json{{"user", user.id}}); own) {
    for (const auto& id : *own) {
      if (id.empty()) continue;
      perm::AddText(keys.view, id);
      perm::AddText(keys.edit, id);
      perm::AddText(keys.del, id);
    }
  }

  Json doc = Json::object();
  doc["id"] = user.id;
  doc["username"] = user.name;
  doc["permissions"] = permissions;
  doc["blackPermissions"] = black;
  doc["isSuper"] = is_super;
  doc["node"] = FilterEntriesToJson(node);
  doc["uid"] = FilterEntriesToJson(node);
  doc["department"] = DeptMapJson(own_depts);
  doc["departmentIDList"] = DeptMapJson(dept_list);
  doc["departmentIDListForNode"] = DeptMapJson(dept_for_node);
  doc["nodeInUser"] = FilterEntriesToJson(node_in_user);
  doc["onlyNode"] = only_node;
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
  if (stored_form) {
    doc["highSetting"] = user_doc.value("highSetting", Json());
    auto groups = WarningGroups(ctx, project);
    if (!groups) return Fail(groups.error());
    std::vector<FilterTableAndData> warn_entries;
    const bool matched = perm::WarningEntries(user_doc.value("warningFilter", Json()), *groups, warn_entries);
    doc["warnFilter"] = matched ? FilterEntriesToJson(MergeWarningAndTableDataFilter(node_in_user, warn_entries))
                                : doc["nodeInUser"];
  }
  // The stored and the returned document are the same decoded text.
  auto text = doc.dump();
  Json out = Json::parse(text, nullptr, false);
  if (out.is_discarded()) return Fail(Errorf("序列化数据错误"));
  return out;
}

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

Result<Json> PermissionService::GetUserInfoOld(const Ctx& ctx, std::string_view project,
                                               const entity::User& user) const {
  return Assemble(ctx, project, user, false);
}

Result<std::vector<Json>> PermissionService::RootQuery(const Ctx& ctx, std::string_view project,
                                                       const std::string& table_id, sql::QueryOption option,
                                                       bool with_text) const {
  InputParam in;
  in.project_id = std::string(project);
  in.user_id = deps_.root_user;
  in.table_id = table_id;
  if (with_text) in.query_string = option.ToJson().dump();
  in.query = std::make_shared<sql::QueryOption>(std::move(option));
  return deps_.records->Query(ctx, in);
}

}  // namespace core::tabledata
