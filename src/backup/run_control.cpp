#include "backup/run_control.h"

#include <exception>

#include "frame/log/log.h"
#include "frame/task/pool.h"

namespace core::backup {

RunControl::RunControl(std::shared_ptr<task::Pool> pool, std::shared_ptr<Clock> clock)
    : pool_(std::move(pool)), clock_(RequireClock(std::move(clock), "backup::RunControl")) {}

RunControl::Gate& RunControl::Gate::operator=(Gate&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void RunControl::Gate::Release() {
  if (owner_) owner_->taken_.store(false);
  owner_.reset();
}

std::optional<RunControl::Gate> RunControl::TryTake() {
  bool expected = false;
  if (!taken_.compare_exchange_strong(expected, true)) return std::nullopt;
  return Gate(shared_from_this());
}

bool RunControl::Run::ShouldStop() const {
  if (ctx_.Done()) return true;
  if (clock_->Now() < until_) return false;
  // The hour is over by the clock: the run's calls must stop too, not only its next module.
  ctx_.Cancel();
  return true;
}

Status RunControl::Launch(Gate gate, const Ctx& from, std::string run_id, Work work, Work closing) {
  if (run_id.empty()) return Fail(KindError(ErrorKind::kInvalidInput, "备份任务缺少标识"));
  if (!pool_) return Fail(KindError(ErrorKind::kUnavailable, "任务池未配置"));
  // The task owns the gate: a task the pool drops at shutdown releases it as it goes.
  auto held = std::make_shared<Gate>(std::move(gate));
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu_);
    ++in_flight_;
  }
  // Counted down when the pool lets go of the task: after it ran, when the shutdown drops it, or when it is refused.
  std::shared_ptr<void> in_flight(nullptr, [self](void*) {
    {
      std::lock_guard lk(self->mu_);
      --self->in_flight_;
    }
    self->idle_.notify_all();
  });
  return pool_->Submit(from, [self, held, in_flight, id = std::move(run_id), work = std::move(work),
                              closing = std::move(closing)](const Ctx& task_ctx) {
    self->Body(task_ctx, id, work, closing, *held);
  });
}

bool RunControl::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, limit, [this] { return in_flight_ == 0; });
}

void RunControl::Body(const Ctx& task_ctx, const std::string& run_id, const Work& work, const Work& closing,
                      Gate& gate) {
  // The task's context is fresh (no request's flag or deadline) and shares the pool's cancel flag for this task, so
  // the shutdown reaches the run as a pause does.
  Ctx ctx = task_ctx.WithTimeout(kRunLimit);
  if (ctx.module.empty()) ctx.module = "backup";
  Run run(ctx, run_id, clock_->Now() + kRunLimit, clock_);
  uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    seq = ++seq_;
    current_ = Current{seq, run_id, ctx};
  }
  auto guarded = [&](const Work& fn, std::string_view what) {
    if (!fn) return;
    try {
      fn(run);
    } catch (const std::exception& e) {
      log::WithContext(ctx).Error("备份任务 {} {}异常: {}", run_id, what, e.what());
    } catch (...) {
      log::WithContext(ctx).Error("备份任务 {} {}异常", run_id, what);
    }
  };
  guarded(work, "执行");
  gate.Release();
  guarded(closing, "收尾");
  // Only this run's own context is ended, and the holder is cleared only while it still holds this run: a newer run
  // that started after the gate opened keeps going.
  run.ctx().Cancel();
  std::lock_guard lk(mu_);
  if (current_ && current_->seq == seq) current_.reset();
}

bool RunControl::Cancel(std::string_view run_id) {
  std::lock_guard lk(mu_);
  if (!current_ || run_id.empty() || current_->id != run_id) return false;
  current_->ctx.Cancel();
  return true;
}

std::string RunControl::CurrentRun() const {
  std::lock_guard lk(mu_);
  return current_ ? current_->id : std::string();
}

}  // namespace core::backup
