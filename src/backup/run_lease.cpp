#include "backup/run_lease.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/portal_service.h"
#include "backup/task_manager_service.h"
#include "entity/base.h"
#include "frame/log/log.h"
#include "util/json_text.h"
#include "util/time_util.h"

namespace core::backup {
namespace {

// The runs of this process whose lease is being renewed.
std::mutex& OwnRunsMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& OwnRuns() {
  static std::set<std::string> runs;
  return runs;
}
bool IsOwnRun(const std::string& key) {
  std::lock_guard lk(OwnRunsMu());
  return OwnRuns().contains(key);
}

}  // namespace

RunHeartbeat::RunHeartbeat(const BackupStore& backups, std::string project, std::string id, Clock& clock)
    : backups_(backups), clock_(clock), project_(std::move(project)), id_(std::move(id)) {
  {
    std::lock_guard lk(OwnRunsMu());
    OwnRuns().insert(project_ + "/" + id_);
  }
  thread_ = std::thread([this] { Loop(); });
}

RunHeartbeat::~RunHeartbeat() {
  {
    std::lock_guard lk(OwnRunsMu());
    OwnRuns().erase(project_ + "/" + id_);
  }
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RunHeartbeat::Loop() {
  std::unique_lock lk(mu_);
  TimePoint next = clock_.Now() + kHeartbeat;
  while (!stop_) {
    clock_.WaitUntil(lk, cv_, next);
    if (stop_) break;
    const TimePoint at = clock_.Now();
    if (at < next) continue;
    lk.unlock();
    const Ctx ctx = NewTaskCtx(Ctx{}, std::chrono::seconds(10));
    auto st = backups_.Update(ctx, project_, id_, Json{{"updateTime", entity::FormatLocal(util::Now(clock_))}});
    if (!st) {
      log::Default().WarnAtMostEvery("backup:lease-renewal", std::chrono::minutes(1),
                                     fmt::format("项目[{}]备份任务[{}]续租失败:{}", project_, id_, st.error().Text()));
    }
    lk.lock();
    // The next renewal counts from the start of this one, so a slow write does not push the lease's renewals apart.
    // A renewal that did not land is tried again soon: the lease must not run out over a short outage.
    next = at + (st ? std::chrono::milliseconds(kHeartbeat) : std::chrono::milliseconds(1000));
  }
}

StaleRuns::StaleRuns(std::shared_ptr<const BackupStore> backups, std::shared_ptr<const TaskManagerStore> tasks,
                     std::shared_ptr<const auth::ProjectList> projects, std::shared_ptr<Clock> clock)
    : backups_(std::move(backups)),
      tasks_(std::move(tasks)),
      projects_(std::move(projects)),
      clock_(RequireClock(std::move(clock), "backup::StaleRuns")) {}

StaleRuns::~StaleRuns() { Stop(); }

void StaleRuns::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<int64_t> StaleRuns::Reap(const Ctx& ctx, std::string_view project) const {
  if (!backups_) return int64_t{0};
  sql::QueryOption q;
  q.filter = Json{{"status", "running"}};
  q.project = Json{{"status", 1}, {"type", 1}, {"createTime", 1}, {"updateTime", 1}};
  auto page = backups_->Query(ctx, project, q);
  // A project that never backed up has no table of runs: nothing of it can be left running.
  if (!page && (Is(page.error(), ErrorKind::kMissingTable) || Is(page.error(), ErrorKind::kMissingDatabase))) {
    return int64_t{0};
  }
  if (!page) return Fail(page.error());
  const TimePoint looked_at = clock_->Now();
  const int64_t now = util::Now(*clock_).UnixSeconds();
  int64_t ended = 0;
  for (const auto& row : page->rows) {
    // The lease: the last renewal, or the start of a run that never renewed it.
    const util::Time& seen = row.update_time.IsZero() ? row.create_time : row.update_time;
    if (row.id.empty() || seen.IsZero() || now - seen.UnixSeconds() <= kLease.count()) continue;
    const std::string key = std::string(project) + "/" + row.id;
    if (IsOwnRun(key)) continue;
    {
      std::lock_guard lk(suspects_mu_);
      auto [it, fresh] = suspects_.try_emplace(key, Suspect{seen.UnixSeconds(), looked_at});
      if (fresh || it->second.renewed != seen.UnixSeconds()) {
        it->second = Suspect{seen.UnixSeconds(), looked_at};
        continue;
      }
      if (looked_at - it->second.since < kHeartbeat + std::chrono::seconds(2)) continue;
      suspects_.erase(it);
    }
    auto done = backups_->UpdateIfStatus(ctx, project, row.id, "running",
                                         Json{{"status", "fail"},
                                              {"log", std::string(kStaleRunText)},
                                              {"updateTime", entity::FormatLocal(util::Now(*clock_))}});
    if (!done) return Fail(done.error());
    if (!*done) continue;
    ++ended;
    log::WithContext(ctx).Warn("项目[{}]备份任务[{}]({})的进程已不在运行，已将其结束为fail", project, row.id, row.type);
    if (!tasks_) continue;
    auto task = tasks_->Get(ctx, project, row.id);
    if (!task) {
      log::WithContext(ctx).Error("项目[{}]读取后台任务[{}]失败:{}", project, row.id, task.error().Text());
      continue;
    }
    // A record the user paused keeps his "pause"; one the run finished or failed keeps its end.
    if (task->id.empty() || task->status.value_or(std::string(kStatusOngoing)) != kStatusOngoing) continue;
    entity::TaskManager end;
    end.id = row.id;
    end.status = std::string(kStatusFail);
    end.content = util::JsonEncode(Json{{"error", std::string(kStaleRunText)}});
    if (auto st = tasks_->Update(ctx, project, end); !st) {
      log::WithContext(ctx).Error("项目[{}]结束后台任务[{}]失败:{}", project, row.id, st.error().Text());
    }
  }
  return ended;
}

void StaleRuns::Look(const Ctx& ctx, std::string_view project) const {
  {
    std::lock_guard lk(mu_);
    const TimePoint now = clock_->Now();
    auto& last = looked_[std::string(project)];
    if (last != TimePoint{} && now - last < kReapEvery) return;
    last = now;
  }
  if (auto n = Reap(ctx, project); !n) {
    log::WithContext(ctx).Warn("项目[{}]检查未结束的备份任务失败:{}", project, n.error().Text());
  }
}

Result<std::function<void()>> StaleRuns::Start(const Ctx& ctx) {
  (void)ctx;
  if (!backups_) return std::function<void()>();
  thread_ = std::thread([this] { Loop(); });
  return std::function<void()>([this] { Stop(); });
}

void StaleRuns::Loop() {
  std::unique_lock lk(mu_);
  TimePoint next = clock_->Now();
  while (!stop_) {
    clock_->WaitUntil(lk, cv_, next);
    if (stop_) break;
    if (clock_->Now() < next) continue;
    lk.unlock();
    const Ctx ctx = NewTaskCtx(Ctx{}, std::chrono::seconds(60));
    auto ids = auth::ProjectIds(projects_.get(), ctx);
    std::vector<std::string> list = ids ? std::move(*ids) : std::vector<std::string>{"default"};
    if (!ids) log::Warn("读取项目列表失败，仅检查默认项目的备份任务:{}", ids.error().Text());
    {
      // The projects a request looked at too.
      std::lock_guard seen(mu_);
      for (const auto& [p, _] : looked_) {
        if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
      }
    }
    // One line for the sweep, not one per project and tick: a store that is away fails every project alike, every
    // 15 seconds. The line names how many failed and the first failure, and repeats at most once a minute.
    size_t failed = 0;
    std::string first;
    for (const auto& p : list) {
      auto n = Reap(ctx, p);
      if (n) continue;
      if (failed++ == 0) first = fmt::format("项目[{}]:{}", p, n.error().Text());
    }
    if (failed > 0) {
      log::Default().WarnAtMostEvery("backup:stale-runs", std::chrono::minutes(1),
                                     fmt::format("检查未结束的备份任务失败({}个项目),{}", failed, first));
    }
    lk.lock();
    next = clock_->Now() + kReapEvery;
  }
}

}  // namespace core::backup
