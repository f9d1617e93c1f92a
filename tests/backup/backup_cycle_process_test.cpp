// The start-up of the backup plans in the real process when the deployment's project list cannot be read (no
// project-management service is registered): the start goes on, the signals are answered, and a stop ends the
// process normally while the list is still being asked for.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>

#include "support/process.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

TEST(BackupCycleProcessTest, AnUnreadableProjectListNeitherHoldsTheStartNorTheStop) {
  TempDir dir;
  const int http = FreePort();
  const int grpc = FreePort();
  const std::string name = "core-bk6-" + std::to_string(http);
  const std::string config =
      dir.Write("config.yaml", fmt::format(R"(App:
  ServerName: "{}"
  RunMode: test
  Log: {{Level: 4, Format: text, Output: stdout}}
  Etcd: {{Endpoints: ["{}"], DialTimeout: 5}}
  EtcdConfig: /core-test/config/
  JWTAuth: {{Enable: true, SigningMethod: HS512, SigningKey: test-signing-key, Expired: 3600, RedisPrefix: "jwt:"}}
  Redis: {{Addrs: ["{}"]}}
  Server:
    HTTP: {{Host: 127.0.0.1, Port: {}, Timeout: 30}}
    GRPC: {{Host: 127.0.0.1, Port: {}, Timeout: 30}}
  Root: {{UserName: root}}
  MQ: {{MQType: MQTT, MQTT: {{Host: "{}", Port: {}, ClientIdPrefix: corebk6}}}}
  Gorm: {{DBType: sqlite3, Sqlite3: {{Path: "{}/db/core.db"}}}}
Backup: {}/backup
)",
                                           name, Env("CORE_TEST_ETCD_ENDPOINT", "http://127.0.0.1:52379"),
                                           Env("CORE_TEST_REDIS_ADDR", "127.0.0.1:56379"), http, grpc,
                                           Env("CORE_TEST_MQTT_HOST", "127.0.0.1"), Env("CORE_TEST_MQTT_PORT", "51883"),
                                           dir.path(), dir.path()));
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

}  // namespace
}  // namespace core::testing
