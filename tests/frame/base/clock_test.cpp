// A component handed no clock stops the process where it is built, with a line naming it, instead of reading the
// time through a null pointer later.
#include <gtest/gtest.h>

#include "frame/base/clock.h"

namespace core {
namespace {

TEST(RequireClock, AHandedClockPassesThroughUnchanged) {
  auto clock = std::make_shared<FakeClock>();
  EXPECT_EQ(RequireClock(clock, "a::B").get(), clock.get());
  Clock* raw = clock.get();
  EXPECT_EQ(RequireClock(raw, "a::B"), raw);
}

TEST(RequireClockDeathTest, NoClockEndsTheProcessNamingTheComponent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)RequireClock(std::shared_ptr<Clock>(), "tabledata::TableDataWriter"),
               "tabledata::TableDataWriter was built without a clock");
  EXPECT_DEATH((void)RequireClock(static_cast<Clock*>(nullptr), "flow::Triggers"),
               "flow::Triggers was built without a clock");
}

}  // namespace
}  // namespace core
