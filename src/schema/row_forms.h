// The forms of the three run-time row types, built from a definition (its id, schema and function list only):
// - table data: the columns of a definition's own data table, from its schema properties;
// - table record: the columns of its per-asset configuration rows in "table_record", one per function;
// - table definition: the columns of its row in "table", the fixed definition columns and one per function.
// Pure builders: no cache, no database. A failed build is a plain error; the operations report it as 120200029.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entity/table.h"
#include "schema/row_type.h"

namespace core::schema {

// The column a schema property yields, or none (a property that is no document, has no text "type", a type
// outside the rules, or one of the no-column cases). JSON key and SQL column are the key as given.
std::optional<RowColumn> PropertyColumn(const std::string& key, const Json& property);

// The schema's "properties" document, or null when the definition has none.
const Json* Properties(const entity::TableSchema& def);
// The definition's function list (empty when absent).
const std::vector<std::string>& Functions(const entity::TableSchema& def);

// Table data, migration form: property columns (a property "id" skipped), then id, creator (unless a "creator"
// property gave a column), connectTime (unless a "connectTime" property did) and createTime_default.
Result<RowTypePtr> TableDataMigrationForm(const entity::TableSchema& def);
// Table data, the form record reads build on a miss: as the migration form, except that a property "id" that
// yields a column is the primary key, and numbers and booleans are always written.
Result<RowTypePtr> TableDataReadForm(const entity::TableSchema& def);
// Table data, the per-asset configuration read form: property columns only (a property "id" as primary key), the
// fixed id when no property "id" gave a column.
Result<RowTypePtr> TableDataConfigForm(const entity::TableSchema& def);

// kAuditedMigration: the migration form with the creator, modifier, modification and creation time columns between
// the id and tableInfo (the form of the tables the in-process data client creates).
enum class RecordForm : std::uint8_t { kMigration, kRead, kWrite, kAuditedMigration };
// Table record: function columns, the fixed id (unless a function is "id"), tableInfo and tableData. The write form
// takes only the functions present as keys of `map`, and tableInfo and tableData only when the map holds them as
// text.
Result<RowTypePtr> TableRecordForm(const entity::TableSchema& def, RecordForm form, const Json* map = nullptr);

enum class DefForm {
  kMigration,     // every function, fixed columns 1-15
  kSingleRead,    // every function, no createTime
  kListRead,      // every function, createTime before order
  kWrite,         // the definition service's write form: functions present in the map
  kRecordWrite,   // the record-configuration service's write form: as kWrite without i18nProp and languageType
};
// Table definition. The write forms read `map` for the functions present and for the kind of "order"; the map is
// not changed here.
Result<RowTypePtr> TableDefForm(const entity::TableSchema& def, DefForm form, const Json* map = nullptr);

}  // namespace core::schema
