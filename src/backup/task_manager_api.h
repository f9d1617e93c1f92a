// The background-task records under "/core/taskmanager": list, get, create, partial update, replace and delete.
// The routes need a valid token (the token step checks it); the handlers do not read the caller.
#pragma once

#include <memory>

#include "backup/run_lease.h"
#include "backup/task_manager_service.h"
#include "frame/http/context.h"

namespace core::backup {

class TaskManagerAPI {
 public:
  // `stale`: the reads first end the project's runs that no process runs any more (null: they do not).
  explicit TaskManagerAPI(std::shared_ptr<const TaskManagerService> service,
                          std::shared_ptr<const StaleRuns> stale = nullptr);

  // Query parameter "query": a query option as JSON (may be absent). The list, with the header "Count".
  void Query(http::Context& c);
  // The record; {} for an id that no record has.
  void Get(http::Context& c);
  // {"InsertedID": id}.
  void Create(http::Context& c);
  // A partial form; a key "<object>.<member>" sets that member of the object.
  void Update(http::Context& c);
  void Replace(http::Context& c);
  void Delete(http::Context& c);

 private:
  std::shared_ptr<const TaskManagerService> service_;
  std::shared_ptr<const StaleRuns> stale_;
};

}  // namespace core::backup
