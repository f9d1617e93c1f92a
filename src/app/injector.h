// The wiring: every client in dependency order with its clean-up, then every module and the HTTP route table.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/run.h"

namespace core::redis {
class Client;
}
namespace core::auth {
class Auther;
}
namespace core::etcd {
class Client;
}
namespace core::cron {
class Scheduler;
}
namespace core::grpcserver {
class ProviderRegistry;
}
namespace core::app {
class ModuleList;
class RightsGuard;
class Router;
}
namespace core::mq {
class MQ;
}
namespace core::platform {
class Client;
class SettingsStore;
}
namespace core::sql {
class Client;
}
namespace core::settings {
class SettingStore;
}

namespace core::tsdb {
class TSDB;
}
namespace core::task {
class Pool;
class ImportTableRecordChannel;
}
namespace core {
class Clock;
}
namespace core::cache {
class Caches;
}
namespace core::user {
class CallerView;
}
namespace core::localdata {
class LateDataClient;
}
namespace core::user {
class CallerView;
}

namespace core::app {

// The clean-up actions of the clients, released newest first; each logs its own failure and the next still runs.
class CleanupChain {
 public:
  void Add(std::string name, Cleanup c) { steps_.push_back({std::move(name), std::move(c)}); }
  void RunReverse();
  bool empty() const { return steps_.empty(); }

 private:
  struct Step {
    std::string name;
    Cleanup run;
  };
  std::vector<Step> steps_;
};

struct Injector {
  // The clock every timer reads and the pool every piece of detached work runs on.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<task::Pool> pool;
  // The record-configuration queue: record updates put per-asset settings on it, the table-record service's one
  // consumer stores them.
  std::shared_ptr<task::ImportTableRecordChannel> config_channel;
  std::shared_ptr<cache::Caches> caches;
  // The data client behind the caches' third level and the flow helpers: handed out before the modules exist and
  // bound to the local data access once they do.
  std::shared_ptr<localdata::LateDataClient> data;
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<auth::Auther> auth;
  std::shared_ptr<etcd::Client> etcd;
  std::shared_ptr<platform::SettingsStore> settings_store;
  std::shared_ptr<platform::Client> api;
  std::shared_ptr<sql::Client> db;
  // Last writes of the modules at shutdown: run once the servers, the pool and the broker are released, right
  // before the SQL store is.
  std::shared_ptr<std::vector<std::function<void()>>> final_writes;
  std::shared_ptr<cron::Scheduler> cron;
  // The project settings rows and the platform's dependency list (not the platform client's `settings_store`):
  // built once, right after the SQL store and the scheduler, and handed to every module that reads them.
  std::shared_ptr<settings::SettingStore> setting;
  std::shared_ptr<mq::MQ> mq;
  // The time-series driver (a driver that refuses every call when the settings name no server).
  std::shared_ptr<tsdb::TSDB> tsdb;
  // Every module (stores, services, handlers, providers, owners of background jobs), in dependency order.
  std::shared_ptr<ModuleList> modules;
  // The caller as the rights checks see him (exists, share user, roles, administrator), read through the caches.
  std::shared_ptr<const user::CallerView> callers;
  // Who may call each route and gRPC method, decided before the handlers.
  std::shared_ptr<RightsGuard> rights;
  // The modules' route rows and the not-built ones, each wrapped by its token rule and its right.
  std::shared_ptr<Router> http_router;
  // The gRPC providers the modules added, built once the server's chain exists.
  std::shared_ptr<grpcserver::ProviderRegistry> grpc_providers;
};

// Builds everything; on failure releases the clients built so far, newest first, and returns the error.
Result<Injector> BuildInjector(const Ctx& ctx, CleanupChain& cleanup);

}  // namespace core::app
