#include <filesystem>

#include "app/modules.h"

#include "access/module.h"
#include "app/injector.h"
#include "app/rights_guard.h"
#include "app/stores.h"
#include "archive/module.h"
#include "auth/entry_module.h"
#include "auth/module.h"
#include "backup/module.h"
#include "backup/platform_sources.h"
#include "dashboard/module.h"
#include "flow/module.h"
#include "frame/config/config.h"
#include "localdata/data_local_acquire.h"
#include "localdata/late_data_client.h"
#include "media/module.h"
#include "oplog/module.h"
#include "platform/auth.h"
#include "platform/client.h"
#include "realtime/module.h"
#include "record/module.h"
#include "schema/module.h"
#include "settings/module.h"
#include "settings/setting_store.h"
#include "system/module.h"
#include "tabledata/config_queue.h"
#include "tabledata/data_source.h"
#include "tabledata/import_export_log.h"
#include "tabledata/module.h"
#include "tabledata/permission_service.h"
#include "tabledata/record_eraser.h"
#include "tabledata/table_record_store.h"
#include "tsdb/module.h"
#include "user/caller_view.h"
#include "user/module.h"
#include "user/password_hash.h"
#include "user/user_store.h"

namespace core::app {
namespace {

std::vector<oplog::LogSelector> LogSelectors(std::vector<tabledata::FilterTableAndData> list) {
  std::vector<oplog::LogSelector> out;
  out.reserve(list.size());
  for (auto& f : list) out.push_back(oplog::LogSelector{std::move(f.table_id), std::move(f.data), f.all});
  return out;
}

// The log reads' view of the shared permission service.
class LogPermissionsOf final : public oplog::LogPermissions {
 public:
  explicit LogPermissionsOf(std::shared_ptr<const tabledata::PermissionService> p) : p_(std::move(p)) {}
  Result<std::vector<oplog::LogSelector>> GetFilterIDs(const Ctx& ctx, std::string_view project,
                                                       const std::string& user_id) const override {
    auto got = p_->GetFilterIDs(ctx, project, user_id);
    if (!got) return Fail(got.error());
    return LogSelectors(std::move(*got));
  }
  Result<Json> GetUserInfo(const Ctx& ctx, std::string_view project, const entity::User& user) const override {
    return p_->GetUserInfo(ctx, project, user);
  }
  Result<std::vector<oplog::LogSelector>> QueryTableDataDeptByDept(const Ctx& ctx, std::string_view project,
                                                                   const std::string& table_id,
                                                                   const Json& dept_ids) const override {
    auto got = p_->QueryTableDataDeptByDept(ctx, project, table_id, dept_ids);
    if (!got) return Fail(got.error());
    return LogSelectors(std::move(*got));
  }

 private:
  std::shared_ptr<const tabledata::PermissionService> p_;
};

// The composition root's state while the modules are built: the injector, the configuration, the list so far and
// what later modules take from the modules before them. Each step builds its module (or group of modules) and adds
// it to the list; BuildModules runs them in the order of construction.
class Wiring {
 public:
  Wiring(const Injector& injector, const config::Config& conf)
      : inj(injector), c(conf), list(std::make_unique<ModuleList>()) {}

  // The operation log; its writer goes to every later module.
  void AddOperationLog();
  // The flow triggers.
  Status AddFlows();
  // The organisation: logins, roles, departments.
  void AddOrganisation();
  // The users and their outside accounts.
  void AddUsers();
  // The record reads and writes.
  void AddTableData();
  // The ways into a project beside the password login.
  void AddEntries();
  // The table definitions.
  void AddTableDefinitions();
  // The history queries and the latest values.
  void AddHistory();
  // The system module: the configuration database export and the server time.
  Status AddSystem();
  // The configuration records and the catalogs.
  void AddRecords();
  // The media files.
  void AddMedia();
  // The dashboards, the interface catalogs and the components.
  void AddDashboards();
  // The record archive and the access module.
  void AddArchiveAndAccess();
  // The settings and the system variables.
  void AddSettings();
  // The backups.
  void AddBackup();
  // The live messages.
  Status AddRealtime();
  // The caches' data client.
  void BindLocalData();

  const Injector& inj;
  const config::Config& c;
  // First among the members, so that on a failed build the modules outlive everything built for them.
  std::unique_ptr<ModuleList> list;
  SharedStores stores;
  oplog::Module* log_module = nullptr;
  std::shared_ptr<const oplog::Log> log_writer;
  std::shared_ptr<flow::Triggers> flow_triggers;
  auth::Module* org_module = nullptr;
  user::Module* user_module = nullptr;
  media::MediaLibraryConf library_conf;
  std::shared_ptr<const tabledata::RecordConfigQueue> config_queue;
  tabledata::Module* tabledata_module = nullptr;
  std::shared_ptr<const auth::ProjectList> job_projects;
  schema::Module* schema_module = nullptr;
  std::shared_ptr<const tabledata::ImportExportLog> import_export_log;
  std::shared_ptr<const tabledata::TableRecordStore> table_record_reads;
  record::Module* record_module = nullptr;
  media::Module* media_module = nullptr;
  settings::Module* settings_module = nullptr;
};

void Wiring::AddOperationLog() {
  oplog::LogStoreDeps log_deps;
  log_deps.db = inj.db;
  log_deps.settings = inj.setting;
  log_deps.dependencies = inj.setting;
  log_deps.users = stores.users;
  log_deps.api = inj.api;
  log_deps.departments = RecordDepartmentsOf(stores);
  log_deps.tables = stores.tables;
  oplog::LogReadDeps log_reads;
  log_reads.permissions = std::make_shared<LogPermissionsOf>(stores.permissions);
  log_reads.caches = inj.caches;
  log_reads.callers = inj.callers;
  log_reads.export_font = c.OperationLog.ExportFont;
  // The retention plans run on the house scheduler and move archived entries on the task pool.
  oplog::CycleDeps cycles;
  cycles.scheduler = inj.cron;
  cycles.pool = inj.pool;
  log_module = &list->Add(std::make_unique<oplog::Module>(inj.auth, inj.clock, std::move(log_deps), c.App.Root.UserName,
                                                          std::move(log_reads), cycles));
  log_writer = log_module->LogWriter();
}

Status Wiring::AddFlows() {
  // The flow triggers, handed to the table-definition and record writers (and later the login): built once, before
  // them. They read through the caches and the late-bound data client and start flows through the platform client.
  flow::TriggerDeps flow_deps;
  flow_deps.caches = inj.caches;
  flow_deps.redis = inj.redis;
  flow_deps.data = inj.data;
  flow_deps.api = inj.api;
  flow_deps.clock = inj.clock;
  auto flows = flow::Module::New(std::move(flow_deps));
  if (!flows) return Fail(flows.error());
  flow_triggers = (*flows)->triggers();
  list->Add(std::move(*flows));
  return Ok();
}

void Wiring::AddOrganisation() {
  auth::ModuleDeps org;
  org.auther = inj.auth;
  org.db = inj.db;
  org.users = stores.users;
  org.records = stores.records;
  org.log = log_writer;
  org.mq = inj.mq;
  org.caches = inj.caches;
  org.callers = inj.callers;
  org.redis = inj.redis;
  org.root_user = c.App.Root.UserName;
  org.permissions = stores.permissions;
  org.login_flows = flow_triggers;
  org.tasks = inj.pool;
  org.clock = inj.clock;
  org.jwt = std::make_shared<const config::JWTAuthConf>(c.App.JWTAuth);
  org.cron = inj.cron;
  org_module = &list->Add(std::make_unique<auth::Module>(std::move(org)));
}

void Wiring::AddUsers() {
  user::UserServiceDeps user_deps;
  user_deps.db = inj.db;
  user_deps.users = stores.users;
  user_deps.tables = stores.tables;
  user_deps.records = stores.records;
  user_deps.permissions = stores.permissions;
  user_deps.log = log_writer;
  user_deps.mq = inj.mq;
  user_deps.caches = inj.caches;
  user_deps.callers = inj.callers;
  user_deps.redis = inj.redis;
  user_deps.root_user = c.App.Root.UserName;
  user_deps.clock = inj.clock;
  user::OutsideDeps outside;
  outside.settings = inj.setting;
  outside.http.ca_file = c.Outside.CAFile;
  outside.http.timeout = std::chrono::seconds(c.Outside.Timeout);
  outside.dingtalk_address = c.Outside.DingTalkAddress;
  outside.wechatee_address = c.Outside.WechatEEAddress;
  outside.wechat_address = c.Outside.WechatAddress;
  outside.wechat_token = c.Outside.WechatCallback.Token;
  user_module = &list->Add(
      std::make_unique<user::Module>(inj.auth, std::move(user_deps), std::move(outside), org_module->auth_service()));
}

void Wiring::AddTableData() {
  // The record reads, narrowed for restricted callers by their permission contexts.
  tabledata::ModuleDeps tabledata_deps;
  tabledata_deps.db = inj.db;
  tabledata_deps.tables = stores.tables;
  tabledata_deps.records = stores.records;
  tabledata_deps.permissions = stores.permissions;
  tabledata_deps.permission_service = stores.permissions;
  tabledata_deps.data_interfaces = tabledata::PlatformDataInterfaces(inj.api);
  tabledata_deps.root_user = c.App.Root.UserName;
  tabledata_deps.redis = inj.redis;
  tabledata_deps.people = PeopleOf(inj);
  tabledata_deps.data_client = inj.data;
  tabledata_deps.log = log_writer;
  tabledata_deps.mq = inj.mq;
  tabledata_deps.pool = inj.pool;
  tabledata_deps.users = stores.users;
  tabledata_deps.caches = inj.caches;
  tabledata_deps.callers = inj.callers;
  tabledata_deps.clock = inj.clock;
  // The media library's folders with their defaults for empty keys: every module below agrees on them.
  library_conf = media::WithLayoutDefaults(
      {c.FileServer, c.MediaLibraryPath, c.UserFilesPath, c.SystemDefaultMediaLibrary, c.SystemDefaultMediaLibraryMod});
  tabledata_deps.media_root = (std::filesystem::path(c.FileServer) / library_conf.media_library_path).string();
  tabledata_deps.write_timeout_seconds = c.App.Flow.WriteTimeout;
  tabledata_deps.flows = flow_triggers;
  // The record writes and the record import share the one record-configuration queue.
  config_queue = tabledata::ConfigQueueOf(inj.config_channel);
  tabledata_deps.config_queue = config_queue;
  tabledata_module = &list->Add(std::make_unique<tabledata::Module>(inj.auth, std::move(tabledata_deps)));
  // Whose "service" requests count is decided once, by the record writers; the log's POST asks them too.
  log_module->SetServiceCallerCheck(
      [writer = tabledata_module->Writer()](const Ctx& ctx, std::string_view project, const std::string& user_id) {
        return writer->EffectiveRequestType(ctx, project, user_id, tabledata::kTriggerService) ==
               tabledata::kTriggerService;
      });
}

void Wiring::AddEntries() {
  // The ways into a project beside the password login: the first registration, share links, the own profile,
  // the portal sign-on and the login page data.
  auth::EntryDeps entry;
  entry.auther = inj.auth;
  entry.db = inj.db;
  entry.redis = inj.redis;
  entry.caches = inj.caches;
  entry.callers = inj.callers;
  entry.mq = inj.mq;
  entry.users = stores.users;
  entry.roles = org_module->role_store();
  entry.settings = inj.setting;
  entry.tables = stores.tables;
  entry.permissions = stores.permissions;
  entry.dashboards = LoginDashboardsOf(stores);
  entry.points = tabledata_module->PointCount();
  entry.log = log_writer;
  entry.login = std::make_shared<auth::AuthServiceLogin>(org_module->auth_service());
  // The deployment's project list, one object for the portal sign-on and the nightly jobs. Without the platform's
  // credentials (`API.type` "tenant" or "project") there is no project management to ask: the periodic jobs then run
  // for the projects registered here, and the portal sign-on keeps the platform's list (it needs the portal anyway).
  const std::shared_ptr<const auth::ProjectList> projects = std::make_shared<auth::PlatformProjectList>(inj.api);
  const bool project_management = inj.api && (inj.api->Cfg().type == platform::auth::kKeyTypeTenant ||
                                               inj.api->Cfg().type == platform::auth::kKeyTypeProject);
  job_projects = project_management ? projects : std::make_shared<auth::LocalProjectList>(inj.db);
  entry.projects = projects;
  entry.create_user = [users = user_module->Service(), root = c.App.Root.UserName](
                          const Ctx& ctx, std::string_view project, Json& doc) -> Status {
    auto done = users->Create(ctx, project, "", "service", root, doc);
    return done.status;
  };
  entry.root_user = c.App.Root.UserName;
  entry.warningkind = c.Warningkind;
  entry.app_key = c.App.API.ak;
  entry.app_secret = c.App.API.sk;
  entry.clock = inj.clock;
  list->Add(std::make_unique<auth::EntryModule>(std::move(entry)));
}

void Wiring::AddTableDefinitions() {
  // The table definitions, after the roles and the records they cascade into; their logged changes start the
  // table-event flows, and a deletion removes the records through the record writer and the table's dashboards on
  // the clean-up's own transaction.
  schema::TableSchemaDeps schema_deps;
  schema_deps.store = stores.tables;
  schema_deps.log = log_writer;
  schema_deps.mq = inj.mq;
  schema_deps.pool = inj.pool;
  schema_deps.rules = schema::PlatformRules(inj.api);
  schema_deps.dependencies = inj.setting;
  schema_deps.root_user = c.App.Root.UserName;
  schema_deps.login = stores.permissions;
  schema_deps.roles = org_module->role_service();
  schema_deps.record_service = tabledata_module->Service();
  schema_deps.records = stores.records;
  schema_deps.caches = inj.caches;
  schema_deps.callers = inj.callers;
  schema_deps.redis = inj.redis;
  schema_deps.flows = flow_triggers;
  schema_deps.clock = inj.clock;
  schema_deps.eraser = tabledata::RecordEraserOf(tabledata_module->Writer());
  schema_deps.dashboards = dashboard::TableDashboardEraserOf(stores.dashboards, inj.caches, inj.redis);
  schema_module = &list->Add(std::make_unique<schema::Module>(inj.auth, std::move(schema_deps)));
}

void Wiring::AddHistory() {
  // The history queries, narrowed by the permission contexts and shaped with the records' data points; the latest
  // values and the manual writes under the same narrowing.
  tsdb::ModuleDeps tsdb_deps;
  tsdb_deps.auther = inj.auth;
  tsdb_deps.driver = inj.tsdb;
  tsdb_deps.db = inj.db;
  tsdb_deps.caches = inj.caches;
  tsdb_deps.callers = inj.callers;
  tsdb_deps.tables = stores.tables;
  tsdb_deps.records = stores.records;
  tsdb_deps.permissions = stores.permissions;
  tsdb_deps.tags = tabledata_module->Tags();
  tsdb_deps.table_service = schema_module->Service();
  tsdb_deps.redis = inj.redis;
  tsdb_deps.clock = inj.clock;
  tsdb_deps.mq = inj.mq;
  tsdb_deps.log = log_writer;
  tsdb_deps.users = stores.users;
  tsdb_deps.root_user = c.App.Root.UserName;
  tsdb_deps.db_type = c.App.TSDB.DBType;
  tsdb_deps.sharding = c.App.TSDB.Influx.Sharding;
  tsdb_deps.max_windows = c.App.TSDB.MaxWindows;
  tsdb_deps.db_name = c.App.TSDB.DBName;
  tsdb_deps.flux = {c.Influx.Host, c.Influx.Port, c.Influx.Username, c.Influx.Password,
                    c.App.TSDB.Timeout > 0 ? std::chrono::milliseconds(c.App.TSDB.Timeout * 1000)
                                           : std::chrono::milliseconds(tsdb::kDefaultFluxTimeout)};
  list->Add(std::make_unique<tsdb::Module>(std::move(tsdb_deps)));
}

Status Wiring::AddSystem() {
  system::ConfigDbOptions config_db;
  config_db.max_json_depth = static_cast<int>(c.App.Server.MaxJSONDepth);
  config_db.max_size = c.App.Server.MaxConfigDbSize;
  config_db.replaced = [tables = stores.tables](std::string_view project) { tables->ForgetDefinitions(project); };
  config_db.clock = inj.clock;  // the export's stamp and the server time the front end reads
  auto sys = system::Module::New(inj.auth, inj.db, std::move(config_db));
  if (!sys) return Fail(sys.error());
  list->Add(std::move(*sys));
  return Ok();
}

void Wiring::AddRecords() {
  // The configuration records; building the module starts the one consumer of the record-configuration queue.
  record::TableRecordDeps table_record_deps;
  table_record_deps.tables = stores.tables;
  table_record_deps.rules = schema::PlatformRules(inj.api);
  table_record_deps.dependencies = inj.setting;
  table_record_deps.mq = inj.mq;
  table_record_deps.caches = inj.caches;
  table_record_deps.callers = inj.callers;
  table_record_deps.redis = inj.redis;
  table_record_deps.channel = inj.config_channel;
  table_record_deps.permissions = stores.permissions;
  table_record_deps.query_store = std::make_shared<const tabledata::TableRecordStore>(inj.db, stores.tables);
  table_record_deps.clock = inj.clock;
  table_record_deps.relation_scopes = stores.permissions;
  table_record_deps.relation_links = stores.records;
  table_record_deps.import.records = stores.records;
  table_record_deps.import.permissions = stores.permissions;
  table_record_deps.import.reads = tabledata_module->Service();
  table_record_deps.import.data = inj.data;
  // The import entries of the record and configuration-property imports: one writer.
  import_export_log = std::make_shared<const tabledata::ImportExportLog>(log_writer, stores.users, inj.clock);
  table_record_deps.import.log = import_export_log;
  table_record_reads = table_record_deps.query_store;
  // The catalogs; a subtree deletion that cascades deletes its tables through the table-definition service.
  record::CatalogDeps catalog_deps{stores.tables, schema_module->Service()};
  record_module = &list->Add(std::make_unique<record::Module>(inj.auth, inj.db, c.App.Root.UserName,
                                                              std::move(table_record_deps), std::move(catalog_deps)));
}

void Wiring::AddMedia() {
  // The media files; the components read, copy and save library files through its library service.
  media::MediaOptions media_opts{c.FileServer, c.App.FileServer.FileServerType, c.SVG, c.App.Server.UnpackLimit()};
  media_opts.library = library_conf;
  media_opts.library.max_chunked_file = c.App.Server.MaxChunkedFileSize;
  media_opts.max_upload = c.App.Server.UploadLimit();
  // The library's writes and the users' own folders of the static route ask the route guard's rules.
  media::LibraryRights media_rights;
  if (inj.rights) {
    media_rights.allow = [rights = inj.rights](const Ctx& ctx, std::string_view project, const auth::TokenUser& caller,
                                               Who who) { return rights->Allow(ctx, project, caller, who, ""); };
  }
  if (inj.callers) {
    media_rights.share_user = [callers = inj.callers](const Ctx& ctx, std::string_view project,
                                                      const std::string& user) {
      return callers->IsShare(ctx, project, user);
    };
  }
  media_module =
      &list->Add(std::make_unique<media::Module>(c.App.FileServer.FileServer, inj.clock, std::move(media_opts),
                                                 inj.auth, log_writer, inj.db, std::move(media_rights)));
}

void Wiring::AddDashboards() {
  // The dashboards and the interface catalogs; the dashboard writes grant rights on the pages they make through the
  // roles and the callers' login contexts.
  dashboard::DashboardDeps dashboard_deps;
  dashboard_deps.store = stores.dashboards;
  dashboard_deps.db = inj.db;
  dashboard_deps.redis = inj.redis;
  dashboard_deps.caches = inj.caches;
  dashboard_deps.callers = inj.callers;
  dashboard_deps.roles = org_module->role_store();
  dashboard_deps.users = stores.users;
  dashboard_deps.permissions = stores.permissions;
  dashboard_deps.records = tabledata_module->Service();
  dashboard_deps.log = log_writer;
  dashboard_deps.mq = inj.mq;
  dashboard_deps.root_user = c.App.Root.UserName;
  // Dashboard archives carry files of the project's media folder (the media library's top-level keys).
  dashboard_deps.archive.file_server = c.FileServer;
  dashboard_deps.archive.media_library_path = library_conf.media_library_path;
  dashboard_deps.archive.user_files_path = library_conf.user_files_path;
  dashboard_deps.archive.max_unpack = c.App.Server.UnpackLimit();
  dashboard_deps.archive.max_json_depth = static_cast<int>(c.App.Server.MaxJSONDepth);
  if (c.Outside.Timeout > 0) dashboard_deps.archive.outside_timeout = std::chrono::seconds(c.Outside.Timeout);
  dashboard_deps.archive.ca_file = c.Outside.CAFile;
  dashboard_deps.archive.allow_hosts = c.App.Server.ImportAllowHosts;
  // Components take the archive limits of the dashboards; their imports go into the users' folders as the
  // FileServer section names them.
  dashboard::ComponentDeps component_deps;
  component_deps.library = media_module->Library();
  component_deps.folders = {c.App.FileServer.FileServer, c.App.FileServer.MediaLibraryPath,
                            c.App.FileServer.UserFilesPath};
  component_deps.limits = dashboard_deps.archive;
  list->Add(
      std::make_unique<dashboard::Module>(inj.db, inj.auth, std::move(dashboard_deps), std::move(component_deps)));
}

void Wiring::AddArchiveAndAccess() {
  // The record archive and clean-up: the settings (written by the root user and the administrators), the archive
  // runs on the task pool and the restore, over the record reads and writes of the table-data module.
  archive::ModuleDeps archive_deps;
  archive_deps.auther = inj.auth;
  archive_deps.db = inj.db;
  archive_deps.caches = inj.caches;
  archive_deps.root_user = c.App.Root.UserName;
  archive_deps.tables = stores.tables;
  archive_deps.reads = tabledata_module->Service();
  archive_deps.writer = tabledata_module->Writer();
  archive_deps.table_records = tabledata_module->TableRecords();
  archive_deps.pool = inj.pool;
  archive_deps.clock = inj.clock;
  archive_deps.scheduler = inj.cron;
  archive_deps.projects = job_projects;
  archive_deps.records = stores.records;
  archive_deps.import_log = import_export_log;
  archive_deps.config_queue = config_queue;
  list->Add(std::make_unique<archive::Module>(std::move(archive_deps)));
  list->Add(std::make_unique<access::Module>(inj.auth, inj.db, nullptr, c.App.Root.UserName, inj.callers));
}

void Wiring::AddSettings() {
  settings::SystemVariableDeps variables{inj.db, inj.redis, inj.mq, log_writer, c.App.Root.UserName};
  variables.callers = inj.callers;
  variables.clock = inj.clock;
  // The import log names the acting user as the user store reads him.
  variables.user_name = [users = stores.users](const Ctx& ctx, std::string_view project,
                                                const std::string& id) -> std::string {
    if (!users) return "";
    auto u = users->Get(ctx, project, id);
    return u ? u->name : std::string();
  };
  settings_module = &list->Add(
      std::make_unique<settings::Module>(inj.auth, inj.setting, inj.caches, c.Warningkind, std::move(variables)));
}

void Wiring::AddBackup() {
  // The backups: the records, the runs and their progress; a deletion is noted in the operation log.
  backup::ModuleDeps backup_deps;
  backup_deps.db = inj.db;
  backup_deps.mq = inj.mq;
  backup_deps.pool = inj.pool;
  backup_deps.clock = inj.clock;
  backup_deps.auther = inj.auth;
  backup_deps.log = log_writer;
  backup_deps.backup_root = c.Backup;
  backup_deps.export_conf.file_server = c.FileServer;
  backup_deps.export_conf.media_library_path = library_conf.media_library_path;
  backup_deps.export_conf.html = c.Html;
  backup_deps.export_conf.max_free_gb = c.MaxFreeDiskSpaceForBackup;
  // The export reads each module through the service that owns it, under that service's visibility rules; the
  // restore writes it back through the same service. Each module built so far adds the sources of its own items;
  // the platform's modules, which no module here owns, come over the platform client.
  backup_deps.sources = CollectBackupSources(*list, {inj.db, c.App.Root.UserName, inj.pool}, inj.api);
  // The periodic plans run on the house scheduler; at start-up they are read for every project of the deployment.
  backup_deps.scheduler = inj.cron;
  backup_deps.projects = job_projects;
  backup_deps.root_user = c.App.Root.UserName;
  backup_deps.restore_html = c.App.RestoreHtml;
  // A downloaded archive goes out over gRPC in one message of the server's limit.
  backup_deps.grpc_limit_mib = c.App.Server.GRPC.Limit;
  list->Add(std::make_unique<backup::Module>(std::move(backup_deps)));
}

Status Wiring::AddRealtime() {
  // The live-message consumers subscribe while the modules are built, so a broker that refuses one stops the start.
  realtime::WebsocketOptions realtime_opts;
  realtime_opts.enable_sub_share = c.App.MQ.EnableSubShare;
  realtime_opts.server_name = c.App.ServerName;
  realtime_opts.max_json_depth = static_cast<int>(c.App.Server.MaxJSONDepth);
  realtime::SessionDeps sessions;
  sessions.auther = inj.auth;
  sessions.root_user = c.App.Root.UserName;
  sessions.permissions = stores.permissions;
  sessions.caches = inj.caches;
  sessions.callers = inj.callers;
  sessions.redis = inj.redis;
  sessions.data = inj.data;
  sessions.pool = inj.pool;
  sessions.scheduler = inj.cron;
  sessions.final_writes = inj.final_writes;
  auto realtime =
      realtime::Module::New(inj.db, inj.mq, inj.clock, std::move(realtime_opts), std::move(sessions));
  if (!realtime) return Fail(realtime.error());
  list->Add(std::move(*realtime));
  return Ok();
}

void Wiring::BindLocalData() {
  // The caches' data client answers from the services built above. The settings module keeps its services for the
  // life of the list, which outlives every reader of the data client.
  localdata::DataLocalDeps local;
  local.depts = org_module->dept_service();
  local.tables = stores.tables;
  local.records = stores.records;
  local.settings =
      std::shared_ptr<const settings::SettingService>(std::shared_ptr<void>(), &settings_module->Setting());
  local.variables = std::shared_ptr<const settings::SystemVariableService>(std::shared_ptr<void>(),
                                                                           &settings_module->SystemVariable());
  local.users = stores.users;
  local.dashboards = LocalDashboardsOf(stores);
  local.api = inj.api;
  local.roles = org_module->role_service();
  local.catalogs = record_module->Catalogs();
  local.table_records = table_record_reads;
  local.people = PeopleOf(inj);
  local.dashboard_eraser = dashboard::TableDashboardEraserOf(stores.dashboards, inj.caches, inj.redis);
  local.caches = inj.caches;
  local.redis = inj.redis;
  local.root_user = c.App.Root.UserName;
  if (inj.data) inj.data->Bind(std::make_shared<localdata::DataLocalAcquire>(std::move(local)));
}

}  // namespace

backup::ModuleSources CollectBackupSources(const ModuleList& list, backup::SourceContext context,
                                           const std::shared_ptr<platform::Client>& api) {
  backup::SourceList sources(std::move(context));
  for (const auto& m : list.All()) {
    if (auto* owner = dynamic_cast<backup::SourceModule*>(m.get())) owner->BackupSources(sources);
  }
  backup::AddPlatformSources(sources, api);
  return sources.Take();
}

Result<std::unique_ptr<ModuleList>> BuildModules(const Injector& inj) {
  Wiring w(inj, config::C());
  const auto& c = w.c;
  // Password hashes run on a pool of their own, sized before the first request can ask for one.
  user::ConfigurePasswordPool(
      {static_cast<int>(c.App.Server.PasswordChecks), static_cast<int>(c.App.Server.PasswordCheckQueue)});

  // One row per subsystem, in dependency order: a module gets the clients it needs and the modules it builds on.
  w.stores = BuildStores(inj);
  // The operation log comes first: every writer of later modules logs through it.
  w.AddOperationLog();
  if (auto st = w.AddFlows(); !st) return Fail(st.error());
  w.AddOrganisation();
  w.AddUsers();
  w.AddTableData();
  w.AddEntries();
  w.AddTableDefinitions();
  w.AddHistory();
  if (auto st = w.AddSystem(); !st) return Fail(st.error());
  w.AddRecords();
  w.AddMedia();
  w.AddDashboards();
  w.AddArchiveAndAccess();
  w.AddSettings();
  w.AddBackup();
  if (auto st = w.AddRealtime(); !st) return Fail(st.error());

  w.BindLocalData();
  return std::move(w.list);
}

}  // namespace core::app
