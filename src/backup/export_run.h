// The backup export: the request side checks the disk and takes the one-run gate, then a run writes the project's
// module files, record files and folder copies into a new backup folder Backup/<project>/<id>, keeping the backup
// record and its background-task record up to date, reporting progress after every step and stopping at the next
// step boundary when its task record is paused (or its hour is over). Every run ends with one operation-log entry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup_store.h"
#include "backup/module_source.h"
#include "backup/progress.h"
#include "backup/run_control.h"
#include "backup/run_lease.h"
#include "backup/run_outcome.h"
#include "backup/task_manager_service.h"
#include "entity/backup.h"
#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::oplog {
class Log;
}

namespace core::backup {

// The export request: the backup's name and its parts (absent: the run ends "fail" at once).
struct ExportPara {
  std::string name;
  std::optional<entity::Item> item;
  // Reads {"name": ..., "item": {...}}; a text that is no such object fails with the decoder's text.
  static Result<ExportPara> Parse(std::string_view text);
};

struct ExportConf {
  std::string backup_root;         // `Backup`
  std::string file_server;         // `FileServer`
  std::string media_library_path;  // `MediaLibraryPath`
  std::string html;                // `Html`
  uint64_t max_free_gb = 0;        // `MaxFreeDiskSpaceForBackup`; 0 counts as 10 from the first export on
};

struct ExportDeps {
  std::shared_ptr<const BackupStore> backups;
  std::shared_ptr<const TaskManagerService> tasks;
  std::shared_ptr<const Progress> progress;
  std::shared_ptr<RunControl> runs;
  std::shared_ptr<const oplog::Log> log;  // the closing entry; null: none
  ModuleSources sources;                  // a module without a source is logged and gets no file
  ExportConf conf;
};

// The operation-log type (and message) of an export.
inline constexpr std::string_view kLogTypeBackup = "备份数据";
inline constexpr std::string_view kBackupFinished = "完成备份！";
inline constexpr std::string_view kBackupLostModule = "备份未完成，有模块整体失败";
// What the closing entry and the row's log say after the text of a run that failed to carry some items.
inline constexpr std::string_view kPartlyWritten = "部分数据未能写入";
// What they say of the items a rule leaves alone by design (the super administrator and his role).
inline constexpr std::string_view kLeftByRule = "按规则跳过";

class ExportRun {
 public:
  explicit ExportRun(ExportDeps deps);

  // Starts a run and answers its backup id at once. Refusals before anything is made: a project id that is no
  // plain path segment, the backup root not made, the disk not read or too full, another export or restore going.
  Result<std::string> Export(const Ctx& ctx, std::string_view project, const std::string& user_id,
                             const std::string& remote_addr, const std::string& token, const ExportPara& para) const;

  // The free space an export needs, in GiB, as the running configuration holds it.
  uint64_t MaxFreeGB() const { return max_free_gb_.load(); }

 private:
  struct RunArgs;
  Status Run(RunControl::Run& run, const RunArgs& a) const;

  ExportDeps deps_;
  mutable std::atomic<uint64_t> max_free_gb_;
};

// The records of one export or restore run, kept under its run id: the backup row and the run's background-task
// record, and the ways a run writes them as it goes on and ends.
// How long a run tries to write its end (within the 40 s a stopping process gives its run).
inline constexpr std::chrono::seconds kEndWriteBudget(30);

class RunRecords {
 public:
  // `clock` stamps the row and the task record and dates the lease.
  RunRecords(const Ctx& ctx, const BackupStore& backups, const Progress& progress, entity::Backup row, Clock& clock)
      : ctx_(ctx), backups_(backups), progress_(progress), row_(std::move(row)), clock_(clock) {}

  // Writes the backup row ("running") and makes the background-task record of `task_type` ("ongoing", progress 0,
  // created by `user_id`). The failures: "<row_error>: …" and "创建<task_type>后台任务错误: …".
  Status Open(const TaskManagerService& tasks, std::string_view task_type, const std::string& user_id,
              std::string_view row_error);
  // Writes the progress `p` with `status` (and `content` unless null) and announces it; a failure is only logged,
  // as "更新备份数据进度失败:…", or "更新备份数据[<what>]进度失败:…" when `what` names the module.
  // Every note of the run (see Note) is kept in the content written, so the final record still tells of them.
  void Report(double p, std::string_view status, Json content, std::string_view what) const;
  // Reports `p` ("ongoing") with `text` under `key` in the content, and keeps it for every later report, the end
  // included; a second note of the same key is joined to the first ("; ").
  void Note(double p, const std::string& key, const std::string& text, std::string_view what);
  // Announces the progress `p` with `extra` beside it on the broker alone (the task record is not written); a
  // failure is only logged.
  void Announce(double p, const Json& extra) const;
  // Writes the backup row as it stands, stamped with the time, under `ctx`.
  Status Write(const Ctx& ctx);
  // The row's end ("succeed", "fail", "pause"): written as Write does, and tried again for up to kEndWriteBudget
  // while it fails, so that a database away for a moment does not leave the run "running".
  Status WriteEnd();
  // Ends the run as failed with the text `m` at progress `p`: the row, then the task record; answers `m` as the error.
  Status Failed(const std::string& m, double p);
  // Ends the run as stopped: the row (under a context of its own, the run's is done); answers "手动终止任务！".
  Status Stopped();
  // Ends the run as done: the row with `text` and `path`, then the task record's finish.
  Status Finished(std::string_view text, const std::string& path);
  // Ends a run that went through its steps: as Finished when `outcome` is clean. Otherwise the failed items are
  // named: a run that lost a whole module ends "fail" with "<lost_text>: <the list>" (row log, task record's
  // "error"); any other keeps "succeed" and "finish" with the row's log "<text>部分数据未能写入: <the list>". The
  // task record's content carries the list under "failed" either way.
  Status Ended(std::string_view text, std::string_view lost_text, const std::string& path, const RunOutcome& outcome);

  entity::Backup& row() { return row_; }

 private:
  const Ctx& ctx_;
  const BackupStore& backups_;
  const Progress& progress_;
  entity::Backup row_;
  Clock& clock_;
  // What the run noted on the way (the database waits): key to text.
  Json notes_ = Json::object();
  // The run's lease on its row, from its insertion to the end of the run.
  std::unique_ptr<RunHeartbeat> beat_;
};

}  // namespace core::backup
