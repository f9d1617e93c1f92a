// Archive runs, the restore of one archived record and the archived records' redirect, over the real record reads
// and writes of the table-data module on every dialect: rows of the table, its twin and both configuration tables
// as a peer sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "archive/module.h"
#include "tabledata/batch/batch_fixture.h"

namespace core::archive {
namespace {

using tabledata::testing::kRoot;
using system::testing::Reply;

class ArchiveRunTest : public tabledata::testing::BatchTest {
 protected:
  void SetUp() override {
    BatchTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    ModuleDeps deps;
    deps.auther = auther_;
    deps.db = Shared();
    deps.root_user = kRoot;
    deps.tables = tables_;
    deps.reads = module_->Service();
    deps.writer = module_->Writer();
    deps.table_records = module_->TableRecords();
    deps.pool = pool_;
    deps.instant_wait = std::chrono::milliseconds(50);
    archive_ = std::make_unique<Module>(std::move(deps));
    archive_engine_ =
        system::testing::ServeRoutes(*archive_, auther_, {"/core/t/:table/d", "/core/tabledataarchive"});
    Define("t1", Json{{"name", {{"type", "string"}}}});
    std::string docs = "[";
    for (int i = 0; i < 12; ++i) docs += (i ? "," : "") + fmt::format(R"({{"id":"r{}","name":"n{}"}})", i, i);
    docs += "]";
    auto r = Send("POST", kRoot, "/core/t/t1/d/many", docs);
    ASSERT_EQ(r.status, 200) << r.body;
    // Ten of them are old.
    for (int i = 0; i < 10; ++i) {
      auto n = db_->Update(ctx_, project_, "t1", Json("r" + std::to_string(i)),
                           sql::Item(Json{{"createTime_default", "2020-01-0" + std::to_string(i % 9 + 1) + " 08:00:00"}}));
      ASSERT_TRUE(n) << n.error().Text();
    }
  }
  void TearDown() override {
    archive_engine_.reset();
    archive_.reset();
    BatchTest::TearDown();
  }

  Reply Archive(const std::string& user, const std::string& method, const std::string& target,
                const std::string& body = "") {
    return system::testing::Serve(*archive_engine_, method, target,
                                  system::testing::JsonHeaders(*auther_, project_, user), body);
  }
  void RunNow(const std::string& user, const Json& filter, int64_t limit = 0) {
    sql::QueryOption q;
    q.filter = filter;
    if (limit > 0) q.limit = limit;
    archive_->archive_run()->Run(ctx_, project_, user, std::move(q));
  }
  std::set<std::string> Ids(const std::string& table, Json filter = Json()) {
    std::set<std::string> out;
    for (const auto& r : Rows(table, std::move(filter))) out.insert(r.value("id", ""));
    return out;
  }
  static Json Old() { return Json{{"table", "t1"}, {"createTime_default", {{"$lt", "2021-01-01 00:00:00"}}}}; }
  static std::set<std::string> Range(int from, int to) {
    std::set<std::string> out;
    for (int i = from; i < to; ++i) out.insert("r" + std::to_string(i));
    return out;
  }

  std::unique_ptr<Module> archive_;
  std::unique_ptr<http::Engine> archive_engine_;
};

TEST_P(ArchiveRunTest, TheInstantRunMovesTheSelectedRecordsAndTheirConfigurationRows) {
  auto r = Archive(kRoot, "GET", "/core/tabledataarchive/instantArchive?query=" + Q(Json{{"filter", Old()}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json("归档表记录归档数据指令下发成功"));
  for (int i = 0; i < 1000 && Ids("t1").size() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Ids("t1"), Range(10, 12));
  EXPECT_EQ(Ids("t1_@archive"), Range(0, 10));
  std::set<std::string> archived_configs;
  for (const auto& row : Rows("table_record_archive")) archived_configs.insert(row.value("tableData", ""));
  EXPECT_EQ(archived_configs, Range(0, 10));
  EXPECT_EQ(Rows("table_record", Json{{"tableInfo", "t1"}}).size(), 2u);
  // The configuration rows keep their ids.
  EXPECT_EQ(Rows("table_record_archive").size(), 10u);

  auto listed = Send("GET", kRoot, "/core/t/t1/d?archive=true&query=" + Q(Json{{"limit", 100}}));
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> seen;
  for (const auto& rec : listed.Doc()) seen.insert(rec.value("id", ""));
  EXPECT_EQ(seen, Range(0, 10));
}

TEST_P(ArchiveRunTest, ALimitBoundsTheRunAndAFilterWithoutATextTableChangesNothing) {
  RunNow(kRoot, Old(), 3);
  EXPECT_EQ(Ids("t1_@archive").size(), 3u);
  EXPECT_EQ(Ids("t1").size(), 9u);
  for (const Json& filter : {Json{{"createTime_default", {{"$lt", "2021-01-01 00:00:00"}}}},
                             Json{{"table", Json::array({"t1"})}}, Json{{"table", {{"id", "t1"}}}},
                             Json{{"table", "nowhere"}}}) {
    RunNow(kRoot, filter);
  }
  EXPECT_EQ(Ids("t1").size(), 9u);
  EXPECT_EQ(Ids("t1_@archive").size(), 3u);
  // The next run completes the move; a record the twin holds already (an earlier run cut short) is only deleted.
  ASSERT_TRUE(db_->Save(ctx_, project_, "t1_@archive", sql::Item(Json{{"id", "r9"}, {"name", "n9"}})));
  RunNow(kRoot, Old());
  EXPECT_EQ(Ids("t1"), Range(10, 12));
  EXPECT_EQ(Ids("t1_@archive"), Range(0, 10));
}

TEST_P(ArchiveRunTest, ARestoreMovesOneRecordBackUnderItsIds) {
  RunNow(kRoot, Old());
  ASSERT_EQ(Ids("t1_@archive"), Range(0, 10));
  auto ok = Archive(kRoot, "POST", "/core/tabledataarchive/restore", R"({"id":"r0","tableId":"t1"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Doc(), (Json{{"status", "OK"}}));
  EXPECT_TRUE(Ids("t1").contains("r0"));
  EXPECT_FALSE(Ids("t1_@archive").contains("r0"));
  EXPECT_EQ(Rows("table_record", Json{{"tableInfo", "t1"}, {"tableData", "r0"}}).size(), 1u);
  EXPECT_TRUE(Rows("table_record_archive", Json{{"tableData", "r0"}}).empty());

  struct Case {
    std::string body;
    int status;
    int64_t code;
  };
  const std::vector<Case> refused = {
      {R"({"id":"r1","tableId":""})", 400, 120150001},
      {R"({"tableId":"t1"})", 400, 120150002},
      {R"({"id":null,"tableId":"t1"})", 400, 120150002},
      {R"({"id":"r404","tableId":"t1"})", 400, 400},
      {R"({"id":"r0","tableId":"t1"})", 400, 400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = Archive(kRoot, "POST", "/core/tabledataarchive/restore", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Doc().value("code", int64_t{0}), c.code) << r.body;
    if (c.code == 400) EXPECT_TRUE(r.Doc().value("detail", "").starts_with("存储表记录失败: ")) << r.body;
  }
  // A record the live table holds again is refused and stays in the twin.
  ASSERT_EQ(Send("POST", kRoot, "/core/t/t1/d", R"({"id":"r1","name":"again"})").status, 200);
  auto twice = Archive(kRoot, "POST", "/core/tabledataarchive/restore", R"({"id":"r1","tableId":"t1"})");
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_TRUE(Ids("t1_@archive").contains("r1"));
  EXPECT_EQ(Ids("t1_@archive").size(), 9u);
}

TEST_P(ArchiveRunTest, TheRedirectPointsAtTheArchivedListWithItsTableAsOneSegment) {
  struct Case {
    std::string target;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/core/t/pump/d/archive?query=%7B%7D", "/rest/core/t/pump/d?archive=true&query=%7B%7D"},
      {"/core/t/pump/d/archive", "/rest/core/t/pump/d?archive=true&query="},
      {"/core/t/pump/d/archive?query=" + Q(Json{{"filter", {{"a", "b c"}}}}),
       "/rest/core/t/pump/d?archive=true&query=%7B%22filter%22%3A%7B%22a%22%3A%22b+c%22%7D%7D"},
      {"/core/t/a\r\nb/d/archive?query=%7B%7D", "/rest/core/t/a%0D%0Ab/d?archive=true&query=%7B%7D"},
      {"/core/t/..%2F..%2Fx/d/archive", "/rest/core/t/..%252F..%252Fx/d?archive=true&query="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Archive("u1", "GET", c.target);
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.headers.Values("Location"), std::vector<std::string>{c.location});
  }
}

TEST_P(ArchiveRunTest, HostileQueriesStartNoRunAndMoveNothing) {
  Json deep = 1;
  for (int i = 0; i < 200; ++i) deep = Json{{"$and", Json::array({deep})}};
  auto nested = Archive(kRoot, "GET", "/core/tabledataarchive/instantArchive?query=" +
                                          Q(Json{{"filter", {{"table", "t1"}, {"x", deep}}}}));
  EXPECT_EQ(nested.status, 400) << nested.body.substr(0, 200);
  RunNow(kRoot, Json{{"table", "t1"}, {"name\"; drop table t1; --", "x"}});
  RunNow(kRoot, Json{{"table", "t1\"; drop table t1 --"}});
  EXPECT_EQ(Ids("t1").size(), 12u);
  EXPECT_TRUE(Rows("t1_@archive").empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, ArchiveRunTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::archive
