// The archive move while its database server, one of the test's own, is stopped part-way and started again: every
// selected entry ends in exactly one of "log" and "log_archive", and the plan routes answer again once it is back.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "entity/cycle.h"
#include "entity/log.h"
#include "frame/auth/token_middleware.h"
#include "frame/http/route_table.h"
#include "frame/task/pool.h"
#include "oplog/cycle_store.h"
#include "oplog/module.h"
#include "sql/client.h"
#include "sql/private_server.h"
#include "system/endpoint_fixture.h"

namespace core::oplog {
namespace {

using namespace std::chrono_literals;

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

TEST(CycleFaultTest, StoppedDatabaseMidArchiveLosesAndDoublesNothing) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto db = opened->client;
  static const sql::TableModel log_model = entity::Log::Model();
  static const sql::TableModel archive_model = entity::Log::ArchiveModel();
  ASSERT_TRUE(db->CreateDB(Ctx{}, "p1").has_value());
  ASSERT_TRUE(db->UpdateTable(Ctx{}, "p1", "log_archive", &archive_model).has_value());
  constexpr int kEntries = 60000;
  for (int at = 0; at < kEntries; at += 2000) {
    std::vector<sql::Row> rows;
    for (int i = at; i < at + 2000; ++i) {
      entity::Log l;
      l.id = fmt::format("e{:06}", i);
      l.type = "表增加";
      l.time = util::Time::FromSys(std::chrono::system_clock::now() - std::chrono::seconds(i));
      rows.push_back(l.ToRow());
    }
    ASSERT_TRUE(db->Save(Ctx{}, "p1", "log", sql::Item(rows, &log_model)).has_value());
  }

  // Small pages, so the stop falls between the moves of one run.
  auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2, .queue = 10});
  CycleStore store(db, pool, ArchiveSizes{.page = 2000, .batch = 500});
  sql::QueryOption q;
  q.filter = Json{{"type", "表增加"}};
  auto n = store.ArchiveOnce("p1", q);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, kEntries);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(pg.Stop(), 0);
  ASSERT_TRUE(store.WaitArchives(120s));

  // The plan routes answer with an error while the server is away.
  auto auther = system::testing::TestAuther();
  Module module(auther, core::SystemClock(), LogStoreDeps{.db = db}, "root", LogReadDeps{}, CycleDeps{.pool = pool});
  http::RouteTable table({"/core/cleancycle"});
  module.Routes(table);
  http::Engine engine("test");
  ASSERT_TRUE(table.Register(engine, auth::TokenRuleGuard(auther)).has_value());
  const system::testing::HeaderList h = system::testing::ProjectHeaders(*auther, "p1", "root");
  const std::string list = "/core/cleancycle?query=" + system::testing::Escape("{}");
  auto down = system::testing::Serve(engine, "GET", list, h);
  EXPECT_GE(down.status, 400) << down.body;

  ASSERT_EQ(pg.Resume(), 0);
  auto up = system::testing::Serve(engine, "GET", list, h);
  for (int i = 0; i < 3 && up.status != 200; ++i) up = system::testing::Serve(engine, "GET", list, h);
  EXPECT_EQ(up.status, 200) << up.body;

  auto live = Ids(*db, "log");
  auto archived = Ids(*db, "log_archive");
  EXPECT_EQ(live.size() + archived.size(), static_cast<size_t>(kEntries));
  for (const auto& id : archived) EXPECT_EQ(live.count(id), 0u) << id;
  // A second run after the server is back moves the rest.
  auto again = store.ArchiveOnce("p1", q);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, static_cast<int64_t>(live.size()));
  ASSERT_TRUE(store.WaitArchives(120s));
  EXPECT_EQ(Ids(*db, "log").size(), 0u);
  EXPECT_EQ(Ids(*db, "log_archive").size(), static_cast<size_t>(kEntries));
  pool->Shutdown();
  opened->cleanup();
}

}  // namespace
}  // namespace core::oplog
