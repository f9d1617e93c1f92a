// Archive and clean-up runs while their PostgreSQL server, one of the test's own, is stopped and started again: one
// error line, nothing lost (every record in the table or in its twin, none in both once a later run has finished),
// the routes still answering, and the same work done once the server is back.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "archive/module.h"
#include "frame/task/pool.h"
#include "run_fixture.h"
#include "sql/private_server.h"
#include "support/wait.h"
#include "tabledata/served_fixture.h"

namespace core::archive {
namespace {

using tabledata::testing::ExpectClearError;
using tabledata::testing::Reply;

struct Served {
  explicit Served(std::shared_ptr<sql::Client> db)
      : records(db, [this](tabledata::testing::ServedModule&, tabledata::ModuleDeps& m) { m.pool = pool; }) {
    ModuleDeps d;
    d.clock = core::SystemClock();
    d.auther = records.auther;
    d.db = records.db;
    d.root_user = "root";
    d.tables = records.tables;
    d.reads = records.module->Service();
    d.writer = records.module->Writer();
    d.table_records = records.module->TableRecords();
    d.pool = pool;
    d.instant_wait = std::chrono::milliseconds(50);
    archive = std::make_unique<Module>(std::move(d));
    engine = system::testing::ServeRoutes(*archive, records.auther, {"/core/tabledataarchive", "/core/tabledataclean"});
  }
  Reply Call(const std::string& target) {
    return system::testing::Serve(*engine, "GET", target, system::testing::JsonHeaders(*records.auther, "p1", "root"),
                                  "");
  }
  std::set<std::string> Ids(const std::string& table) {
    sql::QueryOption q;
    q.project = Json{{"id", 1}};
    std::vector<sql::Row> rows;
    auto n = records.db->FindFilter(Ctx(), "p1", table, q, sql::Dest(rows));
    EXPECT_TRUE(n) << n.error().Text();
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.value("id", ""));
    return out;
  }
  std::set<std::string> ConfigIds(const std::string& table) {
    sql::QueryOption q;
    q.project = Json{{"tableData", 1}};
    std::vector<sql::Row> rows;
    auto n = records.db->FindFilter(Ctx(), "p1", table, q, sql::Dest(rows));
    EXPECT_TRUE(n) << n.error().Text();
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.value("tableData", ""));
    return out;
  }
  int64_t Count(const std::string& table) {
    auto n = records.db->Count(Ctx(), "p1", table, sql::QueryOption(), nullptr);
    return n ? *n : -1;
  }

  std::shared_ptr<task::Pool> pool = std::make_shared<task::Pool>();
  tabledata::testing::ServedModule records;
  std::unique_ptr<Module> archive;
  std::unique_ptr<http::Engine> engine;
};

std::string Escape(const Json& j) { return system::testing::Escape(j.dump()); }

// The error lines of the log other than the SQL client's own report of each failed statement and the record
// store's report of a related read it leaves out of a completed page (the read goes on; the run's next step fails).
std::vector<std::string> ErrorLines(const testing::LogFile& log) {
  std::vector<std::string> out;
  std::istringstream lines(log.Text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("level=ERROR") == std::string::npos || line.find("msg=\"sql error") != std::string::npos ||
        line.find("查询表记录失败:") != std::string::npos) {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

TEST(ArchiveRunFault, ADatabaseStoppedDuringARunLosesNoRecordAndTheNextRunCompletesTheMove) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 8;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  {
    Served s(opened->client);
    s.records.Seed();
    if (::testing::Test::HasFatalFailure()) return;
    constexpr int kRecords = 20000;
    std::set<std::string> all;
    for (int b = 0; b < kRecords / 1000; ++b) {
      Json docs = Json::array();
      for (int i = b * 1000; i < (b + 1) * 1000; ++i) {
        docs.push_back(Json{{"id", fmt::format("r{:05}", i)}, {"name", fmt::format("n{}", i)}});
        all.insert(fmt::format("r{:05}", i));
      }
      auto r = s.records.Send("POST", "/core/t/T1/d/many", docs.dump());
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    }

    testing::LogFile log;
    sql::QueryOption q;
    q.filter = Json{{"table", "T1"}};
    std::thread run([&] { s.archive->archive_run()->Run(Ctx(), "p1", "root", q); });
    // Stopped once the first round has reached the twin.
    const bool started = testing::WaitUntil([&] { return s.Count("T1_@archive") > 0; }, std::chrono::seconds(30),
                                            std::chrono::milliseconds(10));
    EXPECT_TRUE(started);
    ASSERT_EQ(pg.Stop(), 0);
    run.join();
    const auto errors = ErrorLines(log);
    EXPECT_EQ(errors.size(), 1u) << Json(errors).dump();
    // Core goes on answering, with an error for what needs the database.
    ExpectClearError(s.records.Send("GET", "/core/t/T1/d"));
    auto instant = s.Call("/core/tabledataarchive/instantArchive?query=" + Escape(Json{{"filter", {{"table", "T1"}}}}));
    EXPECT_EQ(instant.status, 200) << instant.body;

    ASSERT_EQ(pg.Resume(), 0);
    // Connections cut by the stop are not handed out again once the server answers.
    ASSERT_TRUE(testing::WaitUntil([&] { return s.Count("T1") >= 0; }));
    s.archive->archive_run()->Run(Ctx(), "p1", "root", q);
    const auto live = s.Ids("T1");
    const auto twin = s.Ids("T1_@archive");
    std::set<std::string> both;
    for (const auto& id : live) {
      if (twin.contains(id)) both.insert(id);
    }
    EXPECT_TRUE(both.empty()) << both.size() << " records in both tables";
    std::set<std::string> seen = live;
    seen.insert(twin.begin(), twin.end());
    EXPECT_EQ(seen, all);
    EXPECT_EQ(twin.size(), all.size());
    const auto config_live = s.ConfigIds("table_record");
    const auto config_twin = s.ConfigIds("table_record_archive");
    size_t config_both = 0;
    for (const auto& id : config_live) config_both += config_twin.contains(id);
    EXPECT_EQ(config_both, 0u);
    EXPECT_EQ(config_twin.size(), all.size());
    (void)opened->client->DropDB(Ctx(), "p1");
  }
  opened->cleanup();
}

TEST(CleanRunFault, AStoppedDatabaseDeletesNothingAndTheSameRequestCleansOnceItIsBack) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 4;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  {
    Served s(opened->client);
    s.records.Seed();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(s.records.Send("POST", "/core/t/T1/d/many", R"([{"id":"a"},{"id":"b"},{"id":"c"}])").status, 200);
    const std::string target =
        "/core/tabledataclean/instantDelete?query=" +
        Escape(Json{{"filter", {{"table", "T1"}, {"actionType", "retained"}, {"duration", -1}}}});

    testing::LogFile log;
    ASSERT_EQ(pg.Stop(), 0);
    auto r = s.Call(target);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(testing::WaitUntil([&] { return log.Has("查询表记录信息失败"); })) << log.Text();
    ExpectClearError(s.records.Send("GET", "/core/t/T1/d"));

    ASSERT_EQ(pg.Resume(), 0);
    EXPECT_EQ(s.Count("T1"), 3);
    // A retention of -1 day puts the cut-off into tomorrow: every record goes.
    auto again = s.Call(target);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(testing::WaitUntil([&] { return s.Count("T1") == 0; }));
    EXPECT_EQ(s.Count("T1"), 0);
    (void)opened->client->DropDB(Ctx(), "p1");
  }
  opened->cleanup();
}

}  // namespace
}  // namespace core::archive
