// Table definitions (the user-defined data models of a project) and the row-only types that hang off tables and
// their records: page links, relations between tables, parent links and focus flags of records, per-asset rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "entity/convert.h"

namespace core::entity {

struct User;
struct UserSchema;
struct Dashboard;
struct DashboardSchema;
struct Catalog;
struct CatalogSchema;

// Row of table "table".
struct Table {
  std::string id;
  std::string title;
  std::optional<std::string> schema;
  std::optional<std::string> permission;
  std::vector<std::string> dashboard_ids;  // attached, from table_dashboard
  std::vector<Ptr<Dashboard>> dashboard;   // attached
  std::optional<Time> create_time;
  std::string creator_id;
  Ptr<User> creator;  // attached
  std::optional<std::string> function;
  std::string catalog_id;
  Ptr<Catalog> catalog;  // attached
  std::optional<std::string> default_properties;
  std::optional<double> order;
  std::optional<std::string> show_field;
  std::optional<std::string> icon;
  std::optional<std::string> draft;
  std::optional<std::string> data_source;
  std::optional<std::string> i18n_prop;
  std::optional<std::string> language_type;
  CORE_ENTITY_ROW(Table)
};

// What serves each record operation when a table's records are served through a data interface. All keys always
// written.
struct DataServiceOp {
  std::string create;
  std::string create_many;
  std::string delete_;
  std::string delete_many;
  std::string update;
  std::string update_many;
  std::string replace;
  std::string get;
  std::string get_many;
  std::string count;
  CORE_ENTITY_RECORD(DataServiceOp)
};

struct TableSchema {
  std::string id;
  std::string title;
  Json schema;
  Json permission;
  std::vector<std::string> dashboard_ids;
  std::vector<Ptr<DashboardSchema>> dashboard;
  std::string create_time;
  Ptr<UserSchema> creator;
  std::optional<std::vector<std::string>> function;
  Ptr<CatalogSchema> catalog;
  Json default_properties;
  std::optional<double> order;
  std::string show_field;
  std::string icon;
  Json draft;
  Json i18n_prop;
  Json language_type;
  std::optional<DataServiceOp> data_source;
  CORE_ENTITY_FORM(TableSchema, Table)
};

// Link table "table_dashboard": a front-end page linked to a table.
struct TableDashboard {
  uint64_t id = 0;
  std::string table_id;
  std::string dashboard_id;
  CORE_ENTITY_ROW(TableDashboard)
};

// Link table "table_relations": the property relate_key of table table_id refers to records of parent_table_id.
struct TableRelations {
  uint64_t id = 0;
  std::string table_id;
  std::string relate_key;
  std::string parent_table_id;
  CORE_ENTITY_ROW(TableRelations)
};

// Link table "table_record_schema": a record's parent record.
struct TableDataParent {
  uint64_t id = 0;
  std::string table_id;
  std::string table_data_id;
  std::string table_parent_id;
  std::string table_data_parent_id;
  CORE_ENTITY_ROW(TableDataParent)
};

// Table "table_data_focus": a user's focus flag on one record.
struct TableDataStatusFocus {
  uint64_t id = 0;
  std::string table_id;
  std::string table_data_id;
  std::string user_id;
  std::optional<bool> focus;
  CORE_ENTITY_ROW(TableDataStatusFocus)
};

// Table "table_record": the fixed columns of the per-asset configuration row; the run-time row type of each table
// adds one text column per function name.
struct TableRecord {
  std::string id;
  std::string table_info_id;
  Ptr<Table> table_info;  // attached
  std::string table_data_id;
  std::string table_data;  // attached
  CORE_ENTITY_ROW(TableRecord)
};

}  // namespace core::entity
