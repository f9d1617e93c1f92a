// Safe zones (named numeric safety values), script settings and asset records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "entity/convert.h"

namespace core::entity {

struct User;
struct Table;
struct Dept;

// Row of table "safezone".
struct SafeZone {
  std::string id;
  std::string name;
  std::optional<double> num;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(SafeZone)
};

struct SafeZoneSchema {
  std::string id;
  std::string name;
  std::optional<double> num;
  Json i18n_prop;
  CORE_ENTITY_FORM(SafeZoneSchema, SafeZone)
};

// Row of table "script_setting": a named script text.
struct ScriptSetting {
  std::string id;
  std::string name;
  std::optional<std::string> content;
  std::optional<std::string> description;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(ScriptSetting)
};

struct ScriptSettingSchema {
  std::string id;
  std::string name;
  std::string content;
  std::string description;
  Json i18n_prop;
  CORE_ENTITY_FORM(ScriptSettingSchema, ScriptSetting)
};

// Row of table "record": notes an operation on a record of a table, by a user, at a time; no API form.
struct Record {
  std::string id;
  std::vector<std::string> department_ids;  // attached
  std::vector<Ptr<Dept>> department;        // attached
  std::optional<Time> time;
  std::optional<std::string> data;
  std::optional<std::string> type;
  std::string table_id;
  Ptr<Table> table;  // attached
  std::string table_data_id;
  Json table_data;  // attached: the record as an object
  std::string user_id;
  Ptr<User> user;  // attached
  CORE_ENTITY_ROW(Record)
};

}  // namespace core::entity
