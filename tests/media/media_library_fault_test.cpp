// The media library while its log database is stopped: the files are the operation's result, so uploads and new
// folders still answer as they would and are on disk; only their log entries are lost (and said so in the log).
#include <gtest/gtest.h>

#include "library_fixture.h"
#include "media/media_library_chunk.h"
#include "sql/private_server.h"

namespace core::media {
namespace {

using namespace testing;

TEST(MediaLibraryFaultTest, AStoppedLogDatabaseLeavesTheFileOperationsWorking) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 4;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  LibraryServer s;
  ASSERT_NO_FATAL_FAILURE(s.Build(opened->client));
  const std::string p = core::testing::RandomName("t_");
  ASSERT_EQ(s.Upload(p, "u1", "/core/mediaLibrary/upload", "before.png", "b").status, 200);
  ASSERT_EQ(s.Diffs(p, "媒体库上传文件").size(), 1u);

  ASSERT_EQ(pg.Stop(), 0);
  auto up = s.Upload(p, "u1", "/core/mediaLibrary/upload?action=rename", "before.png", "during");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.Doc()["url"], "/core/fileServer/mediaLibrary/" + p + "/before_1.png");
  EXPECT_EQ(ReadText(s.ProjectDir(p) / "before_1.png"), "during");
  auto mk = s.Call(p, "u1", "POST", "/core/mediaLibrary/mkdir", R"({"catalog":"","dirName":"during"})");
  EXPECT_EQ(mk.status, 200) << mk.body;
  EXPECT_TRUE(fs::is_directory(s.ProjectDir(p) / "during"));
  // A refusal keeps its own answer, and the listings never needed the database.
  auto clash = s.Upload(p, "u1", "/core/mediaLibrary/upload", "before.png", "x");
  EXPECT_EQ(CodeOf(clash), kCodeLibUploadFailed) << clash.body;
  auto top = s.Call(p, "u1", "GET", "/core/mediaLibrary?catalog=");
  EXPECT_EQ(top.status, 200) << top.body;
  EXPECT_EQ(Names(s.Call(p, "u1", "GET", "/core/mediaLibrary/find?name=before")),
            (std::vector<std::string>{"before.png", "before_1.png"}));

  ASSERT_EQ(pg.Resume(), 0);
  // Once the server is back the entries are written again (the first call may meet a connection the stop cut).
  for (int i = 0; i < 5 && s.Diffs(p, "媒体库新建目录").empty(); ++i) {
    (void)s.Call(p, "u1", "POST", "/core/mediaLibrary/mkdir", R"({"catalog":"","dirName":"after"})");
  }
  EXPECT_FALSE(s.Diffs(p, "媒体库新建目录").empty());
  EXPECT_TRUE(fs::is_directory(s.ProjectDir(p) / "after"));
  (void)opened->client->DropDB(Ctx{}, p);
  opened->cleanup();
}

TEST(MediaLibraryFaultTest, AChunkWhoseRowCannotBeStoredIsRefusedAndSentAgain) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 4;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  LibraryServer s;
  ASSERT_NO_FATAL_FAILURE(s.Build(opened->client));
  const std::string p = core::testing::RandomName("t_");
  auto prepare = [&] {
    return s.Form(p, "u1", "/core/mediaLibrary/prepare", {{"fileSize", "8"}, {"contentHash", "hh"}, {"catalog", ""}});
  };
  auto chunk = [&](int index, const std::string& bytes) {
    return s.Form(p, "u1", "/core/mediaLibrary/uploadChunk",
                  {{"fileHash", "hh"}, {"chunkName", "f.bin_" + std::to_string(index)}, {"chunkNum", "2"},
                   {"start", std::to_string(index * 4)}, {"end", std::to_string(index * 4 + 4)}, {"total", "8"},
                   {"index", std::to_string(index)}, {"fileName", "f.bin"}},
                  "chunk", "blob", bytes);
  };
  ASSERT_EQ(s.Call(p, "u1", "GET", "/core/mediaLibrary?catalog=").status, 200);  // makes the project folder
  ASSERT_EQ(prepare().status, 200);
  ASSERT_EQ(chunk(0, "abcd").body, "true");

  ASSERT_EQ(pg.Stop(), 0);
  auto refused = chunk(1, "efgh");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(CodeOf(refused), kCodeChunkWrite) << refused.body;
  EXPECT_EQ(prepare().Doc()["uploaded"], false);

  ASSERT_EQ(pg.Resume(), 0);
  Reply again;
  for (int i = 0; i < 5 && again.body != "true"; ++i) again = chunk(1, "efgh");
  EXPECT_EQ(again.body, "true");
  auto done = prepare();
  EXPECT_EQ(done.Doc()["uploaded"], true) << done.body;
  EXPECT_EQ(ReadText(s.ProjectDir(p) / "f.bin"), "abcdefgh");
  (void)opened->client->DropDB(Ctx{}, p);
  opened->cleanup();
}

}  // namespace
}  // namespace core::media
