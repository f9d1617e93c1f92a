// The organisation of a project: the built-in department tree and the roles with their members. The module owns
// their stores, services, handlers and gRPC providers and adds their route rows; every handler verifies the
// caller's token itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/auth_api.h"
#include "auth/auth_service.h"
#include "auth/dept_api.h"
#include "auth/dept_service.h"
#include "auth/dept_store.h"
#include "auth/role_api.h"
#include "auth/role_service.h"
#include "auth/role_store.h"
#include "backup/source_list.h"
#include "frame/auth/auther.h"
#include "frame/base/module.h"

namespace core::user {
class CallerView;
}
namespace core::sql {
class Client;
}
namespace core::user {
class UserStore;
}
namespace core::tabledata {
class TableDataStore;
}
namespace core::oplog {
class Log;
}
namespace core::mq {
class MQ;
}
namespace core::cache {
class Caches;
}
namespace core::redis {
class Client;
}
namespace core::cron {
class Scheduler;
}
namespace core::task {
class Pool;
}
namespace core::tabledata {
class PermissionService;
}

namespace core::auth {

class RoleProvider;
class DeptProvider;
class TokenService;

struct ModuleDeps {
  std::shared_ptr<const Auther> auther;
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<const user::UserStore> users;
  std::shared_ptr<const tabledata::TableDataStore> records;  // the departments of records ("tableDataId")
  std::shared_ptr<const DeptRecords> dept_records;           // in place of `records` (tests)
  std::shared_ptr<const oplog::Log> log;
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<cache::Caches> caches;
  std::shared_ptr<redis::Client> redis;
  std::string root_user;  // the configuration value Root.UserName
  // The ways into a project: the login permission contexts, the login flows, the detached work, the clock, the
  // section JWTAuth and the scheduler of the service token (null: no service-token job).
  std::shared_ptr<const tabledata::PermissionService> permissions;
  std::shared_ptr<const flow::LoginFlowTrigger> login_flows;
  std::shared_ptr<task::Pool> tasks;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<const config::JWTAuthConf> jwt;
  std::shared_ptr<cron::Scheduler> cron;
  // The caller view the item-level checks ask (null: each service makes one over `db` and `caches`).
  std::shared_ptr<const user::CallerView> callers;
};

class Module final : public core::Module, public backup::SourceModule {
 public:
  explicit Module(ModuleDeps deps);
  ~Module() override;

  std::string_view Name() const override { return "auth"; }
  void Routes(http::RouteTable& routes) override;
  Status Providers(grpcserver::ProviderRegistry& providers) override;
  void Jobs(JobList& jobs) override;
  void BackupSources(backup::SourceList& sources) override;

  // The services that the project backup, the table definitions and the local data access call in process.
  const std::shared_ptr<RoleService>& role_service() const { return role_service_; }
  const std::shared_ptr<DeptService>& dept_service() const { return dept_service_; }
  const std::shared_ptr<RoleStore>& role_store() const { return role_store_; }
  // The login service: token issue, login result and login log for the other ways into a project.
  const std::shared_ptr<AuthService>& auth_service() const { return auth_service_; }

 private:
  // Members in dependency order: stores, services, handlers, providers.
  std::shared_ptr<const Auther> auther_;
  std::shared_ptr<RoleStore> role_store_;
  std::shared_ptr<DeptStore> dept_store_;
  std::shared_ptr<RoleService> role_service_;
  std::shared_ptr<DeptService> dept_service_;
  std::shared_ptr<AuthService> auth_service_;
  std::shared_ptr<TokenService> token_service_;  // null without a scheduler
  RoleAPI role_api_;
  DeptAPI dept_api_;
  AuthAPI auth_api_;
  std::unique_ptr<RoleProvider> role_provider_;  // built once the server's chain exists
  std::unique_ptr<DeptProvider> dept_provider_;
};

}  // namespace core::auth
