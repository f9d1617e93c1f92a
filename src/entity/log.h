// Operation-log entries (also the rows of the archive table) and the links between asset records and entries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "entity/common.h"
#include "entity/convert.h"

namespace core::entity {

struct User;
struct UserSchema;
struct Table;
struct TableSchema;
struct Flow;
struct FlowSchema;
struct Role;
struct RoleSchema;
struct Warning;
struct WarningSchema;
struct Dashboard;
struct DashboardSchema;
struct Event;
struct EventSchema;
struct EventHandler;
struct EventHandlerSchema;
struct Report;
struct ReportSchema;
struct SystemVariable;
struct SystemVariableSchema;
struct Dept;
struct DeptSchema;

// Row of table "log"; the archive table "log_archive" has the same columns.
struct Log {
  std::string id;
  std::string remote_addr;
  std::optional<Time> time;
  std::optional<std::string> message;
  std::optional<std::string> data;      // JSON column
  std::optional<std::string> old_data;  // JSON column
  std::string user_id;
  std::string userops_id;
  std::string table_id;
  std::string table_data_id;
  std::optional<std::string> table_datas;  // JSON list of the record ids of a batch
  std::string flow_id;
  std::string role_id;
  std::string confirm_user_id;
  std::string warning_id;
  std::string dashboard_id;
  std::string event_id;
  std::string event_handler_id;
  std::string report_id;
  std::string system_variable_id;
  std::optional<std::string> ext;
  std::optional<std::string> ext_name;
  std::optional<std::string> user_name;
  std::string type;
  std::optional<std::string> diff;
  std::optional<std::string> need_permission;
  std::optional<std::string> extra;
  std::optional<std::string> signatures;
  std::optional<std::string> authorizers;
  std::optional<std::string> data_tmp_name;
  std::optional<std::string> obj_tmp_name;
  std::optional<std::string> level;
  // attached
  Ptr<User> user;
  Ptr<User> userops;
  Ptr<User> confirm_user;
  Ptr<Table> table;
  Json table_data;                          // the record as an object
  std::optional<std::string> data_setting;  // JSON text of a DataSetting; in memory only, never stored
  Ptr<Flow> flow;
  Ptr<Role> role;
  Ptr<Warning> warning;
  Ptr<Dashboard> dashboard;
  Ptr<Event> event;
  Ptr<EventHandler> event_handler;
  Ptr<Report> report;
  Ptr<SystemVariable> system_variable;
  std::vector<std::string> department_ids;
  std::vector<Ptr<Dept>> department;
  CORE_ENTITY_ROW(Log)
  // The archive table's name and model: the columns of "log".
  static std::string_view ArchiveTableName() { return "log_archive"; }
  static sql::TableModel ArchiveModel();
};

struct LogSchema {
  std::string id;
  std::string remote_addr;
  std::string time;
  std::string message;
  Json data;
  Json old_data;
  Ptr<TableSchema> table;
  Ptr<UserSchema> user;
  Ptr<UserSchema> userops;
  Json table_data;
  Json table_datas;  // a list of record objects
  std::optional<DataSetting> data_setting;
  Ptr<FlowSchema> flow;
  Ptr<RoleSchema> role;
  Ptr<UserSchema> confirm_user;
  Ptr<WarningSchema> warning;
  Ptr<DashboardSchema> dashboard;
  Ptr<EventSchema> event;
  Ptr<EventHandlerSchema> event_handler;
  Ptr<ReportSchema> report;
  Ptr<SystemVariableSchema> system_variable;
  std::string type;
  std::string diff;
  std::string need_permission;
  std::string ext_name;
  std::string user_name;
  std::optional<std::vector<std::string>> department_ids;
  std::vector<Ptr<DeptSchema>> department;
  Json ext;
  Json extra;
  Json signatures;
  std::optional<std::vector<std::string>> authorizers;
  std::string data_tmp_name;
  std::string obj_tmp_name;
  std::string level;
  CORE_ENTITY_FORM(LogSchema, Log)
};

// Link table "node_log": one row per asset record and log entry.
struct NodeLog {
  uint64_t id = 0;
  std::string node_id;
  std::string log_id;
  CORE_ENTITY_ROW(NodeLog)
};

}  // namespace core::entity
