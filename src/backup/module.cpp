/*
 * Builds the backup module's object graph and hands its entry points to the HTTP route table, the
 * gRPC registry and the job list. Export and restore share one run control, one progress reporter
 * and one task service, so a run started by a route, a gRPC call or a backup plan meets the same
 * state. The HTTP handlers call API objects held by the module, while the gRPC provider is made on
 * registration and works on the same services. Destruction cancels the current run and waits for
 * it before the members go away.
 */
#include "backup/module.h"

#include <chrono>

#include "backup/backup_provider.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/http/route_table.h"
#include "frame/log/log.h"

namespace core::backup {
namespace {

// Gives export and restore the same settings, with the module's own backup root put over whatever
// `export_conf` carries: with "A" in `export_conf` and "B" in `deps.backup_root` the result holds
// "B". The backup service and the archives take `deps.backup_root` directly, so all four work on
// one folder.
ExportConf ExportConfOf(const ModuleDeps& deps) {
  ExportConf c = deps.export_conf;
  c.backup_root = deps.backup_root;
  return c;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here, so the
// declarations must keep each store before its users. `sources` is copied for the export and moved
// only for the restore; swapping the two would leave the export without modules. ExportConfOf
// still runs after that move, which holds as long as it does not read `sources`. The archives get
// a function instead of a number because the export may raise a configured 0 to 10 later, and a
// value copied here would miss that.
Module::Module(ModuleDeps deps)
    : run_control_(std::make_shared<RunControl>(deps.pool, RequireClock(deps.clock, "backup::Module"))),
      task_manager_store_(std::make_shared<TaskManagerStore>(deps.db, deps.mq)),
      task_manager_service_(std::make_shared<TaskManagerService>(task_manager_store_, run_control_)),
      backup_store_(std::make_shared<BackupStore>(deps.db)),
      stale_runs_(std::make_shared<StaleRuns>(backup_store_, task_manager_store_, deps.projects, deps.clock)),
      backup_service_(std::make_shared<BackupService>(backup_store_, deps.log, deps.backup_root, deps.clock)),
      progress_(std::make_shared<Progress>(task_manager_service_, deps.mq)),
      export_run_(std::make_shared<ExportRun>(ExportDeps{backup_store_, task_manager_service_, progress_, run_control_,
                                                         deps.log, deps.sources, ExportConfOf(deps)})),
      restore_run_(std::make_shared<RestoreRun>(RestoreDeps{backup_store_, task_manager_service_, progress_,
                                                            run_control_, deps.log, std::move(deps.sources),
                                                            ExportConfOf(deps), deps.root_user, deps.restore_html})),
      cycle_store_(std::make_shared<BackupCycleStore>(deps.db)),
      cycle_jobs_(std::make_shared<BackupCycleJobs>(CycleJobsDeps{deps.scheduler, export_run_, deps.clock, deps.pool,
                                                                  deps.projects, cycle_store_, deps.root_user})),
      cycle_service_(std::make_shared<BackupCycleService>(cycle_store_, cycle_jobs_, deps.clock)),
      archives_(std::make_shared<BackupArchive>(ArchiveDeps{backup_store_, deps.log, deps.backup_root,
                                                            [exports = export_run_] { return exports->MaxFreeGB(); },
                                                            deps.clock})),
      task_manager_api_(task_manager_service_, stale_runs_),
      backup_api_(deps.auther, backup_service_, export_run_, restore_run_, stale_runs_),
      archive_api_(deps.auther, archives_),
      cycle_api_(deps.auther, cycle_service_),
      auther_(deps.auther),
      grpc_limit_mib_(deps.grpc_limit_mib) {}

// The wait happens in the destructor's body, while the stores and services a run writes through
// are still members of this object. Cancelling alone is not enough, since a run stops only at its
// next step boundary.
Module::~Module() {
  if (!run_control_) return;
  (void)run_control_->Cancel(run_control_->CurrentRun());
  // The 40 s must stay above kEndWriteBudget (30 s): a run that reaches its step boundary after 5
  // s and then needs the whole budget to write its end is done at 35 s. When the time runs out,
  // this is only logged and destruction goes on.
  if (!run_control_->WaitIdle(std::chrono::seconds(40))) log::Error("备份模块释放时仍有备份任务未结束");
}

// Builds the module from the four basic handles; every other field of ModuleDeps keeps its
// default.
Module::Module(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq, std::shared_ptr<task::Pool> pool,
               std::shared_ptr<Clock> clock)
    : Module(ModuleDeps{.db = std::move(db), .mq = std::move(mq), .pool = std::move(pool), .clock = std::move(clock)}) {
}

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  // Turns a member function of an API object into a route handler. The object is captured by
  // reference and the member pointer by value, so the module must outlive the handlers in the
  // table.
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  // The caller rules of the backup routes match those in the gRPC registration in Providers;
  // change both together, or one way in would admit callers the other refuses.
  routes.Add({
      {"GET", "/core/backup/export", bind(backup_api_, &BackupAPI::Export), "BackupAPI.Export",
       "start a backup by the settings in the query", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/backup/import", bind(backup_api_, &BackupAPI::Import), "BackupAPI.Import",
       "restore a backup by the settings in the query", TokenRule::kRequired, Who::kAdmins},
      // The archive is streamed into a temporary file as it arrives, up to its own limit.
      {"POST", "/core/backup/upload", bind(archive_api_, &BackupArchiveAPI::Upload), "BackupAPI.Upload",
       "upload a backup archive", TokenRule::kRequired, Who::kAdmins, static_cast<size_t>(kMaxUploadBytes),
       http::BodyOptions{http::BodyMode::kMultipart, static_cast<size_t>(kMaxUploadBytes)}},
      {"GET", "/core/backup/download/:id", bind(archive_api_, &BackupArchiveAPI::Download), "BackupAPI.Download",
       "download a backup as an archive", TokenRule::kRequired, Who::kAdmins},
      {"GET", "/core/backup", bind(backup_api_, &BackupAPI::Query), "BackupAPI.Query", "list backups",
       TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/backup/:id", bind(backup_api_, &BackupAPI::Update), "BackupAPI.Update", "update a backup",
       TokenRule::kRequired, Who::kAdmins},
      {"GET", "/core/backup/:id", bind(backup_api_, &BackupAPI::Get), "BackupAPI.Get", "read a backup",
       TokenRule::kRequired, Who::kAnyCaller},
      {"DELETE", "/core/backup/:id", bind(backup_api_, &BackupAPI::Delete), "BackupAPI.Delete", "delete a backup",
       TokenRule::kRequired, Who::kAdmins},
      {"POST", "/core/backupCycle", bind(cycle_api_, &BackupCycleAPI::Create), "BackupCycleAPI.Create",
       "create a backup plan", TokenRule::kRequired, Who::kAnyCaller},
      {"DELETE", "/core/backupCycle/:id", bind(cycle_api_, &BackupCycleAPI::Delete), "BackupCycleAPI.Delete",
       "delete a backup plan", TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/backupCycle/:id", bind(cycle_api_, &BackupCycleAPI::Update), "BackupCycleAPI.Update",
       "update a backup plan", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/backupCycle/:id", bind(cycle_api_, &BackupCycleAPI::Get), "BackupCycleAPI.Get",
       "read a backup plan", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/backupCycle", bind(cycle_api_, &BackupCycleAPI::Query), "BackupCycleAPI.Query",
       "list backup plans", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/taskmanager", bind(task_manager_api_, &TaskManagerAPI::Query), "TaskManagerAPI.Query",
       "list background-task records", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/taskmanager/:id", bind(task_manager_api_, &TaskManagerAPI::Get), "TaskManagerAPI.Get",
       "read a background-task record", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/taskmanager", bind(task_manager_api_, &TaskManagerAPI::Create), "TaskManagerAPI.Create",
       "create a background-task record", TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/taskmanager/:id", bind(task_manager_api_, &TaskManagerAPI::Update), "TaskManagerAPI.Update",
       "update a background-task record", TokenRule::kRequired, Who::kAnyCaller},
      {"PUT", "/core/taskmanager/:id", bind(task_manager_api_, &TaskManagerAPI::Replace), "TaskManagerAPI.Replace",
       "replace a background-task record", TokenRule::kRequired, Who::kAnyCaller},
      {"DELETE", "/core/taskmanager/:id", bind(task_manager_api_, &TaskManagerAPI::Delete), "TaskManagerAPI.Delete",
       "delete a background-task record", TokenRule::kRequired, Who::kAnyCaller},
  });
}

// Call this once: the registry gets a raw pointer while `provider_` owns the object, so a second
// call would destroy the provider registered first, and the module must outlive the registry's use
// of it.
Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  ProviderDeps deps;
  deps.auther = auther_;
  deps.service = backup_service_;
  deps.exports = export_run_;
  // The gRPC Import starts the same restore as the route, its caller checked by the restore itself.
  deps.import = [restores = restore_run_](const Ctx& ctx, std::string_view project, const std::string& user_id,
                                          const std::string& remote_addr, const Json& doc) -> Result<std::string> {
    if (!restores) return Fail(Errorf(std::string(kImportUnavailable)));
    // The document is parsed before the restore is asked for, so a malformed one returns the
    // parser's error and starts nothing.
    auto para = ImportPara::FromJson(doc);
    if (!para) return Fail(para.error());
    return restores->Import(ctx, project, user_id, remote_addr, *para);
  };
  deps.archives = archives_;
  // Converts the configured MiB with the server's own function, so that the provider and the
  // server reckon the limit in bytes alike.
  deps.message_limit = static_cast<size_t>(grpcserver::GrpcServer::MessageLimitBytes(grpc_limit_mib_));
  provider_ = std::make_unique<BackupProvider>(providers.Chain(), std::move(deps));
  // The leading `::core::` is needed: inside this namespace plain `BackupService` is the module's
  // own service class, the one the constructor makes.
  return providers.Add<::core::BackupService>(provider_.get(), {{"Query", Who::kAnyCaller},
                                                                {"Get", Who::kAnyCaller},
                                                                {"Delete", Who::kAdmins},
                                                                {"Update", Who::kAdmins},
                                                                {"Import", Who::kAdmins},
                                                                {"Export", Who::kAnyCaller},
                                                                {"Upload", Who::kAdmins},
                                                                {"Download", Who::kAdmins}});
}

// Both jobs capture their service as a shared pointer, not `this`, so a job keeps what it calls
// alive by itself. A failed start is passed on as the job's result.
void Module::Jobs(JobList& jobs) {
  // The runs that a process ended without their end (killed, or its database gone for good) are ended "fail".
  jobs.push_back(Job{"backup-stale-runs", [stale = stale_runs_](const Ctx& ctx) -> Result<std::function<void()>> {
                       return stale->Start(ctx);
                     }});
  jobs.push_back(Job{"backup-cycle", [service = cycle_service_](const Ctx& ctx) -> Result<std::function<void()>> {
                       return service->InitBackupCycleJob(ctx);
                     }});
}

}  // namespace core::backup
