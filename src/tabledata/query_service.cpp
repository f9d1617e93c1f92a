// The record query in its fixed order of steps: collection, defaults, the caller's projection, the table check,
// the column descriptors, the definition, the permission step, the digest, then one of four roads (empty,
// data-source, grouped, plain) and the shaping of the plain road. Also the raw read for services.
#include <algorithm>

#include "cache/caches.h"
#include "entity/permission.h"
#include "frame/base/codes.h"
#include "frame/log/log.h"
#include "schema/table_schema_store.h"
#include "sql/time_words.h"
#include "tabledata/page_text.h"
#include "tabledata/table_data_service.h"
#include "user/caller_admin.h"
#include "util/filter_build.h"
#include "util/json_text.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tabledata {

namespace {

constexpr const char* kFocusTable = "table_data_focus";

bool HasFunction(const entity::TableSchema& def, std::string_view name) {
  return def.function && std::find(def.function->begin(), def.function->end(), name) != def.function->end();
}

// A restricted caller while the permission services are not wired: refused, never served as unrestricted.
Error NoPermissionSource() {
  return WithKind(NewResponse(400, 400, Json(), "权限服务未就绪,无法判断用户的数据权限"), ErrorKind::kUnavailable);
}

struct DefinitionRead {
  schema::DefinitionCache::Definition def;  // shared with the kept definitions, never copied per read
  DeptTableSet dept_tables;
  bool has_department = false;  // a department-type table has the id "department"
};

// The table check, the definition and the department-type tables, from the definitions this process keeps (a
// page costs no round trip for them while they are fresh). A missing definition fails as the table check does
// (400 / 120010007).
Result<DefinitionRead> ReadDefinitionAndDepts(const Ctx& ctx, const schema::TableSchemaStore& tables,
                                              std::string_view project, const std::string& table_id) {
  if (table_id.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return Fail(New400Response(kCodeTableIdEmpty, "表id为空"));
  }
  auto def = tables.CachedDefinition(ctx, project, table_id);
  if (!def) return Fail(def.error());
  if (!*def) {
    return Fail(New400ErrResponse(kCodeTableMissing, Json{{"id", table_id}}, fmt::format("表ID {} 不存在", table_id)));
  }
  auto depts = tables.GetDeptTypeTable(ctx, project);
  if (!depts) return Fail(depts.error());
  DefinitionRead out;
  for (const auto& t : *depts) {
    out.dept_tables[t.id] = true;
    if (t.id == "department") out.has_department = true;
  }
  out.def = *def;
  return out;
}

// The defaults of a query: an object filter and projection, and (when it neither sorts nor groups) the newest
// records first.
void ApplyQueryDefaults(sql::QueryOption& q) {
  if (!q.filter.is_object()) q.filter = Json::object();
  if (!q.project.is_object()) q.project = Json::object();
  if (q.sort.empty() && (q.group_fields.is_null() || q.group_fields.empty()) &&
      (q.group_by.is_null() || q.group_by.empty())) {
    // The id breaks ties: records sharing a creation time would otherwise move between pages read by position.
    q.sort = sql::SortMap{{"createTime_default", -1}, {"id", 1}};
  }
}

// The parent-link fields added to the projection; answers those the caller did not ask for.
std::vector<std::string> ProjectParentFields(sql::QueryOption& q, const std::map<std::string, std::string>& parents) {
  std::vector<std::string> parents_read_only;
  for (const auto& [field, table] : parents) {
    if (q.project.contains(field)) continue;
    q.project[field] = 1;
    parents_read_only.push_back(field);
  }
  return parents_read_only;
}

// A device table's "focus" condition becomes the ids of the records the user marked so; false when he marked none.
Result<bool> NarrowToFocused(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& user_id,
                             const entity::TableSchema& def, sql::QueryOption& q) {
  sql::QueryOption fq;
  fq.filter = Json{{"userId", user_id}, {"focus", q.filter["focus"]}, {"tableId", def.id}};
  std::vector<sql::Row> rows;
  auto n = db.FindFilter(ctx, project, kFocusTable, fq, sql::Dest(rows));
  if (!n && !Is(n.error(), ErrorKind::kNotFound)) return Fail(n.error());
  if (rows.empty()) return false;
  Json ids = Json::array();
  for (const auto& r : rows) {
    if (r.contains("tableDataId")) ids.push_back(r["tableDataId"]);
  }
  util::RelateFieldQueryToTableDataQueryOr(q.filter, Json::array({Json{{"id", ids}}}));
  q.filter.erase("focus");
  return true;
}

// The ids the records carry, in their order.
std::vector<Json> RecordIdsOf(const std::vector<Json>& records) {
  std::vector<Json> ids;
  ids.reserve(records.size());
  for (const auto& r : records) {
    if (r.is_object() && r.contains("id") && !r["id"].is_null()) ids.push_back(r["id"]);
  }
  return ids;
}

}  // namespace

Result<TableGrant> PermissionSource::GetTableGrant(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                                  const std::string& table_id) const {
  auto granted = GetFilterIDs(ctx, project, user_id);
  if (!granted) return Fail(granted.error());
  TableGrant g;
  auto entry = std::find_if(granted->begin(), granted->end(),
                            [&](const FilterTableAndData& f) { return f.table_id == table_id; });
  if (entry == granted->end()) return g;
  g.found = true;
  g.all = entry->all;
  if (!g.all) {
    g.ids = std::make_shared<const sql::TextList>(entry->data.is_array() ? util::InterfaceListToStringList(entry->data)
                                                                         : std::vector<std::string>{});
  }
  return g;
}

TableDataService::TableDataService(TableDataDeps deps) : d_(std::move(deps)) {
  d_.clock = RequireClock(std::move(d_.clock), "tabledata::TableDataService");
  d_.callers = user::CallerViewOr(d_.callers, d_.db, d_.caches, d_.root_user);
}

Result<bool> TableDataService::IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  return user::RootOrAdminOf(d_.callers, ctx, project, user_id);
}

Result<std::optional<entity::TableSchema>> TableDataService::ReadDefinition(const Ctx& ctx, std::string_view project,
                                                                            const std::string& table_id) const {
  sql::QueryOption q;
  q.filter = Json{{"id", table_id}};
  q.project = Json{{"schema", 1}, {"permission", 1}, {"function", 1}, {"showField", 1}, {"dataSource", 1}};
  std::vector<entity::Table> rows;
  auto n = d_.tables->Query(ctx, project, q, rows);
  if (!n) return Fail(n.error());
  if (rows.empty()) return std::optional<entity::TableSchema>();
  entity::TableSchema def;
  if (auto st = def.FromEntity(rows.front()); !st) return Fail(st.error());
  return std::optional<entity::TableSchema>(std::move(def));
}

Result<DeptTableSet> TableDataService::DeptTables(const Ctx& ctx, std::string_view project,
                                                  bool* has_department) const {
  auto tables = d_.tables->GetDeptTypeTable(ctx, project);
  if (!tables) return Fail(tables.error());
  DeptTableSet set;
  *has_department = false;
  for (const auto& t : *tables) {
    set[t.id] = true;
    if (t.id == "department") *has_department = true;
  }
  return set;
}

Result<TableDataService::Access> TableDataService::PermissionStep(const Ctx& ctx, std::string_view project,
                                                                  const std::string& user_id,
                                                                  const entity::TableSchema& def,
                                                                  const std::string& query_text,
                                                                  sql::QueryOption* query) const {
  Access a;
  if (!d_.root_user.empty() && user_id == d_.root_user) return a;
  auto admin = IsAdmin(ctx, project, user_id);
  if (!admin) return Fail(admin.error());
  if (*admin) return a;

  a.restricted = true;
  a.grant.restricted = true;
  if (!d_.permissions) return Fail(NoPermissionSource());
  auto info = d_.permissions->GetCurrentUserInfo(ctx, project, user_id);
  if (!info) return Fail(info.error());
  a.user_info = std::move(*info);

  if (!def.permission.is_null()) {
    auto narrowed = d_.permissions->FilterPermissionDataSQLV2(ctx, project, query_text, a.user_info,
                                                              Json::array({def.permission}), "view");
    if (!narrowed) return Fail(narrowed.error());
    if (narrowed->is_object() && narrowed->contains("filter") && !(*narrowed)["filter"].is_null()) {
      const Json& f = (*narrowed)["filter"];
      if (query != nullptr) query->filter = f.is_object() ? f : Json::object();
      // The view entry's creator conditions, for answers that do not come from SQL.
      if (f.is_object() && f.contains("$or") && f["$or"].is_array()) a.grant.creator_conditions = f["$or"];
    }
  }

  // The granted ids hold together with the filter: the option carries the list (built once, not turned into a
  // document), the filter takes the shape that adding it as an "$and" item gives. A read that does not go to SQL
  // (no option) filters the answer by them.
  auto merge = [&](std::shared_ptr<const sql::TextList> ids) {
    if (query != nullptr) {
      util::PrepareIDQuery(query->filter, "and");
      query->id_in = std::move(ids);
    } else {
      a.grant.ids = ids->Texts();
    }
  };

  if (HasFunction(def, "dataAuth")) {
    std::vector<std::string> ids;
    if (a.user_info.is_object() && a.user_info.contains("departmentIDList")) {
      const Json& lists = a.user_info["departmentIDList"];
      if (lists.is_object() && lists.contains(def.id) && lists[def.id].is_array()) {
        ids = util::InterfaceListToStringList(lists[def.id]);
      }
    }
    if (ids.empty()) {
      a.empty = true;
      return a;
    }
    merge(std::make_shared<const sql::TextList>(std::move(ids)));
    return a;
  }

  auto granted = d_.permissions->GetTableGrant(ctx, project, user_id, def.id);
  if (!granted) return Fail(granted.error());
  if (!granted->found) {
    a.empty = true;
    return a;
  }
  if (granted->all) return a;
  if (!granted->ids || granted->ids->empty()) {
    a.empty = true;
    return a;
  }
  merge(std::move(granted->ids));
  return a;
}

Result<TableDataService::Page> TableDataService::Query(const Ctx& ctx, InputParam& in, bool as_text) const {
  Page empty;
  if (!in.query) in.query = std::make_shared<sql::QueryOption>();
  sql::QueryOption& q = *in.query;
  const std::string& project = in.project_id;

  // Collection.
  const std::string collection = in.IsArchive() ? ArchiveTable(in.table_id) : in.table_id;
  // Defaults.
  ApplyQueryDefaults(q);
  if (auto st = q.CheckDepth(); !st) return Fail(st.error());
  // The caller's projection as sent, before anything is added to it.
  const Json query_project_origin = q.project;

  // 4-7. Table check, definition and its column descriptors: one read serves all three (the descriptors come from
  // the schema alone), and brings the department-type tables that shaping needs. Relation group columns are looked
  // at by the grouped road only.
  auto def_read = ReadDefinitionAndDepts(ctx, *d_.tables, project, in.table_id);
  if (!def_read) return Fail(def_read.error());
  const entity::TableSchema& def = *def_read->def;
  const ColumnMap column_map = ColumnMapOf(def);
  const ColumnMap* cols = &column_map;

  // Permission step. The data-source road never sends the narrowed filter, so it asks for the pure view
  // conditions instead and applies them to the interface's answer.
  const bool data_source = ServedByDataSource(def, "getMany");
  auto access = PermissionStep(ctx, project, in.user_id, def, data_source ? std::string() : in.query_string,
                               data_source ? nullptr : &q);
  if (!access) return Fail(access.error());
  if (access->empty) return empty;

  // Digest.
  QueryDigest digest = DigestDefinition(def, q.filter);

  // Data-source road.
  if (data_source) {
    auto page = QueryDataSource(ctx, d_.data_interfaces.get(), project, def, in.query_string, access->grant);
    if (!page) return Fail(page.error());
    return Page{page->count, std::move(page->records)};
  }

  // Display fields and flags. The parent-link fields are read too: every record's "_parent" is built from
  // them, and a read without them would answer every record as having no parent. Those the caller did not ask
  // for leave the records again after shaping.
  for (const auto& f : digest.display_fields) q.project[f] = 1;
  const auto parent_fields = TableDataStore::GetParentRecordFieldMap(def);
  std::vector<std::string> parents_read_only = ProjectParentFields(q, parent_fields);
  bool has_focus = q.project.contains("focus");
  const bool is_device = HasFunction(def, "device");

  // Focus filter, then projection completion and filter normalisation.
  if (is_device && q.filter.contains("focus")) {
    auto any = NarrowToFocused(ctx, *d_.db, project, in.user_id, def, q);
    if (!any) return Fail(any.error());
    if (!*any) return empty;
    has_focus = true;
  }
  if (auto st = NormalizeQuery(q, digest, *cols); !st) return Fail(st.error());
  // Time words.
  if (!q.filter.empty()) sql::FormatDynamicTimeRangeMap(q.filter, ColumnMapJson(*cols), util::Now(*d_.clock));

  // Grouped road: the store's groups.
  if (q.Groups() || (q.group_fields.is_object() && !q.group_fields.empty())) {
    return QueryGrouped(ctx,
                        GroupInputs{.project = project,
                                    .collection = collection,
                                    .def = &def,
                                    .digest = &digest,
                                    .cols = cols,
                                    .query_project_origin = &query_project_origin},
                        q);
  }

  // Plain road.
  ShapeInputs shape{.project = project,
                    .user_id = in.user_id,
                    .table_id = in.table_id,
                    .collection = collection,
                    .def = &def,
                    .digest = &digest,
                    .cols = &*cols,
                    .query_project_origin = &query_project_origin,
                    .restricted = access->restricted,
                    .has_focus = has_focus,
                    .is_device = is_device};
  shape.parents = parent_fields;
  shape.has_department_table = def_read->has_department;
  shape.dept_fields = TableDataStore::GetNewTableDeptFieldMap(def, def_read->dept_tables);
  shape.dept_table_fields = TableDataStore::GetNewDeptIDTableDeptFieldMap(def, def_read->dept_tables);
  shape.read_only = std::move(parents_read_only);
  if (q.project.contains("_department")) {
    q.project.erase("_department");
    for (const auto& [field, table] : shape.dept_fields) q.project[field] = 1;
  }
  if (log::Logger::Enabled(log::Level::kDebug)) log::WithContext(ctx).Debug("查询检测: {} {}", project, collection);

  // Store query.
  Page page;
  schema::RowPage rows;
  // The option is not read again: handed over, so that the granted id list is not copied once more. Shaping drops
  // zero times: the times a record has no value for are not made.
  auto n = d_.records->QueryPage(ctx, project, collection, std::move(q), digest.relate_mapping, def, rows, false);
  if (!n) return Fail(n.error());
  page.count = *n;
  // Shaping; straight into the reply's text when nothing follows it, else into the documents the per-asset
  // settings go into.
  if (as_text && !def.function) {
    if (auto st = ShapeRows(ctx, shape, rows, &page.text, nullptr); !st) return Fail(st.error());
    return page;
  }
  if (auto st = ShapeRows(ctx, shape, rows, nullptr, &page.records); !st) return Fail(st.error());
  // Per-asset settings, which only a table with functions has.
  if (!def.function || page.records.empty()) return page;
  const std::vector<Json> ids = RecordIdsOf(page.records);
  if (auto st = GetTableRecordField(ctx, project, in.archive, def, query_project_origin, ids, page.records); !st) {
    return Fail(st.error());
  }
  return page;
}

Result<TableDataService::Page> TableDataService::QueryByTableId(const Ctx& ctx, InputParam& in) const {
  if (in.table_id.empty()) return Fail(New400Response(kCodeTableIdEmpty, "表id为空"));
  auto row = d_.tables->Get(ctx, in.project_id, in.table_id);
  if (!row) return Fail(row.error());
  if (row->id.empty()) return Fail(errs::NotFound());
  in.table_id = row->id;
  return Query(ctx, in);
}

Result<std::string> TableDataService::QueryByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                                const sql::QueryOption& query) const {
  if (auto st = query.CheckDepth(); !st) return Fail(st.error());
  // The definitions this process keeps give the columns (no round trip while they are fresh); a table without one
  // is read from the store as before, and answers as it always did.
  auto cached = d_.tables->CachedDefinition(ctx, project, table_id);
  if (!cached) return Fail(cached.error());
  entity::TableSchema read;
  const entity::TableSchema* def = cached->get();
  if (!def) {
    auto row = d_.tables->Get(ctx, project, table_id);
    if (!row) return Fail(row.error());
    if (auto st = read.FromEntity(*row); !st) return Fail(st.error());
    def = &read;
  }
  auto list = d_.records->GetTableEmptyStructList(project, *def);
  if (!list) return Fail(list.error());
  // Formed into one flat page, the same members each row's document would hold: written from the driver's answer
  // where it keeps one, else from the grid the read filled.
  sql::RowGrid grid;
  std::unique_ptr<sql::Cells> cells;
  auto n = d_.db->FindFilter(ctx, project, table_id, query, sql::Dest(grid, &list->type->Model(), &cells));
  if (!n) return Fail(n.error());
  std::string text;
  if (cells) {
    if (auto st = PageText::AppendCells(text, list->type, *cells, true); !st) return Fail(st.error());
    return text;
  }
  auto page = list->type->TakePage(std::move(grid), true);
  if (!page) return Fail(page.error());
  PageText::Append(text, *page);
  return text;
}

}  // namespace core::tabledata
