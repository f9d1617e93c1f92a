// The nightly archive and clean-up jobs: two entries "0 0 0 * * ?" on the shared scheduler. Each pass reads the
// deployment's project list, walks every project in a task of the pool and turns each enabled (and, for clean-up,
// due) setting into a run as the root user. A pass that cannot read the project list is repeated ten minutes later
// by an entry of its own on the same scheduler, until one succeeds.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_run.h"
#include "archive/clean_run.h"
#include "archive/table_data_setting_service.h"
#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/cron/cron.h"

namespace core::auth {
class ProjectList;
}
namespace core::task {
class Pool;
}

namespace core::archive {

inline constexpr const char* kNightlySchedule = "0 0 0 * * ?";

struct NightlyDeps {
  std::shared_ptr<cron::Scheduler> scheduler;  // null: the jobs are not registered
  std::shared_ptr<task::Pool> pool;
  std::shared_ptr<Clock> clock;  // required
  // The deployment's project list; null in a single-project deployment (no project management), which lists only
  // "default".
  std::shared_ptr<const auth::ProjectList> projects;
  std::shared_ptr<const TableDataArchiveService> archive_settings;
  std::shared_ptr<const TableDataCleanService> clean_settings;
  std::shared_ptr<const ArchiveRun> archive_run;
  std::shared_ptr<const CleanRun> clean_run;
  std::string root_user;
};

class NightlyJobs : public std::enable_shared_from_this<NightlyJobs> {
 public:
  explicit NightlyJobs(NightlyDeps deps);

  // Registers both jobs; the clean-up it returns removes them and any pending repeat.
  Result<std::function<void()>> Start();

  // One archive pass over all projects; fails only when the project list cannot be read.
  Status ArchiveTask();
  // One clean-up pass over all projects; the same.
  Status DeleteTableData();

  // The ids of the deployment's projects.
  Result<std::vector<std::string>> Projects(const Ctx& ctx) const;

 private:
  enum class Kind { kArchive, kClean };
  // The job body: the pass, and on its failure the repeat ten minutes on.
  void Body(Kind kind);
  Status Pass(Kind kind);
  void ArchiveProject(const Ctx& ctx, const std::string& project) const;
  void CleanProject(const Ctx& ctx, const std::string& project) const;
  void Forget(cron::EntryId id);

  NightlyDeps d_;
  std::mutex mu_;
  bool stopped_ = false;
  std::set<cron::EntryId> entries_;  // the two daily entries and the pending repeats
};

}  // namespace core::archive
