// Saved queries and the rows that share them with departments and users.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "entity/convert.h"

namespace core::entity {

struct User;
struct UserSchema;

// Row of table "data_record".
struct DataRecord {
  std::string id;
  std::string name;
  std::optional<std::string> params;
  std::optional<std::string> filter;
  std::optional<std::string> permission;
  std::optional<std::string> permission_type;
  std::string creator_id;
  Ptr<User> creator;  // attached
  std::optional<Time> create_time;
  std::optional<std::string> type;
  std::optional<std::string> settings;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(DataRecord)
};

// The sharing configuration of a saved query; each key left out when empty.
struct DataRecordPermissionSchema {
  Json department;
  std::vector<Ptr<UserSchema>> user;
  std::string permission_type;
  CORE_ENTITY_RECORD(DataRecordPermissionSchema)
};

struct DataRecordSchema {
  std::string id;
  std::string name;
  Json params;
  Json filter;
  std::optional<DataRecordPermissionSchema> permission;
  std::string permission_type;
  Ptr<UserSchema> creator;
  std::string create_time;  // taken from the form when given
  std::string type;
  Json settings;
  Json i18n_prop;
  CORE_ENTITY_FORM(DataRecordSchema, DataRecord)
};

// Link table "data_record_dept": a saved query shared with a department.
struct DataRecordDeptPermission {
  uint64_t id = 0;
  std::string data_record_id;
  std::string department_id;
  CORE_ENTITY_ROW(DataRecordDeptPermission)
};

// Link table "data_record_user": a saved query shared with a user.
struct DataRecordUserPermission {
  uint64_t id = 0;
  std::string data_record_id;
  std::string user_id;
  CORE_ENTITY_ROW(DataRecordUserPermission)
};

}  // namespace core::entity
