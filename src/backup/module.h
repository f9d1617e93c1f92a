// Backups, restores and the background-task records. The module owns the run control that admits one export or
// restore at a time, the stores, services and handlers of its resources, and adds their route rows, each with its
// token rule.
#pragma once

#include <memory>
#include <string>

#include "backup/run_control.h"
#include "backup/task_manager_api.h"
#include "backup/task_manager_service.h"
#include "backup/task_manager_store.h"
#include "frame/base/clock.h"
#include "frame/base/module.h"

namespace core::sql {
class Client;
}
namespace core::mq {
class MQ;
}
namespace core::task {
class Pool;
}

namespace core::backup {

class Module final : public core::Module {
 public:
  // `pool` runs the exports and restores; `clock` measures their hour (null: the system clock). Any of them may be
  // null in a process that serves no backups: the requests that need it answer an error.
  Module(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq, std::shared_ptr<task::Pool> pool,
         std::shared_ptr<Clock> clock);

  std::string_view Name() const override { return "backup"; }
  void Routes(http::RouteTable& routes) override;

  // The one-run gate and the current run, shared by the exports, the restores and the task records' pause.
  const std::shared_ptr<RunControl>& run_control() const { return run_control_; }

 private:
  // Members in dependency order: the run control, stores, services, handlers.
  std::shared_ptr<RunControl> run_control_;
  std::shared_ptr<TaskManagerStore> task_manager_store_;
  std::shared_ptr<TaskManagerService> task_manager_service_;
  TaskManagerAPI task_manager_api_;
};

}  // namespace core::backup
