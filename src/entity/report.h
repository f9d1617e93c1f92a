// Reports (periodic statistical sheets kept by the platform's report service), their saved copies and the reports
// users follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "entity/convert.h"

namespace core::entity {

struct User;
struct UserSchema;
struct Table;
struct TableSchema;
struct Catalog;
struct CatalogSchema;

// The columns that reports and report copies share.
struct ReportRowBase {
  std::string id;
  std::string name;
  std::optional<std::string> interval;
  std::optional<int64_t> interval_num;
  std::optional<std::string> type;
  std::optional<std::string> report_type;
  std::optional<std::string> can_edit;
  std::string start_time;  // the text sent
  std::optional<Time> create_time;
  std::string catalog_id;
  std::string table_info_id;
  std::string table_data_id;
  std::optional<std::string> table;  // custom properties (JSON object)
  std::string creator_id;
  std::string modify_user_id;
  std::string export_user_id;
  std::string print_user_id;
  std::optional<Time> modify_time;
  std::optional<Time> print_time;
  std::optional<Time> export_time;
  std::optional<std::string> i18n_prop;
  // attached
  Ptr<Catalog> catalog;
  Ptr<Table> table_info;
  std::optional<std::string> table_data;  // the record as JSON text
  Ptr<User> creator;
  Ptr<User> modify_user;
  Ptr<User> export_user;
  Ptr<User> print_user;
};

// Row of table "report".
struct Report : ReportRowBase {
  std::optional<std::string> data_list;
  CORE_ENTITY_ROW(Report)
};

// Row of table "report_copy": a saved issue of a report with its data.
struct ReportCopy : ReportRowBase {
  std::optional<std::string> data;
  CORE_ENTITY_ROW(ReportCopy)
};

struct ReportSchemaBase {
  std::string id;
  std::optional<std::string> name;  // always present in a converted form, possibly empty
  std::optional<std::string> type;
  std::optional<std::string> report_type;
  Ptr<CatalogSchema> catalog;
  Json table_data;
  Ptr<TableSchema> table_info;
  std::optional<bool> focus;  // set by the service that knows the caller's focus links
  std::optional<std::string> interval;
  std::optional<int64_t> interval_num;
  std::optional<std::string> can_edit;
  std::optional<std::string> start_time;  // always present in a converted form; never parsed
  std::string create_time;
  Json table;
  Ptr<UserSchema> creator;
  Ptr<UserSchema> modify_user;
  Ptr<UserSchema> export_user;
  Ptr<UserSchema> print_user;
  std::string modify_time;
  std::string print_time;
  std::string export_time;
  Json i18n_prop;
};

struct ReportSchema : ReportSchemaBase {
  Json data_list;
  CORE_ENTITY_FORM(ReportSchema, Report)
};

struct ReportCopySchema : ReportSchemaBase {
  Json data;
  CORE_ENTITY_FORM(ReportCopySchema, ReportCopy)
};

// Link table "report_focus": a report a user follows.
struct ReportStatusFocus {
  uint64_t id = 0;
  std::string report_id;
  std::string user_id;
  CORE_ENTITY_ROW(ReportStatusFocus)
};

}  // namespace core::entity
