// The jobs of the periodic backup plans on the shared scheduler. Every enabled plan has one job, found by its
// project and plan id, that starts a backup export every period ("@every <hours>h", counted from the moment the job
// is added) named after the plan's file name and the time of the run. The jobs live only in memory: at start-up
// the plans of every project are read again and registered one by one, seven minutes apart per project.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/backup_cycle_store.h"
#include "backup/export_run.h"
#include "entity/backup.h"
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

namespace core::backup {

// The wait before each plan of a project at start-up: the n-th plan is registered n steps after the project list
// was read, a disabled plan taking its turn too.
inline constexpr std::chrono::minutes kPlanStep{7};
// How long after a failed read the project list is asked again.
inline constexpr std::chrono::seconds kProjectListRetry{60};
// The time limit of one read of the project list and of one project's plans.
inline constexpr std::chrono::seconds kStartupReadLimit{10};
// Where the runs of the plans registered at start-up come from.
inline constexpr std::string_view kStartupAddress = "127.0.0.1";

// The texts of a period check; creating, changing and the start-up each have their own.
struct CycleWords {
  const char* missing;   // no cycle
  const char* unit;      // a unit other than "h" or "d" ({} the unit)
  const char* period;    // a period not above 0 ({} the period in hours)
  const char* too_long;  // a period past the largest one the clock can count ({} the count and the unit, {} hours)
};
inline constexpr CycleWords kCreateWords{
    "创建的BackupCycle的周期字段不存在或者类型不对!",
    "创建的BackupCycle的周期的时间单位[{}]不是小时h或者天d!",
    "创建的BackupCycle的周期的数值[{}]不能小于等于0",
    "创建的BackupCycle的周期[{}{}]超过可表示的最大小时数[{}]",
};
inline constexpr CycleWords kUpdateWords{
    "创建的BackupCycle的周期字段不存在或者类型不对!",
    "修改的BackupCycle的周期的时间单位[{}]不是小时h或者天d",
    "修改BackupCycle的周期的数值[{}]不能小于等于0",
    "修改BackupCycle的周期[{}{}]超过可表示的最大小时数[{}]",
};
inline constexpr CycleWords kStartupWords{
    "BackupCycle的周期字段不存在或者类型不对！",
    "BackupCycle的周期的时间单位[{}]不是小时h或者天d！",
    "BackupCycle的周期的数值[{}]不能小于等于0",
    "BackupCycle的周期[{}{}]超过可表示的最大小时数[{}]",
};

// The period of a cycle in hours: the count for "h", the count times 24 for "d". Refused: no cycle, another unit
// (the check is exact: "H" or "day" is refused), a period of 0 or below, and a period that cannot be added to `now`
// as a time of the clock (the multiplication is checked, so a huge count never wraps into a small period).
Result<int64_t> PeriodHours(const std::optional<entity::Cycle>& cycle, const CycleWords& words, TimePoint now);
// The schedule of a period as the scheduler reads it: "@every <hours>h".
std::string EverySpec(int64_t hours);

// Who the runs of a job act for: the user, the client address and the request token of the request that made it,
// or the root user from "127.0.0.1" without a token for the jobs made at start-up.
struct CycleRunner {
  std::string user_id;
  std::string remote_addr;
  std::string token;
};

// What a job does each time it fires. Each job has its own copy; each run builds its export request anew.
struct CycleRun {
  std::string project;
  std::string label;  // the first part of the job's log lines: the plan id, or its name for jobs made at start-up
  std::string file_name;
  std::optional<entity::Item> item;
  CycleRunner runner;
};

struct CycleJobsDeps {
  std::shared_ptr<cron::Scheduler> scheduler;  // null: every plan that needs a job is refused
  std::shared_ptr<const ExportRun> exports;    // null: every run fails and is logged
  std::shared_ptr<Clock> clock;                // the runs' names and the start-up's timers (required)
  std::shared_ptr<task::Pool> pool;            // the start-up's per-project reads; null: read in turn
  // The deployment's project list; null in a deployment of one project, which lists only "default".
  std::shared_ptr<const auth::ProjectList> projects;
  std::shared_ptr<const BackupCycleStore> store;
  std::string root_user;  // `Root.UserName`
};

class BackupCycleJobs : public std::enable_shared_from_this<BackupCycleJobs> {
 public:
  // A plan: its project and its id.
  using Key = std::pair<std::string, std::string>;

  // Build it with std::make_shared: the jobs reach it through weak references.
  explicit BackupCycleJobs(CycleJobsDeps deps);

  // The job added for a plan being created, mapped at once; the job the plan had before stays in the scheduler
  // until the outcome of the row's write is known (Settle).
  struct Claim {
    Key key;
    cron::EntryId added = 0;
    std::optional<cron::EntryId> previous;
  };
  // Adds the job; refused with "创建定时任务[%s]失败！" when the scheduler takes no job.
  Result<Claim> Add(const Key& key, int64_t hours, const CycleRun& run);
  // The row was written: the plan's previous job goes. It was not: the added job goes and the previous one is the
  // plan's job again, unless another change of the plan came in between (then that change's job stays).
  void Settle(const Claim& claim, bool written);

  // Removes the plan's job, if any, and adds the new one in its place.
  Status Replace(const Key& key, int64_t hours, const CycleRun& run);
  // Removes the plan's job, if any.
  void Remove(const Key& key);

  // The map as the debug lines print it: map[<project>/<plan id>:<entry id> ...].
  std::string Describe() const;
  // The plan's entry, for the checks of the tests.
  std::optional<cron::EntryId> EntryOf(const Key& key) const;

  // The start-up: reads the project list once (on the caller's thread); then every project's plans are read in a
  // task of their own and registered one by one, kPlanStep apart, from one-shot timers of the scheduler. A list
  // that cannot be read is asked again kProjectListRetry later from a timer of its own, until it is read. The
  // clean-up it returns removes the timers and every job.
  Result<std::function<void()>> Start(const Ctx& ctx);

  // Registers one plan read at start-up: a disabled plan gets no job; an enabled one replaces any job of its id,
  // running as the root user from "127.0.0.1".
  Status Register(const std::string& project, const entity::BackupCycleSchema& plan);

  // What a job does when it fires: starts an export named "<file name>_<local time>" and logs the outcome.
  void Fire(const CycleRun& run, const std::string& schedule) const;

 private:
  Result<cron::EntryId> AddJob(int64_t hours, const CycleRun& run);
  void ReadProjects();
  void LoadProject(const Ctx& ctx, const std::string& project, TimePoint listed);
  Result<std::vector<std::string>> ProjectIds(const Ctx& ctx) const;
  // A one-shot timer on the scheduler, forgotten when it has fired; nothing after the clean-up.
  void After(TimePoint at, std::function<void()> fn);
  void Forget(cron::EntryId id);

  CycleJobsDeps d_;
  mutable std::shared_mutex mu_;
  std::map<Key, cron::EntryId> entries_;  // under mu_
  std::mutex timers_mu_;
  bool stopped_ = false;            // under timers_mu_
  std::set<cron::EntryId> timers_;  // under timers_mu_
};

}  // namespace core::backup
