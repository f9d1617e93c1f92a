// The backup records under "/core/backup": list, read, change and delete. The list, read and change need a valid
// token (the token step checks it) and do not read the caller; the deletion notes its caller in the operation log.
#pragma once

#include <cstdint>
#include <memory>

#include "backup/backup_service.h"
#include "backup/export_run.h"
#include "backup/restore_run.h"
#include "backup/run_lease.h"
#include "frame/base/codes.h"
#include "frame/http/context.h"

namespace core::auth {
class Auther;
}

namespace core::backup {

class BackupAPI {
 public:
  BackupAPI(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const BackupService> service,
            std::shared_ptr<const ExportRun> exports = nullptr, std::shared_ptr<const RestoreRun> restores = nullptr,
            std::shared_ptr<const StaleRuns> stale = nullptr);

  // Query parameter "query": the export request as JSON (required). {"id": the backup id} at once; the run goes on.
  void Export(http::Context& c);
  // Query parameter "query": the restore request as JSON (required). Only the root user and administrators may
  // restore (401 / 401 for anybody else, before the query is read). {"id": the run id} at once; the run goes on.
  void Import(http::Context& c);

  // Query parameter "query": a query option as JSON (may be absent). The list, with the header "Count".
  void Query(http::Context& c);
  // The row as stored; {} for an id that no row has.
  void Get(http::Context& c);
  // A JSON object of columns; a key "<object>.<member>" also sets that member of the object.
  void Update(http::Context& c);
  void Delete(http::Context& c);

 private:
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const BackupService> service_;
  std::shared_ptr<const ExportRun> exports_;
  std::shared_ptr<const RestoreRun> restores_;
  // The reads of the rows first end the project's runs that no process runs any more.
  std::shared_ptr<const StaleRuns> stale_;
};

}  // namespace core::backup
