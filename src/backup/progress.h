// The progress report of the export and restore runs: the run's background-task record is written, then the
// progress is announced on "historycomputed/<project>/<run id>" for the live pages.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "backup/task_manager_service.h"
#include "entity/task_manager.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::mq {
class MQ;
}

namespace core::backup {

// The first part of the topic of progress announcements.
inline constexpr std::string_view kProgressTopic = "historycomputed";

class Progress {
 public:
  // `mq` may be null: every announcement then fails (after the record was written). `publish_wait` bounds how long
  // one announcement may wait for the broker, so that a stalled broker holds a run no longer than that.
  Progress(std::shared_ptr<const TaskManagerService> tasks, std::shared_ptr<mq::MQ> mq,
           std::chrono::milliseconds publish_wait = std::chrono::seconds(5));

  // Writes the record on the task record `task_id` under the run's context, then publishes {"progress": p} (p as
  // the shortest number text that reads back as the record's progress) under the same context. A failed write
  // publishes nothing. The failures: "更新任务管理进度错误: …", "序列化进度失败:…", "发送进度失败:…".
  Status UpdateProgress(const Ctx& run_ctx, std::string_view project, const std::string& task_id,
                        const entity::TaskManagerSchema& record) const;
  // Publishes {"progress": p} with the members of `extra` beside it, without the task record: what a run says while
  // its database, which holds the record, does not answer ("waiting": how long it has waited).
  Status Announce(const Ctx& run_ctx, std::string_view project, const std::string& task_id, double p,
                  const Json& extra) const;

 private:
  Status Publish(const Ctx& run_ctx, std::string_view project, const std::string& task_id, const Json& doc) const;

  std::shared_ptr<const TaskManagerService> tasks_;
  std::shared_ptr<mq::MQ> mq_;
  std::chrono::milliseconds publish_wait_;
};

}  // namespace core::backup
