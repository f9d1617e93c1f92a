// The per-asset configuration records ("table_record", archive twin "table_record_archive"): one row per asset with
// the ids of its table definition and of the asset and one JSON text column per function of the definition. The
// store reads and writes them through the run-time row types of the definition store, reads the asset and the
// users' focus rows beside them, and merges the project's global warning rules into a record's data points.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}
namespace core::schema {
class TableSchemaStore;
class RuleSource;
}  // namespace core::schema
namespace core::settings {
class DependencySource;
}

namespace core::record {

struct TableRecordStoreDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  // The warning service's rules and the platform's dependency list; either null: no global rule is merged.
  std::shared_ptr<schema::RuleSource> rules;
  std::shared_ptr<const settings::DependencySource> dependencies;
};

class TableRecordStore {
 public:
  explicit TableRecordStore(TableRecordStoreDeps deps);

  const schema::TableSchemaStore& Tables() const { return *d_.tables; }

  // Ok unless the table or asset id is blank (120220016, 120220017) or another live record than `record_id` holds
  // the pair (120220031).
  Status CheckTableNode(const Ctx& ctx, std::string_view project, const std::string& record_id,
                        const std::string& table_id, const std::string& asset_id) const;
  // Rows of the live table, or of the archive when `archive` is exactly "true", matching the option's filter.
  Result<int64_t> Count(const Ctx& ctx, std::string_view project, const std::string& archive,
                        const sql::QueryOption& query) const;
  // The record object of `id`, read through the row type of `def`'s functions. With a function list on `def`,
  // "tableData" becomes the asset row (from the archive twin for the archive) and "tableInfo" the definition. An id
  // without a row answers {"id": ""}.
  Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& archive, const std::string& id,
                   const entity::TableSchema& def) const;
  // The live records of the table and asset, each with its "id", in the order the database answers.
  Result<std::vector<Json>> FindByPair(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                       const std::string& asset_id) const;
  // The user's focus flag on the asset: false without a row or with a null flag.
  Result<bool> Focus(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& table_id,
                     const std::string& asset_id) const;

  // Fetches the project's global rules (only when the warning service is deployed) and merges those naming the
  // table and asset into the record's data points. Never fails: failures are logged.
  void MergeGlobalRule(const Ctx& ctx, std::string_view project, Json& record, const std::string& table_id,
                       const std::string& asset_id) const;
  // Merges rules fetched once by the caller: every range tag must name the record's table, asset and data point.
  static void MergeGlobalRuleMulti(Json& record, const Json& rules);

  // ---- writes of the live table, through the table's record row type ----
  // `doc` is normalised in place; keys that name no column are dropped.
  Status Insert(const Ctx& ctx, std::string_view project, const std::string& table_id, Json& doc) const;
  // Writes the non-empty columns of `doc` into the row `id`; an id without a row writes nothing.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& table_id, const std::string& id,
                Json& doc) const;
  // Writes every column of the row `id` (absent functions and references become empty).
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& table_id, const std::string& id,
                 Json& doc) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

  // Writes "defaultProperties" (and "schema"/"draft" when `def_map` holds them) into the definition row.
  Status UpdateDefinition(const Ctx& ctx, std::string_view project, const entity::TableSchema& def,
                          Json def_map) const;
  // The definition row of `table_id` as a document with its "schema", "function", "device" and "computed"
  // decoded; null when there is none.
  Result<Json> DefinitionBlocks(const Ctx& ctx, std::string_view project, const entity::TableSchema& def) const;

 private:
  TableRecordStoreDeps d_;
};

}  // namespace core::record
