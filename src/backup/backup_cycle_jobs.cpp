/*
 * Keeps one scheduler job per enabled plan and starts an export whenever a job comes due. At
 * startup the project list is read, each project's plans are loaded on the pool (or inline without
 * one), and one-shot timers then register the plans one step apart. Changes at run time go through
 * Add and then Settle, which keep the old job until the outcome of the write is known. The plan
 * jobs are guarded by mu_, the startup timers and the stop flag by timers_mu_. Callbacks hold weak
 * pointers, so the object must be owned by a shared_ptr.
 */
#include "backup/backup_cycle_jobs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/portal_service.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "util/time_util.h"

namespace core::backup {
namespace {

constexpr int64_t kHoursPerDay = 24;

Ctx JobCtx(const std::string& project) { return Ctx().WithProject(project).WithModule("backup"); }

}  // namespace

// Converts a plan's cycle to whole hours and refuses what the scheduler cannot count: 2 "d" gives
// 48, 5 "h" stays 5, and 0 of either unit fails as a non-positive period. The caller supplies the
// message texts through words.
Result<int64_t> PeriodHours(const std::optional<entity::Cycle>& cycle, const CycleWords& words, TimePoint now) {
  if (!cycle) return Fail(Errorf(words.missing));
  if (cycle->unit != "h" && cycle->unit != "d") {
    return Fail(Errorf(fmt::format(fmt::runtime(words.unit), cycle->unit)));
  }
  // The scheduler adds the period to the clock's time: a period that passes the clock's last time point cannot be
  // counted (and would wrap), so the largest period is what is left from now to there.
  const int64_t largest = std::chrono::duration_cast<std::chrono::hours>(TimePoint::max() - now).count() - 1;
  int64_t hours = cycle->count;
  // For "h" the multiplication is skipped and hours keeps the count. After an overflow hours holds
  // a wrapped value, so the flag is tested first: 4e17 days would be 9.6e18 hours, beyond int64,
  // and wraps to a negative number that would otherwise be reported as a non-positive period.
  const bool overflow = cycle->unit == "d" && __builtin_mul_overflow(cycle->count, kHoursPerDay, &hours);
  if (!overflow && hours <= 0) return Fail(Errorf(fmt::format(fmt::runtime(words.period), hours)));
  if (overflow || hours > largest) {
    return Fail(Errorf(fmt::format(fmt::runtime(words.too_long), cycle->count, cycle->unit, largest)));
  }
  return hours;
}

std::string EverySpec(int64_t hours) { return fmt::format("@every {}h", hours); }

BackupCycleJobs::BackupCycleJobs(CycleJobsDeps deps) : d_(std::move(deps)) {
  d_.clock = RequireClock(std::move(d_.clock), "backup::BackupCycleJobs");
}

// Starts one export as the user stored in the run. The local time appended to the file name tells
// the runs of a plan apart. A failure is only logged and the job stays scheduled, so the next
// period tries again.
void BackupCycleJobs::Fire(const CycleRun& run, const std::string& schedule) const {
  const Ctx ctx = JobCtx(run.project);
  ExportPara para;
  para.item = run.item;
  para.name = run.file_name + "_" + util::Time::FromSys(d_.clock->Now()).Local().Text();
  Result<std::string> started = d_.exports ? d_.exports->Export(ctx, run.project, run.runner.user_id,
                                                                run.runner.remote_addr, run.runner.token, para)
                                           : Result<std::string>(Fail(Errorf("备份导出未配置")));
  if (!started) {
    log::WithContext(ctx).Error("执行周期备份任务[{} {}]失败:{}", run.label, schedule, started.error().Text());
    return;
  }
  log::WithContext(ctx).Debug("执行周期备份任务[{} {}]完成！", run.label, schedule);
}

// Only talks to the scheduler: it neither locks mu_ nor touches entries_, because Replace calls it
// with the lock held and the callers record the id themselves.
Result<cron::EntryId> BackupCycleJobs::AddJob(int64_t hours, const CycleRun& run) {
  const std::string schedule = EverySpec(hours);
  if (!d_.scheduler) return Fail(Errorf(fmt::format("创建定时任务[{}]失败！", schedule)));
  // The scheduler keeps the callback, so a strong pointer here would keep this object alive for as
  // long as the job exists.
  std::weak_ptr<const BackupCycleJobs> weak = weak_from_this();
  auto id = d_.scheduler->Add(schedule, [weak, run, schedule] {
    if (auto self = weak.lock()) self->Fire(run, schedule);
  });
  if (!id) {
    log::WithContext(JobCtx(run.project)).Error("创建定时任务[{}]失败:{}", schedule, id.error().Text());
    return Fail(Errorf(fmt::format("创建定时任务[{}]失败！", schedule)));
  }
  return *id;
}

// First half of a change in two steps; the old job stays scheduled beside the new one until
// Settle. If the plan has job 7 and the new one is 9, the map now says 9 and the claim holds added
// 9, previous 7. Settle with written set removes 7; without it, 9 is removed and 7 is mapped
// again. If scheduling fails, the map is untouched.
Result<BackupCycleJobs::Claim> BackupCycleJobs::Add(const Key& key, int64_t hours, const CycleRun& run) {
  auto id = AddJob(hours, run);
  if (!id) return Fail(id.error());
  Claim claim{key, *id, std::nullopt};
  std::unique_lock lk(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) claim.previous = it->second;
  entries_[key] = *id;
  return claim;
}

void BackupCycleJobs::Settle(const Claim& claim, bool written) {
  std::unique_lock lk(mu_);
  auto it = entries_.find(claim.key);
  // Add releases the lock before Settle runs, so the key may by now belong to a later change; only
  // an entry that still holds this claim's job may be rolled back.
  const bool still_mapped = it != entries_.end() && it->second == claim.added;
  if (written) {
    if (claim.previous) d_.scheduler->Remove(*claim.previous);
    return;
  }
  // The scheduler needs no null check: Add yields a claim only after the scheduler accepted a job.
  d_.scheduler->Remove(claim.added);
  if (!still_mapped) {
    // Another change of the plan came in between and decided its job: the one this claim displaced goes too.
    if (claim.previous) d_.scheduler->Remove(*claim.previous);
    return;
  }
  if (claim.previous) {
    it->second = *claim.previous;
  } else {
    // The plan had no job before the claim, so rolling back means having none again.
    entries_.erase(it);
  }
}

// Swaps the job in one step under the lock, with no claim to roll back: the old job goes first, so
// a failure to schedule the new one leaves the plan without a job.
Status BackupCycleJobs::Replace(const Key& key, int64_t hours, const CycleRun& run) {
  std::unique_lock lk(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    d_.scheduler->Remove(it->second);
    entries_.erase(it);
  }
  auto id = AddJob(hours, run);
  if (!id) return Fail(id.error());
  entries_[key] = *id;
  return Ok();
}

void BackupCycleJobs::Remove(const Key& key) {
  std::unique_lock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (d_.scheduler) d_.scheduler->Remove(it->second);
  entries_.erase(it);
}

// Gives text such as "map[p1/a:3 p1/b:4]" for the debug log. It locks mu_ itself, so it must not
// be called with that lock held.
std::string BackupCycleJobs::Describe() const {
  std::shared_lock lk(mu_);
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, id] : entries_) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}/{}:{}", key.first, key.second, id);
  }
  out += ']';
  return out;
}

std::optional<cron::EntryId> BackupCycleJobs::EntryOf(const Key& key) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Schedules a stored plan at startup. No request stands behind it, so its runs act as the
// configured root user with an empty token. A disabled plan counts as success and gets no job.
Status BackupCycleJobs::Register(const std::string& project, const entity::BackupCycleSchema& plan) {
  if (plan.disable) return Ok();
  auto hours = PeriodHours(plan.cycle, kStartupWords, d_.clock->Now());
  if (!hours) return Fail(hours.error());
  CycleRun run{project, plan.name, plan.file_name, plan.item,
               CycleRunner{d_.root_user, std::string(kStartupAddress), ""}};
  const auto logger = log::WithContext(JobCtx(project));
  const bool debug = log::Logger::Enabled(log::Level::kDebug);
  if (debug) logger.Debug("初始化前所有的定时任务:{}", Describe());
  if (auto st = Replace({project, plan.id}, *hours, run); !st) return st;
  if (debug) logger.Debug("初始化后所有的定时任务:{}", Describe());
  return Ok();
}

Result<std::vector<std::string>> BackupCycleJobs::ProjectIds(const Ctx& ctx) const {
  return auth::ProjectIds(d_.projects.get(), ctx);
}

Result<std::function<void()>> BackupCycleJobs::Start(const Ctx& /*ctx*/) {
  ReadProjects();
  std::weak_ptr<BackupCycleJobs> weak = weak_from_this();
  return std::function<void()>([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::set<cron::EntryId> timers;
    {
      std::lock_guard lk(self->timers_mu_);
      // Set under the lock that After holds while it checks the flag and adds its timer, so a
      // timer is either in the set taken here or not created at all.
      self->stopped_ = true;
      timers.swap(self->timers_);
    }
    if (!self->d_.scheduler) return;
    for (auto id : timers) self->d_.scheduler->Remove(id);
    std::unique_lock lk(self->mu_);
    for (const auto& [key, id] : self->entries_) self->d_.scheduler->Remove(id);
    self->entries_.clear();
  });
}

void BackupCycleJobs::After(TimePoint at, std::function<void()> fn) {
  std::lock_guard lk(timers_mu_);
  if (stopped_ || !d_.scheduler) return;
  // A moment already past would never come: the timer then fires at the scheduler's next look.
  const TimePoint now = d_.clock->Now();
  if (at <= now) at = now + std::chrono::milliseconds(1);
  // The callback needs its own id, which exists only once Add has returned, so both share a cell
  // that is filled in afterwards.
  auto holder = std::make_shared<cron::EntryId>(0);
  std::weak_ptr<BackupCycleJobs> weak = weak_from_this();
  auto id = d_.scheduler->Add(cron::Once(at), [weak, holder, fn = std::move(fn)] {
    auto self = weak.lock();
    if (!self) return;
    self->Forget(*holder);
    fn();
  });
  if (!id) return;
  *holder = *id;
  timers_.insert(*id);
}

void BackupCycleJobs::Forget(cron::EntryId id) {
  {
    std::lock_guard lk(timers_mu_);
    timers_.erase(id);
  }
  d_.scheduler->Remove(id);
}

void BackupCycleJobs::ReadProjects() {
  const Ctx ctx = JobCtx("").WithTimeout(kStartupReadLimit);
  const auto logger = log::WithContext(ctx);
  auto ids = ProjectIds(ctx);
  if (!ids) {
    logger.Error("查询项目错误,{}", ids.error().Text());
    logger.Error("初始化周期备份定时任务失败:{}", ids.error().Text());
    std::weak_ptr<BackupCycleJobs> weak = weak_from_this();
    // A failed read is tried again after each wait until the list arrives or the timers are
    // stopped.
    After(d_.clock->Now() + kProjectListRetry, [weak] {
      if (auto self = weak.lock()) self->ReadProjects();
    });
    return;
  }
  // Taken once for all projects, so the time a task waits in the pool does not shift its plans'
  // timers.
  const TimePoint listed = d_.clock->Now();
  logger.Debug("查询到的项目: [{}]", fmt::join(*ids, " "));
  // Pool tasks hold a strong pointer, so the object outlives the loads still queued.
  auto self = shared_from_this();
  for (const auto& project : *ids) {
    auto work = [self, project, listed](const Ctx& task_ctx) { self->LoadProject(task_ctx, project, listed); };
    const Ctx from = JobCtx(project);
    if (!d_.pool) {
      work(from.WithTimeout(kStartupReadLimit));
      continue;
    }
    if (auto st = d_.pool->Submit(from, work, kStartupReadLimit); !st) {
      log::WithContext(from).Error("项目[{}]启动失败:{}", project, st.error().Text());
    }
  }
  if (log::Logger::Enabled(log::Level::kDebug)) logger.Debug("初始化周期备份定时任务完成:{}", Describe());
}

void BackupCycleJobs::LoadProject(const Ctx& ctx, const std::string& project, TimePoint listed) {
  const auto logger = log::WithContext(ctx);
  if (!d_.store) {
    logger.Error("项目[{}]启动失败:获取周期备份数据错误:周期备份存储未配置", project);
    return;
  }
  sql::QueryOption q;
  q.project = Json{{"name", 1}, {"fileName", 1}, {"item", 1}, {"cycle", 1}, {"disable", 1}};
  auto page = d_.store->Query(ctx, project, q);
  if (!page) {
    // A project that never stored a plan may have no plan table yet: nothing to schedule, nothing wrong.
    if (Is(page.error(), ErrorKind::kMissingTable)) {
      logger.Debug("项目[{}]没有周期备份", project);
      return;
    }
    logger.Error("项目[{}]启动失败:获取周期备份数据错误:{}", project, page.error().Text());
    return;
  }
  std::vector<entity::BackupCycleSchema> plans;
  plans.reserve(page->rows.size());
  Json shown = Json::array();
  for (const auto& row : page->rows) {
    entity::BackupCycleSchema plan;
    // One unreadable row ends the project's load before any of its timers is set, since those are
    // created only after all rows are converted.
    if (auto st = plan.FromEntity(row); !st) {
      logger.Error("项目[{}]启动失败:{}", project, st.error().Text());
      return;
    }
    shown.push_back(plan.ToJson());
    plans.push_back(std::move(plan));
  }
  logger.Debug("项目[{}]查询到的周期备份任务:{}", project, shown.dump());
  std::weak_ptr<BackupCycleJobs> weak = weak_from_this();
  for (size_t i = 0; i < plans.size(); ++i) {
    // Plans 0, 1 and 2 are registered one, two and three steps after the list was read, which
    // spreads the start of their periods. If loading took longer than that, After moves the moment
    // to just ahead of now.
    After(listed + kPlanStep * static_cast<int64_t>(i + 1), [weak, project, plan = std::move(plans[i])] {
      auto self = weak.lock();
      if (!self) return;
      if (auto st = self->Register(project, plan); !st) {
        log::WithContext(JobCtx(project))
            .Error("项目[{}]的周期备份[{}]添加定时任务失败:{}", project, plan.name, st.error().Text());
      }
    });
  }
}

}  // namespace core::backup
