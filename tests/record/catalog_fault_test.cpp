// The subtree deletion of catalogs on a PostgreSQL of the test's own: stopped in the middle of a deletion, and
// served through a pool of a single connection.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "entity/catalog.h"
#include "entity/dashboard.h"
#include "entity/helpers/store_fixture.h"
#include "entity/table.h"
#include "frame/auth/http/caller.h"
#include "record/module.h"
#include "sql/client.h"
#include "sql/private_server.h"
#include "system/endpoint_fixture.h"

namespace core::record {
namespace {

using namespace std::chrono_literals;
using system::testing::Reply;

// One model per row type, built on first use. It is static because sql::Item is given its address.
template <class R>
const sql::TableModel& ModelOf() {
  static const sql::TableModel m = R::Model();
  return m;
}

// Runs the catalog routes over a client the test supplies, so that the test controls the server
// and the pool behind it. Members are destroyed in reverse order: the engine goes before the
// module whose routes it serves, and the module before the client.
struct Served {
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  std::shared_ptr<sql::Client> db;
  std::unique_ptr<Module> module;
  std::unique_ptr<http::Engine> engine;

  explicit Served(std::shared_ptr<sql::Client> client) : db(std::move(client)) {
    module = std::make_unique<Module>(auther, db, "root");
    engine = system::testing::ServeRoutes(*module, auther, {"/core/catalog"});
  }
  Reply Call(const std::string& project, const std::string& method, const std::string& target) const {
    return system::testing::Serve(*engine, method, target, system::testing::ProjectHeaders(*auther, project, "u1"));
  }
  template <class R>
  void Put(const std::string& project, const std::vector<R>& rows) const {
    std::vector<sql::Row> out;
    for (const auto& r : rows) out.push_back(r.ToRow());
    // ASSERT returns from this function alone, not from its caller. Tests therefore wrap Seed in
    // ASSERT_NO_FATAL_FAILURE to stop when a row could not be saved.
    auto n = db->Save(Ctx{}, project, R::TableName(), sql::Item(out, &ModelOf<R>()));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  // A chain of `depth` catalogs below "c0", a dashboard and a table filed under one in the middle.
  void Seed(const std::string& project, int depth) const {
    // The depth must be at least 3, because the dashboard is filed under c2 and the table under
    // c1. Depth 3 gives c0 > c1 > c2.
    std::vector<entity::Catalog> chain;
    for (int i = 0; i < depth; ++i) {
      entity::Catalog c;
      c.id = "c" + std::to_string(i);
      c.name = c.id;
      c.parent = i == 0 ? "" : "c" + std::to_string(i - 1);
      chain.push_back(std::move(c));
    }
    Put(project, chain);
    entity::Dashboard d;
    d.id = "D1";
    d.name = "D1";
    d.catalog_id = "c2";
    Put(project, std::vector{d});
    entity::Table t;
    t.id = "T1";
    t.title = "T1";
    t.catalog_id = "c1";
    Put(project, std::vector{t});
  }
  // Reads that retry while the pool replaces the connections a restart cut.
  Result<int64_t> Count(const std::string& project, const std::string& table, Json filter) const {
    sql::QueryOption q;
    q.filter = std::move(filter);
    Result<int64_t> n = 0;
    // Up to five attempts, 100 ms apart. The last error is returned when none succeeds, so a
    // lasting failure still reaches the caller.
    for (int i = 0; i < 5; ++i) {
      n = db->FindCount(Ctx{}, project, table, q);
      if (n) break;
      std::this_thread::sleep_for(100ms);
    }
    return n;
  }
};

// Times a full deletion in one project, then repeats it in a second project of the same size and
// stops the server a quarter of the way in. After the restart the row counts show whether part of
// the work was committed.
TEST(CatalogFaultTest, AServerStoppedDuringADeletionLeavesEverythingAsItWas) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  // The chain is long so that the deletion lasts long enough for the stop to fall inside it.
  constexpr int kDepth = 3000;

  // How long a whole deletion of such a chain takes here, to stop the server well inside the next one.
  const std::string probe = core::testing::RandomName("t_");
  ASSERT_NO_FATAL_FAILURE(s.Seed(probe, kDepth));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(s.Call(probe, "DELETE", "/core/catalog/c0").status, 200);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(*s.Count(probe, "catalog", Json::object()), 0);

  const std::string p = core::testing::RandomName("t_");
  ASSERT_NO_FATAL_FAILURE(s.Seed(p, kDepth));
  // Call blocks until the answer is there, so the deletion runs on its own thread while this one
  // stops the server. The lambda holds references to s and p; both outlive the get() below.
  auto deleting = std::async(std::launch::async, [&] { return s.Call(p, "DELETE", "/core/catalog/c0"); });
  // If the probe took 2 s, the stop comes 500 ms after the start.
  std::this_thread::sleep_for(took / 4);
  ASSERT_EQ(pg.Stop(), 0);
  Reply r = deleting.get();
  // The lost connection has to surface as a regular error answer with a code and a message, not as
  // a success.
  EXPECT_GE(r.status, 400) << r.body;
  EXPECT_TRUE(r.Doc().contains("code")) << r.body;
  EXPECT_FALSE(r.Doc().value("message", "").empty()) << r.body;

  // The server must be back before the counts, which read the rows directly from it.
  ASSERT_EQ(pg.Resume(), 0);
  auto kept = s.Count(p, "catalog", Json::object());
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(*kept, kDepth) << "one transaction: no catalog of the subtree is gone";
  // Filtering by id and catalog together makes a count of 1 prove that the row exists and is still
  // filed where Seed put it.
  EXPECT_EQ(*s.Count(p, "dashboard", {{"id", "D1"}, {"catalog", "c2"}}), 1);
  EXPECT_EQ(*s.Count(p, "table", {{"id", "T1"}, {"catalog", "c1"}}), 1);
  // After the restart the deletion goes through.
  auto again = s.Call(p, "DELETE", "/core/catalog/c0");
  // Up to four deletions in all, since an early one may be given a connection that the restart
  // cut.
  for (int i = 0; i < 3 && again.status != 200; ++i) again = s.Call(p, "DELETE", "/core/catalog/c0");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(*s.Count(p, "catalog", Json::object()), 0);
  // The call does not ask for a cascade, so the table stays and merely loses its catalog.
  EXPECT_EQ(*s.Count(p, "table", {{"id", "T1"}, {"catalog", ""}}), 1);
  opened->cleanup();
}

TEST(CatalogFaultTest, ADeletionCompletesOnAPoolOfOneConnection) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  // With one connection, any query that asks the pool for another while the transaction holds it
  // has to wait for that same transaction.
  conf.MaxOpenConns = 1;
  conf.MaxIdleConns = 1;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  const std::string p = core::testing::RandomName("t_");
  ASSERT_NO_FATAL_FAILURE(s.Seed(p, 3));
  // The walk would wait for a second connection forever if it read outside the transaction.
  auto deleting = std::async(std::launch::async, [&] { return s.Call(p, "DELETE", "/core/catalog/c0"); });
  ASSERT_EQ(deleting.wait_for(60s), std::future_status::ready) << "the deletion waits on itself";
  Reply r = deleting.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*s.Count(p, "catalog", Json::object()), 0);
  // Both the dashboard and the table outlive the subtree, detached from it, just as on a larger
  // pool.
  EXPECT_EQ(*s.Count(p, "dashboard", {{"id", "D1"}, {"catalog", ""}}), 1);
  EXPECT_EQ(*s.Count(p, "table", {{"id", "T1"}, {"catalog", ""}}), 1);
  opened->cleanup();
}

}  // namespace
}  // namespace core::record
