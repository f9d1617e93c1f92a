/*
 * Stores a run's progress through the task service and announces it on the message queue; both
 * public methods end in Publish, which encodes the document, builds the topic and bounds the wait
 * for the broker.
 */
#include "backup/progress.h"

#include <fmt/format.h>

#include "entity/base.h"
#include "frame/mq/mq.h"

namespace core::backup {

Progress::Progress(std::shared_ptr<const TaskManagerService> tasks, std::shared_ptr<mq::MQ> mq,
                   std::chrono::milliseconds publish_wait)
    : tasks_(std::move(tasks)), mq_(std::move(mq)), publish_wait_(publish_wait) {}

Status Progress::UpdateProgress(const Ctx& run_ctx, std::string_view project, const std::string& task_id,
                                const entity::TaskManagerSchema& record) const {
  if (!tasks_) return Fail(Errorf("更新任务管理进度错误: 任务管理服务未配置"));
  // The record is stored first, so the announcement never runs ahead of it. If publishing fails
  // afterwards, the caller gets an error although the record stays written.
  if (auto st = tasks_->Update(run_ctx, project, task_id, record); !st) {
    return Fail(Errorf(fmt::format("更新任务管理进度错误: {}", st.error().Text())));
  }
  // A record without progress is announced as {"progress": null}, one at 0.29 as {"progress":
  // 0.29}.
  return Publish(run_ctx, project, task_id,
                 Json{{"progress", record.progress ? Json(*record.progress) : Json(nullptr)}});
}

Status Progress::Announce(const Ctx& run_ctx, std::string_view project, const std::string& task_id, double p,
                          const Json& extra) const {
  Json doc{{"progress", p}};
  // Members of `extra` win, so a "progress" key in it would replace p. Anything but an object,
  // null included, adds nothing.
  if (extra.is_object()) doc.update(extra);
  return Publish(run_ctx, project, task_id, doc);
}

Status Progress::Publish(const Ctx& run_ctx, std::string_view project, const std::string& task_id,
                         const Json& doc) const {
  auto payload = entity::EncodeJson(doc);
  if (!payload) return Fail(Errorf(fmt::format("序列化进度失败:{}", payload.error().Text())));
  if (!mq_) return Fail(Errorf("发送进度失败:消息队列未配置"));
  const mq::Parts topic{std::string(kProgressTopic), std::string(project), task_id};
  if (auto st = mq_->Publish(run_ctx.WithTimeout(publish_wait_), topic, *payload); !st) {
    return Fail(Errorf(fmt::format("发送进度失败:{}", st.error().Text())));
  }
  return Ok();
}

}  // namespace core::backup
