// Backups, restores, the periodic backup plans and the background-task records. The module owns the run control
// that admits one export or restore at a time, the stores, services and handlers of its resources, adds their route
// rows, each with its token rule, and the start-up job that schedules the stored plans again.
#pragma once

#include <memory>
#include <string>

#include "backup/backup_api.h"
#include "backup/backup_archive.h"
#include "backup/backup_archive_api.h"
#include "backup/backup_cycle_api.h"
#include "backup/backup_cycle_jobs.h"
#include "backup/backup_cycle_service.h"
#include "backup/backup_cycle_store.h"
#include "backup/backup_service.h"
#include "backup/backup_store.h"
#include "backup/export_run.h"
#include "backup/module_source.h"
#include "backup/progress.h"
#include "backup/restore_run.h"
#include "backup/run_control.h"
#include "backup/run_lease.h"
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
namespace core::auth {
class Auther;
class ProjectList;
}  // namespace core::auth
namespace core::cron {
class Scheduler;
}
namespace core::oplog {
class Log;
}

namespace core::backup {

class BackupProvider;  // the gRPC side; its header brings the generated services along

struct ModuleDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<mq::MQ> mq;        // the announcements of resumed records and of progress
  std::shared_ptr<task::Pool> pool;  // runs the exports and restores
  std::shared_ptr<Clock> clock;      // measures their hour (required)
  std::shared_ptr<const auth::Auther> auther;  // the callers of the routes that act for a user
  std::shared_ptr<const oplog::Log> log;       // the operation-log writer; null: nothing noted
  std::string backup_root;                     // the configuration key `Backup`
  // The folders and the disk rule of the export (its backup root is `backup_root`), and where each module file of
  // a backup is read from.
  ExportConf export_conf;
  ModuleSources sources;
  // The periodic plans: their jobs on the shared scheduler (null: an enabled plan is refused), the deployment's
  // project list read at start-up (null: a deployment of one project, "default") and the root user the plans
  // registered at start-up run as.
  std::shared_ptr<cron::Scheduler> scheduler;
  std::shared_ptr<const auth::ProjectList> projects;
  std::string root_user;
  // `App.RestoreHtml`: whether the operator's restore may write the deployment's Html folder.
  bool restore_html = false;
  // The gRPC server's message limit in MiB (0: 16), which a downloaded archive must fit in.
  int64_t grpc_limit_mib = 0;
};

class Module final : public core::Module {
 public:
  // Any dependency may be null in a process that serves no backups: the requests that need it answer an error.
  explicit Module(ModuleDeps deps);
  // The background-task records alone (no user resolution, no operation log, no backup folder).
  Module(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq, std::shared_ptr<task::Pool> pool,
         std::shared_ptr<Clock> clock);

  // A run still going is stopped and waited for (its closing entry included, at most 40 s): its task uses the
  // module's stores and services.
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  std::string_view Name() const override { return "backup"; }
  void Routes(http::RouteTable& routes) override;
  // The start-up registration of the stored backup plans.
  void Jobs(JobList& jobs) override;
  // BackupService.
  Status Providers(grpcserver::ProviderRegistry& providers) override;

  // The one-run gate and the current run, shared by the exports, the restores and the task records' pause.
  const std::shared_ptr<RunControl>& run_control() const { return run_control_; }
  const std::shared_ptr<const BackupService>& backup_service() const { return backup_service_; }
  // The progress report of the runs.
  const std::shared_ptr<const Progress>& progress() const { return progress_; }
  const std::shared_ptr<const ExportRun>& export_run() const { return export_run_; }
  // The restore, also started by the gRPC service of the backups.
  [[nodiscard]] const std::shared_ptr<const RestoreRun>& Restores() const { return restore_run_; }
  const std::shared_ptr<const BackupCycleService>& backup_cycle_service() const { return cycle_service_; }
  const std::shared_ptr<const BackupArchive>& backup_archive() const { return archives_; }

 private:
  // Members in dependency order: the run control, stores, services, handlers.
  std::shared_ptr<RunControl> run_control_;
  std::shared_ptr<TaskManagerStore> task_manager_store_;
  std::shared_ptr<TaskManagerService> task_manager_service_;
  std::shared_ptr<const BackupStore> backup_store_;
  std::shared_ptr<StaleRuns> stale_runs_;
  std::shared_ptr<const BackupService> backup_service_;
  std::shared_ptr<const Progress> progress_;
  std::shared_ptr<const ExportRun> export_run_;
  std::shared_ptr<const RestoreRun> restore_run_;
  std::shared_ptr<const BackupCycleStore> cycle_store_;
  std::shared_ptr<BackupCycleJobs> cycle_jobs_;
  std::shared_ptr<const BackupCycleService> cycle_service_;
  std::shared_ptr<const BackupArchive> archives_;
  TaskManagerAPI task_manager_api_;
  BackupAPI backup_api_;
  BackupArchiveAPI archive_api_;
  BackupCycleAPI cycle_api_;
  // The gRPC side, made when the providers are added.
  std::shared_ptr<const auth::Auther> auther_;
  int64_t grpc_limit_mib_ = 0;
  std::unique_ptr<BackupProvider> provider_;
};

}  // namespace core::backup
