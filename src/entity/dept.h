// Departments: the tree by which users are grouped and record permissions are scoped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "entity/common.h"
#include "entity/convert.h"

namespace core::entity {

struct User;
struct UserSchema;

// Row of table "dept".
struct Dept {
  std::string id;
  std::string name;
  std::optional<std::string> full_name;
  std::optional<std::string> data_setting;
  std::string parent;  // the parent department's id; empty for a root
  std::optional<Time> create_time;
  std::optional<Time> modify_time;
  std::vector<std::string> user_ids;  // attached
  std::vector<Ptr<User>> users;       // attached
  Json parent_obj;                    // attached: the parent as the API form gave it
  CORE_ENTITY_ROW(Dept)
};

struct DeptSchemaBase {
  std::string id;
  std::string name;
  std::string full_name;
  std::vector<std::string> user_ids;
  std::vector<Ptr<UserSchema>> users;
  std::string parent_id;
  Json parent;
  std::string create_time;
  std::string modify_time;
};

// The typed form, nested in users, warnings and log entries.
struct DeptSchema : DeptSchemaBase {
  std::optional<std::vector<DataSetting>> data_setting;
  CORE_ENTITY_FORM(DeptSchema, Dept)
};

// The untyped form that the department service reads and answers: the data scopes stay plain objects.
struct DeptSchemaNoStruct : DeptSchemaBase {
  Json data_setting;
  CORE_ENTITY_FORM(DeptSchemaNoStruct, Dept)
};

}  // namespace core::entity
