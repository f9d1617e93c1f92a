// The restore of the real process on a PostgreSQL server of the test's own: a backup of 8,000 records restored into
// an empty project while the server stops for ten seconds writes every record, as does one whose batch commit the
// server made with its answer lost; a process killed during a restore and started again ends that run "fail"
// instead of leaving it "running".
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include <fmt/format.h>

#include "backup/round_trip_fixture.h"
#include "backup/run_lease.h"
#include "sql/lost_answer_relay.h"
#include "sql/private_server.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Answer;

// Four of the restore's calls of records (2,000 each): the test meets it between two of them, and the outage or the
// kill falls on the calls still to come.
constexpr int kRecords = 8000;

class RestoreOutageTest : public testing::RoundTripFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pg_.Start()) << "could not start a PostgreSQL server of the test's own";
    relay_ = std::make_unique<sql::testing::LostAnswerRelay>(pg_.port());
    RoundTripFixture::SetUp();
  }
  // The process reaches the server through the relay, the test's own client directly.
  void Database(core::testing::CoreConfig& config, const std::string&) override {
    config.Postgres({.host = "127.0.0.1",
                     .port = std::to_string(relay_->port()),
                     .user = "core",
                     .password = "",
                     .db = "postgres"});
  }
  config::GormConf ClientConf(const std::string&) override { return pg_.Conf(); }
  bool SharedDatabase() const override { return false; }

  // Project A with `records` records, exported; the backup's folder copied to project B, registered and empty.
  // Answers the backup id.
  std::string Seeded(int records = kRecords) {
    ra_ = Register(a_);
    rb_ = Register(b_);
    EXPECT_FALSE(ra_.empty() || rb_.empty());
    const Json table{
        {"id", "t1"},
        {"title", "表一"},
        {"schema",
         {{"properties",
           {{"name", {{"type", "string"}, {"title", "名称"}}}, {"n", {{"type", "number"}, {"title", "数"}}}}}}}};
    EXPECT_EQ(Http("POST", "/core/t/schema", a_, ra_, table.dump()).status, 200);
    for (int from = 0; from < records; from += 1000) {
      Json part = Json::array();
      for (int i = from; i < std::min(records, from + 1000); ++i) {
        part.push_back(Json{{"id", fmt::format("r{:05}", i)}, {"name", fmt::format("记录{}", i)}, {"n", i}});
      }
      auto written = Http("POST", "/core/t/t1/d/many", a_, ra_, part.dump());
      EXPECT_EQ(written.status, 200) << written.text.substr(0, 300);
    }
    auto exported =
        Http("GET", "/core/backup/export?query=" + system::testing::Escape(R"({"name":"big","item":{"mongodb":true}})"),
             a_, ra_);
    EXPECT_EQ(exported.status, 200) << exported.text;
    const std::string id = exported.body.value("id", "");
    EXPECT_EQ(WaitRow(a_, ra_, id).value("status", ""), "succeed");
    CopyBackupToB(id);
    return id;
  }
  // Starts the restore of the records into B; answers the run id.
  std::string Restore(const std::string& backup_id) {
    const Json para{{"id", backup_id},
                    {"name", "big"},
                    {"moduleRules", {{"table", 0}, {"table_data", 0}}},
                    {"item", {{"mongodb", true}}}};
    const Answer started = Import(b_, rb_, para);
    EXPECT_EQ(started.status, 200) << started.text;
    return started.body.value("id", "");
  }
  // The records B holds (0 while its table is not there yet; -1 when the server does not answer).
  int64_t RecordsInB() {
    sql::QueryOption all;
    auto n = opened_.client->Count(ctx_, b_, "t1", all, nullptr);
    return n ? *n : -1;
  }
  // Waits until B holds some records but not all: the restore is in the middle of its records.
  bool WaitForTheMiddle() {
    return core::testing::WaitUntil(
        [&] {
          const int64_t n = RecordsInB();
          return n > 0 && n < kRecords;
        },
        60s, 10ms);
  }

  // Waits for the run's end; its row.
  Json Ended(const std::string& run) {
    Json row;
    core::testing::WaitUntil(
        [&] {
          row = Http("GET", "/core/backup/" + run, b_, rb_).body;
          return row.is_object() && row.contains("status") && row.value("status", "") != "running";
        },
        300s, 100ms);
    return row;
  }
  // Every record of A is in B, with its values: the number of A's records that B lacks or holds otherwise.
  size_t Differing(int records = kRecords) {
    const auto rows_a = RowsById(a_, "t1");
    const auto rows_b = RowsById(b_, "t1");
    EXPECT_EQ(rows_a.size(), static_cast<size_t>(records));
    EXPECT_EQ(rows_b.size(), rows_a.size());
    size_t differing = 0;
    for (const auto& [id, source] : rows_a) {
      auto it = rows_b.find(id);
      if (it == rows_b.end() || it->second.value("name", Json()) != source.value("name", Json()) ||
          it->second.value("n", Json()) != source.value("n", Json())) {
        ++differing;
      }
    }
    return differing;
  }

  sql::testing::PrivatePostgres pg_;
  std::unique_ptr<sql::testing::LostAnswerRelay> relay_;
  std::string ra_, rb_;
};

TEST_F(RestoreOutageTest, ARestoreDuringWhichTheDatabaseStopsForTenSecondsWritesEveryRecord) {
  const std::string backup_id = Seeded();
  ASSERT_FALSE(HasFailure());
  const std::string run = Restore(backup_id);
  ASSERT_FALSE(run.empty());
  ASSERT_TRUE(WaitForTheMiddle()) << "the restore was not met in the middle of its records: " << RecordsInB();
  ASSERT_EQ(pg_.Stop(), 0);
  std::this_thread::sleep_for(10s);
  ASSERT_EQ(pg_.Resume(), 0);

  const Json row = Ended(run);
  EXPECT_EQ(row.value("status", ""), "succeed") << row.dump();
  EXPECT_EQ(row.value("log", ""), "完成还原！") << row.dump();
  EXPECT_EQ(Differing(), 0u);
}

// The commit of a batch of B's records made by the server, its answer lost with the connection: the batch's records
// are stored, counted written and not written once more.
TEST_F(RestoreOutageTest, ABatchWhoseCommitAnswerIsLostIsCountedWritten) {
  // One call of the restore's records, written in runs of 500: the second run's commit loses its answer.
  constexpr int kFew = 1500;
  const std::string backup_id = Seeded(kFew);
  ASSERT_FALSE(HasFailure());
  relay_->LoseAnswer(fmt::format(R"(INSERT INTO "{}"."t1")", b_), 2);
  const std::string run = Restore(backup_id);
  ASSERT_FALSE(run.empty());
  const Json row = Ended(run);
  EXPECT_EQ(relay_->Lost(), 1);
  EXPECT_EQ(row.value("status", ""), "succeed") << row.dump();
  EXPECT_EQ(row.value("log", ""), "完成还原！") << row.dump();
  EXPECT_EQ(Differing(kFew), 0u);
}

TEST_F(RestoreOutageTest, AProcessKilledDuringARestoreEndsThatRunFailWhenStartedAgain) {
  const std::string backup_id = Seeded();
  ASSERT_FALSE(HasFailure());
  const std::string run = Restore(backup_id);
  ASSERT_FALSE(run.empty());
  ASSERT_TRUE(WaitForTheMiddle()) << "the restore was not met in the middle of its records: " << RecordsInB();
  process_->Signal(SIGKILL);
  ASSERT_TRUE(process_->Wait(20s).has_value());
  {
    const auto left = RowsById(b_, "backup");
    ASSERT_TRUE(left.contains(run));
    ASSERT_EQ(left.at(run).value("status", ""), "running") << "the killed run left its row";
  }
  StartProcess();
  ASSERT_FALSE(HasFatalFailure());

  // Within the lease and a round of checks the row and the task record read "fail", with the reason.
  Json row;
  core::testing::WaitUntil(
      [&] {
        row = Http("GET", "/core/backup/" + run, b_, rb_).body;
        return row.is_object() && row.value("status", "") != "running";
      },
      kLease + 4 * kReapEvery, 1s);
  EXPECT_EQ(row.value("status", ""), "fail") << row.dump();
  EXPECT_EQ(row.value("log", ""), std::string(kStaleRunText)) << row.dump();
  const auto tasks = RowsById(b_, "task_manager");
  ASSERT_TRUE(tasks.contains(run));
  EXPECT_EQ(tasks.at(run).value("status", ""), "fail") << tasks.at(run).dump();
  EXPECT_NE(tasks.at(run).value("content", "").find(std::string(kStaleRunText)), std::string::npos)
      << tasks.at(run).dump();
  // The gate of the new process is free: the next restore runs through.
  const std::string next = Restore(backup_id);
  ASSERT_FALSE(next.empty());
  const Json done = WaitRow(b_, rb_, next);
  EXPECT_EQ(done.value("status", ""), "succeed") << done.dump();
  EXPECT_EQ(RecordsInB(), kRecords);
}

}  // namespace
}  // namespace core::backup
