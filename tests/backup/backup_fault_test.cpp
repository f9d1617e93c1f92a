// The backup records while a PostgreSQL server of the test's own is stopped and started again: the list and the
// deletion answer errors while it is gone (the deletion removing nothing), and both work once it is back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "backup/backup_fixture.h"
#include "entity/helpers/store_fixture.h"
#include "frame/task/pool.h"
#include "sql/private_server.h"
#include "support/wait.h"

namespace core::backup {
namespace {

using testing::AllExist;
using testing::Fill;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(BackupFaultTest, StoppedDatabaseFailsTheListAndTheDeletionUntilItIsBack) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 4;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  TempDir dir;
  const std::string root = (dir.path / "backup").string();
  const std::string project = core::testing::RandomName("t_");
  // The caller is the configured root user: the guard needs no store to let him in, so the route's own answers
  // to the outage show.
  testing::Served s(opened->client, nullptr, nullptr, project, root, ModuleSources{}, ExportConf{}, "u1");

  const std::string path = BackupDir(root, project, "e1");
  auto files = Fill(path);
  static const sql::TableModel model = entity::Backup::Model();
  entity::Backup row;
  row.id = "e1";
  row.name = "备份一";
  row.type = "export";
  row.path = path;
  ASSERT_TRUE(opened->client->Save(Ctx{}, project, "backup", sql::Item(row.ToRow(), &model)).has_value());
  ASSERT_EQ(s.Call("GET", "/core/backup").status, 200);

  ASSERT_EQ(pg.Stop(), 0);
  auto list = s.Call("GET", "/core/backup");
  EXPECT_EQ(list.status, 400) << list.body;
  EXPECT_EQ(list.Doc().value("code", 0), 120240008) << list.body;
  auto del = s.Call("DELETE", "/core/backup/e1");
  EXPECT_EQ(del.status, 400) << del.body;
  EXPECT_EQ(del.Doc().value("code", 0), 120240007) << del.body;
  EXPECT_TRUE(del.Doc().value("message", "").starts_with("根据[e1]查询备份日志数据失败:")) << del.body;
  EXPECT_TRUE(AllExist(files)) << "nothing is removed while the row cannot be read";
  auto get = s.Call("GET", "/core/backup/e1");
  EXPECT_EQ(get.Doc().value("code", 0), 120240006) << get.body;
  auto patch = s.Call("PATCH", "/core/backup/e1", R"({"log":"x"})");
  EXPECT_EQ(patch.Doc().value("code", 0), 120240009) << patch.body;

  ASSERT_EQ(pg.Resume(), 0);
  // The first call after the start may meet a connection the stop cut.
  auto again = s.Call("GET", "/core/backup");
  for (int i = 0; i < 3 && again.status != 200; ++i) again = s.Call("GET", "/core/backup");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Doc().size(), 1u) << again.body;
  auto gone = s.Call("DELETE", "/core/backup/e1");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(s.Call("GET", "/core/backup/e1").Doc(), Json::object());
  opened->cleanup();
}

// A module that waits, on its first call, until the test lets it go on.
class HeldSource : public ModuleSource {
 public:
  Result<ModulePage> List(const Ctx&, const ModuleQuery&) const override {
    std::unique_lock lk(mu_);
    called_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return ModulePage{1, {Json{{"id", "d1"}}}};
  }
  bool WaitCalled() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return called_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool called_ = false;
  bool released_ = false;
};

TEST(BackupFaultTest, AnExportWhoseDatabaseStopsEndsAndFreesTheGate) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 4;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  TempDir dir;
  const std::string root = (dir.path / "backup").string();
  const std::string project = core::testing::RandomName("t_");
  auto held = std::make_shared<HeldSource>();
  // The pool outlives the test: a run's task may still be finishing its closing entry when the test ends, and the
  // task's hold on the run control must never be what keeps the pool alive.
  static auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
  testing::Served s(opened->client, nullptr, pool, project, root, ModuleSources{{"dashboard.json", held}},
                    ExportConf{.max_free_gb = 1});
  const std::string query = "/core/backup/export?query=" +
                            system::testing::Escape(R"({"name":"b1","item":{"mongodb":true}})");
  auto started = s.Call("GET", query);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.Doc().value("id", "");
  ASSERT_TRUE(held->WaitCalled());

  ASSERT_EQ(pg.Stop(), 0);
  held->Release();
  auto& runs = *s.module->run_control();
  core::testing::WaitUntil([&] { return !runs.Busy(); }, std::chrono::seconds(30), std::chrono::milliseconds(10));
  ASSERT_FALSE(runs.Busy()) << "the gate is free again";
  // The final write failed: the run's folder goes, the row could not be changed.
  EXPECT_FALSE(fs::exists(BackupDir(root, project, id)));
  auto busy = s.Call("GET", "/core/backup");
  EXPECT_EQ(busy.Doc().value("code", 0), 120240008) << busy.body;

  ASSERT_EQ(pg.Resume(), 0);
  auto again = s.Call("GET", query);
  for (int i = 0; i < 3 && again.status != 200; ++i) again = s.Call("GET", query);
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string next = again.Doc().value("id", "");
  core::testing::WaitUntil([&] { return !runs.Busy(); }, std::chrono::seconds(30), std::chrono::milliseconds(10));
  auto row = s.Call("GET", "/core/backup/" + next).Doc();
  EXPECT_EQ(row.value("status", ""), "succeed") << row.dump();
  EXPECT_TRUE(fs::exists(BackupDir(root, project, next) + "/mongo/dashboard.json"));
  // The gate opens before the closing entry: the run's task is waited for before the clients it uses go.
  EXPECT_TRUE(runs.WaitIdle(std::chrono::seconds(60)));
  opened->cleanup();
}

}  // namespace
}  // namespace core::backup
