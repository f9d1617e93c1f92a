// The nightly archive and clean-up jobs on a scheduler driven by a fake clock, over two projects of the test's own
// that a stand-in of the deployment's project list names: the midnight archive in both, the clean-up's due days
// and skipped settings, and the repeat ten minutes after a project list that could not be read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

#include "auth/portal_service.h"
#include "frame/cron/cron.h"
#include "run_fixture.h"

namespace core::archive {
namespace {

using testing::kRoot;
using testing::WaitUntil;

// The project list of the deployment: the projects it is given, or a failure while `failures` lasts.
class FakeProjects final : public auth::ProjectList {
 public:
  explicit FakeProjects(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  Result<Json> GetProjects(const Ctx&) const override {
    calls.fetch_add(1);
    if (failures.load() > 0) {
      failures.fetch_sub(1);
      return Fail(Errorf("project management is away"));
    }
    Json list = Json::array();
    for (const auto& id : ids_) list.push_back(Json{{"id", id}, {"hasSSO", false}});
    return list;
  }
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> failures{0};

 private:
  std::vector<std::string> ids_;
};

class NightlyJobsTest : public testing::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    second_ = project_ + "b";
    extra_projects_.push_back(second_);
    projects_ = std::make_shared<FakeProjects>(std::vector<std::string>{project_, second_});
    scheduler_ = std::make_shared<cron::Scheduler>(fake_, pool_);
    BuildArchive([this](ModuleDeps& d) {
      d.scheduler = scheduler_;
      d.clock = fake_;
      d.projects = projects_;
    });
  }
  void TearDown() override {
    if (stop_) stop_();
    if (scheduler_) scheduler_->Stop();
    scheduler_.reset();
    RunTest::TearDown();
  }

  void Start() {
    auto stop = archive_->nightly_jobs()->Start();
    ASSERT_TRUE(stop) << stop.error().Text();
    stop_ = *stop;
  }
  // Work on the second project as on the test's own.
  template <class F>
  void InSecond(F f) {
    std::swap(project_, second_);
    f();
    std::swap(project_, second_);
  }
  void ArchiveSetting(const std::string& project, Json form) {
    entity::ArchiveTableDataSettingSchema s;
    ASSERT_TRUE(s.FromJson(form)) << form.dump();
    ASSERT_TRUE(archive_->archive_settings()->Create(ctx_, project, s));
  }
  void CleanSetting(Json form) {
    entity::DeleteTableDataSettingSchema s;
    ASSERT_TRUE(s.FromJson(form)) << form.dump();
    ASSERT_TRUE(archive_->clean_settings()->Create(ctx_, project_, s));
  }
  // The local moment of today's midnight moved by `seconds`.
  static TimePoint Midnight(int seconds) {
    const util::Time now = util::Time::FromSys(std::chrono::system_clock::now());
    return util::GetFutureDayTimeSpecific(now, 0, 0, 0, 0).SysTime() + std::chrono::seconds(seconds);
  }
  static TimePoint LocalTime(int y, int m, int d, int h) {
    return util::Time::Date(y, m, d, h, 0, 0, 0, util::Zone::Local()).SysTime();
  }

  std::string second_;
  std::shared_ptr<FakeClock> fake_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeProjects> projects_;
  std::shared_ptr<cron::Scheduler> scheduler_;
  std::function<void()> stop_;
};

TEST_P(NightlyJobsTest, AtMidnightAnArchiveSettingOfIntervalZeroArchivesEveryProject) {
  InSecond([&] {
    Define("t1", Json{{"name", {{"type", "string"}}}});
    ASSERT_NO_FATAL_FAILURE(Seed("t1", 12, 10));
  });
  for (const auto& p : {project_, second_}) {
    ASSERT_NO_FATAL_FAILURE(ArchiveSetting(p, Json{{"name", "a"}, {"table", "t1"}, {"interval", 0}}));
  }
  // A disabled setting and one without an interval archive nothing.
  Define("t2", Json{{"name", {{"type", "string"}}}});
  ASSERT_NO_FATAL_FAILURE(Seed("t2", 2, 2));
  Define("t3", Json{{"name", {{"type", "string"}}}});
  ASSERT_NO_FATAL_FAILURE(Seed("t3", 2, 2));
  ASSERT_NO_FATAL_FAILURE(
      ArchiveSetting(project_, Json{{"name", "b"}, {"table", "t2"}, {"interval", 0}, {"disable", true}}));
  ASSERT_NO_FATAL_FAILURE(ArchiveSetting(project_, Json{{"name", "c"}, {"table", "t3"}}));

  fake_->Set(Midnight(-2));
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(scheduler_->Size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(projects_->calls.load(), 0);  // nothing before midnight
  fake_->Advance(std::chrono::seconds(3));
  auto moved = [&] { return Ids("t1_@archive") == Range(0, 10) && Ids("t1") == Range(10, 12); };
  EXPECT_TRUE(WaitUntil(moved)) << Json(Ids("t1")).dump();
  InSecond([&] { EXPECT_TRUE(WaitUntil(moved)) << Json(Ids("t1")).dump(); });
  EXPECT_EQ(projects_->calls.load(), 2);  // one read per pass
  EXPECT_EQ(Ids("t2").size(), 2u);
  EXPECT_EQ(Ids("t3").size(), 2u);
}

// interval 2 with a duration of 30 days: due on the 30th, not on the 31st. Interval 0 with a duration, a disabled
// setting and one without an interval are never due.
TEST_P(NightlyJobsTest, ACleanUpSettingRunsOnTheDaysItsIntervalDivides) {
  testing::LogFile log;
  for (const char* t : {"k2", "k0", "kd", "kn"}) {
    Define(t, Json{{"name", {{"type", "string"}}}});
    ASSERT_NO_FATAL_FAILURE(Seed(t, 2, 0));
    ASSERT_NO_FATAL_FAILURE(SetCreated(t, "r0", "2026-09-01 00:00:00"));
    ASSERT_NO_FATAL_FAILURE(SetCreated(t, "r1", "2026-10-15 00:00:00"));
  }
  ASSERT_NO_FATAL_FAILURE(CleanSetting(Json{{"name", "k2"}, {"table", "k2"}, {"interval", 2}, {"duration", 30}}));
  ASSERT_NO_FATAL_FAILURE(CleanSetting(Json{{"name", "k0"}, {"table", "k0"}, {"interval", 0}, {"duration", 3}}));
  ASSERT_NO_FATAL_FAILURE(
      CleanSetting(Json{{"name", "kd"}, {"table", "kd"}, {"interval", 1}, {"disable", true}}));
  ASSERT_NO_FATAL_FAILURE(CleanSetting(Json{{"name", "kn"}, {"table", "kn"}, {"duration", 3}}));
  const std::set<std::string> both{"r0", "r1"};

  fake_->Set(LocalTime(2026, 10, 31, 8));
  ASSERT_TRUE(archive_->nightly_jobs()->DeleteTableData());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* t : {"k2", "k0", "kd", "kn"}) EXPECT_EQ(Ids(t), both) << t;
  EXPECT_TRUE(log.Has("未到定时清除执行时间:k2")) << log.Text().substr(0, 2000);
  EXPECT_TRUE(log.Has("未到定时清除执行时间:k0"));

  fake_->Set(LocalTime(2026, 10, 30, 8));
  ASSERT_TRUE(archive_->nightly_jobs()->DeleteTableData());
  EXPECT_TRUE(WaitUntil([&] { return Ids("k2") == std::set<std::string>{"r1"}; }));
  EXPECT_EQ(Ids("k2"), (std::set<std::string>{"r1"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* t : {"k0", "kd", "kn"}) EXPECT_EQ(Ids(t), both) << t;
}

TEST_P(NightlyJobsTest, AFailedProjectListIsReadAgainEveryTenMinutesUntilAPassSucceeds) {
  testing::LogFile log;
  projects_->failures = 4;  // both jobs at midnight and ten minutes on
  fake_->Set(Midnight(-1));
  ASSERT_NO_FATAL_FAILURE(Start());
  fake_->Advance(std::chrono::seconds(2));
  EXPECT_TRUE(WaitUntil([&] { return projects_->calls.load() == 2 && scheduler_->Size() == 4; }));
  EXPECT_TRUE(WaitUntil([&] { return log.Count("归档的定时任务(每天)执行失败,10分钟后重试") == 2; }))
      << log.Text().substr(0, 2000);
  EXPECT_TRUE(log.Has("查询项目错误,project management is away"));

  fake_->Advance(std::chrono::minutes(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(projects_->calls.load(), 2);
  fake_->Advance(std::chrono::minutes(5));
  EXPECT_TRUE(WaitUntil([&] { return projects_->calls.load() == 4 && scheduler_->Size() == 4; }));
  fake_->Advance(std::chrono::minutes(10));
  // The third try of each job succeeds: its repeat is gone and no other follows.
  EXPECT_TRUE(WaitUntil([&] { return projects_->calls.load() == 6 && scheduler_->Size() == 2; }));
  fake_->Advance(std::chrono::minutes(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(projects_->calls.load(), 6);
  EXPECT_EQ(log.Count("归档的定时任务(每天)执行失败,10分钟后重试"), 4u);
  // The shutdown removes the daily entries.
  stop_();
  stop_ = nullptr;
  EXPECT_EQ(scheduler_->Size(), 0u);
}

// A deployment without project management is the project "default".
TEST(NightlyJobsProjects, WithoutAProjectListOnlyTheDefaultProject) {
  NightlyJobs jobs(NightlyDeps{.clock = core::SystemClock()});
  auto ids = jobs.Projects(Ctx());
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, std::vector<std::string>{"default"});
}

// PostgreSQL and SQLite: the jobs' own logic does not depend on the dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, NightlyJobsTest, ::testing::Values("postgres", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::archive
