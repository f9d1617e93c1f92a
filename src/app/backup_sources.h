// The module sources of the backup export and restore: adapters over the services that own each module's items,
// reading for the export and writing for the restore. A module whose service is not built yet has no source here;
// the export logs it and writes no file for it, the restore logs it and writes nothing.
#pragma once

#include <memory>
#include <string>

#include "backup/module_source.h"

namespace core::schema {
class TableSchemaService;
}
namespace core::tabledata {
class TableDataService;
class TableDataWriter;
}
namespace core::task {
class Pool;
}
namespace core::user {
class UserService;
}
namespace core::auth {
class RoleService;
class DeptService;
}
namespace core::access {
class OauthAppService;
}
namespace core::record {
class CatalogService;
class DataRecordService;
class RecordQuery;
class TableRecordService;
}
namespace core::platform {
class Client;
}
namespace core::dashboard {
class Module;
}
namespace core::oplog {
class CycleService;
}
namespace core::sql {
class Client;
}
namespace core::settings {
class MessageService;
class SettingService;
class SystemVariableService;
}

namespace core::app {

struct BackupSourceDeps {
  std::shared_ptr<const schema::TableSchemaService> tables;
  std::shared_ptr<const tabledata::TableDataService> records;
  std::shared_ptr<const tabledata::TableDataWriter> record_writer;  // the restore's record writes
  std::shared_ptr<task::Pool> pool;  // where the restored records' change-log entries are written behind them
  std::shared_ptr<const user::UserService> users;
  std::shared_ptr<const auth::RoleService> roles;
  std::shared_ptr<const auth::DeptService> depts;
  std::shared_ptr<const settings::SettingService> settings;
  std::shared_ptr<const settings::SystemVariableService> variables;
  std::shared_ptr<const settings::MessageService> messages;  // the in-app messages with their recipients
  std::shared_ptr<const access::OauthAppService> oauth_apps;
  std::shared_ptr<const record::DataRecordService> data_records;
  std::shared_ptr<const record::RecordQuery> table_records;  // the configuration records of the tables
  std::shared_ptr<const record::TableRecordService> table_record_writer;  // and their writes
  std::shared_ptr<const record::CatalogService> record_catalogs;  // the catalog tree
  // The dashboards, components, themes, sites, styles, script settings and resource types (the module outlives the
  // sources).
  const dashboard::Module* catalogs = nullptr;
  std::shared_ptr<const oplog::CycleService> log_plans;  // the log clean-up and archive plans
  std::shared_ptr<oplog::CycleService> log_plan_writer;  // and their writes (which reschedule the plans)
  // The data groups and interfaces, alarm rules, reports and flows live in the platform's services.
  std::shared_ptr<platform::Client> api;
  std::string root_user;  // the roles are read as `Root.UserName`
  // Where the restore writes back the creation and change times of the items it creates or replaces (null: the
  // services' own times stay).
  std::shared_ptr<sql::Client> db;
};

backup::ModuleSources BackupSources(const BackupSourceDeps& d);

}  // namespace core::app
