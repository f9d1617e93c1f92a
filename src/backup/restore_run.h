// The restore of a backup: the request side checks the caller and the backup id and takes the one-run gate (shared
// with the exports), then a run writes the content of Backup/<project>/<backup id> back into the project module by
// module, each by the rule the request gives it, and copies the backup's folders over the file server, the media
// library and the web pages. Like the export, the run keeps a backup record (type "import") and a background-task
// record up to date, reports its progress after every module, stops at the next module boundary when its task
// record is paused (or its hour is over), and ends with one operation-log entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup_store.h"
#include "backup/export_run.h"
#include "backup/module_source.h"
#include "backup/progress.h"
#include "backup/run_control.h"
#include "backup/task_manager_service.h"
#include "entity/backup.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::oplog {
class Log;
}

namespace core::backup {

// What a module's rule does with the backup's items: kReplace replaces the items whose id exists and creates the
// others, kAdd creates only those whose id does not exist, kRenew deletes every existing item and then creates all.
// Any other value reads the module and writes nothing.
inline constexpr int64_t kRuleReplace = 0;
inline constexpr int64_t kRuleAdd = 1;
inline constexpr int64_t kRuleRenew = 2;

// The restore request.
struct ImportPara {
  std::string id;    // the backup to restore: one plain path segment below the project's backup folder
  std::string name;  // the backup's name, on the restore's record and in its messages
  // The rule of each rule key; a step whose key is absent does not run.
  std::map<std::string, int64_t> module_rules;
  std::optional<entity::Item> item;  // absent: refused
  // Reads {"id", "name", "moduleRules", "item"}; a text that is no such object fails with the decoder's text.
  static Result<ImportPara> Parse(std::string_view text);
  static Result<ImportPara> FromJson(const Json& doc);
};

struct RestoreDeps {
  std::shared_ptr<const BackupStore> backups;
  std::shared_ptr<const TaskManagerService> tasks;
  std::shared_ptr<const Progress> progress;
  std::shared_ptr<RunControl> runs;
  std::shared_ptr<const oplog::Log> log;  // the closing entry; null: none
  ModuleSources sources;                  // a module without a writable source is logged and left alone
  ExportConf conf;                        // the backup root and the folders copied back
  std::string root_user;                  // `Root.UserName`
  // `App.RestoreHtml`: whether the operator's restore may write the deployment's Html folder (off: never).
  bool restore_html = false;
};

// The operation-log type (and message) of a restore, and the end of a restore that ran through.
inline constexpr std::string_view kLogTypeRestore = "还原数据";
inline constexpr std::string_view kRestoreFinished = "完成还原！";
inline constexpr std::string_view kRestoreLostModule = "还原未完成，有模块整体失败";
// The refusal of a request without the parts to restore.
inline constexpr std::string_view kNoItemText = "备份项目不能为空！";

class RestoreRun {
 public:
  explicit RestoreRun(RestoreDeps deps);

  // Starts a restore for the caller (the requesting user's id and address) and answers its run id at once. Who may
  // is decided before (the routes and the method are for the root user and the administrators). Refusals before
  // the gate is taken: a project or backup id that is no plain path segment, a request without "item"; then the
  // busy gate ("一次仅能有一个备份任务，已有正在备份的任务，请稍等！").
  [[nodiscard]] Result<std::string> Import(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                           const std::string& remote_addr, const ImportPara& para) const;

 private:
  struct RunArgs;
  Status Run(RunControl::Run& run, const RunArgs& a) const;

  RestoreDeps deps_;
};

}  // namespace core::backup
