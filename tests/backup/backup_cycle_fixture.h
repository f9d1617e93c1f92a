// The backup plans served in process over a database: the backup module with a scheduler of its own driven by a
// fake clock, a backup folder of the test's own, the process log in a file the test reads, and a project list the
// test answers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/portal_service.h"
#include "backup/backup_fixture.h"
#include "frame/cron/cron.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "support/wait.h"
#include "util/time_util.h"

namespace core::backup::testing {

using namespace std::chrono_literals;

// The process log in a file of its own for the whole test program, at debug level.
class LogFile {
 public:
  static LogFile& Get() {
    static LogFile f;
    return f;
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // How often the text occurs in the log.
  size_t Count(const std::string& needle) const {
    const std::string all = Text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
  }
  // Waits until the text occurs at least `n` times.
  bool WaitCount(const std::string& needle, size_t n, std::chrono::milliseconds limit = 10s) const {
    return core::testing::WaitUntil([&] { return Count(needle) >= n; }, limit, 10ms);
  }

 private:
  LogFile() {
    path_ = "/tmp/core-backup-cycle-test-" + std::to_string(::getpid()) + ".log";
    std::remove(path_.c_str());
    log::Options o;
    o.level = 5;
    o.output = "file";
    o.output_file = path_;
    EXPECT_TRUE(log::InitLogger(o).has_value());
  }
  ~LogFile() { std::remove(path_.c_str()); }
  std::string path_;
};

// A project list the test answers: a fixed list, failing the first `failures` reads.
class FakeProjects final : public auth::ProjectList {
 public:
  explicit FakeProjects(std::vector<std::string> ids, int failures = 0) : ids_(std::move(ids)), failures_(failures) {}
  Result<Json> GetProjects(const Ctx&) const override {
    int n = ++calls_;
    if (n <= failures_) return Fail(Errorf("项目服务不可用"));
    Json out = Json::array();
    for (const auto& id : ids_) out.push_back(Json{{"id", id}, {"hasSSO", false}});
    return out;
  }
  int Calls() const { return calls_.load(); }

 private:
  std::vector<std::string> ids_;
  int failures_;
  mutable std::atomic<int> calls_{0};
};

// A moment of the local time zone.
inline TimePoint LocalAt(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  return util::Time::Date(y, mo, d, h, mi, s, 0, util::Zone::Local()).SysTime();
}

using ::core::testing::WaitUntil;

// The backup module on a database with its plans scheduled on a fake clock.
struct CycleServed {
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<task::Pool> pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 4});
  std::shared_ptr<cron::Scheduler> scheduler;
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  std::unique_ptr<Module> module;
  std::unique_ptr<http::Engine> engine;
  TempDir dir;
  std::string project;

  CycleServed(std::shared_ptr<sql::Client> db, std::string project_id, TimePoint start,
              std::shared_ptr<const auth::ProjectList> projects = nullptr)
      : clock(std::make_shared<FakeClock>(start)), project(std::move(project_id)) {
    LogFile::Get();
    scheduler = std::make_shared<cron::Scheduler>(clock, pool);
    ModuleDeps deps;
    deps.db = db;
    deps.pool = pool;
    deps.clock = clock;
    deps.auther = auther;
    deps.backup_root = (dir.path / "backup").string();
    // One gigabyte free is enough here: the default of ten is more than a test machine may have.
    deps.export_conf.max_free_gb = 1;
    deps.scheduler = scheduler;
    deps.projects = std::move(projects);
    deps.root_user = "root";
    module = std::make_unique<Module>(std::move(deps));
    engine = system::testing::ServeRoutes(*module, auther, {"/core/backup", "/core/backupCycle", "/core/taskmanager"});
  }
  ~CycleServed() {
    scheduler->Stop();
    pool->Shutdown();
  }

  system::testing::Reply Call(const std::string& method, const std::string& target, std::string body = "",
                              const std::string& user = "u1",
                              std::vector<std::pair<std::string, std::string>> extra = {}) const {
    auto headers = system::testing::ProjectHeaders(*auther, project, user, std::move(extra), true);
    return system::testing::Serve(*engine, method, target, headers, std::move(body));
  }
  system::testing::Reply List(const Json& query) const {
    return Call("GET", "/core/backupCycle?query=" + system::testing::Escape(query.dump()));
  }
  // The id of the plan of that name, read through the list.
  std::string IdOf(const std::string& name) const {
    auto r = List({{"project", {{"name", 1}}}, {"filter", {{"name", name}}}});
    auto doc = r.Doc();
    if (!doc.is_array() || doc.empty()) return "";
    return doc[0].value("id", "");
  }
  // Moves the clock and gives the scheduler and the runs it starts their moment.
  void Advance(std::chrono::milliseconds d) const {
    clock->Advance(d);
    std::this_thread::sleep_for(50ms);
    WaitIdle();
  }
  // Waits until no export or restore runs.
  void WaitIdle() const {
    WaitUntil([&] { return !module->run_control()->Busy(); }, 30s);
    std::this_thread::sleep_for(20ms);
  }
};

}  // namespace core::backup::testing
