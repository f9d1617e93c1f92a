// The start-up of the backup plans in the real process when the deployment's project list cannot be read (no
// project-management service is registered): the start goes on, the signals are answered, and a stop ends the
// process normally while the list is still being asked for.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <thread>

#include "support/core_config.h"
#include "support/process.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

// A core on SQLite under `dir`; `api` is the platform client's section (empty: none).
std::string BackupCycleConfig(TempDir& dir, int http, int grpc, const std::string& api) {
  return CoreConfig("core-bk6-" + std::to_string(http), http, grpc)
      .Merge(api, "App")
      .Set("App.MQ.MQTT.ClientIdPrefix", "corebk6")
      .SqliteIn(dir.path())
      .Set("Backup", dir.path() + "/backup")
      .Write(dir);
}

// With the platform's credentials the project list comes from the project-management service, which is not deployed
// here: the list cannot be read.
TEST(BackupCycleProcessTest, AnUnreadableProjectListNeitherHoldsTheStartNorTheStop) {
  TempDir dir;
  const int http = FreePort();
  const int grpc = FreePort();
  const std::string config =
      BackupCycleConfig(dir, http, grpc, "  API: {type: tenant, ak: probe-ak, sk: probe-sk}");
  CoreProcess p;
  p.Start({"-c", config});
  ASSERT_TRUE(p.WaitForPort(http)) << p.Stdout() << p.Stderr();
  ASSERT_TRUE(p.WaitForOutput("初始化周期备份定时任务失败:")) << p.Stdout();
  EXPECT_NE(p.Stdout().find("查询项目错误,"), std::string::npos);

  // The signal loop runs: the start did not wait for the list.
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForOutput("接收到信号[hangup]", 10s)) << p.Stdout();
  p.Signal(SIGTERM);
  auto rc = p.Wait(15s);
  EXPECT_EQ(rc.value_or(-1), 0) << p.Stdout();
  EXPECT_NE(p.Stdout().find("服务退出"), std::string::npos);
}

// Without the platform's credentials there is no project management to ask: the plans are read for the projects
// registered here, and nothing is logged as an error.
TEST(BackupCycleProcessTest, WithoutProjectManagementThePlansServeTheProjectsRegisteredHere) {
  TempDir dir;
  const int http = FreePort();
  const int grpc = FreePort();
  CoreProcess p;
  p.Start({"-c", BackupCycleConfig(dir, http, grpc, "")});
  ASSERT_TRUE(p.WaitForPort(http)) << p.Stdout() << p.Stderr();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(p.Stdout().find("查询项目错误"), std::string::npos) << p.Stdout();
  EXPECT_EQ(p.Stdout().find("初始化周期备份定时任务失败"), std::string::npos) << p.Stdout();
  EXPECT_EQ(p.Stdout().find("level=ERROR"), std::string::npos) << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(15s).value_or(-1), 0) << p.Stdout();
}

}  // namespace
}  // namespace core::testing
