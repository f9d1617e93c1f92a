// The periodic backup plans of a project: creating, changing, reading, listing and deleting the rows of table
// "backup_cycle", each change of an enabled plan replacing its job on the shared scheduler before the row is
// written, and the start-up that schedules the stored plans of every project again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_cycle_jobs.h"
#include "backup/backup_cycle_store.h"
#include "entity/backup.h"
#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::backup {

class BackupCycleService {
 public:
  // `clock` dates the period checks.
  BackupCycleService(std::shared_ptr<const BackupCycleStore> store, std::shared_ptr<BackupCycleJobs> jobs,
                     std::shared_ptr<Clock> clock);

  // Stores a plan. An enabled plan needs a cycle of "h" or "d" with a period above 0 and a file name, and gets a
  // job whose runs act for `user_id` from `remote_addr` with `token`; a disabled one is stored unchecked and gets
  // none. A row that cannot be written (a used id or name, a database failure) takes its new job with it.
  Status Create(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& remote_addr,
                const std::string& token, const entity::BackupCycleSchema& form) const;
  // Changes the plan of `id` by the form, which must carry the name (and for an enabled plan its cycle, file name
  // and items: the new job is built from the form alone). `disable` true removes the plan's job; otherwise the job
  // is replaced. The job stays as the form describes it when the row cannot be written or no row has the id.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id,
                const std::string& remote_addr, const std::string& token, const entity::BackupCycleSchema& form) const;
  // The plan in its API form; no field set for an id that no row has.
  Result<entity::BackupCycleSchema> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  struct List {
    int64_t count = 0;
    std::vector<entity::BackupCycleSchema> items;
  };
  // The plans of the option ("id" always read); the count is the total only when the option asks withCount.
  Result<List> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // Removes the plan's job, then its row; the job is gone even when the row cannot be deleted.
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

  // Schedules the stored plans of every project (see BackupCycleJobs::Start); the clean-up removes every job.
  Result<std::function<void()>> InitBackupCycleJob(const Ctx& ctx) const;

  const std::shared_ptr<BackupCycleJobs>& jobs() const { return jobs_; }

 private:
  std::shared_ptr<const BackupCycleStore> store_;
  std::shared_ptr<BackupCycleJobs> jobs_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace core::backup
