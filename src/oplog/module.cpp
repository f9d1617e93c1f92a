#include "oplog/module.h"

#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "oplog/cycle_store.h"
#include "oplog/log_provider.h"
#include "schema/row_type_cache.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "sql/projects.h"
#include "user/user_store.h"

namespace core::oplog {
namespace {

LogStoreDeps WithUsers(LogStoreDeps deps, const std::shared_ptr<Clock>& clock) {
  // The plain user reads need only the database and the definitions; the document form's department records are
  // not read here.
  if (!deps.tables) {
    deps.tables = std::make_shared<schema::TableSchemaStore>(deps.db, nullptr, deps.dependencies,
                                                             std::make_shared<schema::RowTypeCaches>(clock));
  }
  if (!deps.users) deps.users = std::make_shared<user::UserStore>(deps.db, deps.tables, nullptr);
  return deps;
}

std::shared_ptr<CycleService> MakeCycles(std::shared_ptr<const CycleStore> store, std::shared_ptr<const LogService> log,
                                         const std::string& root_user, const CycleDeps& cycles,
                                         std::shared_ptr<Clock> clock, const std::shared_ptr<sql::Client>& db) {
  CycleServiceDeps d;
  d.store = std::move(store);
  d.log = log;
  d.reads = std::move(log);
  d.scheduler = cycles.scheduler;
  d.clock = std::move(clock);
  d.root_user = root_user;
  d.projects = cycles.projects;
  if (!d.projects) {
    // The projects this deployment serves: those whose database holds the plans' table.
    d.projects = [db](const Ctx& ctx) { return sql::ProjectsWithTable(ctx, *db, entity::CycleConfig::TableName()); };
  }
  return std::make_shared<CycleService>(std::move(d));
}

LogReadDeps WithRoot(LogReadDeps reads, const std::string& root_user) {
  if (reads.root_user.empty()) reads.root_user = root_user;
  return reads;
}

}  // namespace

Module::Module(std::shared_ptr<const auth::Auther> auther, const std::shared_ptr<Clock>& clock, LogStoreDeps deps,
               std::string root_user, LogReadDeps reads, const CycleDeps& cycles)
    : auther_(std::move(auther)),
      root_user_(std::move(root_user)),
      log_store_(std::make_shared<LogStore>(WithUsers(std::move(deps), clock), clock)),
      log_service_(std::make_shared<LogService>(log_store_, clock, WithRoot(std::move(reads), root_user_))),
      log_api_(log_service_, auther_, log_store_),
      cycle_store_(std::make_shared<CycleStore>(log_store_->Deps().db, cycles.pool, cycles.sizes, log_store_)),
      cycle_service_(MakeCycles(cycle_store_, log_service_, root_user_, cycles, clock, log_store_->Deps().db)),
      cycle_api_(cycle_service_, auther_) {
  // Until the application hands over the record writers' decision, the root user's "service" requests count (as the
  // one rule decides for him): nobody else's do.
  SetServiceCallerCheck([root = root_user_](const Ctx&, std::string_view, const std::string& user_id) {
    return !root.empty() && user_id == root;
  });
}

Module::~Module() = default;

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  // The literal "type" is matched before ":id" by the router.
  routes.Add({
      {"POST", "/core/log", bind(log_api_, &LogAPI::Create), "LogAPI.Create", "create an operation-log entry",
       TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/log/:id", bind(log_api_, &LogAPI::Update), "LogAPI.Update", "update an operation-log entry",
       TokenRule::kRequired, Who::kAdmins},
      {"PUT", "/core/log/:id", bind(log_api_, &LogAPI::Replace), "LogAPI.Replace", "replace an operation-log entry",
       TokenRule::kRequired, Who::kAdmins},
      {"DELETE", "/core/log/:id", bind(log_api_, &LogAPI::Delete), "LogAPI.Delete", "delete an operation-log entry",
       TokenRule::kRequired, Who::kAdmins},
      {"GET", "/core/log/type", bind(log_api_, &LogAPI::GetLogType), "LogAPI.GetLogType", "catalogue of log types",
       TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/log", bind(log_api_, &LogAPI::Query), "LogAPI.Query", "list operation-log entries",
       TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/log/:id", bind(log_api_, &LogAPI::Get), "LogAPI.Get", "read an operation-log entry",
       TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/log/export/:type", bind(log_api_, &LogAPI::Export), "LogAPI.Export", "export the operation log",
       TokenRule::kRequired, Who::kAnyCaller},
  });
  // The plans need a token to be read as well: they say what the log loses and when.
  routes.Add({
      {"GET", "/core/cleancycle", bind(cycle_api_, &CycleAPI::QueryCycle), "CycleAPI.QueryCycle",
       "list log clean-up plans", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/cleancycle", bind(cycle_api_, &CycleAPI::CreateCycle), "CycleAPI.CreateCycle",
       "create a log clean-up plan", TokenRule::kRequired, Who::kAdmins},
      {"GET", "/core/cleancycle/:id", bind(cycle_api_, &CycleAPI::QueryCycleByName), "CycleAPI.QueryCycleByName",
       "read a log clean-up plan by name", TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/cleancycle/:id", bind(cycle_api_, &CycleAPI::UpdateCycle), "CycleAPI.UpdateCycle",
       "update a log clean-up plan", TokenRule::kRequired, Who::kAdmins},
      {"DELETE", "/core/cleancycle/:id", bind(cycle_api_, &CycleAPI::DeleteCycle), "CycleAPI.DeleteCycle",
       "delete a log clean-up plan", TokenRule::kRequired, Who::kAdmins},
      {"POST", "/core/cleancycle/cleanonce", bind(cycle_api_, &CycleAPI::ExecCleanOnce), "CycleAPI.ExecCleanOnce",
       "run a one-time clean-up", TokenRule::kRequired, Who::kAdmins},
      {"GET", "/core/archivecycle", bind(cycle_api_, &CycleAPI::QueryArcCycle), "CycleAPI.QueryArcCycle",
       "list log archive plans", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/archivecycle", bind(cycle_api_, &CycleAPI::CreateArcCycle), "CycleAPI.CreateArcCycle",
       "create a log archive plan", TokenRule::kRequired, Who::kAdmins},
      {"GET", "/core/archivecycle/:id", bind(cycle_api_, &CycleAPI::QueryArcCycleByName),
       "CycleAPI.QueryArcCycleByName", "read a log archive plan by name", TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/archivecycle/:id", bind(cycle_api_, &CycleAPI::UpdateArcCycle), "CycleAPI.UpdateArcCycle",
       "update a log archive plan", TokenRule::kRequired, Who::kAdmins},
      {"DELETE", "/core/archivecycle/:id", bind(cycle_api_, &CycleAPI::DeleteArcCycle), "CycleAPI.DeleteArcCycle",
       "delete a log archive plan", TokenRule::kRequired, Who::kAdmins},
      {"POST", "/core/archivecycle/archiveonce", bind(cycle_api_, &CycleAPI::ExecArchiveOnce),
       "CycleAPI.ExecArchiveOnce", "run a one-time archive", TokenRule::kRequired, Who::kAdmins},
  });
  routes.Add({
      {"GET", "/core/archivedlog", bind(cycle_api_, &CycleAPI::QueryArcLogs), "CycleAPI.QueryArcLogs",
       "list archived log entries", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/archivedlog/:id", bind(cycle_api_, &CycleAPI::QueryArcLogByID), "CycleAPI.QueryArcLogByID",
       "read an archived log entry", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/archivedlog/restore/:id", bind(cycle_api_, &CycleAPI::RestoreByID), "CycleAPI.RestoreByID",
       "restore an archived entry into the log", TokenRule::kRequired, Who::kAdmins},
      {"DELETE", "/core/archivedlog/:id", bind(cycle_api_, &CycleAPI::DeleteByID), "CycleAPI.DeleteByID",
       "delete an archived log entry", TokenRule::kRequired, Who::kAdmins},
  });
}

void Module::Jobs(JobList& jobs) {
  jobs.push_back(
      Job{"log-retention", [this](const Ctx&) -> Result<std::function<void()>> { return cycle_service_->Start(); }});
}

Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  log_provider_ = std::make_unique<LogProvider>(providers.Chain(), log_service_, root_user_, auther_, log_store_);
  return providers.Add<::core::LogService>(
      log_provider_.get(), {{"Create", Who::kAnyCaller}, {"Get", Who::kAnyCaller}, {"Query", Who::kAnyCaller}});
}

}  // namespace core::oplog
