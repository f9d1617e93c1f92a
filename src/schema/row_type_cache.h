// The caches of built row types: per kind of row type, a project-level cache that maps each project id to its
// table-level cache, which maps a definition id to the built type. Each level has its own reader/writer lock, and
// no operation holds one level's lock while taking the other's. Entries are replaced, never refreshed otherwise.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "schema/definition_cache.h"
#include "schema/row_type.h"

namespace core::schema {

// One project's built types by definition id.
class TableDynamicStruct {
 public:
  std::optional<RowTypePtr> Get(const std::string& table_id) const;
  // Stores the type, replacing any earlier one.
  void Set(const std::string& table_id, RowTypePtr type);
  void Del(const std::string& table_id);

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, RowTypePtr> cache_;
};

// Every project's table-level cache of one kind of row type.
class ProjectDynamicStruct {
 public:
  // The project's table-level cache; the first call for a project creates an empty one. The same object for the
  // life of the cache.
  std::shared_ptr<TableDynamicStruct> Get(const std::string& project_id);

 private:
  std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<TableDynamicStruct>> cache_;
};

using ProjectTableDynamicStruct = ProjectDynamicStruct;        // table-definition row types (rows of "table")
using ProjectTableDataDynamicStruct = ProjectDynamicStruct;    // table-data row types (a table's own records)
using ProjectTableRecordDynamicStruct = ProjectDynamicStruct;  // table-record row types (rows of "table_record")

// The caches the wiring creates once and hands to the definition store; the definitions age by `clock`.
struct RowTypeCaches {
  explicit RowTypeCaches(std::shared_ptr<Clock> clock) : definitions(std::move(clock)) {}

  ProjectTableDynamicStruct table;
  // The type that record reads and the data-table migration share: after a definition change, reads use the
  // migration's type.
  ProjectTableDataDynamicStruct table_data;
  ProjectTableRecordDynamicStruct table_record;
  // The narrower data type of the per-asset configuration reads (no creator, no time columns). It is kept apart
  // so that a record write after such a read never fills its row through a type that lacks those columns.
  ProjectTableDataDynamicStruct record_data;
  // The definitions themselves, as the record writes and reads use them.
  DefinitionCache definitions;
};

}  // namespace core::schema
