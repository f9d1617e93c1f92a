// Task manager records: one long-running background task of a project, its owner, configuration and progress.
#pragma once

#include <optional>
#include <string>

#include "entity/convert.h"

namespace core::entity {

struct User;
struct UserSchema;

// Row of table "task_manager".
struct TaskManager {
  std::string id;
  std::optional<std::string> mark;
  std::optional<std::string> type;
  std::optional<Time> start_time;
  std::string creator_id;
  Ptr<User> creator;  // attached
  std::optional<std::string> content;
  std::optional<std::string> status;
  std::optional<double> progress;
  CORE_ENTITY_ROW(TaskManager)
};

struct TaskManagerSchema {
  std::string id;
  std::string type;
  std::string start_time;  // taken from the form when given; the store's creation time otherwise
  std::string status;
  std::string mark;
  Ptr<UserSchema> creator;
  Json content;
  std::optional<double> progress;
  CORE_ENTITY_FORM(TaskManagerSchema, TaskManager)
};

}  // namespace core::entity
