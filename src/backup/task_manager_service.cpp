#include "backup/task_manager_service.h"

#include <chrono>
#include <exception>

#include "entity/base.h"
#include "frame/log/log.h"
#include "sql/time_operands.h"
#include "util/filter_build.h"

namespace core::backup {
namespace {

// How long an announcement may wait for the broker: a stalled broker must not hold the request.
constexpr std::chrono::seconds kPublishWait{5};

// Filter keys that name a linked record by its id; the stored column drops the first "Id".
constexpr std::string_view kIdKeys[] = {"nodeId",    "eventId",   "tableId",     "themeId",       "reportId",
                                        "creatorId", "warningId", "dashboardId", "confirmUserId", "eventHandlerId"};

// The time condition whose text operands are read as times in the server's zone.
constexpr std::string_view kTimeKeys[] = {"startTime"};

Status StartTimeToTimes(Json& condition) {
  if (auto st = sql::TimeOperandsToTimes(condition); !st) return Fail(Wrap400Err(st.error(), kCodeTimeParse));
  return Ok();
}

bool IsRunType(const std::optional<std::string>& type) {
  return type && (*type == kTypeBackup || *type == kTypeRestore);
}

}  // namespace

TaskManagerService::TaskManagerService(std::shared_ptr<const TaskManagerStore> store, std::shared_ptr<RunControl> runs)
    : store_(std::move(store)), runs_(std::move(runs)) {}

Result<TaskManagerService::List> TaskManagerService::Query(const Ctx& ctx, std::string_view project,
                                                           const sql::QueryOption& option) const {
  sql::QueryOption q = option;
  if (!q.project.is_object()) q.project = Json::object();
  if (q.filter.is_object() && !q.filter.empty()) {
    util::RewriteFilterIdKeys(q.filter, kIdKeys);
    if (auto st = util::RewriteFilterConditions(q.filter, kTimeKeys, StartTimeToTimes); !st) return Fail(st.error());
  }
  if (!q.filter.is_object()) q.filter = Json::object();
  auto page = store_->Query(ctx, project, q);
  if (!page) return Fail(page.error());
  List out;
  out.count = page->count;
  out.items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    entity::TaskManagerSchema form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    out.items.push_back(std::move(form));
  }
  return out;
}

Result<entity::TaskManagerSchema> TaskManagerService::Get(const Ctx& ctx, std::string_view project,
                                                          const std::string& id) const {
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  entity::TaskManagerSchema form;
  if (row->id.empty()) return form;
  if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
  return form;
}

Status TaskManagerService::Create(const Ctx& ctx, std::string_view project, entity::TaskManagerSchema& form) const {
  if (form.id.empty()) form.id = entity::NewObjectId();
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  return store_->Insert(ctx, project, *row);
}

void TaskManagerService::Resume(const Ctx& ctx, std::string_view project, const entity::TaskManager& stored) const {
  Json content;  // null when the record has none
  if (stored.content) {
    content = Json::parse(*stored.content, nullptr, false);
    if (content.is_discarded()) content = nullptr;
  }
  std::string payload;
  try {
    payload = Json{{"content", content}, {"type", stored.type.value_or("")}}.dump();
  } catch (const std::exception& e) {
    log::WithContext(ctx).Error("序列化任务 {} 的内容配置失败:{}", stored.id, e.what());
    payload.clear();
  }
  const mq::Parts topic{std::string(kResumeTopic), std::string(project), stored.id};
  // The announcement is a notice: the record's change is stored whether or not the broker took it.
  if (auto st = store_->Publish(ctx.WithTimeout(kPublishWait), topic, payload); !st) {
    log::WithContext(ctx).Warn("发布任务 {} 的继续消息失败:{}", stored.id, st.error().Text());
  }
}

Result<TaskManagerService::Change> TaskManagerService::Prepare(const Ctx& ctx, std::string_view project,
                                                               const std::string& id,
                                                               const entity::TaskManagerSchema& form) const {
  entity::TaskManagerSchema f = form;
  f.id = id;
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  entity::TaskManagerSchema stored_form;
  if (!stored->id.empty()) {
    if (auto st = stored_form.FromEntity(*stored); !st) return Fail(st.error());
  }
  auto row = f.ToEntity();
  if (!row) return Fail(row.error());

  const std::string stored_status = stored->status.value_or("");
  const std::string new_status = row->status.value_or("");
  // Pausing stops the running export or restore only when this record is that run's own; an old or finished
  // record of a run is only written.
  if (new_status == kStatusPause && stored_status != kStatusPause && IsRunType(stored->type) && runs_) {
    if (runs_->Cancel(id)) log::WithContext(ctx).Info("任务 {} 已暂停，当前备份任务将在本模块后停止", id);
  }
  if (new_status == kStatusOngoing && stored_status == kStatusPause) Resume(ctx, project, *stored);
  return Change{std::move(*stored), std::move(*row)};
}

Status TaskManagerService::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                                  const entity::TaskManagerSchema& form) const {
  auto change = Prepare(ctx, project, id, form);
  if (!change) return Fail(change.error());
  // No record has the id: a partial update has nothing to write.
  if (change->stored.id.empty()) return Ok();
  return store_->Update(ctx, project, change->row);
}

Status TaskManagerService::Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                                   const entity::TaskManagerSchema& form) const {
  auto change = Prepare(ctx, project, id, form);
  if (!change) return Fail(change.error());
  // The start stays the stored one; a record new under this id starts now (the store fills it in).
  change->row.start_time = change->stored.start_time;
  return store_->Replace(ctx, project, change->row);
}

Status TaskManagerService::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  return store_->Delete(ctx, project, id);
}

}  // namespace core::backup
