// The archive module's runs over the real record reads and writes of the table-data module on one dialect: the
// table t1 (a "name") with twelve records r0..r11 written through the batch route, r0..r9 of them ten days old,
// the archive and clean-up routes on an engine of their own, and the rows of every table as a peer sees them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "archive/module.h"
#include "frame/log/log.h"
#include "support/process.h"
#include "support/wait.h"
#include "tabledata/batch/batch_fixture.h"
#include "util/time_util.h"

namespace core::archive::testing {

using system::testing::Reply;
using tabledata::testing::kRoot;

// The process log written to a file of the test's own at debug level while the object lives.
class LogFile {
 public:
  LogFile() {
    log::Options opts;
    opts.level = 5;
    opts.output = "file";
    opts.output_file = dir_.path() + "/core.log";
    EXPECT_TRUE(log::InitLogger(opts));
  }
  ~LogFile() { (void)log::InitLogger(log::Options{}); }
  std::string Text() const {
    std::ifstream in(dir_.path() + "/core.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Has(std::string_view what) const { return Text().find(what) != std::string::npos; }
  // The number of lines holding `what`.
  size_t Count(std::string_view what) const {
    std::istringstream lines(Text());
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(what) != std::string::npos;
    return n;
  }

 private:
  core::testing::TempDir dir_;
};

using ::core::testing::WaitUntil;

// The grant of a whole table in a stored login context.
inline Json AllOf(const std::string& table) { return Json{{"tableId", table}, {"data", nullptr}, {"all", true}}; }

class RunTest : public tabledata::testing::BatchTest {
 protected:
  void SetUp() override {
    BatchTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    BuildArchive();
    Define("t1", Json{{"name", {{"type", "string"}}}});
    ASSERT_NO_FATAL_FAILURE(Seed("t1", 12, 10));
  }
  void TearDown() override {
    // Runs still going on the pool end before the modules and the project they work on go.
    pool_->Shutdown(std::chrono::seconds(10));
    archive_engine_.reset();
    archive_.reset();
    BatchTest::TearDown();
  }

  // `more` changes the module's collaborators before it is built.
  void BuildArchive(const std::function<void(ModuleDeps&)>& more = {}) {
    archive_engine_.reset();
    archive_.reset();
    ModuleDeps deps;
    deps.clock = core::SystemClock();
    deps.auther = auther_;
    deps.db = Shared();
    deps.root_user = kRoot;
    deps.tables = tables_;
    deps.reads = module_->Service();
    deps.writer = module_->Writer();
    deps.table_records = module_->TableRecords();
    deps.pool = pool_;
    deps.instant_wait = std::chrono::milliseconds(50);
    if (more) more(deps);
    archive_ = std::make_unique<Module>(std::move(deps));
    archive_engine_ = system::testing::ServeRoutes(
        *archive_, auther_, {"/core/t/:table/d", "/core/tabledataarchive", "/core/tabledataclean"});
  }

  // Records r<first>..r<first+n-1> of `table` written through the batch route (creator as `creator` gives it), the
  // first `old` of them created ten days ago.
  void Seed(const std::string& table, int n, int old,
            const std::function<std::string(int)>& creator = [](int) { return std::string(kRoot); }, int first = 0) {
    Json docs = Json::array();
    for (int i = first; i < first + n; ++i) {
      docs.push_back(Json{{"id", fmt::format("r{}", i)}, {"name", fmt::format("n{}", i)}, {"creator", creator(i)}});
    }
    auto r = Send("POST", kRoot, "/core/t/" + table + "/d/many", docs.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    for (int i = first; i < first + old; ++i) ASSERT_NO_FATAL_FAILURE(Age(table, fmt::format("r{}", i), 10 * 24));
  }
  // The record's creation time set `hours` hours back.
  void Age(const std::string& table, const std::string& id, int hours) {
    SetCreated(table, id, util::Time::FromSys(std::chrono::system_clock::now() - std::chrono::hours(hours)).Text());
  }
  void SetCreated(const std::string& table, const std::string& id, const std::string& time) {
    auto n = db_->Update(ctx_, project_, table, Json(id), sql::Item(Json{{"createTime_default", time}}));
    ASSERT_TRUE(n) << n.error().Text();
  }
  static std::string DaysAgo(int days) {
    return util::Time::FromSys(std::chrono::system_clock::now() - std::chrono::hours(24 * days)).Text();
  }

  Reply Call(const std::string& user, const std::string& method, const std::string& target,
             const std::string& body = "") {
    return system::testing::Serve(*archive_engine_, method, target,
                                  system::testing::JsonHeaders(*auther_, project_, user), body);
  }
  void ArchiveNow(const std::string& user, const Json& filter, int64_t limit = 0) {
    sql::QueryOption q;
    q.filter = filter;
    if (limit > 0) q.limit = limit;
    archive_->archive_run()->Run(ctx_, project_, user, std::move(q));
  }
  void CleanNow(const std::string& user, const Json& filter, int64_t limit = 0) {
    sql::QueryOption q;
    q.filter = filter;
    if (limit > 0) q.limit = limit;
    archive_->clean_run()->Run(ctx_, project_, user, std::move(q));
  }
  std::set<std::string> Ids(const std::string& table, Json filter = Json()) {
    std::set<std::string> out;
    for (const auto& r : Rows(table, std::move(filter))) out.insert(r.value("id", ""));
    return out;
  }
  // The record ids that the configuration rows of a table point at.
  std::set<std::string> ConfigIds(const std::string& config_table, const std::string& table) {
    std::set<std::string> out;
    for (const auto& r : Rows(config_table, Json{{"tableInfo", table}})) out.insert(r.value("tableData", ""));
    return out;
  }
  static Json Old(const std::string& table = "t1") {
    return Json{{"table", table}, {"createTime_default", {{"$lt", DaysAgo(1)}}}};
  }
  static std::set<std::string> Range(int from, int to) {
    std::set<std::string> out;
    for (int i = from; i < to; ++i) out.insert("r" + std::to_string(i));
    return out;
  }

  std::unique_ptr<Module> archive_;
  std::unique_ptr<http::Engine> archive_engine_;
};

}  // namespace core::archive::testing
