#include "archive/module.h"

#include "frame/http/route_table.h"

namespace core::archive {

Module::Module(ModuleDeps deps)
    : deps_([](ModuleDeps d) {
        d.clock = RequireClock(std::move(d.clock), "archive::Module");
        return d;
      }(std::move(deps))),
      archive_store_(std::make_shared<TableDataSettingStore>(deps_.db, ArchiveSetting::Row::Model())),
      clean_store_(std::make_shared<TableDataSettingStore>(deps_.db, CleanSetting::Row::Model())),
      archive_service_(std::make_shared<TableDataArchiveService>(archive_store_)),
      clean_service_(std::make_shared<TableDataCleanService>(clean_store_)),
      run_deps_(std::make_shared<RunDeps>(RunDeps{deps_.db, deps_.tables, deps_.reads, deps_.writer,
                                                  deps_.table_records, deps_.pool, deps_.root_user})),
      archive_run_(std::make_shared<ArchiveRun>(run_deps_)),
      restore_(std::make_shared<ArchiveRestore>(run_deps_)),
      clean_run_(std::make_shared<CleanRun>(run_deps_, deps_.clock)),
      nightly_(std::make_shared<NightlyJobs>(NightlyDeps{deps_.scheduler, deps_.pool, deps_.clock, deps_.projects,
                                                         archive_service_, clean_service_, archive_run_, clean_run_,
                                                         deps_.root_user})),
      import_(std::make_shared<RecordImport>(RecordImportDeps{deps_.db, deps_.tables, deps_.records, deps_.writer,
                                                              deps_.import_log, deps_.config_queue, deps_.pool,
                                                              deps_.clock})),
      archive_api_(deps_.auther, archive_service_),
      clean_api_(deps_.auther, clean_service_),
      runs_api_(deps_.auther, archive_run_, restore_, clean_run_, deps_.clock, deps_.instant_wait),
      import_api_(deps_.auther, import_) {}

void Module::Routes(http::RouteTable& routes) {
  // The clean-up group registers before the archive group: list, read, the instant run, then the writes.
  std::vector<http::RouteRow> clean = clean_api_.Rows();
  clean.insert(clean.begin() + 2, runs_api_.InstantCleanRow());
  routes.Add(std::move(clean));
  // The archive group: list, read, the instant run, the writes, then the restore.
  std::vector<http::RouteRow> rows = archive_api_.Rows();
  rows.insert(rows.begin() + 2, runs_api_.InstantRow());
  rows.push_back(runs_api_.RestoreRow());
  // The archived records' redirect lies in the record group's path but is this module's.
  rows.push_back(runs_api_.RedirectRow());
  routes.Add(std::move(rows));
  // So is the spreadsheet import of records.
  routes.Add({import_api_.Row()});
}

void Module::Jobs(JobList& jobs) {
  jobs.push_back(Job{"table-data-nightly",
                     [nightly = nightly_](const Ctx&) -> Result<std::function<void()>> { return nightly->Start(); }});
}

}  // namespace core::archive
