#include "backup/module.h"

#include "frame/http/route_table.h"

namespace core::backup {

Module::Module(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq, std::shared_ptr<task::Pool> pool,
               std::shared_ptr<Clock> clock)
    : run_control_(std::make_shared<RunControl>(std::move(pool), std::move(clock))),
      task_manager_store_(std::make_shared<TaskManagerStore>(std::move(db), std::move(mq))),
      task_manager_service_(std::make_shared<TaskManagerService>(task_manager_store_, run_control_)),
      task_manager_api_(task_manager_service_) {}

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  routes.Add({
      {"GET", "/core/taskmanager", bind(task_manager_api_, &TaskManagerAPI::Query), "TaskManagerAPI.Query",
       "list background-task records", TokenRule::kRequired},
      {"GET", "/core/taskmanager/:id", bind(task_manager_api_, &TaskManagerAPI::Get), "TaskManagerAPI.Get",
       "read a background-task record", TokenRule::kRequired},
      {"POST", "/core/taskmanager", bind(task_manager_api_, &TaskManagerAPI::Create), "TaskManagerAPI.Create",
       "create a background-task record", TokenRule::kRequired},
      {"PATCH", "/core/taskmanager/:id", bind(task_manager_api_, &TaskManagerAPI::Update), "TaskManagerAPI.Update",
       "update a background-task record", TokenRule::kRequired},
      {"PUT", "/core/taskmanager/:id", bind(task_manager_api_, &TaskManagerAPI::Replace), "TaskManagerAPI.Replace",
       "replace a background-task record", TokenRule::kRequired},
      {"DELETE", "/core/taskmanager/:id", bind(task_manager_api_, &TaskManagerAPI::Delete), "TaskManagerAPI.Delete",
       "delete a background-task record", TokenRule::kRequired},
  });
}

}  // namespace core::backup
