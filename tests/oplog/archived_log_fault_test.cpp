// The archived entries' routes while their database server, one of the test's own, is stopped part-way and started
// again: a restore answers an error and leaves its entry in exactly one of "log" and "log_archive"; a one-shot
// archive loses and doubles nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "entity/log.h"
#include "frame/auth/token_middleware.h"
#include "frame/http/route_table.h"
#include "frame/task/pool.h"
#include "oplog/cycle_store.h"
#include "oplog/module.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "sql/private_server.h"
#include "system/endpoint_fixture.h"

namespace core::oplog {
namespace {

using namespace std::chrono_literals;
using system::testing::Reply;
using system::testing::Serve;

// Reads only the id column of one table in project p1. A failed query is recorded as a test
// failure and gives an empty set.
std::set<std::string> Ids(sql::Client& db, const std::string& table) {
  static const sql::TableModel m = entity::Log::Model();
  sql::QueryOption q;
  q.project = Json{{"id", 1}};
  std::vector<sql::Row> rows;
  auto n = db.FindFilter(Ctx{}, "p1", table, q, sql::Dest(rows, &m));
  EXPECT_TRUE(n.has_value()) << table << ": " << n.error().Text();
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(r.value("id", ""));
  return out;
}

// Counts the ids made by Seed, which start with "s". Entries the service writes about its own runs
// land in the same tables and must not disturb the totals.
size_t SeededCount(const std::set<std::string>& ids) {
  size_t n = 0;
  for (const auto& id : ids) n += id.starts_with("s") ? 1 : 0;
  return n;
}

// Saves in groups of 2000 rows, so 60000 entries take 30 statements and 400 take one. The ASSERT
// leaves only this function, not the calling test.
void Seed(sql::Client& db, int count, const std::string& type) {
  static const sql::TableModel log_model = entity::Log::Model();
  for (int at = 0; at < count; at += 2000) {
    std::vector<sql::Row> rows;
    for (int i = at; i < std::min(count, at + 2000); ++i) {
      entity::Log l;
      // Six digits with leading zeros: 42 becomes s000042. The restore test builds its paths and
      // lookups with the same format.
      l.id = fmt::format("s{:06}", i);
      l.type = type;
      // Every entry is at least 48 hours old and one second older than the one before it.
      l.time = util::Time::FromSys(std::chrono::system_clock::now() - std::chrono::hours(48) - std::chrono::seconds(i));
      rows.push_back(l.ToRow());
    }
    ASSERT_TRUE(db.Save(Ctx{}, "p1", "log", sql::Item(rows, &log_model)).has_value());
  }
}

class ArchivedLogFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pg_.Start());
    auto opened = sql::NewDB(pg_.Conf(), core::SystemClock());
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    opened_ = *opened;
    settings::OperationOptions o;
    // Nothing is expected to listen on port 1, so calls to this address fail, and the timeout
    // limits each to a second.
    o.address = "http://127.0.0.1:1";
    o.timeout = 1s;
    auto setting = settings::SettingStore::New(nullptr, opened_.client, nullptr, o);
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    LogStoreDeps deps;
    deps.db = opened_.client;
    deps.settings = *setting;
    CycleDeps cycles;
    cycles.pool = pool_;
    // Small against the 60000 seeded entries, so that a run takes many steps and the server can
    // stop between them.
    cycles.sizes = ArchiveSizes{.page = 2000, .batch = 500};
    cycles.projects = [](const Ctx&) -> Result<std::vector<std::string>> { return std::vector<std::string>{"p1"}; };
    module_ = std::make_unique<Module>(auther_, core::SystemClock(), deps, "root", LogReadDeps{}, cycles);
    http::RouteTable table({"/core/archivecycle", "/core/archivedlog"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    // Requests pass the token guard as they would in the service, which is why Call signs a token
    // each time.
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
    ASSERT_TRUE(opened_.client->CreateDB(Ctx{}, "p1").has_value());
  }
  void TearDown() override {
    // Archives run on after their request was answered, so they are waited for while the module,
    // the pool and the database client still exist. module_ is null when SetUp ended early.
    if (module_) (void)module_->Cycles()->Store().WaitArchives(120s);
    module_.reset();
    pool_->Shutdown();
    if (opened_.cleanup) opened_.cleanup();
  }

  Reply Call(const std::string& method, const std::string& target, std::string body = "") {
    return Serve(
        *engine_, method, target,
        {{"x-request-project", "p1"}, {"Authorization", "Bearer " + system::testing::TokenFor(*auther_, "p1", "root")}},
        std::move(body));
  }
  // The far-off end date selects every entry, and with no type given the answer names all types.
  Reply Archive() {
    return Call("POST", "/core/archivecycle/archiveonce", R"({"time":{"$lte":"2999-01-01 00:00:00"}})");
  }

  // Declared first and therefore destroyed last, so the server outlives the members that hold
  // connections to it.
  sql::testing::PrivatePostgres pg_;
  sql::Opened opened_;
  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<task::Pool> pool_ = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2, .queue = 10});
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_F(ArchivedLogFaultTest, StoppedDuringAOneShotArchiveLosesAndDoublesNothing) {
  constexpr int kEntries = 60000;
  Seed(*opened_.client, kEntries, "表增加");
  auto r = Archive();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json(fmt::format("一次性日志归档指令下发成功, 归档日志{}条, 目标日志类型:[全部]", kEntries)));
  // Lets the move in the background begin, so that the stop below hits it part-way.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(pg_.Stop(), 0);
  // The background run has to end by itself with the server gone; hanging on would fail here after
  // 120 seconds.
  ASSERT_TRUE(module_->Cycles()->Store().WaitArchives(120s));
  // While the server is away a one-shot run answers an error.
  EXPECT_GE(Archive().status, 400);

  ASSERT_EQ(pg_.Resume(), 0);
  auto live = Ids(*opened_.client, "log");
  for (int i = 0; i < 3 && live.empty(); ++i) live = Ids(*opened_.client, "log");
  auto archived = Ids(*opened_.client, "log_archive");
  // A lost entry makes the sum too small and one present in both tables makes it too large. The
  // loop below covers the case where the two cancel out, and names the id.
  EXPECT_EQ(SeededCount(live) + SeededCount(archived), static_cast<size_t>(kEntries));
  for (const auto& id : archived) EXPECT_EQ(live.count(id), 0u) << id;
  // Run again once the server is back: the rest moves, nothing twice.
  auto again = Archive();
  for (int i = 0; i < 3 && again.status != 200; ++i) again = Archive();
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_TRUE(module_->Cycles()->Store().WaitArchives(120s));
  archived = Ids(*opened_.client, "log_archive");
  EXPECT_EQ(SeededCount(archived), static_cast<size_t>(kEntries));
  // The log need not be empty, as entries about the runs themselves may remain. Only seeded ones
  // must be gone.
  for (const auto& id : Ids(*opened_.client, "log")) EXPECT_FALSE(id.starts_with("s")) << id;
}

TEST_F(ArchivedLogFaultTest, StoppedDuringRestoresLeavesEveryEntryInOneTable) {
  constexpr int kEntries = 400;
  Seed(*opened_.client, kEntries, "表增加");
  ASSERT_EQ(Archive().status, 200);
  ASSERT_TRUE(module_->Cycles()->Store().WaitArchives(60s));
  // The run may also take the one-shot request's own entry, written while it starts: only the seeded ones count.
  ASSERT_EQ(SeededCount(Ids(*opened_.client, "log_archive")), static_cast<size_t>(kEntries));

  // Restores one after another while the server stops under them.
  std::vector<int> status(kEntries, 0);
  // Only this thread writes status, and the test reads it after join, so no lock is needed.
  std::thread restorer([&] {
    for (int i = 0; i < kEntries; ++i) {
      status[i] = Call("POST", fmt::format("/core/archivedlog/restore/s{:06}", i)).status;
    }
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(pg_.Stop(), 0);
  // Joined before the server returns, so the remaining requests all meet a stopped server and none
  // succeeds late.
  restorer.join();
  ASSERT_EQ(pg_.Resume(), 0);

  auto live = Ids(*opened_.client, "log");
  for (int i = 0; i < 3 && live.empty(); ++i) live = Ids(*opened_.client, "log");
  const auto archived = Ids(*opened_.client, "log_archive");
  int restored = 0, refused = 0;
  for (int i = 0; i < kEntries; ++i) {
    const std::string id = fmt::format("s{:06}", i);
    const bool in_log = live.count(id) > 0, in_archive = archived.count(id) > 0;
    // Two bools that differ mean exactly one table has the entry: equal values would be a loss
    // (both false) or a double (both true).
    EXPECT_NE(in_log, in_archive) << id << " in log " << in_log << ", in archive " << in_archive;
    if (status[i] == 200) {
      ++restored;
      EXPECT_TRUE(in_log) << id;
    } else {
      // An error does not tell which table holds the entry, because the move may have been
      // committed before the connection broke. Only the check for exactly one table applies.
      ++refused;
      EXPECT_GE(status[i], 400) << id;
    }
  }
  // Both kinds must occur. If all requests had succeeded or all had failed, the stop would not
  // have fallen among the restores and the test would show nothing.
  EXPECT_GT(restored, 0);
  EXPECT_GT(refused, 0);
  // Once it is back the rest restores.
  const std::string last = fmt::format("/core/archivedlog/restore/s{:06}", kEntries - 1);
  // The last id, s000399, is the likeliest to have been refused. If it is already in the log there
  // is nothing left to restore.
  if (archived.count(fmt::format("s{:06}", kEntries - 1)) > 0) {
    auto r = Call("POST", last);
    // The first calls after the restart can still meet connections broken by the stop, so up to
    // three more are allowed.
    for (int i = 0; i < 3 && r.status != 200; ++i) r = Call("POST", last);
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

}  // namespace
}  // namespace core::oplog
