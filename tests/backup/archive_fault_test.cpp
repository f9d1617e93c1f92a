// An archive upload while a PostgreSQL server of the test's own is stopped: the row cannot be written, so the
// upload fails and leaves no folder; once the server is back the same archive is taken.
#include <gtest/gtest.h>

#include "backup/backup_fixture.h"
#include "entity/helpers/store_fixture.h"
#include "media/zip_writer.h"
#include "sql/private_server.h"

namespace core::backup {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string Archive() {
  std::string out;
  media::ZipWriter zw([&](std::string_view d) {
    out.append(d);
    return Ok();
  });
  EXPECT_TRUE(zw.Begin("log.json"));
  EXPECT_TRUE(zw.Write(R"({"id":"f1","name":"备份","status":"succeed","type":"export"})"));
  EXPECT_TRUE(zw.Begin("mongo/user.json"));
  EXPECT_TRUE(zw.Write(std::string(1 << 20, 'u')));
  EXPECT_TRUE(zw.Close());
  return out;
}

size_t Folders(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_directory() ? 1 : 0;
  return n;
}

TEST(ArchiveFaultTest, StoppedDatabaseFailsTheUploadWithoutAFolderUntilItIsBack) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 4;
  auto opened = sql::NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  TempDir dir;
  const std::string root = (dir.path / "backup").string();
  const std::string project = core::testing::RandomName("t_");
  // The caller is the configured root user: the guard needs no store to let him in, so the route's own answers
  // to the outage show.
  testing::Served s(opened->client, nullptr, nullptr, project, root, ModuleSources{}, ExportConf{}, "u1");
  ASSERT_EQ(s.Call("GET", "/core/backup").status, 200);

  const std::string boundary = "bNdRy";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.zip\"\r\n\r\n" + Archive() +
                           "\r\n--" + boundary + "--\r\n";
  const std::vector<std::pair<std::string, std::string>> form = {
      {"Content-Type", "multipart/form-data; boundary=" + boundary}};

  ASSERT_EQ(pg.Stop(), 0);
  auto failed = s.Call("POST", "/core/backup/upload", body, form);
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_EQ(failed.Doc().value("code", 0), 120240004) << failed.body;
  EXPECT_NE(failed.Doc().value("detail", "").find("将日志存入mongo错误"), std::string::npos) << failed.body;
  EXPECT_EQ(Folders(fs::path(root) / project), 0u) << "the unpacked folder is removed";

  ASSERT_EQ(pg.Resume(), 0);
  auto again = s.Call("POST", "/core/backup/upload", body, form);
  for (int i = 0; i < 3 && again.status != 200; ++i) again = s.Call("POST", "/core/backup/upload", body, form);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(fs::exists(fs::path(root) / project / "f1" / "mongo" / "user.json"));
  EXPECT_EQ(Folders(fs::path(root) / project), 1u);
  opened->cleanup();
}

}  // namespace
}  // namespace core::backup
