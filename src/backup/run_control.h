// The run control of the backup exports and restores: a gate that admits one run at a time in the whole process,
// the current run's context with its one-hour limit, its cancel action and the stop test a run consults between its
// modules.
//
// Every run follows one frame: its start operation takes the gate (a taken gate refuses the start), makes the run
// id and launches the run in a task of the pool; the task makes a fresh context with the hour's limit, keeps it as
// the current run, does the work, releases the gate, writes its closing entry and finally cancels the context it
// made. A pause of the run's background-task record cancels the current run only when that record is the run's own
// (the run id is the task record's id).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::task {
class Pool;
}

namespace core::backup {

// The refusal of a start while another export or restore runs.
inline constexpr std::string_view kRunBusyText = "一次仅能有一个备份任务，已有正在备份的任务，请稍等！";
// The end of a run stopped by a pause (or by the end of its hour).
inline constexpr std::string_view kManualStopText = "手动终止任务！";
// How long a run may take before its stop test turns true.
inline constexpr std::chrono::seconds kRunLimit{3600};

class RunControl : public std::enable_shared_from_this<RunControl> {
 public:
  // `pool` runs the runs; `clock` measures their hour. Build it with std::make_shared.
  RunControl(std::shared_ptr<task::Pool> pool, std::shared_ptr<Clock> clock);

  // The one-run gate, held from a start until the run's work returns. Released when dropped, so every way out of a
  // start or a run gives it back.
  class Gate {
   public:
    Gate(Gate&& other) noexcept : owner_(std::move(other.owner_)) {}
    Gate& operator=(Gate&& other) noexcept;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { Release(); }
    void Release();

   private:
    friend class RunControl;
    explicit Gate(std::shared_ptr<RunControl> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<RunControl> owner_;
  };

  // Takes the gate without waiting; nothing when a run holds it.
  std::optional<Gate> TryTake();

  // What the work of a run is handed: its context (the context of every call of the run), its id and the stop test.
  class Run {
   public:
    const Ctx& ctx() const { return ctx_; }
    const std::string& id() const { return id_; }
    // Whether the run should stop: its context was cancelled (a pause, the shutdown) or its hour is over by the
    // clock. Never waits. Once the hour is over the context is cancelled too, so the run's calls stop as well.
    bool ShouldStop() const;

   private:
    friend class RunControl;
    Run(Ctx ctx, std::string id, TimePoint until, std::shared_ptr<Clock> clock)
        : ctx_(std::move(ctx)), id_(std::move(id)), until_(until), clock_(std::move(clock)) {}
    Ctx ctx_;
    std::string id_;
    TimePoint until_;
    std::shared_ptr<Clock> clock_;
  };

  using Work = std::function<void(Run& run)>;
  // Launches a run in a task of the pool: the task makes the run's context from `from` (its project and module,
  // never a request's cancel flag or deadline), keeps it as the current run, calls `work`, releases the gate, calls
  // `closing` (which writes under a context of its own, so its entry is stored after a stop too), then cancels the
  // run's context and, when the current run is still this one, forgets it. Fails (and releases the gate) for an
  // empty run id, without a pool, or when the pool is shutting down.
  Status Launch(Gate gate, const Ctx& from, std::string run_id, Work work, Work closing = {});

  // Cancels the current run when its id is `run_id`; whether it did. No run, or another run, is left alone.
  bool Cancel(std::string_view run_id);

  // The id of the current run, empty when none runs.
  std::string CurrentRun() const;
  // Whether the gate is taken.
  bool Busy() const { return taken_.load(); }
  // The pool the runs run on, which lends a run its helpers too; null without one.
  task::Pool* pool() const { return pool_.get(); }
  // The clock of the runs' hour and of their records' times.
  Clock& RunClock() const { return *clock_; }
  // Waits until no launched run is left in the pool (queued or running, its closing entry included), at most
  // `limit`; whether none is. What a run uses must outlive it: its owner waits here before letting go of them.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  struct Current {
    uint64_t seq = 0;
    std::string id;
    Ctx ctx;
  };
  void Body(const Ctx& task_ctx, const std::string& run_id, const Work& work, const Work& closing, Gate& gate);

  std::shared_ptr<task::Pool> pool_;
  std::shared_ptr<Clock> clock_;
  std::atomic<bool> taken_{false};
  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t in_flight_ = 0;            // under mu_: launched runs whose task the pool still holds
  uint64_t seq_ = 0;                // under mu_
  std::optional<Current> current_;  // under mu_
};

}  // namespace core::backup
