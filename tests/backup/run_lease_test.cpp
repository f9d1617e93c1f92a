// Runs that no process runs any more, on every dialect: two backup modules on one database stand for two processes,
// both on one fake clock that the test moves (the leases, the renewals and the sweeps all run on it). A run the first
// keeps going well past its lease, renewing it as the clock moves, is never ended by the second, whose checks go on
// all along; a row left "running" by a process that went (its lease long run out) is ended "fail" with its task
// record at the second look that finds it so, and not at the first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "backup/backup_fixture.h"
#include "entity/helpers/store_fixture.h"
#include "entity/task_manager.h"
#include "frame/base/clock.h"
#include "frame/task/pool.h"
#include "support/wait.h"
#include "util/time_util.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
using testing::HeldModule;
using testing::TempDir;
namespace fs = std::filesystem;

class RunLeaseTest : public core::testing::StoreTest {};

TEST_P(RunLeaseTest, ALiveRunOutlivesItsLeaseAndAnAbandonedOneIsEndedFail) {
  auto clock = std::make_shared<FakeClock>();
  // The store stamps the rows it writes by the same clock, as the process's store does by the process's.
  auto opened = sql::NewDB(core::testing::StoreConf(GetParam()), clock);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto db = opened->client;
  // Closed after the modules that use it are gone.
  std::shared_ptr<void> close(nullptr, [&](void*) {
    (void)db->DropDB(ctx_, project_);
    opened->cleanup();
  });
  TempDir dir;
  const std::string root = (dir.path / "backup").string();
  const fs::path mongo = fs::path(BackupDir(root, project_, "b1")) / "mongo";
  fs::create_directories(mongo);
  std::ofstream(mongo / "theme.json") << R"([{"id":"th1"}])";
  auto held = std::make_shared<HeldModule>();
  static auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
  // The first process runs the restore; the second only looks for runs that nobody runs.
  testing::Served first(db, nullptr, pool, project_, root, ModuleSources{{"theme.json", held}}, {}, "u1", clock);
  testing::Served second(db, nullptr, pool, project_, root, {}, {}, "u1", clock);
  JobList jobs;
  second.module->Jobs(jobs);
  std::function<void()> stop_second;
  for (auto& j : jobs) {
    if (j.name != "backup-stale-runs") continue;
    auto started = j.start(ctx_);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    stop_second = *started;
  }
  ASSERT_TRUE(stop_second) << "the job is registered";

  // A run whose process went two minutes ago, its task record still "ongoing".
  BackupStore rows(db);
  entity::Backup gone;
  gone.id = "000000000000000000000abc";
  gone.name = "gone";
  gone.type = "import";
  gone.status = "running";
  gone.project_id = project_;
  gone.create_time = util::Now(*clock).AddSeconds(-180).Local();
  gone.update_time = util::Now(*clock).AddSeconds(-120).Local();
  ASSERT_TRUE(rows.Insert(ctx_, project_, gone).has_value());
  TaskManagerStore tasks(db, nullptr);
  entity::TaskManager task;
  task.id = gone.id;
  task.mark = gone.id;
  task.type = "还原数据";
  task.status = "ongoing";
  task.progress = 0.12;
  ASSERT_TRUE(tasks.Insert(ctx_, project_, task).has_value());

  auto started = first.Call(
      "GET",
      "/core/backup/import?query=" +
          system::testing::Escape(R"({"id":"b1","name":"r","moduleRules":{"theme":0},"item":{"mongodb":true}})"));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string live = started.Doc().value("id", "");
  ASSERT_TRUE(held->WaitCalled());

  // The second process's read makes it look at the project. However often it looks while the clock stands, the
  // abandoned run is only a suspect: one look alone never ends a run (its renewals may be held up by an outage).
  auto read = [&](const std::string& id) { return second.Call("GET", "/core/backup/" + id).Doc(); };
  EXPECT_EQ(read(gone.id).value("status", ""), "running");
  EXPECT_EQ(read(gone.id).value("status", ""), "running");

  // A sweep period later, the next look finds it out of its lease with the same last renewal: it is ended. The
  // clock stands while the test waits, so the ending belongs to that look.
  clock->Advance(kReapEvery);
  Json abandoned;
  core::testing::WaitUntil(
      [&] {
        abandoned = read(gone.id);
        return abandoned.value("status", "") != "running";
      },
      10s);
  EXPECT_EQ(abandoned.value("status", ""), "fail") << abandoned.dump();
  EXPECT_EQ(abandoned.value("log", ""), std::string(kStaleRunText));
  // The task record is ended right after the run's, by a write of its own.
  Json ended_task;
  core::testing::WaitUntil(
      [&] {
        ended_task = second.Call("GET", "/core/taskmanager/" + gone.id).Doc();
        return ended_task.value("status", "") != "ongoing";
      },
      10s);
  EXPECT_EQ(ended_task.value("status", ""), "fail") << ended_task.dump();
  EXPECT_NE(ended_task.dump().find(std::string(kStaleRunText)), std::string::npos) << ended_task.dump();

  // The live run goes on well past its lease while the second process keeps looking (its sweep and its reads): each
  // renewal carries the moved clock's time, so the lease the second process reads is never older than a renewal.
  const auto until = clock->Now() + kLease + 2 * kReapEvery;
  while (clock->Now() < until) {
    clock->Advance(kHeartbeat);
    const int64_t now = clock->Seconds();
    int64_t renewed = 0;
    const bool renewed_now = core::testing::WaitUntil([&] {
      auto row = rows.Get(ctx_, project_, live);
      renewed = row ? row->update_time.UnixSeconds() : 0;
      return renewed == now;
    });
    EXPECT_TRUE(renewed_now) << "the lease was renewed at " << renewed << ", the clock reads " << now;
    auto row = read(live);
    ASSERT_EQ(row.value("status", ""), "running") << row.dump();
  }
  held->Release();
  auto& runs = *first.module->run_control();
  core::testing::WaitUntil([&] { return !runs.Busy(); }, 30s, 10ms);
  auto done = first.Call("GET", "/core/backup/" + live).Doc();
  EXPECT_EQ(done.value("status", ""), "succeed") << done.dump();
  EXPECT_EQ(done.value("log", ""), "完成还原！");
  EXPECT_TRUE(runs.WaitIdle(60s));
  stop_second();
}

INSTANTIATE_TEST_SUITE_P(Dialects, RunLeaseTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::backup
