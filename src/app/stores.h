// The stores that several subsystems read through: the table definitions, the records of user tables, the users
// and the callers' permission contexts. Built once from the clients and handed to every module that needs them, so all of them share one row-type
// cache and see the same definitions.
#pragma once

#include <memory>

namespace core::schema {
class RowTypeCaches;
class TableSchemaStore;
}  // namespace core::schema
namespace core::tabledata {
class TableDataStore;
class PermissionService;
class PeopleSource;
}  // namespace core::tabledata
namespace core::user {
class UserStore;
}
namespace core::oplog {
class RecordDepartments;
}
namespace core::dashboard {
class DashboardStore;
}
namespace core::auth {
class LoginDashboardReader;
}
namespace core::localdata {
class DashboardReader;
}

namespace core::app {

struct Injector;

struct SharedStores {
  std::shared_ptr<schema::RowTypeCaches> row_types;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const tabledata::TableDataStore> records;
  std::shared_ptr<const user::UserStore> users;
  // The callers' login permission contexts and every record and table filter built from them.
  std::shared_ptr<const tabledata::PermissionService> permissions;
  // The dashboards, which the permission contexts, the login pages and the data client read too.
  std::shared_ptr<const dashboard::DashboardStore> dashboards;
};

SharedStores BuildStores(const Injector& inj);

// The departments of a logged record, read through the record store.
std::shared_ptr<const oplog::RecordDepartments> RecordDepartmentsOf(const SharedStores& s);

// The dashboard reads of the login pages and share links, and of the data client: one dashboard with its related
// rows, through the shared dashboard store.
std::shared_ptr<const auth::LoginDashboardReader> LoginDashboardsOf(const SharedStores& s);
std::shared_ptr<const localdata::DashboardReader> LocalDashboardsOf(const SharedStores& s);

// The users and departments named inside warnings, read through the entity caches (whose last level is the data
// client of the injector); without Redis or a data client the warnings keep their ids.
std::shared_ptr<const tabledata::PeopleSource> PeopleOf(const Injector& inj);

}  // namespace core::app
