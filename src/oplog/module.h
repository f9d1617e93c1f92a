// The operation log: the log store, the business writes every other writer of entries goes through, their HTTP
// faces under "/core/log" and LogService over gRPC.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup/source_list.h"
#include "frame/auth/auther.h"
#include "frame/base/clock.h"
#include "frame/base/module.h"
#include "oplog/cycle_api.h"
#include "oplog/cycle_service.h"
#include "oplog/cycle_store.h"
#include "oplog/log_api.h"
#include "oplog/log_service.h"
#include "oplog/log_store.h"

namespace core::task {
class Pool;
}

namespace core::oplog {

class LogProvider;
class CycleStore;

// What the retention plans run on: the house scheduler (on the module's clock), the task pool of the archive moves,
// and the projects whose plans start with the process. Without a scheduler the plans get one of their own (tools and
// tests); without a pool an archive moves in its caller's thread.
struct CycleDeps {
  std::shared_ptr<cron::Scheduler> scheduler;
  std::shared_ptr<task::Pool> pool;
  ProjectList projects;
  ArchiveSizes sizes;  // the pages and batches of the archive moves
};

class Module final : public core::Module, public backup::SourceModule {
 public:
  // `clock`: the present of the entries, the exports, the kept users and the retention plans. `root_user`: the
  // configuration value `Root.UserName`. Without `deps.users` (or `deps.tables`) the module reads users (table
  // definitions) with a store of its own over the same database. `reads`: what the reads under the caller's rights
  // need (the permission contexts); its root user defaults to `root_user`.
  Module(std::shared_ptr<const auth::Auther> auther, const std::shared_ptr<Clock>& clock, LogStoreDeps deps,
         std::string root_user, LogReadDeps reads = {}, const CycleDeps& cycles = {});
  ~Module() override;

  std::string_view Name() const override { return "oplog"; }
  void Routes(http::RouteTable& routes) override;
  Status Providers(grpcserver::ProviderRegistry& providers) override;
  // The retention plans start once the servers run; their jobs are removed at shutdown.
  void Jobs(JobList& jobs) override;
  void BackupSources(backup::SourceList& sources) override;

  // The one writer of log entries that other modules take.
  std::shared_ptr<const Log> LogWriter() const { return log_service_; }
  std::shared_ptr<const LogStore> Store() const { return log_store_; }
  // The retention plans and their runs (the backup and the one-shot runs use them).
  [[nodiscard]] std::shared_ptr<CycleService> Cycles() const { return cycle_service_; }
  // The record writers' decision of whose "service" requests count; until set, only the root user's do.
  void SetServiceCallerCheck(ServiceCallerCheck check) {
    cycle_api_.SetServiceCallerCheck(check);
    log_api_.SetServiceCallerCheck(std::move(check));
  }

 private:
  // Members in dependency order: stores, services, handlers, providers.
  std::shared_ptr<const auth::Auther> auther_;
  std::string root_user_;
  std::shared_ptr<const LogStore> log_store_;
  std::shared_ptr<const LogService> log_service_;
  LogAPI log_api_;
  std::shared_ptr<const CycleStore> cycle_store_;
  std::shared_ptr<CycleService> cycle_service_;
  CycleAPI cycle_api_;
  std::unique_ptr<LogProvider> log_provider_;  // built once the server's chain exists
};

}  // namespace core::oplog
