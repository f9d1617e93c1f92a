// How tables relate to each other: children, parents, the one-level relation graph and the department mappings.
// Read-only, with no permission check of their own.
#include "schema/service_util.h"
#include "schema/table_schema_service.h"
#include "tabledata/table_data_store.h"

namespace core::schema {
namespace {

// Names the columns ReadDefinitions loads. A column that is not listed is not read, so a new
// definition field has to be added here before the child and parent lookups can return it.
Json EveryColumn() {
  return Json{{"id", 1},       {"title", 1},     {"schema", 1},   {"permission", 1}, {"createTime", 1},
              {"creator", 1},  {"function", 1},  {"catalog", 1},  {"defaultProperties", 1},
              {"order", 1},    {"showField", 1}, {"icon", 1},     {"draft", 1},      {"dataSource", 1},
              {"i18nProp", 1}, {"languageType", 1}};
}

}  // namespace

// Loads all ids with one query. The result follows the order of the rows, not of ids, and an
// unknown id is just absent, so callers must not pair the two lists by position. One row that
// cannot be decoded fails the whole call.
Result<std::vector<Json>> TableSchemaService::ReadDefinitions(const Ctx& ctx, std::string_view project,
                                                              const std::vector<std::string>& ids) const {
  std::vector<Json> out;
  // Returns before the query, so a table without children or parents costs no second read and
  // nothing depends on how an empty id list would filter.
  if (ids.empty()) return out;
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  q.project = EveryColumn();
  std::vector<entity::Table> rows;
  if (auto n = deps_.store->Query(ctx, project, q, rows); !n) return Fail(n.error());
  for (const auto& r : rows) {
    entity::TableSchema form;
    if (auto st = form.FromEntity(r); !st) return Fail(st.error());
    out.push_back(form.ToJson());
  }
  return out;
}

Result<std::vector<Json>> TableSchemaService::GetChildTable(const Ctx& ctx, std::string_view project,
                                                            const std::string& id) const {
  // The store yields ids only; the full definitions come from a second read, so a child deleted in
  // between is left out instead of causing an error.
  auto ids = deps_.store->GetChildTable(ctx, project, id);
  if (!ids) return Fail(ids.error());
  return ReadDefinitions(ctx, project, *ids);
}

Result<std::vector<Json>> TableSchemaService::GetParentTable(const Ctx& ctx, std::string_view project,
                                                             const std::string& id) const {
  // Same two steps as GetChildTable, in the other direction.
  auto ids = deps_.store->GetParentTable(ctx, project, id);
  if (!ids) return Fail(ids.error());
  return ReadDefinitions(ctx, project, *ids);
}

Result<Json> TableSchemaService::GetTableRelations(const Ctx& ctx, std::string_view project, const std::string& id,
                                                   const std::string& type) const {
  return deps_.store->GetTableRelationsByDB(ctx, project, id, type);
}

Result<Json> TableSchemaService::GetTableRelationsTag(const Ctx& ctx, std::string_view project,
                                                      const std::string& id) const {
  return deps_.store->GetTableRelationsByDBTag(ctx, project, id);
}

Result<Json> TableSchemaService::GetTableDeptRelations(const Ctx& ctx, std::string_view project,
                                                       const std::vector<std::string>& ids) const {
  Json out = Json::array();
  std::vector<entity::TableSchema> defs;
  // With no ids the query is skipped and the result is an empty array, though the department
  // tables are still read and a failure there is still reported.
  if (!ids.empty()) {
    sql::QueryOption q;
    q.filter = Json{{"id", ids}};
    q.project = Json{{"schema", 1}};
    std::vector<entity::Table> rows;
    if (auto n = deps_.store->Query(ctx, project, q, rows); !n) return Fail(n.error());
    for (const auto& r : rows) {
      entity::TableSchema form;
      if (auto st = form.FromEntity(r); !st) return Fail(st.error());
      defs.push_back(std::move(form));
    }
  }
  // Read once per call, not once per table.
  auto dept_tables = deps_.store->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());
  // The set holds the ids of all department tables; the mapping below checks each definition
  // against it.
  tabledata::DeptTableSet set;
  for (const auto& d : *dept_tables) set[d.id] = true;
  for (const auto& def : defs) {
    Json data = Json::object();
    for (const auto& [table, key] : tabledata::TableDataStore::GetNewDeptIDTableDeptFieldMap(def, set)) {
      data[table] = key;
    }
    // Every definition gets an entry, even without department mappings; its data is then an empty
    // object. A single mapping from table "d1" to key "k" gives data {"d1":"k"}.
    out.push_back(Json{{"table", def.id}, {"data", std::move(data)}});
  }
  return out;
}

}  // namespace core::schema
