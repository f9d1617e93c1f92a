// Record import, archive and clean-up: the spreadsheet import of records, the two kinds of settings with their stores,
// services and handlers, the archive and clean-up runs, the restore of archived records, and the nightly jobs that turn
// the settings into runs. The module adds their route rows, each with its token rule, and its jobs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "archive/archive_restore.h"
#include "archive/archive_run.h"
#include "archive/clean_run.h"
#include "archive/nightly_jobs.h"
#include "archive/record_import.h"
#include "archive/record_import_api.h"
#include "archive/table_data_archive_api.h"
#include "archive/table_data_setting_api.h"
#include "archive/table_data_setting_service.h"
#include "archive/table_data_setting_store.h"
#include "frame/base/clock.h"
#include "frame/base/module.h"

namespace core::cache {
class Caches;
}
namespace core::auth {
class Auther;
class ProjectList;
}
namespace core::cron {
class Scheduler;
}

namespace core::archive {

struct ModuleDeps {
  std::shared_ptr<const auth::Auther> auther;
  std::shared_ptr<sql::Client> db;  // null: every request answers an error
  std::shared_ptr<cache::Caches> caches;  // the administrator answers; null: asked every time
  std::string root_user;
  // The runs and the restore: the definitions, the record reads and writes, the configuration rows and the pool
  // the runs go to. Null ones make the runs log a failure and the restore answer an error.
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const tabledata::TableDataService> reads;
  std::shared_ptr<const tabledata::TableDataWriter> writer;
  std::shared_ptr<const tabledata::TableRecordStore> table_records;
  std::shared_ptr<task::Pool> pool;
  std::shared_ptr<Clock> clock;  // required: the instant routes' wait, the retention and the nightly jobs
  // The nightly jobs: the shared scheduler (null: no jobs) and the deployment's project list (null: a single-project
  // deployment, which has only "default").
  std::shared_ptr<cron::Scheduler> scheduler;
  std::shared_ptr<const auth::ProjectList> projects;
  std::chrono::milliseconds instant_wait = std::chrono::seconds(3);
  // The record import: the record store's checks and transactional writes (and the department grants), the import
  // entry's writer (null: no entry) and the record-configuration queue the function sheets' settings go to (null:
  // an import whose function sheets carry settings fails).
  std::shared_ptr<const tabledata::TableDataStore> records;
  std::shared_ptr<const tabledata::ImportExportLog> import_log;
  std::shared_ptr<const tabledata::RecordConfigQueue> config_queue;
};

class Module final : public core::Module {
 public:
  explicit Module(ModuleDeps deps);

  std::string_view Name() const override { return "archive"; }
  void Routes(http::RouteTable& routes) override;
  void Jobs(JobList& jobs) override;

  const std::shared_ptr<const TableDataArchiveService>& archive_settings() const { return archive_service_; }
  const std::shared_ptr<const TableDataCleanService>& clean_settings() const { return clean_service_; }
  const std::shared_ptr<const ArchiveRun>& archive_run() const { return archive_run_; }
  const std::shared_ptr<const CleanRun>& clean_run() const { return clean_run_; }
  const std::shared_ptr<NightlyJobs>& nightly_jobs() const { return nightly_; }

 private:
  // Members in dependency order: stores, services, handlers.
  ModuleDeps deps_;
  std::shared_ptr<const TableDataSettingStore> archive_store_;
  std::shared_ptr<const TableDataSettingStore> clean_store_;
  std::shared_ptr<const TableDataArchiveService> archive_service_;
  std::shared_ptr<const TableDataCleanService> clean_service_;
  std::shared_ptr<const RunDeps> run_deps_;
  std::shared_ptr<const ArchiveRun> archive_run_;
  std::shared_ptr<const ArchiveRestore> restore_;
  std::shared_ptr<const CleanRun> clean_run_;
  std::shared_ptr<NightlyJobs> nightly_;
  std::shared_ptr<const RecordImport> import_;
  TableDataArchiveAPI archive_api_;
  TableDataCleanAPI clean_api_;
  TableDataArchiveRunsAPI runs_api_;
  RecordImportAPI import_api_;
};

}  // namespace core::archive
