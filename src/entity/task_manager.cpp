/*
 * Describes how a task is stored, how its form is spelled in JSON and how one turns into the
 * other. Each builder covers one of these, and the macros at the end bind them to TaskManager and
 * TaskManagerSchema.
 */
#include "entity/task_manager.h"

#include "entity/user.h"

namespace core::entity {
namespace {

RowTable<TaskManager> TaskManagerColumns() {
  using R = TaskManager;
  RowTable<R> t("task_manager");
  // The column "creator" holds the id from creator_id, while the attached creator object uses the
  // same name and has no column type of its own.
  t.Col(&R::id, "id", Text(30).Primary().NotNull().Unique(), "任务管理唯一标识")
      .Col(&R::mark, "mark", Text(), "请求唯一标识")
      .Col(&R::type, "type", Text(), "任务管理类型")
      .Col(&R::start_time, "startTime", TimeCol().NotNull().CreateTime(), "开始时间")
      .Col(&R::creator_id, "creator", Text(24).Index(), "创建者ID", "creatorID")
      .Attached(&R::creator, "creator")
      .Col(&R::content, "content", Text(), "任务配置")
      .Col(&R::status, "status", Text(), "任务状态")
      .Col(&R::progress, "progress", Float(), "进度");
  return t;
}

JsonTable<TaskManagerSchema> TaskManagerFormJson() {
  using S = TaskManagerSchema;
  JsonTable<S> t("TaskManagerSchema");
  t("id", &S::id)("type", &S::type)("startTime", &S::start_time)("status", &S::status)("mark", &S::mark)(
      "creator", &S::creator)("content", &S::content, kObj)("progress", &S::progress);
  return t;
}

const Converter<TaskManagerSchema, TaskManager>& TaskManagerConv() {
  using S = TaskManagerSchema;
  using R = TaskManager;
  // Built on the first call and shared afterwards; initialisation of a function-local static runs
  // once even when several threads arrive together.
  static const Converter<S, R> c = [] {
    Converter<S, R> c("taskManagerSchema", "taskManager");
    // The creator needs two row members, id and attached object, for one form member. Progress is
    // optional on both sides, so an unset value stays distinct from 0.
    c.Copied(&S::id, &R::id)
        .Optional(&S::type, &R::type)
        .TimeText(&S::start_time, &R::start_time, "startTime")
        .Optional(&S::status, &R::status)
        .Optional(&S::mark, &R::mark)
        .JsonText(&S::content, &R::content, "Content", kObj)
        .Value(&S::progress, &R::progress)
        .Ref(&S::creator, &R::creator_id, &R::creator, "creator");
    return c;
  }();
  return c;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(TaskManager, "task_manager", TaskManagerColumns)
CORE_ENTITY_FORM_IMPL(TaskManagerSchema, TaskManager, TaskManagerConv, TaskManagerFormJson)

}  // namespace core::entity
