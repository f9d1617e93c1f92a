#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/log/log.h"
#include "support/process.h"

namespace core::log {
namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class LogFileTest : public ::testing::Test {
 protected:
  Options FileOptions(uint64_t level, const std::string& format) {
    Options o;
    o.level = level;
    o.format = format;
    o.output = "file";
    o.output_file = path_;
    o.service_name = "core";
    return o;
  }
  void TearDown() override {
    Options o;
    o.output = "stderr";
    ASSERT_TRUE(InitLogger(o));
  }
  core::testing::TempDir dir_;
  std::string path_ = dir_.path() + "/logs/core.log";
};

TEST_F(LogFileTest, LevelMapping) {
  struct Case {
    uint64_t level;
    bool debug, info, warn, error;
  } cases[] = {{5, true, true, true, true},   {4, false, true, true, true},  {6, false, true, true, true},
               {3, false, false, true, true}, {2, false, false, false, true}, {0, false, false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ASSERT_TRUE(InitLogger(FileOptions(c.level, "json")));
    EXPECT_EQ(Logger::Enabled(Level::kDebug), c.debug);
    EXPECT_EQ(Logger::Enabled(Level::kInfo), c.info);
    EXPECT_EQ(Logger::Enabled(Level::kWarn), c.warn);
    EXPECT_EQ(Logger::Enabled(Level::kError), c.error);
  }
}

TEST_F(LogFileTest, JsonLinesCarryContextFieldsInOrder) {
  ASSERT_TRUE(InitLogger(FileOptions(4, "json")));
  Ctx ctx;
  ctx.project_id = "p1";
  ctx.module = "m";
  ctx.trace_id = "t-1";
  WithContext(ctx).Info("你好 {}", 1);
  Errorf("ignored");
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["msg"], "你好 1");
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_TRUE(j.contains("time"));
  // Field order is part of the format: time, level, msg, then the context's fields.
  const std::string& l = lines[0];
  auto pos = [&](const char* k) { return l.find(std::string("\"") + k + "\":"); };
  EXPECT_LT(pos("time"), pos("level"));
  EXPECT_LT(pos("msg"), pos("trace_id"));
  EXPECT_LT(pos("trace_id"), pos("logType"));
  EXPECT_LT(pos("logType"), pos("service"));
  EXPECT_LT(pos("service"), pos("module"));
  EXPECT_LT(pos("module"), pos("projectId"));
  EXPECT_EQ(j["logType"], "__syslog__");
  EXPECT_EQ(j["service"], "core");
}

TEST_F(LogFileTest, CapitalJsonGivesTextLines) {
  ASSERT_TRUE(InitLogger(FileOptions(4, "JSON")));
  Info("plain text");
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"plain text\""), std::string::npos) << lines[0];
}

TEST_F(LogFileTest, RotatesIntoGzipNamedWithUtcTime) {
  auto o = FileOptions(4, "json");
  o.rotation_size_mb = 1;
  ASSERT_TRUE(InitLogger(o));
  std::string payload(1000, 'x');
  for (int i = 0; i < 1500; ++i) Info("{}", payload);
  std::vector<std::string> gz;
  for (auto& e : std::filesystem::directory_iterator(dir_.path() + "/logs")) {
    auto name = e.path().filename().string();
    if (name.ends_with(".gz")) gz.push_back(name);
  }
  ASSERT_EQ(gz.size(), 1u);
  // core-YYYY-MM-DDThh-mm-ss.mmm.log.gz
  EXPECT_EQ(gz[0].rfind("core-20", 0), 0u) << gz[0];
  EXPECT_TRUE(gz[0].ends_with(".log.gz")) << gz[0];
  EXPECT_LT(std::filesystem::file_size(path_), 1024u * 1024u);
}

TEST_F(LogFileTest, RotationCountKeepsNewest) {
  auto o = FileOptions(4, "json");
  o.rotation_size_mb = 1;
  o.rotation_count = 1;
  ASSERT_TRUE(InitLogger(o));
  std::string payload(1000, 'y');
  for (int i = 0; i < 3500; ++i) Info("{}", payload);
  int gz = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path() + "/logs"))
    if (e.path().string().ends_with(".gz")) ++gz;
  EXPECT_EQ(gz, 1);
}

TEST(LoggerTest, OutputFileWithoutNameGoesToStdout) {
  Options o;
  o.output = "file";
  EXPECT_TRUE(InitLogger(o));
  Options back;
  back.output = "stderr";
  EXPECT_TRUE(InitLogger(back));
}

}  // namespace
}  // namespace core::log
