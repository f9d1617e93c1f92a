// Dashboard creations and deletions while the binary's broker (one of the test's own) is killed or stalled: the
// write answers in bounded time, the change and its change-log entry are stored, and the process keeps serving.
#include <gtest/gtest.h>

#include "dashboard_core.h"
#include "support/private_mosquitto.h"

namespace core::dashboard::testing {
namespace {

TEST(DashboardBrokerTest, AStoppedOrStalledBrokerNeverHoldsOrFailsTheWrite) {
  ASSERT_NE(SharedRedis(), nullptr);
  core::testing::PrivateMosquitto broker;
  ASSERT_TRUE(broker.Start("dashbroker"));
  DashboardCore core;
  std::string why;
  ASSERT_TRUE(core.Start(broker.port(), &why)) << why;
  const std::string project = core::testing::RandomName("dashmq_");
  const std::string root = core.Register(project);

  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const Step steps[] = {{"stalled", [&] { broker.Stall(); }}, {"killed", [&] { broker.Kill(); }}};
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const std::string name = "page" + std::to_string(++n);
    const auto start = std::chrono::steady_clock::now();
    auto r = core.Http("POST", "/core/dashboard", project, root, Json{{"name", name}}.dump());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_LT(took, 10s);
    const std::string id = r.body.value("InsertedID", "");
    EXPECT_EQ(Rows(project, "dashboard", Json{{"id", id}}).size(), 1u);
    EXPECT_EQ(Rows(project, "log", Json{{"dashboard", id}, {"type", "新增画面"}}).size(), 1u);

    // A deletion is announced too: it answers in bounded time, and the page is gone with its entry written.
    auto extra = core.Http("POST", "/core/dashboard", project, root, Json{{"name", name + "-gone"}}.dump());
    ASSERT_EQ(extra.status, 200) << extra.text;
    const std::string gone = extra.body.value("InsertedID", "");
    const auto del_start = std::chrono::steady_clock::now();
    auto del = core.Http("DELETE", "/core/dashboard/" + gone, project, root);
    EXPECT_LT(std::chrono::steady_clock::now() - del_start, 10s);
    ASSERT_EQ(del.status, 200) << del.text;
    EXPECT_TRUE(Rows(project, "dashboard", Json{{"id", gone}}).empty());
    EXPECT_EQ(Rows(project, "log", Json{{"dashboard", gone}, {"type", "删除画面"}}).size(), 1u);
  }
  EXPECT_TRUE(core.process().Running());
  auto again = core.Http("PATCH", "/core/dashboard/" + Rows(project, "dashboard")[0]["id"].get<std::string>(),
                         project, root, Json{{"remark", "still here"}}.dump());
  EXPECT_EQ(again.status, 200) << again.text;
  DropProject(project);
}

}  // namespace
}  // namespace core::dashboard::testing
