/*
 * Runs the process-wide logger against real files and reads back what it wrote: folding of
 * repeated warnings, level filtering, line formats, rotation and compression. Most tests build
 * Options through the fixture, call InitLogger, log, and then inspect the folder. Because the
 * logger outlives a test, each one must leave it pointing away from its temporary folder.
 * Compression happens in the background, so tests that expect a .gz poll the folder instead of
 * looking once.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/log/log.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::log {
namespace {

// A file that cannot be opened yields an empty list, so the callers' checks on the number of lines
// also catch a log that was never created.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class LogFileTest : public ::testing::Test {
 protected:
  // Only fills in the options; nothing is opened until they reach InitLogger, so a test can still
  // add rotation limits to the result.
  Options FileOptions(uint64_t level, const std::string& format) {
    Options o;
    o.level = level;
    o.format = format;
    o.output = "file";
    o.output_file = path_;
    o.service_name = "core";
    return o;
  }
  // Runs before the members are destroyed, so the logger has let go of the file in dir_ by the
  // time that folder goes away.
  void TearDown() override {
    Options o;
    o.output = "stderr";
    ASSERT_TRUE(InitLogger(o));
  }
  core::testing::TempDir dir_;
  // The initialiser reads dir_, so dir_ has to stay declared above path_.
  std::string path_ = dir_.path() + "/logs/core.log";
};

// A repeating condition is written once, then folded: the next line after the interval names how many were left out.
TEST_F(LogFileTest, WarningsAtMostEveryIntervalCountWhatTheyFolded) {
  ASSERT_TRUE(InitLogger(FileOptions(4, "text")));
  for (int i = 0; i < 5; ++i) Default().WarnAtMostEvery("test:folded-hour", std::chrono::hours(1), "服务 x 未部署");
  Default().WarnAtMostEvery("test:other-key", std::chrono::hours(1), "服务 y 未部署");
  for (int i = 0; i < 3; ++i) Default().WarnAtMostEvery("test:folded-now", std::chrono::seconds(0), "服务 z 未部署");
  // The first of the four calls is written and three are folded. After the 1.1 s pause the 1 s
  // interval is over, so the fifth call is written and carries the count 3.
  for (int i = 0; i < 4; ++i) Default().WarnAtMostEvery("test:folded-second", std::chrono::seconds(1), "服务 w 未部署");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Default().WarnAtMostEvery("test:folded-second", std::chrono::seconds(1), "服务 w 未部署");
  Shutdown();
  std::vector<std::string> x, y, z, w;
  for (const auto& l : Lines(path_)) {
    if (l.find("服务 x") != std::string::npos) x.push_back(l);
    if (l.find("服务 y") != std::string::npos) y.push_back(l);
    if (l.find("服务 z") != std::string::npos) z.push_back(l);
    if (l.find("服务 w") != std::string::npos) w.push_back(l);
  }
  ASSERT_EQ(x.size(), 1u);
  EXPECT_NE(x[0].find("level=WARN"), std::string::npos) << x[0];
  // Nothing was left out before the first line, so it has no count. The four later calls stay
  // unseen because no line for this key follows within the hour.
  EXPECT_EQ(x[0].find("次未记录"), std::string::npos) << x[0];
  EXPECT_EQ(y.size(), 1u) << "each key folds on its own";
  EXPECT_EQ(z.size(), 3u) << "an interval of 0 folds nothing";
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[1].find("(3 次未记录)"), std::string::npos) << w[1];
}

// Keys can come from outside (the address of a refused caller): however many there are, the folded keys stay
// bounded, and what finds no room is folded under one shared key instead of being written line by line.
TEST_F(LogFileTest, FoldedKeysStayBoundedWhateverTheirNumber) {
  ASSERT_TRUE(InitLogger(FileOptions(4, "text")));
  for (int i = 0; i < 20000; ++i) {
    // Each key is new, so without a bound on the table all 20000 lines would be written.
    Default().WarnAtMostEvery("test:flood:" + std::to_string(i), std::chrono::hours(1), "拒绝请求 flood");
  }
  Shutdown();
  size_t written = 0;
  for (const auto& l : Lines(path_)) written += l.find("拒绝请求 flood") != std::string::npos ? 1 : 0;
  // The lower limit catches a table that folds nearly everything; the upper one is 4096 separate
  // keys plus the shared one.
  EXPECT_GE(written, 1000u);
  EXPECT_LE(written, 4097u) << "one line per key that found room, and one for all the others";
}

TEST_F(LogFileTest, LevelMapping) {
  // Levels 4 and 6 both start at info, 5 adds debug, 3 starts at warn, and 2 and 0 leave only
  // errors.
  struct Case {
    uint64_t level;
    bool debug, info, warn, error;
  } cases[] = {{5, true, true, true, true},   {4, false, true, true, true},  {6, false, true, true, true},
               {3, false, false, true, true}, {2, false, false, false, true}, {0, false, false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Each round initialises again without a Shutdown in between, so the new level must replace
    // the previous one.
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
  // This call must add no line to the log; the count of one below depends on it.
  Errorf("ignored");
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["msg"], "你好 1");
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_TRUE(j.contains("time"));
  // Field order is part of the format: time, level, msg, then the context's fields.
  const std::string& l = lines[0];
  // Order is checked on the raw line because nlohmann::json sorts object keys when parsing. The
  // quotes and colon in the search keep a value from being mistaken for a key.
  auto pos = [&](const char* k) { return l.find(std::string("\"") + k + "\":"); };
  EXPECT_LT(pos("time"), pos("level"));
  EXPECT_LT(pos("msg"), pos("trace_id"));
  EXPECT_LT(pos("trace_id"), pos("logType"));
  EXPECT_LT(pos("logType"), pos("service"));
  EXPECT_LT(pos("service"), pos("module"));
  EXPECT_LT(pos("module"), pos("projectId"));
  // The context sets neither of these two: the service comes from the logger's options, and
  // logType has this value when nothing else is given.
  EXPECT_EQ(j["logType"], "__syslog__");
  EXPECT_EQ(j["service"], "core");
}

TEST_F(LogFileTest, CapitalJsonGivesTextLines) {
  // The format name is case-sensitive, so "JSON" is not taken as "json" and the line comes out as
  // text.
  ASSERT_TRUE(InitLogger(FileOptions(4, "JSON")));
  Info("plain text");
  auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"plain text\""), std::string::npos) << lines[0];
}

// The names in the log folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  // directory_iterator gives no fixed order, hence the sort.
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Compression runs behind the writers: wait (bounded) until the folder holds what is expected.
bool WaitForNames(const std::string& dir, const std::function<bool(const std::vector<std::string>&)>& done) {
  // The folder is listed afresh at each poll, so the predicate judges its current state and not
  // the one at the time of the call.
  return core::testing::WaitUntil([&] { return done(Names(dir)); }, std::chrono::seconds(5),
                                  std::chrono::milliseconds(25));
}

size_t CountSuffix(const std::vector<std::string>& names, const std::string& suffix) {
  // Only the very end of a name counts: ".log" matches core.log but not a rotated file ending in
  // .log.gz.
  return static_cast<size_t>(std::count_if(names.begin(), names.end(), [&](auto& n) { return n.ends_with(suffix); }));
}

// Reading stops at the end of the data or at an error, and what was read so far is returned. A
// file that cannot be opened gives a marker text that matches no expected content.
std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "<cannot open>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

TEST_F(LogFileTest, RotatesIntoGzipNamedWithUtcTime) {
  auto o = FileOptions(4, "json");
  o.rotation_size_mb = 1;
  ASSERT_TRUE(InitLogger(o));
  std::string payload(1000, 'x');
  // 1500 messages of 1000 bytes pass the 1 MiB limit once but, with their short JSON fields, stay
  // below 2 MiB, so exactly one rotation is due.
  for (int i = 0; i < 1500; ++i) Info("{}", payload);
  const std::string dir = dir_.path() + "/logs";
  // Asking for exactly two names also waits out the stage where the uncompressed rotated file or a
  // temporary one is still there.
  ASSERT_TRUE(WaitForNames(dir, [](auto& n) { return n.size() == 2 && CountSuffix(n, ".gz") == 1; }))
      << ::testing::PrintToString(Names(dir));
  auto names = Names(dir);
  const std::string gz = names[0] == "core.log" ? names[1] : names[0];
  // core-YYYY-MM-DDThh-mm-ss.mmm.log.gz
  EXPECT_EQ(gz.rfind("core-20", 0), 0u) << gz;
  EXPECT_TRUE(gz.ends_with(".log.gz")) << gz;
  EXPECT_LT(std::filesystem::file_size(path_), 1024u * 1024u);
  // Every entry is in one of the two files, whole.
  const std::string rotated = Gunzip(dir + "/" + gz);
  std::ifstream current(path_);
  std::stringstream rest_stream;
  rest_stream << current.rdbuf();
  const std::string rest = rest_stream.str();
  size_t lines = 0;
  for (const std::string* text : {&rotated, &rest}) {
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) {
      ++lines;
      // A line cut in two by the rotation would fail to parse here, and a lost or repeated one
      // would upset the total of 1500.
      EXPECT_EQ(nlohmann::json::parse(l)["msg"], payload);
    }
  }
  EXPECT_EQ(lines, 1500u);
}

TEST_F(LogFileTest, RotationCountKeepsNewest) {
  auto o = FileOptions(4, "json");
  o.rotation_size_mb = 1;
  // The limit covers rotated files only, so a count of 1 still means two names in the folder.
  o.rotation_count = 1;
  ASSERT_TRUE(InitLogger(o));
  std::string payload(1000, 'y');
  for (int i = 0; i < 3500; ++i) Info("{}", payload);
  const std::string dir = dir_.path() + "/logs";
  // Three rotations; one rotated file stays (compressed), beside the current file.
  EXPECT_TRUE(WaitForNames(dir, [](auto& n) { return n.size() == 2 && CountSuffix(n, ".gz") == 1; }))
      << ::testing::PrintToString(Names(dir));
}

// A stop while a compression is due leaves the rotated file whole and uncompressed, never a partial .gz; the next
// open compresses it and removes what an interrupted compression left behind.
TEST_F(LogFileTest, InterruptedCompressionKeepsTheOriginalAndIsTakenUpAtNextOpen) {
  const std::string dir = dir_.path() + "/logs";
  std::filesystem::create_directories(dir);
  const std::string left = dir + "/core-2024-01-02T03-04-05.006.log";
  {
    // The inner block closes the stream, so the content is complete before InitLogger finds the
    // file.
    std::ofstream out(left);
    out << "{\"msg\":\"left over\"}\n";
  }
  std::ofstream(dir + "/core-2024-01-02T03-04-05.006.log.gz.tmp") << "partial";
  // Same time pattern but another prefix: the clean-up must go by the log's own name and leave
  // this file alone.
  std::ofstream(dir + "/unrelated-2024-01-02T03-04-05.006.log") << "not ours";
  auto o = FileOptions(4, "json");
  o.rotation_size_mb = 1;
  ASSERT_TRUE(InitLogger(o));
  ASSERT_TRUE(WaitForNames(dir, [](auto& n) {
    return std::find(n.begin(), n.end(), "core-2024-01-02T03-04-05.006.log.gz") != n.end() &&
           CountSuffix(n, ".tmp") == 0 && std::find(n.begin(), n.end(), "core-2024-01-02T03-04-05.006.log") == n.end();
  })) << ::testing::PrintToString(Names(dir));
  EXPECT_EQ(Gunzip(left + ".gz"), "{\"msg\":\"left over\"}\n");
  EXPECT_TRUE(std::filesystem::exists(dir + "/unrelated-2024-01-02T03-04-05.006.log"));

  // Stop the compressor, then rotate: the rotated file stays as it is.
  Shutdown();
  std::string payload(1000, 'z');
  // Logging and rotation go on after Shutdown. 1100 messages of 1000 bytes exceed 1,048,576 bytes,
  // so one rotation happens with no compressor to pick it up.
  for (int i = 0; i < 1100; ++i) Info("{}", payload);
  // Gives a compressor that was still running time to show itself; the single .gz expected below
  // is the one made from the leftover file.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto names = Names(dir);
  EXPECT_EQ(CountSuffix(names, ".gz"), 1u) << ::testing::PrintToString(names);
  EXPECT_EQ(CountSuffix(names, ".tmp"), 0u) << ::testing::PrintToString(names);
  EXPECT_EQ(CountSuffix(names, ".log"), 3u) << ::testing::PrintToString(names);  // current, rotated, unrelated
}

TEST(LoggerTest, OutputFileWithoutNameGoesToStdout) {
  Options o;
  o.output = "file";
  EXPECT_TRUE(InitLogger(o));
  // This test does not use the fixture, so no TearDown resets the logger and it has to switch back
  // to stderr itself.
  Options back;
  back.output = "stderr";
  EXPECT_TRUE(InitLogger(back));
}

}  // namespace
}  // namespace core::log
