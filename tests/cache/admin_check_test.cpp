// The administrator answers kept in process: what is kept, what a write announcement drops, and the races between
// a read and a write of the same project.
#include <gtest/gtest.h>

#include "cache/admin_check.h"
#include "cache/caches.h"
#include "cache/role.h"
#include "cache/user.h"
#include "cache_env.h"
#include "frame/base/clock.h"

namespace core::cache {
namespace {

using namespace std::chrono_literals;

class AdminChecksTest : public ::testing::Test {
 protected:
  // A loader that answers `answer` and counts its calls.
  std::function<Result<bool>()> Loader(bool answer) {
    return [this, answer]() -> Result<bool> {
      ++loads_;
      return answer;
    };
  }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  AdminChecks checks_{clock_};
  int loads_ = 0;
};

TEST_F(AdminChecksTest, AnAnswerIsKeptPerProjectAndUserForTheLifetime) {
  ASSERT_EQ(checks_.Get("p1", "u1", Loader(true)), true);
  EXPECT_EQ(checks_.Get("p1", "u1", Loader(false)), true) << "the kept answer, not the loader's";
  EXPECT_EQ(checks_.Get("p1", "u2", Loader(false)), false) << "another user is asked";
  EXPECT_EQ(checks_.Get("p2", "u1", Loader(false)), false) << "the same id in another project is asked";
  // Keys must not run together: ("p1", "xu") and ("p1x", "u") are different pairs.
  ASSERT_EQ(checks_.Get("a", "bc", Loader(true)), true);
  EXPECT_EQ(checks_.Get("ab", "c", Loader(false)), false);
  EXPECT_EQ(loads_, 5);
  clock_->Advance(kItemLifetime);
  EXPECT_EQ(checks_.Get("p1", "u1", Loader(false)), false) << "past its lifetime the answer is asked again";
}

TEST_F(AdminChecksTest, AWriteOfTheProjectDropsEveryAnswerOfItAndNoOther) {
  ASSERT_EQ(checks_.Get("p1", "u1", Loader(false)), false);
  ASSERT_EQ(checks_.Get("p1", "u2", Loader(false)), false);
  ASSERT_EQ(checks_.Get("p2", "u1", Loader(false)), false);
  checks_.Forget("p1");  // e.g. u1 got the administrator role
  EXPECT_EQ(checks_.Get("p1", "u1", Loader(true)), true);
  EXPECT_EQ(checks_.Get("p1", "u2", Loader(true)), true) << "a role rename reaches every user of the project";
  EXPECT_EQ(checks_.Get("p2", "u1", Loader(true)), false) << "other projects keep their answers";
  EXPECT_EQ(checks_.Get("p1", "u1", Loader(false)), true) << "the reloaded answer is kept again";
}

TEST_F(AdminChecksTest, AnAnswerReadWhileTheProjectWasWrittenIsNotKept) {
  // The loader reads the old state, the write lands and is announced before the answer is stored.
  auto racing = [&]() -> Result<bool> {
    checks_.Forget("p1");
    return false;
  };
  EXPECT_EQ(checks_.Get("p1", "u1", racing), false) << "the reader gets what it read";
  EXPECT_EQ(checks_.Get("p1", "u1", Loader(true)), true) << "but the next read asks the store again";
}

TEST_F(AdminChecksTest, FailuresAreNotKept) {
  auto failing = []() -> Result<bool> { return Fail(Errorf("connection refused")); };
  auto r = checks_.Get("p1", "u1", failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "connection refused");
  EXPECT_EQ(checks_.Get("p1", "u1", Loader(true)), true);
}

TEST(AdminChecksCachesTest, TheCachesSweepDropsExpiredAnswers) {
  auto clock = std::make_shared<FakeClock>();
  Caches caches(clock, 1h);
  int loads = 0;
  auto load = [&]() -> Result<bool> {
    ++loads;
    return true;
  };
  ASSERT_EQ(caches.admin_checks.Get("p1", "u1", load), true);
  clock->Advance(kItemLifetime + 1s);
  caches.Sweep();
  EXPECT_EQ(caches.admin_checks.Get("p1", "u1", load), true);
  EXPECT_EQ(loads, 2);
}

// The user and role writers announce through the drops of their caches: both forget the project's answers, even
// when the Redis entry they remove is not there.
using AdminChecksDropTest = testing::CacheFixture;

TEST_F(AdminChecksDropTest, UserAndRoleCacheDropsForgetTheProjectsAnswers) {
  int loads = 0;
  auto load = [&]() -> Result<bool> {
    ++loads;
    return false;
  };
  ASSERT_EQ(Local().admin_checks.Get(project_, "u1", load), false);
  ASSERT_EQ(Local().admin_checks.Get(project_, "u1", load), false);
  ASSERT_EQ(loads, 1);
  ASSERT_TRUE(user::TriggerDelete(ctx_, Local(), Cli(), project_, "u1"));  // no Redis entry: nothing to drop there
  ASSERT_EQ(Local().admin_checks.Get(project_, "u1", load), false);
  EXPECT_EQ(loads, 2) << "a user write is seen by the next check";
  ASSERT_TRUE(role::TriggerDelete(ctx_, Local(), Cli(), project_, "r1"));
  ASSERT_EQ(Local().admin_checks.Get(project_, "u1", load), false);
  EXPECT_EQ(loads, 3) << "a role write is seen by the next check";
}

}  // namespace
}  // namespace core::cache
