/*
 * Turns the stored archive and clean-up settings into runs at each firing of two scheduled
 * entries. An entry calls Body, which calls Pass; Pass lists the projects, hands one task per
 * project to the pool and blocks until the last has finished. Each task reads its project's
 * settings, builds a creation-time filter for each one that applies and starts the matching run.
 * The scheduler's callbacks hold weak pointers, so the object must be owned by a shared_ptr. mu_
 * guards the stop flag and the entry ids.
 */
#include "archive/nightly_jobs.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "auth/portal_service.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "sql/client.h"
#include "util/time_util.h"

namespace core::archive {
namespace {

// The error text logged in Body also names ten minutes, so the two change together.
constexpr std::chrono::minutes kRepeatAfter{10};
// Cut-offs further back than this many days (about 2,700 years) select what this one selects.
constexpr int64_t kNightlyJobsMaxDays = 1000000;

// The settings query: every column of the row type, so every field of a setting comes back.
template <class Row>
sql::QueryOption FullProjection() {
  sql::QueryOption q;
  q.project = Json::object();
  for (const auto& col : sql::GetColumns(Row::Model())) q.project[col] = 1;
  return q;
}

// `n` days before `now`'s calendar date, at the given time of day, local time.
std::string DaysBack(const util::Time& now, int64_t n, int hour, int minute, int second) {
  // Clamping comes before the negation below, which would overflow for the smallest int64_t. A
  // negative `n` gives a date ahead of `now`.
  n = std::clamp<int64_t>(n, -kNightlyJobsMaxDays, kNightlyJobsMaxDays);
  return util::GetFutureDayTimeSpecific(now, -n, hour, minute, second).Text();
}

// The setting's own entries replace the job's ones of the same key.
void MergeQuery(Json& filter, const Json& query) {
  if (!query.is_object()) return;
  // An entry is replaced whole, not merged: a query with its own "createTime_default" drops the
  // job's "$lt" cut-off.
  for (const auto& [k, v] : query.items()) filter[k] = v;
}

}  // namespace

NightlyJobs::NightlyJobs(NightlyDeps deps) : d_(std::move(deps)) {
  d_.clock = RequireClock(std::move(d_.clock), "archive::NightlyJobs");
}

Result<std::function<void()>> NightlyJobs::Start() {
  if (!d_.scheduler) return std::function<void()>();
  std::weak_ptr<NightlyJobs> weak = weak_from_this();
  for (Kind kind : {Kind::kArchive, Kind::kClean}) {
    auto id = d_.scheduler->Add(kNightlySchedule, [weak, kind] {
      if (auto self = weak.lock()) self->Body(kind);
    });
    if (!id) continue;  // a schedule the scheduler refuses leaves the job out
    std::lock_guard lk(mu_);
    entries_.insert(*id);
  }
  return std::function<void()>([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::set<cron::EntryId> ids;
    {
      std::lock_guard lk(self->mu_);
      // Set under the lock Body takes, so a pass that fails after this point schedules no repeat.
      self->stopped_ = true;
      // The ids are taken in one swap; a second call finds an empty set and removes nothing.
      ids.swap(self->entries_);
    }
    for (auto id : ids) self->d_.scheduler->Remove(id);
  });
}

Status NightlyJobs::ArchiveTask() { return Pass(Kind::kArchive); }
Status NightlyJobs::DeleteTableData() { return Pass(Kind::kClean); }

Result<std::vector<std::string>> NightlyJobs::Projects(const Ctx& ctx) const {
  return auth::ProjectIds(d_.projects.get(), ctx);
}

void NightlyJobs::Forget(cron::EntryId id) {
  {
    std::lock_guard lk(mu_);
    entries_.erase(id);
  }
  d_.scheduler->Remove(id);
}

void NightlyJobs::Body(Kind kind) {
  auto st = Pass(kind);
  if (st) return;
  // Held from the stop check until the repeat's id is stored: the clean-up comes either before,
  // and no repeat is added, or after, and finds the id in entries_.
  std::lock_guard lk(mu_);
  if (stopped_ || !d_.scheduler) return;
  // The repeat is an entry of its own that fires once and then removes itself.
  auto holder = std::make_shared<cron::EntryId>(0);
  std::weak_ptr<NightlyJobs> weak = weak_from_this();
  // The callback needs its own entry's id, which is known only once Add returns, hence the shared
  // holder filled below. A failure at 00:00:05 repeats at 00:10:05.
  auto id = d_.scheduler->Add(cron::Once(d_.clock->Now() + kRepeatAfter), [weak, kind, holder] {
    auto self = weak.lock();
    if (!self) return;
    self->Forget(*holder);
    self->Body(kind);
  });
  if (id) {
    *holder = *id;
    entries_.insert(*id);
  }
  log::Error("归档的定时任务(每天)执行失败,10分钟后重试:{}", st.error().Text());
}

// Fails only for the project list. Errors inside a project are logged and the pass still succeeds,
// so they cause no repeat.
Status NightlyJobs::Pass(Kind kind) {
  const Ctx ctx = Ctx().WithModule("archive");
  auto projects = Projects(ctx);
  if (!projects) {
    log::WithContext(ctx).Error("查询项目错误,{}", projects.error().Text());
    return Fail(projects.error());
  }
  // One task per project on the pool; the pass waits for them all.
  struct Waiting {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto waiting = std::make_shared<Waiting>();
  // The full count is set before any task starts, so the wait can't end early. With no projects it
  // is 0 and the wait returns at once.
  waiting->left = projects->size();
  auto done = [waiting] {
    std::lock_guard lk(waiting->mu);
    --waiting->left;
    waiting->cv.notify_all();
  };
  auto self = shared_from_this();
  for (const auto& project : *projects) {
    auto work = [self, kind, project, done](const Ctx& task_ctx) {
      const Ctx pctx = task_ctx.WithProject(project);
      try {
        if (kind == Kind::kArchive) {
          self->ArchiveProject(pctx, project);
        } else {
          self->CleanProject(pctx, project);
        }
      } catch (const std::exception& e) {
        // Caught here so that done() still runs; a task that skipped it would leave the pass
        // waiting forever.
        log::WithContext(pctx).Error("调用查询归档配置接口失败:{}", e.what());
      }
      done();
    };
    // Without a pool the projects run one after another on the calling thread.
    if (!d_.pool) {
      work(ctx);
      continue;
    }
    if (auto st = d_.pool->Submit(ctx.WithProject(project), work); !st) {
      log::WithContext(ctx).Error("调用查询归档配置接口失败:{}", st.error().Text());
      // A project that could not be submitted is counted off here, since its task won't do it.
      done();
    }
  }
  std::unique_lock lk(waiting->mu);
  waiting->cv.wait(lk, [&] { return waiting->left == 0; });
  return Ok();
}

void NightlyJobs::ArchiveProject(const Ctx& ctx, const std::string& project) const {
  auto log = log::WithContext(ctx);
  if (!d_.archive_settings || !d_.archive_run) return;
  auto page = d_.archive_settings->Query(ctx, project, FullProjection<ArchiveSetting::Row>());
  if (!page) {
    log.Error("调用查询归档配置接口失败:{}", page.error().Text());
    return;
  }
  const util::Time now = util::Time::FromSys(d_.clock->Now());
  for (const auto& s : page->items) {
    // An unset `disable` counts as enabled, while a setting without an interval is skipped.
    if ((s.disable && *s.disable) || !s.interval) continue;
    sql::QueryOption q;
    // An interval of 30 on 31 March selects records created before 1 March, 00:00:00.
    q.filter = Json{{"createTime_default", {{"$lt", DaysBack(now, *s.interval, 0, 0, 0)}}}, {"table", s.table}};
    MergeQuery(q.filter, s.query);
    if (auto st = d_.archive_run->InstantTableDataArchive(ctx, "", project, d_.root_user, std::move(q)); !st) {
      log.Error("归档表记录失败:{}", st.error().Text());
    }
  }
}

void NightlyJobs::CleanProject(const Ctx& ctx, const std::string& project) const {
  auto log = log::WithContext(ctx);
  if (!d_.clean_settings || !d_.clean_run) return;
  auto page = d_.clean_settings->Query(ctx, project, FullProjection<CleanSetting::Row>());
  if (!page) {
    log.Error("调用查询归档配置接口失败:{}", page.error().Text());
    return;
  }
  const util::Time now = util::Time::FromSys(d_.clock->Now());
  const util::CivilFields today = now.Fields();
  for (const auto& s : page->items) {
    if ((s.disable && *s.disable) || !s.interval) continue;
    const int64_t interval = *s.interval;
    std::string cut;
    // Without a retention, the interval is itself the age in days and the setting runs at every
    // pass.
    if (s.duration && *s.duration != 0) {
      // With a retention the interval is the period: the days of the month it divides. An interval of 0 divides
      // none, so such a setting is never due.
      if (interval == 0 || today.day % interval != 0) {
        log.Debug("未到定时清除执行时间:{}", s.name);
        continue;
      }
      cut = DaysBack(now, *s.duration, today.hour, today.minute, today.second);
    } else {
      cut = DaysBack(now, interval, 0, 0, 0);
    }
    sql::QueryOption q;
    q.filter = Json{{"createTime_default", {{"$lt", cut}}}, {"table", s.table}};
    MergeQuery(q.filter, s.query);
    // Applied after the merge, so the setting's own field wins over a "hasArchive" in its query;
    // when unset, the query's entry stands.
    if (s.has_archive) q.filter["hasArchive"] = *s.has_archive;
    if (auto st = d_.clean_run->InstantTableDataClean(ctx, "", project, d_.root_user, std::move(q)); !st) {
      log.Error("清除表记录失败:{}", st.error().Text());
    }
  }
}

}  // namespace core::archive
