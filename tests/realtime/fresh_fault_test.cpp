// The refresh of data-point values into records while its database fails, and at the process's stop: the running
// process on a PostgreSQL and a mosquitto of the test's own.
#include <signal.h>

#include "realtime/fresh_fixture.h"
#include "sql/private_server.h"

namespace core::realtime {
namespace {

using namespace testing;
using sql::testing::PrivatePostgres;

class FreshFault : public FreshFixture {
 protected:
  static void SetUpTestSuite() {
    pg_ = new PrivatePostgres();
    if (!pg_->Start()) {
      failure_ = "the private PostgreSQL did not start";
      return;
    }
    setenv("CORE_TEST_PG_HOST", "127.0.0.1", 1);
    setenv("CORE_TEST_PG_PORT", std::to_string(pg_->port()).c_str(), 1);
    setenv("CORE_TEST_PG_USER", "core", 1);
    setenv("CORE_TEST_PG_PASSWORD", "", 1);
    setenv("CORE_TEST_PG_DB", "postgres", 1);
    SetUpFixture("fresh_f");
  }
  static void TearDownTestSuite() {
    TearDownFixture();
    delete pg_;
  }
  static inline PrivatePostgres* pg_ = nullptr;
};

TEST_F(FreshFault, AStoppedDatabaseIsLoggedAndTheNextValueIsWrittenOnceItIsBack) {
  ASSERT_TRUE(PublishData("r1", {{"t2", 1.0}}));
  ASSERT_TRUE(WaitUntil([&] { return Column("T1", "r1", "tags_t2") == "1"; }, 8s))
      << Column("T1", "r1", "tags_t2").value_or("null");

  ASSERT_EQ(pg_->Stop(), 0);
  ASSERT_TRUE(PublishData("r1", {{"t2", 2.0}}));
  EXPECT_TRUE(Logged("批量存储设备的数据点值到记录失败:", 20s));
  EXPECT_TRUE(core_->Process().Running());

  ASSERT_EQ(pg_->Resume(), 0);
  // The value whose write failed comes again, unchanged: it is written now.
  bool written = WaitUntil(
      [&] {
        if (!PublishData("r1", {{"t2", 2.0}})) return false;
        return WaitUntil([&] { return Column("T1", "r1", "tags_t2") == "2"; }, 3s);
      },
      40s, 0ms);
  EXPECT_TRUE(written) << Column("T1", "r1", "tags_t2").value_or("null");
  EXPECT_TRUE(core_->Process().Running());
}

TEST_F(FreshFault, TheStopWritesWhatIsStillQueued) {
  const double s = std::floor(Now());
  ASSERT_TRUE(PublishData("r1", {{"t1", 77.5}}));
  std::this_thread::sleep_for(2s);
  EXPECT_NE(Column("T1", "r1", "tags_t1"), "77.5") << "not due before five seconds";
  core_->Process().Signal(SIGTERM);
  auto status = core_->Process().Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(Column("T1", "r1", "tags_t1"), "77.5") << "the last run at the stop wrote it";
  // Written before it fell due: by the stop's run, not by a run of the schedule.
  auto at = db_.Value(fmt::format(
      "SELECT extract(epoch from at) FROM \"{}\".fresh_log WHERE id = 'r1' AND t1 = '77.5' ORDER BY at LIMIT 1",
      project_.id));
  ASSERT_TRUE(at.has_value());
  EXPECT_LT(std::stod(*at), s + 5);
}

}  // namespace
}  // namespace core::realtime
