#include "backup/backup_cycle_service.h"

#include <fmt/format.h>

#include "frame/log/log.h"

namespace core::backup {
namespace {

bool DebugOn() { return log::Logger::Enabled(log::Level::kDebug); }

}  // namespace

BackupCycleService::BackupCycleService(std::shared_ptr<const BackupCycleStore> store,
                                       std::shared_ptr<BackupCycleJobs> jobs, std::shared_ptr<Clock> clock)
    : store_(std::move(store)),
      jobs_(std::move(jobs)),
      clock_(RequireClock(std::move(clock), "backup::BackupCycleService")) {}

Status BackupCycleService::Create(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                  const std::string& remote_addr, const std::string& token,
                                  const entity::BackupCycleSchema& form) const {
  if (!store_ || !jobs_) return Fail(Errorf("周期备份未配置"));
  if (auto st = store_->CheckName(ctx, project, form.id, form.name); !st) return st;
  const auto logger = log::WithContext(ctx);
  if (DebugOn()) logger.Debug("创建前所有的定时任务:{}", jobs_->Describe());
  std::optional<BackupCycleJobs::Claim> claim;
  if (!form.disable) {
    auto hours = PeriodHours(form.cycle, kCreateWords, clock_->Now());
    if (!hours) return Fail(hours.error());
    if (form.file_name.empty()) return Fail(Errorf("创建的BackupCycle的文件名字段不存在!"));
    CycleRun run{std::string(project), form.id, form.file_name, form.item, CycleRunner{user_id, remote_addr, token}};
    auto added = jobs_->Add({std::string(project), form.id}, *hours, run);
    if (!added) return Fail(added.error());
    claim = std::move(*added);
  }
  if (DebugOn()) logger.Debug("创建后所有的定时任务:{}", jobs_->Describe());
  // Every way out from here settles the job: kept with its row, gone without one.
  auto row = form.ToEntity();
  if (!row) {
    if (claim) jobs_->Settle(*claim, false);
    return Fail(Errorf(fmt::format("转化失败:{}", row.error().Text())));
  }
  auto st = store_->Create(ctx, project, std::move(*row));
  if (claim) jobs_->Settle(*claim, st.has_value());
  return st;
}

Status BackupCycleService::Update(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                  const std::string& id, const std::string& remote_addr, const std::string& token,
                                  const entity::BackupCycleSchema& form) const {
  if (!store_ || !jobs_) return Fail(Errorf("周期备份未配置"));
  if (auto st = store_->CheckName(ctx, project, id, form.name); !st) return st;
  const auto logger = log::WithContext(ctx);
  const BackupCycleJobs::Key key{std::string(project), id};
  if (form.disable) {
    if (DebugOn()) logger.Debug("更新前所有的定时任务:{}", jobs_->Describe());
    jobs_->Remove(key);
  } else {
    auto hours = PeriodHours(form.cycle, kUpdateWords, clock_->Now());
    if (!hours) return Fail(hours.error());
    if (form.file_name.empty()) return Fail(Errorf("修改的BackupCycle的文件名字段不存在或者类型不对!"));
    if (DebugOn()) logger.Debug("更新前所有的定时任务:{}", jobs_->Describe());
    CycleRun run{std::string(project), id, form.file_name, form.item, CycleRunner{user_id, remote_addr, token}};
    if (auto st = jobs_->Replace(key, *hours, run); !st) return st;
  }
  if (DebugOn()) logger.Debug("更新后所有的定时任务:{}", jobs_->Describe());
  auto row = form.ToEntity();
  if (!row) return Fail(Errorf(fmt::format("转化失败:{}", row.error().Text())));
  return store_->Update(ctx, project, id, std::move(*row));
}

Result<entity::BackupCycleSchema> BackupCycleService::Get(const Ctx& ctx, std::string_view project,
                                                          const std::string& id) const {
  if (!store_) return Fail(Errorf("周期备份未配置"));
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  entity::BackupCycleSchema form;
  if (row->id.empty()) return form;
  if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
  return form;
}

Result<BackupCycleService::List> BackupCycleService::Query(const Ctx& ctx, std::string_view project,
                                                           const sql::QueryOption& option) const {
  if (!store_) return Fail(Errorf("周期备份未配置"));
  auto page = store_->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  List out;
  out.count = page->count;
  out.items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    entity::BackupCycleSchema form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    out.items.push_back(std::move(form));
  }
  return out;
}

Status BackupCycleService::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  if (!store_ || !jobs_) return Fail(Errorf("周期备份未配置"));
  const auto logger = log::WithContext(ctx);
  if (DebugOn()) logger.Debug("删除前所有的定时任务:{}", jobs_->Describe());
  jobs_->Remove({std::string(project), id});
  if (DebugOn()) logger.Debug("删除后所有的定时任务:{}", jobs_->Describe());
  return store_->Delete(ctx, project, id);
}

Result<std::function<void()>> BackupCycleService::InitBackupCycleJob(const Ctx& ctx) const {
  if (!jobs_) return std::function<void()>();
  return jobs_->Start(ctx);
}

}  // namespace core::backup
