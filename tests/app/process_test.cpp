// The process as a supervisor sees it: exit statuses, the start line, the configuration print.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "support/process.h"

namespace core::testing {
namespace {

bool BeginsWithLocalDateTime(const std::string& s) {
  static const std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_search(s, re);
}

TEST(ProcessTest, ConfigurationFailuresExitOne) {
  TempDir dir;
  struct Case {
    std::string path;
  } cases[] = {{"/nonexistent.yaml"},
               {dir.Write("a.toml", "[App]\nServerName=\"x\"\n")},
               {dir.Write("a.yml", "App:\n  ServerName: x\n")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CoreProcess p;
    p.Start({"-c", c.path});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_TRUE(BeginsWithLocalDateTime(p.Stderr())) << p.Stderr();
    EXPECT_NE(p.Stderr().find("config local load err, "), std::string::npos) << p.Stderr();
  }
}

TEST(ProcessTest, UnknownOptionExitsNonZero) {
  CoreProcess p;
  p.Start({"--bogus"});
  auto rc = p.Wait();
  ASSERT_TRUE(rc);
  EXPECT_NE(*rc, 0);
}

TEST(ProcessTest, AliasAndNameLoadTheSameFile) {
  for (const char* opt : {"-c", "--conf"}) {
    CoreProcess p;
    p.Start({opt, "/nonexistent-alias.yaml"});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Stderr().find("/nonexistent-alias.yaml"), std::string::npos);
  }
}

TEST(ProcessTest, PrintConfigShowsDecodedValuesAndMasksSecrets) {
  TempDir dir;
  auto cfg = dir.Write("cfg.yaml", "App:\n  PrintConfig: true\n  Redis:\n    Password: hunter2-long\n");
  CoreProcess p;
  // The start stops later in the wiring (no servers configured here); the print happens before that.
  p.Start({"-c", cfg}, {"App.ServerName=ENC(Y29yZQ==)"});
  ASSERT_TRUE(p.WaitForOutput("\"Warningkind\""));
  p.Signal(SIGTERM);
  p.Wait();
  auto out = p.Stdout();
  EXPECT_NE(out.find("\"ServerName\": \"core\""), std::string::npos) << out.substr(0, 400);
  EXPECT_NE(out.find("\"Version\": \"4.0\""), std::string::npos);
  EXPECT_EQ(out.find("hunter2-long"), std::string::npos);
  EXPECT_EQ(p.Stderr().find("hunter2-long"), std::string::npos);
  EXPECT_NE(out.find("\"Password\": \"******\""), std::string::npos);
}

TEST(ProcessTest, EnvironmentWinsAndKeysMatchInAnyCase) {
  TempDir dir;
  auto cfg = dir.Write("cfg.yaml", "App:\n  PrintConfig: true\n  serverName: from-file\n  RUNMODE: test\n");
  CoreProcess p;
  p.Start({"-c", cfg}, {"App.SERVERNAME=from-env"});
  ASSERT_TRUE(p.WaitForOutput("\"Warningkind\""));
  p.Signal(SIGTERM);
  p.Wait();
  EXPECT_NE(p.Stdout().find("\"ServerName\": \"from-env\""), std::string::npos);
  EXPECT_NE(p.Stdout().find("\"RunMode\": \"test\""), std::string::npos);
}

TEST(ProcessTest, StartLineIsOnStandardError) {
  TempDir dir;
  auto cfg = dir.Write("cfg.yaml", "App:\n  RunMode: debug\n");
  CoreProcess p;
  p.Start({"-c", cfg});
  ASSERT_TRUE(p.WaitForOutput("服务启动"));
  p.Signal(SIGTERM);
  p.Wait();
  EXPECT_NE(p.Stderr().find("服务启动，运行模式：debug，版本号：v"), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("进程号：" + std::to_string(p.pid())), std::string::npos);
}

}  // namespace
}  // namespace core::testing
