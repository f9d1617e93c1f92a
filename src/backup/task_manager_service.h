// The background-task records of a project: one long-running job each (a backup export or a restore) that users
// list, follow and steer. Two status changes act beyond the record: "pause" on the record of the running export or
// restore stops that run after its current module, and "ongoing" on a paused record announces the record on the
// broker topic "taskmanagerrun/<project>/<id>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/run_control.h"
#include "backup/task_manager_store.h"
#include "entity/task_manager.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::backup {

// The words of the records the runs write and the side effects read.
inline constexpr std::string_view kTypeBackup = "备份数据";
inline constexpr std::string_view kTypeRestore = "还原数据";
inline constexpr std::string_view kStatusOngoing = "ongoing";
inline constexpr std::string_view kStatusPause = "pause";
inline constexpr std::string_view kStatusFinish = "finish";
inline constexpr std::string_view kStatusFail = "fail";
inline constexpr std::string_view kResumeTopic = "taskmanagerrun";

class TaskManagerService {
 public:
  // `runs` may be null: a pause then only changes its record.
  TaskManagerService(std::shared_ptr<const TaskManagerStore> store, std::shared_ptr<RunControl> runs);

  struct List {
    int64_t count = 0;
    std::vector<entity::TaskManagerSchema> items;
  };
  // The records of the option. Id keys of the filter ("creatorId", ...) name their stored columns; the text
  // operands of a "startTime" condition are read as local times (a text that is none: 400 / 120050006).
  Result<List> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // One record; an id that no record has gives the empty form.
  Result<entity::TaskManagerSchema> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Stores the form; its `id` holds the stored id afterwards (a fresh object id when it had none).
  Status Create(const Ctx& ctx, std::string_view project, entity::TaskManagerSchema& form) const;
  // Writes the fields the form carries on the record of `id` (none when no record has it).
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id,
                const entity::TaskManagerSchema& form) const;
  // Writes every field (those the form leaves out become empty) keeping the stored start; an unknown id is created.
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                 const entity::TaskManagerSchema& form) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  // Steps shared by Update and Replace: the stored row, the new row with the request's id, and the side effects of
  // the status change (pause, resume), which happen before the write.
  struct Change {
    entity::TaskManager stored;
    entity::TaskManager row;
  };
  Result<Change> Prepare(const Ctx& ctx, std::string_view project, const std::string& id,
                         const entity::TaskManagerSchema& form) const;
  void Resume(const Ctx& ctx, std::string_view project, const entity::TaskManager& stored) const;

  std::shared_ptr<const TaskManagerStore> store_;
  std::shared_ptr<RunControl> runs_;
};

}  // namespace core::backup
