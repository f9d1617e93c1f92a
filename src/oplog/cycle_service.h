// The retention plans of the operation log as users handle them (create, list, read, update, delete, with the name
// and duplicate checks and the log entries about them) and the scheduler that runs them: one job per plan on the
// house scheduler, every N days, weeks or months at a time of day, or yearly on a date.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/cycle.h"
#include "entity/log.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/cron/cron.h"
#include "sql/query_option.h"

namespace core::oplog {

class CycleStore;
class Log;
class LogService;
struct LogList;

// The projects whose plans are resumed at start.
using ProjectList = std::function<Result<std::vector<std::string>>(const Ctx&)>;

struct CycleServiceDeps {
  std::shared_ptr<const CycleStore> store;
  std::shared_ptr<const Log> log;
  // The reads of archived entries under the caller's rights and the rules a restore applies; null: they fail.
  std::shared_ptr<const LogService> reads;
  // The house scheduler; its clock is `clock` (required).
  std::shared_ptr<cron::Scheduler> scheduler;
  std::shared_ptr<Clock> clock;
  std::string root_user;  // `Root.UserName`: the writer of the plans' log entries
  ProjectList projects;   // null: only "default"
};

// A plan's job as the registry keeps it: none in the records that only ask for a removal.
struct CronJob {
  std::optional<cron::EntryId> job;
  entity::CycleConfigSchema config;
  std::string project_id;
};

class CycleService {
 public:
  explicit CycleService(CycleServiceDeps deps);
  // Removes the jobs it added.
  ~CycleService();
  CycleService(const CycleService&) = delete;
  CycleService& operator=(const CycleService&) = delete;

  const CycleStore& Store() const { return *deps_.store; }

  // Stores a validated plan (its id completed in place) and schedules it.
  Status Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                const std::string& request_type, const std::string& user_id, entity::CycleConfigSchema& plan);
  struct PlanList {
    int64_t count = 0;
    std::vector<entity::CycleConfigSchema> plans;
  };
  Result<PlanList> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption* option) const;
  // The plan with that id whatever its task type (every field empty when there is none).
  Result<entity::CycleConfigSchema> QueryByName(const Ctx& ctx, std::string_view project, const std::string& id,
                                                const std::string& task_type) const;
  // Checks the change and builds its job, writes the row, then puts the job in place of the old one; a refused
  // change leaves the row and the job as they were. Answers the plan as stored, with the updating user.
  Result<entity::CycleConfigSchema> UpdateCron(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                               const std::string& request_type, const std::string& user_id,
                                               entity::CycleConfigSchema plan);
  Status DeleteByID(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                    const std::string& request_type, const std::string& user_id, const std::string& id,
                    const std::string& task_type);
  Status DeleteMany(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                    const std::string& request_type, const std::string& user_id, const sql::QueryOption& option);
  // Writes an entry about plans and their runs through the log service; a content that cannot be read as an
  // object writes nothing.
  void insertLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr, const std::string& user_id,
                 const std::string& message, const std::string& type, const std::string& description,
                 const Json* content, const Json* old_content) const;

  // ---- one-shot runs and archived entries ----
  // Cleans up ("cycle") or archives ("archiveCycle") the entries the request selects at once and answers what was
  // done; the archive moves in the background and answers the entries found. Writes an entry about it unless the
  // request type is "service".
  Result<std::string> ExecOneTime(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                  const std::string& request_type, const std::string& user_id,
                                  entity::OnetimeConfig request) const;
  // The archived entry as `user_id` may see it: an empty object when he may not (a reader without record
  // selectors sees none) or there is none.
  Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id) const;
  // The archived entries the option selects that `user_id` may see; the option is rewritten in place.
  Result<LogList> QueryArcLogs(const Ctx& ctx, std::string_view project, const std::string& user_id,
                               sql::QueryOption& option) const;
  // Puts the archived entry back into the log with its id, under the log's rules; in one transaction it leaves the
  // archive. An entry the rules keep out of the log (maximum reached, type switched off) stays archived and the
  // restore fails.
  Status RestoreLogByID(const Ctx& ctx, std::string_view project, const std::string& user_id,
                        const std::string& id) const;
  // Deletes the archived entry when `user_id` may see it (401 "无访问权限" when he may not); an id without entry
  // deletes nothing.
  Status DeleteArcLogByID(const Ctx& ctx, std::string_view project, const std::string& user_id,
                          const std::string& id) const;

  // Schedules every stored plan of every project; the function it answers removes the jobs.
  std::function<void()> Start();

  // ---- the scheduler's steps ----
  Status updateCronJob(std::string_view project, const std::string& plan_id, const entity::CycleConfigSchema& plan);
  void replaceJob(CronJob record, const std::string& plan_id);
  void resumeAllTasks();
  void resumeTask(const std::string& project);
  Result<int64_t> clearAllLogs(const std::string& project, const entity::CycleConfigSchema& plan) const;
  Result<int64_t> cleanAllLogsByYear(const std::string& project, int year, int64_t n,
                                     const entity::CycleConfigSchema& plan) const;
  // Whether the stored plan of that id is there and switched on.
  bool shouldExecute(const std::string& project, const std::string& plan_id) const;

  // The registry's record of a plan (tests).
  std::optional<CronJob> JobOf(const std::string& project, const std::string& plan_id) const;

 private:
  // A job built and not yet added to the scheduler.
  struct Prepared {
    std::unique_ptr<cron::Schedule> schedule;
    cron::Job run;
    entity::CycleConfigSchema plan;
  };
  Result<Prepared> scheduleCronJob(const std::string& project, entity::CycleConfigSchema plan) const;
  void Install(const std::string& project, const std::string& plan_id, Prepared prepared);
  Status typeDuplicationCheck(const Ctx& ctx, std::string_view project, entity::CycleConfigSchema& plan) const;
  // The archived entry with its related objects when `user_id` may see it; none when he may not or there is none.
  Result<std::optional<entity::Log>> Visible(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                             const std::string& id) const;

  CycleServiceDeps deps_;
  mutable std::mutex jobs_mu_;
  std::map<std::string, std::map<std::string, CronJob>> jobs_;
  bool stopped_ = false;
};

}  // namespace core::oplog
