// The runs' routes beside the settings: the instant archive and clean-up runs, the restore of one archived record,
// and the redirect of the record group's archive path to the record list of the archive twin.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "archive/archive_restore.h"
#include "archive/archive_run.h"
#include "archive/clean_run.h"
#include "frame/base/clock.h"
#include "frame/http/context.h"
#include "frame/http/route_table.h"

namespace core::auth {
class Auther;
}

namespace core::archive {

class TableDataArchiveRunsAPI {
 public:
  // `wait`: how long the instant run's answer waits for the run (3 seconds).
  TableDataArchiveRunsAPI(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const ArchiveRun> run,
                          std::shared_ptr<const ArchiveRestore> restore, std::shared_ptr<const CleanRun> clean,
                          std::shared_ptr<Clock> clock, std::chrono::milliseconds wait = std::chrono::seconds(3));

  // Query parameter "query": the run's query option (its filter's "table" names the table). Answers
  // "归档表记录归档数据指令下发成功" after the wait, whatever the run has done by then.
  void InstantTableDataArchive(http::Context& c);
  // Query parameter "query": the clean-up run's query option (its filter's control keys name the table, the
  // retention and the twin). Answers "归档表记录清除数据指令下发成功" after the wait.
  void InstantTableDataClean(http::Context& c);
  // Body {"id": record id, "tableId": table id}: {"status":"OK"}.
  void ArchiveWarningRestore(http::Context& c);
  // 302 to the record list of the table's archive twin, the query parameter passed on.
  void FindArchiveTableData(http::Context& c);

  http::RouteRow InstantRow();
  http::RouteRow RestoreRow();
  http::RouteRow RedirectRow();
  http::RouteRow InstantCleanRow();

 private:
  void Wait();

  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const ArchiveRun> run_;
  std::shared_ptr<const ArchiveRestore> restore_;
  std::shared_ptr<const CleanRun> clean_;
  std::shared_ptr<Clock> clock_;
  std::chrono::milliseconds wait_;
};

// The redirect target of a table's archived records: the table id as one path segment (letters, digits, "-", "_"
// and "." kept, every other byte percent-encoded) and the query as a form value.
std::string ArchiveLocation(std::string_view table, std::string_view query);

}  // namespace core::archive
