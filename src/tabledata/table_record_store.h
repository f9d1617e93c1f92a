// The list reads of the per-asset configuration rows ("table_record", or "table_record_archive" for archived
// assets) with the related rows a projection asks for: creators, modifiers, table definitions, assets and the
// departments of the assets. The record reads of user tables use it to attach each record's configuration; the
// record query and the record-configuration services read through it as well.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "frame/base/codes.h"
#include "sql/client.h"

namespace core::schema {
class TableSchemaStore;
}

namespace core::tabledata {

// Columns a caller needs as they are stored: when the projection does not name them, they are read as plain ids
// without their related rows (the live-value filter reads only the table and asset ids).
struct RawColumns {
  bool table = false;  // "tableInfo"
  bool asset = false;  // "tableData"
};

class TableRecordStore {
 public:
  TableRecordStore(std::shared_ptr<sql::Client> db, std::shared_ptr<const schema::TableSchemaStore> tables);

  // One page of configuration rows of `def`'s functions. Projection keys "creator", "modifyUser", "tableInfo",
  // "tableData" (alone or with ".<member>") replace the row's ids by the related rows; "department(.<member>)"
  // attaches the asset's departments under "_department"; "parent(.<member>)" is dropped. Only the exact archive
  // text "true" reads the archive tables (users, definitions and departments always come from the live ones).
  Result<int64_t> Query(const Ctx& ctx, std::string_view project, const std::string& archive,
                        const entity::TableSchema& def, sql::QueryOption query, std::vector<Json>& out,
                        RawColumns raw = {}) const;
  // Query without departments ("department..." keys reach the main read as they are) and with a display label:
  // when "tableData.name" is projected as 1, a table whose definition has no "name" property reads its label field
  // (the definition's showField, else the first entry of its form) instead, and each of its assets carries
  // "_label": {field: value}. The definitions' showField is dropped unless "tableInfo.showField" is asked.
  Result<int64_t> QueryV2(const Ctx& ctx, std::string_view project, const std::string& archive,
                          const entity::TableSchema& def, sql::QueryOption query, std::vector<Json>& out,
                          RawColumns raw = {}) const;
  // The groups the option's groupBy and groupFields form over the configuration rows (the archive's for "true"),
  // as plain rows; nothing is expanded.
  Result<int64_t> QueryGroup(const Ctx& ctx, std::string_view project, const std::string& archive,
                             sql::QueryOption query, std::vector<Json>& out) const;
  // Query with the project's department-type tables instead of the department prefix: a projection key
  // "<dept table id>[.<member>]" asks for the records of that table that the assets' department fields of `def`
  // name; each row gets them under the field's key (a list for a list field), beside "tableData".
  Result<int64_t> QueryV3(const Ctx& ctx, std::string_view project, const std::string& archive,
                          const entity::TableSchema& def, sql::QueryOption query, std::vector<Json>& out) const;

 private:
  enum class Form { kDepartments, kLabels, kDeptTables };
  // The read's plan (the projection walk) and the related rows it reads, step by step (table_record_store.cpp).
  struct ReadPlan;
  struct Related;
  Result<int64_t> Read(const Ctx& ctx, std::string_view project, const std::string& archive,
                       const entity::TableSchema& def, sql::QueryOption query, std::vector<Json>& out,
                       Form form, RawColumns raw = {}) const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<const schema::TableSchemaStore> tables_;
};

}  // namespace core::tabledata
