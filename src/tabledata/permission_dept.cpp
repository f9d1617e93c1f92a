// Record filters granted by departments and users through their management scopes, and the record filter computed
// from the stored settings for a user without a login permission context.
#include "entity/dept.h"
#include "entity/tree_walk.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/permission_service.h"
#include "tabledata/permission_util.h"
#include "util/json_text.h"

namespace core::tabledata {

using perm::Text;

namespace {
// Stored settings are compared with these exact texts. A setting with any other selectType takes
// the last branch of AnalyzeFilterDataSettingOld and grants the whole table, so changing a text
// here would widen settings already saved.
constexpr const char* kRangeDefinition = "范围定义";
constexpr const char* kRecordSelection = "记录选择";
}  // namespace

void PermissionService::AnalyzeFilterDataSetting(const Json& table_setting, const Json& table_data_setting,
                                                 std::vector<FilterTableAndData>& list) {
  perm::OwnEntries(table_setting, table_data_setting, list);
}

// Turns each data setting into a grant appended to list; what the list held before stays, and
// entries are not joined, so two range settings for t1 give two entries for t1. A value that is no
// array grants nothing. When a query fails, the entries appended up to then remain in list, so
// callers must drop it on error.
Status PermissionService::AnalyzeFilterDataSettingOld(const Ctx& ctx, std::string_view project,
                                                      const Json& data_setting,
                                                      std::vector<FilterTableAndData>& list) const {
  if (!data_setting.is_array()) return Ok();
  for (const auto& d : data_setting) {
    if (!d.is_object()) continue;
    const std::string table_id = Text(d.value("table", Json::object()), "id");
    const std::string type = Text(d, "selectType");
    if (type == kRangeDefinition) {
      const Json query = d.value("query", Json());
      // A range without conditions means the whole table:
      // {"table":{"id":"t1"},"selectType":"范围定义","query":{}} gives an entry for t1 with all set.
      if (!query.is_object() || query.empty()) {
        list.push_back(FilterTableAndData{table_id, nullptr, true});
        continue;
      }
      auto option = sql::QueryOption::FromJson(query);
      if (!option) return Fail(option.error());
      auto records = RootQuery(ctx, project, table_id, std::move(*option), true);
      if (!records) return Fail(records.error());
      // The range is resolved to ids now, so later records that would match are not covered by
      // this entry. A query that matches nothing gives an empty id list with all false, which
      // differs from the whole-table grant above.
      Json ids = Json::array();
      for (const auto& r : *records) {
        if (r.is_object() && r.contains("id") && !r["id"].is_null()) ids.push_back(r["id"]);
      }
      list.push_back(FilterTableAndData{table_id, std::move(ids), false});
    } else if (type == kRecordSelection) {
      // OwnEntries expects a list of settings, so this single one is wrapped in an array, with
      // null for the table setting that does not exist here.
      perm::OwnEntries(Json(), Json::array({d}), list);
    } else {
      list.push_back(FilterTableAndData{table_id, nullptr, true});
    }
  }
  return Ok();
}

// An empty table name leads to the department store, where grants sit in dataSetting; otherwise
// the departments are records of the named table and carry their grants in two setting fields. Ids
// that are no array are replaced by an empty array.
Result<std::vector<FilterTableAndData>> PermissionService::QueryTableDataDeptByDept(const Ctx& ctx,
                                                                                    std::string_view project,
                                                                                    const std::string& table_id,
                                                                                    const Json& ids) const {
  if (table_id.empty()) return QueryTableDataDeptByDeptOld(ctx, project, ids);
  sql::QueryOption q;
  q.filter = Json{{"id", ids.is_array() ? ids : Json::array()}};
  q.project = Json{{"id", 1}, {"tableSetting", 1}, {"tableDataSetting", 1}};
  // The ids come from the request body as arbitrary JSON, so the depth of the filter is checked
  // before it reaches the query.
  if (auto st = q.CheckDepth(); !st) return Fail(st.error());
  auto records = RootQuery(ctx, project, table_id, std::move(q), true);
  if (!records) return Fail(records.error());
  std::vector<FilterTableAndData> out;
  for (const auto& rec : *records) {
    if (!rec.is_object()) continue;
    perm::OwnEntries(rec.value("tableSetting", Json()), rec.value("tableDataSetting", Json()), out);
  }
  return out;
}

// Collects the grants of all departments found into one list. Ids without a row add nothing,
// whereas one department whose settings cannot be resolved fails the whole call under
// kCodeDeptSetting.
Result<std::vector<FilterTableAndData>> PermissionService::QueryTableDataDeptByDeptOld(const Ctx& ctx,
                                                                                       std::string_view project,
                                                                                       const Json& ids) const {
  sql::QueryOption q;
  q.filter = Json{{"id", ids.is_array() ? ids : Json::array()}};
  if (auto st = q.CheckDepth(); !st) return Fail(st.error());
  std::vector<sql::Row> rows;
  auto n = deps_.db->FindFilter(ctx, project, entity::Dept::TableName(), q, sql::Dest(rows));
  if (!n) return Fail(n.error());
  std::vector<FilterTableAndData> out;
  for (const auto& r : rows) {
    entity::Dept row;
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    entity::DeptSchema d;
    if (auto st = d.FromEntity(row); !st) return Fail(st.error());
    if (auto st = AnalyzeFilterDataSettingOld(ctx, project, d.ToJson().value("dataSetting", Json()), out); !st) {
      return Fail(Wrap400Err(st.error(), kCodeDeptSetting));
    }
  }
  return out;
}

// Gathers only the grants written on the user rows themselves; department links and only_node play
// no part. An id without a row adds nothing.
Result<std::vector<FilterTableAndData>> PermissionService::QueryTableDataUserByUser(
    const Ctx& ctx, std::string_view project, const std::vector<std::string>& ids) const {
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  std::vector<sql::Row> rows;
  auto n = deps_.db->FindFilter(ctx, project, entity::User::TableName(), q, sql::Dest(rows));
  if (!n) return Fail(n.error());
  std::vector<FilterTableAndData> out;
  for (const auto& r : rows) {
    entity::User row;
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    entity::UserSchema u;
    if (auto st = u.FromEntity(row); !st) return Fail(st.error());
    const Json doc = u.ToJson();
    perm::OwnEntries(doc.value("tableSetting", Json()), doc.value("tableDataSetting", Json()), out);
  }
  return out;
}

// Lists the tables as the root user sees them, so the result does not depend on the user whose
// grants are being computed. The first definition that cannot be decoded ends the call.
Result<std::vector<entity::TableSchema>> PermissionService::TablesOfRoot(const Ctx& ctx,
                                                                        std::string_view project) const {
  sql::QueryOption q;
  q.project = Json{{"id", 1}, {"schema", 1}};
  auto page = QueryTableSchema(ctx, project, deps_.root_user, std::move(q));
  if (!page) return Fail(page.error());
  std::vector<entity::TableSchema> out;
  for (const auto& m : page->tables) {
    entity::TableSchema def;
    if (auto st = def.FromJson(m); !st) return Fail(st.error());
    out.push_back(std::move(def));
  }
  return out;
}

// The ids of the records of a table whose department fields are all empty, in read order.
Result<std::vector<FilterTableAndData>> PermissionService::RecordsWithoutDept(
    const Ctx& ctx, std::string_view project, const std::string& table_id,
    const std::vector<std::string>& fields) const {
  // Expects at least one field: with an empty list the test below would hold for every record and
  // the whole table would be returned. AddTablesWithoutDept deals with that case before it calls.
  sql::QueryOption q;
  Json proj = Json::object();
  for (const auto& f : fields) proj[f] = 1;
  q.project = proj;
  auto records = RootQuery(ctx, project, table_id, std::move(q), false);
  if (!records) return Fail(records.error());
  Json ids = Json::array();
  for (const auto& rec : *records) {
    if (!rec.is_object() || !rec.contains("id") || rec["id"].is_null()) continue;
    bool none = true;
    // All fields must be empty. With fields a and b, a record that has only b set belongs to a
    // department and is left out.
    for (const auto& f : fields) none = none && perm::EmptyDeptValue(rec, f);
    if (none) ids.push_back(rec["id"]);
  }
  return std::vector<FilterTableAndData>{FilterTableAndData{table_id, std::move(ids), false}};
}

// Tables without department fields become visible whole and records without department visible in every table.
// `dept_type_fields`: the fields relating to department-type tables (the login build); otherwise the property
// relating to the department store (the computation from stored settings).
Status PermissionService::AddTablesWithoutDept(const Ctx& ctx, std::string_view project,
                                               std::vector<FilterTableAndData>& list, bool dept_type_fields,
                                               const std::vector<entity::TableSchema>& dept_tables) const {
  // Changes list in place, table by table. A table already granted whole stays as it is, one
  // without department fields becomes whole, and one with such fields gains the ids of its records
  // without department. If a read fails, the tables handled before it have already been changed.
  auto tables = TablesOfRoot(ctx, project);
  if (!tables) return Fail(tables.error());
  std::map<std::string, bool> dept_set;
  for (const auto& t : dept_tables) dept_set[t.id] = true;
  for (const auto& t : *tables) {
    std::vector<std::string> fields;
    if (dept_type_fields) {
      for (const auto& [f, target] : perm::DeptRelationFields(t, dept_set)) fields.push_back(f);
    } else if (auto f = perm::DeptStoreField(t); !f.empty()) {
      fields.push_back(f);
    }
    // Looked up anew for each table because push_back may invalidate iterators into list; after an
    // append in this round e is not used again.
    auto e = std::find_if(list.begin(), list.end(), [&](const FilterTableAndData& x) { return x.table_id == t.id; });
    // A whole-table grant already covers the records without department, so their read is saved.
    if (e != list.end() && e->all) continue;
    if (fields.empty()) {
      if (e != list.end()) {
        e->all = true;
      } else {
        list.push_back(FilterTableAndData{t.id, nullptr, true});
      }
      continue;
    }
    auto without = RecordsWithoutDept(ctx, project, t.id, fields);
    if (!without) return Fail(without.error());
    // This refers into without, so it must not be used once the entry has been moved into the
    // list.
    const Json& ids = without->front().data;
    if (e != list.end()) {
      // The ids join the existing grant: with records 1 and 2 granted and record 5 lacking a
      // department, the entry covers 1, 2 and 5.
      for (const auto& id : ids) perm::AddId(e->data, id);
    } else if (!dept_type_fields || !ids.empty()) {
      // Without a grant of its own the table still gets its entry from the stored settings, even an empty one.
      list.push_back(std::move(without->front()));
    }
  }
  return Ok();
}

// Computes the grants straight from the user, link and department rows, without the login context.
// The user's own grants come first and those of his departments are merged in afterwards. Tables
// without department are left to the two callers, which add them only when only_node is not set.
Result<PermissionService::OldParts> PermissionService::OldMerged(const Ctx& ctx, std::string_view project,
                                                                 const std::string& user_id,
                                                                 bool stop_without_links) const {
  OldParts out;
  sql::QueryOption uq;
  uq.filter = Json{{"id", user_id}};
  std::vector<sql::Row> urows;
  auto un = deps_.db->FindFilter(ctx, project, entity::User::TableName(), uq, sql::Dest(urows));
  if (!un) return Fail(un.error());
  entity::User user;
  // A missing user row is not an error. The own grants then stay empty, but department links
  // stored under the id are still followed.
  if (!urows.empty()) {
    if (auto st = user.FromRow(urows.front()); !st) return Fail(st.error());
  }

  sql::QueryOption lq;
  lq.filter = Json{{"userId", user_id}};
  std::vector<sql::Row> lrows;
  auto ln = deps_.db->FindFilter(ctx, project, entity::UserDept::TableName(), lq, sql::Dest(lrows));
  if (!ln) return Fail(ln.error());
  std::vector<std::string> linked;
  for (const auto& r : lrows) {
    entity::UserDept d;
    if (auto st = d.FromRow(r); !st) return Fail(st.error());
    linked.push_back(d.dept_id);
  }
  out.has_links = !linked.empty();
  // Leaves before the user's own settings are read, so the list is empty here even for a user who
  // has grants of his own.
  if (stop_without_links && !out.has_links) return out;
  if (!linked.empty()) {
    auto widened = entity::RecursionFindAssetByDept(ctx, project, *deps_.db, linked);
    if (!widened) return Fail(Wrap400Err(widened.error(), kCodeDeptWalk));
    out.departments = std::move(*widened);
  }

  // Collected apart from out.list so that only_node can leave them out. They are resolved before
  // that flag is looked at, so a faulty department setting fails the call for such a user too.
  std::vector<FilterTableAndData> dept_entries;
  if (!out.departments.empty()) {
    sql::QueryOption dq;
    dq.filter = Json{{"id", out.departments}};
    std::vector<sql::Row> drows;
    auto dn = deps_.db->FindFilter(ctx, project, entity::Dept::TableName(), dq, sql::Dest(drows));
    if (!dn) return Fail(dn.error());
    for (const auto& r : drows) {
      entity::Dept row;
      if (auto st = row.FromRow(r); !st) return Fail(st.error());
      entity::DeptSchema d;
      if (auto st = d.FromEntity(row); !st) return Fail(st.error());
      if (auto st = AnalyzeFilterDataSettingOld(ctx, project, d.ToJson().value("dataSetting", Json()), dept_entries);
          !st) {
        return Fail(Wrap400Err(st.error(), kCodeDeptSetting));
      }
    }
  }

  if (!urows.empty()) {
    entity::UserSchema form;
    if (auto st = form.FromEntity(user); !st) return Fail(st.error());
    out.user_doc = form.ToJson();
    perm::OwnEntries(out.user_doc.value("tableSetting", Json()), out.user_doc.value("tableDataSetting", Json()),
                     out.list);
  }
  out.only_node = user.only_node.value_or(false);
  if (out.only_node) return out;
  // A grant for a table not yet listed is appended and takes part in later rounds. With an own
  // entry for t1 and department grants t1, t2 and t2, the first merges into t1, the second is
  // appended and the third merges into it.
  for (const auto& g : dept_entries) {
    bool found = false;
    for (auto& e : out.list) {
      if (e.table_id != g.table_id) continue;
      found = true;
      perm::MergeInto(e, g);
    }
    if (!found) out.list.push_back(g);
  }
  return out;
}

// Passes false and no department tables to AddTablesWithoutDept, which then goes by the field
// relating to the department store. A user limited to his own records gets his list before that
// step.
Result<std::vector<FilterTableAndData>> PermissionService::GetFilterIDsOld(const Ctx& ctx, std::string_view project,
                                                                           const std::string& user_id) const {
  auto parts = OldMerged(ctx, project, user_id, false);
  if (!parts) return Fail(parts.error());
  if (parts->only_node) return std::move(parts->list);
  if (auto st = AddTablesWithoutDept(ctx, project, parts->list, false, {}); !st) return Fail(st.error());
  return std::move(parts->list);
}

// Returns the widened departments together with the filter. Without a department link both stay
// empty, even if the user has own grants; GetFilterIDsOld would return those.
Result<FilterWithDeptList> PermissionService::GetFilterIDsWithDept(const Ctx& ctx, std::string_view project,
                                                                   const std::string& user_id) const {
  auto parts = OldMerged(ctx, project, user_id, true);
  if (!parts) return Fail(parts.error());
  FilterWithDeptList out;
  if (!parts->has_links) return out;
  out.departments = parts->departments;
  if (!parts->only_node) {
    if (auto st = AddTablesWithoutDept(ctx, project, parts->list, false, {}); !st) return Fail(st.error());
  }
  out.filter = std::move(parts->list);
  return out;
}

}  // namespace core::tabledata
