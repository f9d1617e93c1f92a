// Runs that no process runs any more. An export or restore keeps its backup row "running" while it works; a process
// that is killed (or loses its database for good) leaves the row and its task record so for ever. Every live run
// therefore renews a lease on its row (its update time, every kHeartbeat), and a row still "running" whose lease is
// older than kLease belongs to no process: it is ended "fail" with kStaleRunText, its task record with it. Several
// processes on one database each renew their own runs, so none ends another's live run. Every period here (the
// renewals, the looks, the wait before a suspect row is ended) runs on the injected clock, like the leases it dates,
// so a test's fake clock drives the whole of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "backup/backup_store.h"
#include "backup/task_manager_store.h"
#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::auth {
class ProjectList;
}

namespace core::backup {

inline constexpr std::chrono::seconds kHeartbeat(5);
inline constexpr std::chrono::seconds kLease(30);
// How often a process looks for such runs (at its start, then again and again).
inline constexpr std::chrono::seconds kReapEvery(15);
inline constexpr std::string_view kStaleRunText = "任务所在进程已退出，任务未完成";

// Renews the lease of one run's row until it is destroyed. A renewal that fails is tried again every second. While it
// lives, the run counts as this process's own: its checks never end it.
class RunHeartbeat {
 public:
  // `backups` and `clock` outlive the run (the module waits for its run before it goes); `clock` stamps the renewals
  // and times them.
  RunHeartbeat(const BackupStore& backups, std::string project, std::string id, Clock& clock);
  ~RunHeartbeat();
  RunHeartbeat(const RunHeartbeat&) = delete;
  RunHeartbeat& operator=(const RunHeartbeat&) = delete;

 private:
  void Loop();

  const BackupStore& backups_;
  Clock& clock_;
  std::string project_;
  std::string id_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

class StaleRuns {
 public:
  // `projects` null: the one project "default".
  // `clock` reads the leases' age and stamps the ended rows.
  StaleRuns(std::shared_ptr<const BackupStore> backups, std::shared_ptr<const TaskManagerStore> tasks,
            std::shared_ptr<const auth::ProjectList> projects, std::shared_ptr<Clock> clock);
  ~StaleRuns();
  StaleRuns(const StaleRuns&) = delete;
  StaleRuns& operator=(const StaleRuns&) = delete;

  // Ends the project's runs whose lease ran out; answers how many. A row is ended only when an earlier look, at
  // least a renewal period before, found it out of its lease with the same last renewal: a run whose renewals
  // were held up by an outage of the database renews its lease again within a second once the database is back.
  Result<int64_t> Reap(const Ctx& ctx, std::string_view project) const;
  // As Reap, at most once every kReapEvery for the project, its failure only logged: the reads of the backup rows
  // and task records call it, so that a project the deployment does not list is looked at too.
  void Look(const Ctx& ctx, std::string_view project) const;
  // The start-up job: the listed projects now and every kReapEvery after; the clean-up stops it.
  Result<std::function<void()>> Start(const Ctx& ctx);

 private:
  void Loop();
  void Stop();

  std::shared_ptr<const BackupStore> backups_;
  std::shared_ptr<const TaskManagerStore> tasks_;
  std::shared_ptr<const auth::ProjectList> projects_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  mutable std::map<std::string, TimePoint> looked_;
  // "<project>/<run id>": the last renewal the row showed out of its lease, and when that was first seen.
  struct Suspect {
    int64_t renewed = 0;
    TimePoint since;
  };
  mutable std::mutex suspects_mu_;
  mutable std::map<std::string, Suspect> suspects_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace core::backup
