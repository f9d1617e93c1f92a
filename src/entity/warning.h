// Warnings (alarms) raised by the platform's warning service on the data of a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entity/convert.h"

namespace core::entity {

struct User;
struct UserSchema;
struct Table;
struct TableSchema;
struct Dept;
struct DeptSchema;

// Row of table "warning".
struct Warning {
  std::string id;
  std::optional<std::string> level;
  std::optional<std::string> uid;
  std::optional<std::string> type;  // one kind as text, or the JSON text of a list of kinds
  std::optional<std::string> status;
  std::optional<std::string> processed;
  std::optional<std::string> desc;
  std::optional<std::string> audio;
  std::optional<int64_t> interval;
  std::optional<std::string> ruleid;
  std::optional<std::string> remark;
  std::string table_id;
  Ptr<Table> table;  // attached
  std::string table_data_id;
  std::optional<std::string> table_data;  // attached: the record as JSON text
  std::optional<std::string> fields;
  std::optional<std::string> recovery_fields;
  std::optional<Time> time;
  std::optional<Time> recovery_time;
  std::optional<Time> confirm_time;
  std::optional<Time> handle_time;
  std::optional<std::string> other;
  std::optional<std::string> warn_tag;
  std::optional<std::string> times_of_play;
  std::optional<bool> handle;
  std::optional<bool> alert;
  std::string handle_user_id;
  Ptr<User> handle_user;  // attached
  std::string confirm_user_id;
  Ptr<User> confirm_user;                   // attached
  std::vector<std::string> department_ids;  // attached
  std::vector<Ptr<Dept>> department;        // attached
  CORE_ENTITY_ROW(Warning)
};

struct WarningSchema {
  std::string id;
  std::string level;
  std::string uid;
  Json type;  // a text or a list of texts
  std::string status;
  std::string processed;
  std::string desc;
  std::string remark;
  std::string audio;
  std::optional<int64_t> interval;
  std::string ruleid;
  Ptr<TableSchema> table;
  Json table_data;
  Json fields;
  std::vector<std::string> department_ids;
  std::vector<Ptr<DeptSchema>> department;
  Json recovery_fields;
  std::string time;
  std::string recovery_time;
  std::string confirm_time;
  std::string handle_time;
  Json other;
  Json warn_tag;
  Json times_of_play;
  std::optional<bool> handle;
  std::optional<bool> alert;
  Ptr<UserSchema> handle_user;
  Ptr<UserSchema> confirm_user;
  CORE_ENTITY_FORM(WarningSchema, Warning)
};

}  // namespace core::entity
