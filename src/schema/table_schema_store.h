// The table definition store: the one component that reads and writes table definitions (rows of "table") with
// their page links ("table_dashboard") and relations ("table_relations") in a project's database. It owns the
// caches of run-time row types, builds those types from definitions and migrates the SQL tables they describe, walks
// the relation graph, and merges global warning rules into definition documents. Built once by the wiring step and
// shared; every operation takes the request context first and the project id second.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/catalog.h"
#include "entity/table.h"
#include "schema/row_type.h"
#include "schema/row_type_cache.h"
#include "sql/client.h"

namespace core::platform {
class Client;
}
namespace core::settings {
class DependencySource;
}

namespace core::schema {

// The warning rules of a project (the warning service's rule query); tests hand in a fixed answer.
class RuleSource {
 public:
  virtual ~RuleSource() = default;
  virtual Result<Json> QueryRule(const Ctx& ctx, const std::string& project_id, const Json& query) = 0;
};
// The rule query through the platform client.
std::shared_ptr<RuleSource> PlatformRules(std::shared_ptr<platform::Client> client);

// The page ids a definition carries: none when it has no page list at all.
using PageIds = std::optional<std::vector<std::string>>;
// The page ids of a definition document's "dashboard" list (each entry's "id", "" when it has none); none when the
// document has no list.
PageIds DashboardIdsOf(const Json& def_doc);

class TableSchemaStore {
 public:
  // `caches` is required: the wiring's one set, or a fresh one on the process clock (`RowTypeCaches(clock)`).
  TableSchemaStore(std::shared_ptr<sql::Client> db, std::shared_ptr<RuleSource> rules,
                   std::shared_ptr<const settings::DependencySource> dependencies,
                   std::shared_ptr<RowTypeCaches> caches);

  sql::Client& DB() const { return *db_; }
  RowTypeCaches& Caches() const { return *caches_; }

  // ---- checks ----
  // 120200027 blank id; 120200024 a character outside letters, digits, Han and ! @ $ ( ) : - _; 120200028
  // "表标识[%s]已被占用" when another definition has the id (not counted when it equals the old id).
  Status CheckID(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& old_id) const;
  // 120010002 blank title; 120010003 "名称[%s]已被占用" when another definition (inside the catalog when one with an
  // id is given) has the title.
  Status CheckTitle(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& title,
                    const entity::CatalogSchema* catalog) const;
  // The definitions the user created, then those granted by "tableFilterPermission" of the login context.
  Result<std::vector<std::string>> GetFilterIDs(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                                const Json& permission_context) const;

  // ---- reads ----
  Result<int64_t> Count(const Ctx& ctx, std::string_view project, const sql::QueryOption& q) const;
  // Rows of "table" (always with id and title), with creators and catalogs attached when projected
  // ("creator", "creator.<column>", "catalog", "catalog.<column>"). The count when asked for, else 0.
  Result<int64_t> Query(const Ctx& ctx, std::string_view project, sql::QueryOption q,
                        std::vector<entity::Table>& out) const;
  // Definition documents read through the list read form of `def`'s functions (always with id); creators, pages
  // ("dashboard", "dashboard.<column>", with "dashboardIds") and catalogs attached when projected.
  Result<int64_t> QueryDynamic(const Ctx& ctx, std::string_view project, const entity::TableSchema& def,
                               sql::QueryOption q, std::vector<Json>& out) const;
  // One row with creator, pages and catalog; an id without a row gives an empty row.
  Result<entity::Table> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // One definition document through the cached single read form of `def`.
  Result<Json> GetDynamic(const Ctx& ctx, std::string_view project, const std::string& id,
                          const entity::TableSchema& def) const;
  // The definition of `id` as the record writes and reads work from it: schema, function list, data source,
  // permission, creator, showField, id and title. A creator whose user row is gone keeps its id. Served from the
  // process's definition cache (read and stored on a miss); null when the project has no such definition.
  Result<DefinitionCache::Definition> CachedDefinition(const Ctx& ctx, std::string_view project,
                                                       const std::string& id) const;
  // CachedDefinition for several ids at once: the ids the cache misses are read in one statement. Ids without a
  // definition are left out of the answer.
  Result<std::map<std::string, DefinitionCache::Definition>> CachedDefinitions(
      const Ctx& ctx, std::string_view project, const std::vector<std::string>& ids) const;
  // Drops the project's cached definitions and department-type tables. The writes of this store call it; anything
  // else that writes rows of "table" calls it once its write is done.
  void ForgetDefinitions(std::string_view project) const;
  // The department-type definitions (function list holds "dataAuth") with id, title and schema (cached like the
  // definitions).
  Result<std::vector<entity::TableSchema>> GetDeptTypeTable(const Ctx& ctx, std::string_view project) const;
  // The functions of all the project's definitions, each once, in the order first met (cached like the
  // department-type tables): the row type of configuration reads that span every table.
  Result<std::vector<std::string>> GetAllFunctions(const Ctx& ctx, std::string_view project) const;

  // ---- writes: one transaction each, healed once on a missing database, table or column ----
  // `row`: the row value for "table" (a Record's Item, or any row the SQL store writes); null fails with 120050015.
  // `dashboards`: the page ids the definition carries, none when it carries no page list (DashboardIdsOf); a
  // carried list replaces the table's page links, an empty one removes them. The relations replace the table's
  // relation rows on update and replace only when the definition carries a schema.
  Status CreateWrap(const Ctx& ctx, std::string_view project, const sql::Item* row, const entity::TableSchema& def,
                    const PageIds& dashboards, const std::vector<entity::TableRelations>& relations) const;
  // `null_keys`: columns to set to NULL after the update (a document of column -> anything).
  Status UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id, const sql::Item* row,
                    const entity::TableSchema& def, const Json& null_keys, const PageIds& dashboards,
                    const std::vector<entity::TableRelations>& relations) const;
  Status ReplaceWrap(const Ctx& ctx, std::string_view project, const std::string& id, const sql::Item* row,
                     const entity::TableSchema& def, const PageIds& dashboards,
                     const std::vector<entity::TableRelations>& relations) const;
  Status CreateWrapTx(const Ctx& ctx, std::string_view project, const sql::Item* row, const entity::TableSchema& def,
                      const PageIds& dashboards, const std::vector<entity::TableRelations>& relations) const;
  Status UpdateWrapTx(const Ctx& ctx, std::string_view project, const std::string& id, const sql::Item* row,
                      const entity::TableSchema& def, const Json& null_keys, const PageIds& dashboards,
                      const std::vector<entity::TableRelations>& relations) const;
  Status ReplaceWrapTx(const Ctx& ctx, std::string_view project, const std::string& id, const sql::Item* row,
                       const entity::TableSchema& def, const PageIds& dashboards,
                       const std::vector<entity::TableRelations>& relations) const;

  // ---- row types of a table's own records ----
  // Builds the migration form, replaces the cached type and migrates the data table `table_name` (the id, or its
  // archive twin "<id>_@archive").
  Status ChangeTableStruct(const Ctx& ctx, std::string_view project, const std::string& table_name,
                           const entity::TableSchema& def) const;
  // The record reads' row (or list): the cached type, else the read form, built and cached.
  Result<Record> GetTableDataReadStruct(std::string_view project, const entity::TableSchema& def) const;
  Result<RecordList> GetTableDataReadStructList(std::string_view project, const entity::TableSchema& def) const;
  // The per-asset configuration reads' row (or list) of an asset's data: cached under its own key.
  Result<Record> GetTableDataEmptyStruct(std::string_view project, const entity::TableSchema& def) const;
  Result<RecordList> GetTableDataEmptyStructList(std::string_view project, const entity::TableSchema& def) const;

  // ---- row types of "table_record" ----
  // Builds the migration form, replaces the cached type and migrates `table_name` ("table_record" or
  // "table_record_archive"). `audited`: the table also gains the creator, modifier, modification and creation time
  // columns (the cached type stays the plain form).
  Status ChangeTableRecordStruct(const Ctx& ctx, std::string_view project, const std::string& table_name,
                                 const entity::TableSchema& def, bool audited = false) const;
  Result<Record> GetTableRecordEmptyStruct(std::string_view project, const entity::TableSchema& def) const;
  // Built on every call, not cached.
  Result<RecordList> GetTableRecordEmptyStructList(std::string_view project, const entity::TableSchema& def) const;
  // A row of the record map ready for writing: the function values normalised to text in place, then the map
  // decoded into the cached type (else a write form of the functions the map holds).
  Result<Record> GetExtStruct(const Ctx& ctx, std::string_view project, const std::string& table_id,
                              Json& record_map) const;

  // ---- row types of "table" ----
  // Builds the migration form, replaces the cached type and migrates "table".
  Status ChangeTableStructStruct(const Ctx& ctx, std::string_view project, const entity::TableSchema& def) const;
  Result<Record> GetTableEmptyStruct(std::string_view project, const entity::TableSchema& def) const;
  Result<RecordList> GetTableEmptyStructList(std::string_view project, const entity::TableSchema& def) const;
  // The definition service's write row from the definition map (normalised in place).
  Result<Record> GetTableStruct(std::string_view project, Json& def_map, const entity::TableSchema& def) const;
  // The record-configuration service's write row: the cached type when there is one.
  Result<Record> GetTableStructForRecord(std::string_view project, Json& def_map,
                                         const entity::TableSchema& def) const;

  // ---- relations ----
  // One row per relation property ("array"/"object" with a text relate.id) of the schema.
  static std::vector<entity::TableRelations> GetTableRelations(const entity::TableSchema& def);
  Result<std::vector<std::string>> GetChildTable(const Ctx& ctx, std::string_view project,
                                                 const std::string& table_id) const;
  Result<std::vector<std::string>> GetParentTable(const Ctx& ctx, std::string_view project,
                                                  const std::string& table_id) const;
  // {"parent": [...], "child": [...], "relateKeys": [...]}, filtered by "treeMark" or "noDept".
  Result<Json> GetTableRelationsByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                     const std::string& request_type) const;
  // {"parent": [...], "child": [...]} with each related table's id, title, device and computed blocks.
  Result<Json> GetTableRelationsByDBTag(const Ctx& ctx, std::string_view project, const std::string& table_id) const;
  // The device tables whose schema relates to the table, with id, title, schema, function, device and computed.
  Result<std::vector<Json>> GetChildDataTable(const Ctx& ctx, std::string_view project,
                                              const std::string& table_id) const;

  // ---- global warning rules ----
  // Fetches the project's rules (only when the warning service is deployed) and merges those whose range covers
  // the table into its device data points. Never fails: a failed fetch is logged.
  void MergeGlobalRule(const Ctx& ctx, Json& def_doc, const std::string& project, const std::string& table_id) const;
  // Merges rules fetched once by the caller.
  static void MergeGlobalRuleMulti(Json& def_doc, const Json& rules);

 private:
  template <class TxFn>
  Status HealWrap(const Ctx& ctx, std::string_view project, bool with_record_table, TxFn&& tx) const;
  Status LinkDashboards(sql::SimpleClient& tx, const Ctx& ctx, std::string_view project, const std::string& id,
                        const PageIds& dashboards) const;
  // The definitions of `ids` read through the list read form of all their functions (failure: `fail_code`).
  // The definition rows as the definition cache holds them (schema, functions, data source, permission, creator,
  // showField, id, title) for a filter on "id".
  Status ReadDefinitionRows(const Ctx& ctx, std::string_view project, Json filter,
                            std::vector<entity::Table>& rows) const;
  static Result<DefinitionCache::Definition> DefinitionOf(const entity::Table& row);
  Result<std::vector<Json>> ReadDeviceBlocks(const Ctx& ctx, std::string_view project,
                                             const std::vector<std::string>& ids, int64_t fail_code) const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<RuleSource> rules_;
  std::shared_ptr<const settings::DependencySource> dependencies_;
  std::shared_ptr<RowTypeCaches> caches_;
};

// The definition row normalisation of dynamic reads: "function" decoded into a list, empty standard keys removed,
// function blocks decoded from JSON text, other keys removed; with `selected`, keys outside it removed; with
// `fill`, selected functions without a value get an empty document.
Status NormalizeDefinitionRow(Json& row, const std::vector<std::string>* selected, bool fill);

}  // namespace core::schema
