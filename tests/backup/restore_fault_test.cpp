// The restore while a PostgreSQL server of the test's own is stopped and started again: a run whose database stops
// ends, frees the gate and leaves the routes answering; once the server is back a restore runs through.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "backup/backup_fixture.h"
#include "backup/shared_clients.h"
#include "entity/helpers/store_fixture.h"
#include "frame/task/pool.h"
#include "sql/private_server.h"
#include "support/wait.h"

namespace core::backup {
namespace {

using testing::HeldModule;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(RestoreFaultTest, ARunWhoseEndCannotBeWrittenTriesAgainUntilTheDatabaseIsBack) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 4;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  TempDir dir;
  const std::string root = (dir.path / "backup").string();
  const std::string project = core::testing::RandomName("t_");
  const fs::path mongo = fs::path(BackupDir(root, project, "b1")) / "mongo";
  fs::create_directories(mongo);
  std::ofstream(mongo / "theme.json") << R"([{"id":"th1"}])";
  auto held = std::make_shared<HeldModule>();
  // The pool outlives the test: a run's closing entry may still be on its way when the test ends.
  static auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
  testing::Served s(opened->client, nullptr, pool, project, root, ModuleSources{{"theme.json", held}},
                    ExportConf{.max_free_gb = 1}, "u1");
  const std::string query =
      "/core/backup/import?query=" +
      system::testing::Escape(R"({"id":"b1","name":"r","moduleRules":{"theme":0},"item":{"mongodb":true}})");
  auto started = s.Call("GET", query);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.Doc().value("id", "");
  ASSERT_TRUE(held->WaitCalled());

  // The step ends while the database is away: its report and the run's end cannot be written.
  ASSERT_EQ(pg.Stop(), 0);
  held->Release();
  auto& runs = *s.module->run_control();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(runs.Busy()) << "the run waits to write its end";
  EXPECT_EQ(held->Created(), 1) << "the step ran to its end";
  // The routes still answer, with the store's failure.
  auto list = s.Call("GET", "/core/backup");
  EXPECT_EQ(list.status, 400) << list.body;
  EXPECT_EQ(list.Doc().value("code", 0), 120240008) << list.body;

  ASSERT_EQ(pg.Resume(), 0);
  core::testing::WaitUntil([&] { return !runs.Busy(); }, std::chrono::seconds(30), std::chrono::milliseconds(10));
  ASSERT_FALSE(runs.Busy()) << "the gate is free again";
  // The first call after the start may meet a connection the stop cut.
  auto row = s.Call("GET", "/core/backup/" + id);
  for (int i = 0; i < 3 && row.status != 200; ++i) row = s.Call("GET", "/core/backup/" + id);
  ASSERT_EQ(row.status, 200) << row.body;
  EXPECT_EQ(row.Doc().value("status", ""), "succeed") << "the end was written once the database was back: " << row.body;
  EXPECT_EQ(row.Doc().value("log", ""), "完成还原！");
  auto task = s.Call("GET", "/core/taskmanager/" + id).Doc();
  EXPECT_EQ(task.value("status", ""), "finish") << task.dump();
  // The next restore runs through.
  auto again = s.Call("GET", query);
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string next = again.Doc().value("id", "");
  core::testing::WaitUntil([&] { return !runs.Busy(); }, std::chrono::seconds(30), std::chrono::milliseconds(10));
  auto done = s.Call("GET", "/core/backup/" + next).Doc();
  EXPECT_EQ(done.value("status", ""), "succeed") << done.dump();
  EXPECT_EQ(held->Created(), 2);
  // The gate opens before the closing entry: the run's task is waited for before the clients it uses go.
  EXPECT_TRUE(runs.WaitIdle(std::chrono::seconds(60)));
  opened->cleanup();
}

// A module whose every creation writes a row to the database, a little apart from the next: a database that stops
// for a while in the middle is waited for, and every item is written once it is back.
class WritingModule : public ModuleSource {
 public:
  WritingModule(sql::Client& db, std::string project) : db_(db), project_(std::move(project)) {}
  Result<ModulePage> List(const Ctx&, const ModuleQuery&) const override { return ModulePage{}; }
  bool Writable() const override { return true; }
  Result<std::vector<std::string>> Ids(const Ctx&, const ModuleWrite&) const override {
    return std::vector<std::string>{};
  }
  Status Create(const Ctx& ctx, const ModuleWrite&, const Json& item) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++attempts_;
    // Into the run's own table, which exists by then.
    static const sql::TableModel model = entity::Backup::Model();
    auto n = db_.Save(ctx, project_, "backup",
                      sql::Item(Json{{"id", "kept-" + item.value("id", "")}, {"name", "kept"}}, &model));
    if (!n) return Fail(n.error());
    return Ok();
  }
  int Attempts() const { return attempts_.load(); }

 private:
  sql::Client& db_;
  std::string project_;
  mutable std::atomic<int> attempts_{0};
};

// A restore of 300 items through a stop of the database for `stop`: every item written, the run "succeed", the
// final task record still naming the wait it noted on the way.
void RestoreThroughStop(std::chrono::seconds stop) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  TempDir dir;
  const std::string root = (dir.path / "backup").string();
  const std::string project = core::testing::RandomName("t_");
  const fs::path mongo = fs::path(BackupDir(root, project, "b1")) / "mongo";
  fs::create_directories(mongo);
  Json items = Json::array();
  for (int i = 0; i < 300; ++i) items.push_back(Json{{"id", "th" + std::to_string(i)}});
  std::ofstream(mongo / "theme.json") << items.dump();
  auto writing = std::make_shared<WritingModule>(*opened->client, project);
  static auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
  // The announcements of the run on the shared broker: the wait is told there while the task record cannot be.
  auto mq = SharedMQ();
  ASSERT_TRUE(mq);
  std::mutex announced_mu;
  std::vector<Json> announced;
  ASSERT_TRUE(mq->Consume(Ctx{}, {"historycomputed", project, "#"}, -1,
                          [&](const std::string&, const std::vector<std::string>&, const std::string& body) {
                            std::lock_guard lk(announced_mu);
                            announced.push_back(Json::parse(body, nullptr, false));
                          })
                  .has_value());
  testing::Served s(opened->client, mq, pool, project, root, ModuleSources{{"theme.json", writing}},
                    ExportConf{.max_free_gb = 1}, "u1");
  auto started = s.Call("GET", "/core/backup/import?query=" +
                                   system::testing::Escape(
                                       R"({"id":"b1","name":"r","moduleRules":{"theme":0},"item":{"mongodb":true}})"));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.Doc().value("id", "");
  core::testing::WaitUntil([&] { return writing->Attempts() >= 50; }, std::chrono::seconds(30),
                           std::chrono::milliseconds(10));
  ASSERT_EQ(pg.Stop(), 0);
  std::this_thread::sleep_for(stop);
  ASSERT_EQ(pg.Resume(), 0);
  auto& runs = *s.module->run_control();
  core::testing::WaitUntil([&] { return !runs.Busy(); }, std::chrono::seconds(90), std::chrono::milliseconds(10));
  ASSERT_FALSE(runs.Busy());
  auto row = s.Call("GET", "/core/backup/" + id);
  for (int i = 0; i < 3 && row.status != 200; ++i) row = s.Call("GET", "/core/backup/" + id);
  ASSERT_EQ(row.status, 200) << row.body;
  EXPECT_EQ(row.Doc().value("status", ""), "succeed") << row.body;
  EXPECT_EQ(row.Doc().value("log", ""), "完成还原！") << row.body;
  auto task = s.Call("GET", "/core/taskmanager/" + id).Doc();
  EXPECT_EQ(task.value("status", ""), "finish") << task.dump();
  // The end replaced the record's content: the wait noted while the run went on is in it all the same.
  ASSERT_TRUE(task.contains("content")) << task.dump();
  EXPECT_EQ(task["content"].value("finish", ""), "完成还原！") << task.dump();
  EXPECT_TRUE(task["content"].value("waited", "").starts_with("数据库连接中断")) << task.dump();
  // Every item's row is in the database.
  sql::QueryOption kept;
  kept.filter = Json{{"name", "kept"}};
  auto n = opened->client->Count(Ctx{}, project, "backup", kept, nullptr);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 300);
  {
    std::lock_guard lk(announced_mu);
    const bool waited = std::any_of(announced.begin(), announced.end(), [](const Json& a) {
      return a.is_object() && a.value("waiting", "").starts_with("数据库连接中断，等待恢复中");
    });
    EXPECT_TRUE(waited) << Json(announced).dump().substr(0, 600);
  }
  (void)mq->UnSubscription(Ctx{}, {"historycomputed", project, "#"});
  EXPECT_TRUE(runs.WaitIdle(std::chrono::seconds(60)));
  opened->cleanup();
}

TEST(RestoreFaultTest, ARestoreDuringWhichTheDatabaseStopsForFiveSecondsWaitsAndWritesEveryItem) {
  RestoreThroughStop(std::chrono::seconds(5));
}

TEST(RestoreFaultTest, ARestoreThroughATwentySecondStopEndsWithTheWaitInItsTaskRecord) {
  RestoreThroughStop(std::chrono::seconds(20));
}

}  // namespace
}  // namespace core::backup
