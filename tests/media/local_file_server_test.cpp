// The local file server on a scratch folder: the clash rules of fixed-name uploads, copies with free names, moves,
// listings, and archive extraction with its confinement and collected entry failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/local_file_server.h"
#include "media/path_rules.h"
#include "scratch.h"

namespace core::media {
namespace {

using namespace testing;

class LocalFileServerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeScratch(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  Result<std::string> Fixed(const std::string& name, std::string_view action, const std::string& content) {
    auto f = MemoryFile(content);
    return fs_.UploadFixed(ctx_, P("up"), name, action, *f);
  }
  Status Extract(const std::string& name, const std::string& bytes) {
    auto f = MemoryFile(bytes);
    return fs_.UploadCompressFile(ctx_, P("out"), name, *f, static_cast<int64_t>(bytes.size()));
  }

  Ctx ctx_;
  LocalHostFileServer fs_;
  fs::path dir_;
};

TEST(PathRules, SegmentsAndClientNames) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\r\nb", "x\x7f"}) EXPECT_FALSE(IsPlainSegment(bad)) << bad;
  EXPECT_FALSE(IsPlainSegment(std::string("a\0b", 3)));
  EXPECT_TRUE(IsPlainSegment("图标 v1.png"));
  struct Case {
    const char* sent;
    const char* stored;
  } cases[] = {{"Logo.PNG", "Logo.PNG"}, {"C:\\x\\a.png", "a.png"}, {"dir/a.png", "a.png"},
               {"../../a.png", ""},      {"a/../b.png", ""},       {"..", ""},
               {"dir/", ""}};
  for (const auto& c : cases) EXPECT_EQ(ClientFileName(c.sent), c.stored) << c.sent;
  EXPECT_EQ(JoinPath("/srv/files", "../x"), "/srv/x");
  EXPECT_FALSE(IsWithin("/srv/files", JoinPath("/srv/files", "../x")));
  EXPECT_FALSE(IsWithin("/srv/files", "/srv/filesX/a"));
  EXPECT_TRUE(IsWithin("files", "files/a/../b"));
  EXPECT_FALSE(IsStrictlyWithin("/srv/files", "/srv/files/."));
}

TEST_F(LocalFileServerTest, FixedUploadClashRules) {
  // A free name is stored whatever the action says, the empty one included.
  EXPECT_EQ(Fixed("Photo.PNG", "", "one").value(), "Photo.PNG");
  auto refused = Fixed("Photo.PNG", "keep", "two");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "文件创建失败,文件存在");
  EXPECT_EQ(ReadText(P("up/Photo.PNG")), "one");

  EXPECT_EQ(Fixed("Photo.PNG", kActionRename, "three").value(), "Photo_1.png");
  EXPECT_EQ(ReadText(P("up/Photo_1.png")), "three");
  WriteText(P("up/README"), "r");
  WriteText(P("up/README_1"), "r1");
  EXPECT_EQ(Fixed("README", kActionRename, "r2").value(), "README_2");

  EXPECT_EQ(Fixed("Photo.PNG", kActionAppend, "+more").value(), "Photo.PNG");
  EXPECT_EQ(ReadText(P("up/Photo.PNG")), "one+more");

  // cover replaces a folder of that name with the file.
  WriteText(P("up/held/inner.txt"), "x");
  EXPECT_EQ(Fixed("held", kActionCover, "file now").value(), "held");
  EXPECT_EQ(ReadText(P("up/held")), "file now");

  struct stat st {};
  ASSERT_EQ(::stat(P("up/Photo.PNG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u) << "stored files are never executable";
  // No temporary file stays behind.
  for (const auto& e : Tree(P("up"))) EXPECT_EQ(e.find(".upload-"), std::string::npos) << e;
}

TEST_F(LocalFileServerTest, FixedUploadRefusesNamesOutsideItsFolder) {
  for (const char* name : {"", ".", "../escape.txt", "a/../../escape.txt"}) {
    EXPECT_FALSE(Fixed(name, kActionCover, "x")) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
}

// A stream that breaks after its first bytes, as an upload cut off on its way.
class BrokenFile final : public File {
 public:
  Result<size_t> Read(char* buf, size_t cap) override {
    if (sent_) return Fail(Errorf("unexpected EOF"));
    sent_ = true;
    buf[0] = 'n';
    return size_t{1};
  }
  Status Close() override { return Ok(); }

 private:
  bool sent_ = false;
};

TEST_F(LocalFileServerTest, CoverThatFailsKeepsTheOldFile) {
  ASSERT_TRUE(Fixed("a.txt", "", "old content"));
  BrokenFile broken;
  auto r = fs_.UploadFixed(ctx_, P("up"), "a.txt", kActionCover, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadText(P("up/a.txt")), "old content");
  EXPECT_EQ(Tree(P("up")), std::vector<std::string>{"a.txt"});
}

TEST_F(LocalFileServerTest, CopyPicksFreeNames) {
  WriteText(P("src/icons/a.svg"), "svg");
  WriteText(P("src/x.kelc/k"), "k");
  WriteText(P("src/A.JPG"), "jpg");
  WriteText(P("src/a.b/f"), "f");
  fs::create_directories(P("dst"));
  struct Case {
    const char* from;
    const char* first;
    const char* second;
  } cases[] = {{"src/icons", "icons", "icons_1"},
               {"src/x.kelc", "x.kelc", "x_1.kelc"},
               {"src/A.JPG", "A.JPG", "A_1.jpg"},
               {"src/a.b", "a.b", "a.b_1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(fs_.CopyFile(ctx_, P(c.from), P("dst")).value(), c.first);
    EXPECT_EQ(fs_.CopyFile(ctx_, P(c.from), P("dst")).value(), c.second);
  }
  EXPECT_EQ(ReadText(P("dst/icons_1/a.svg")), "svg");
  // Into itself is refused; into the folder that holds it gives a sibling.
  EXPECT_EQ(fs_.CopyFile(ctx_, P("src/icons"), P("src/icons")).error().Text(), "目标文件夹不能是源文件夹的子文件夹");
  EXPECT_EQ(fs_.CopyFile(ctx_, P("src/icons"), P("src")).value(), "icons_1");
  EXPECT_EQ(fs_.CopyFile(ctx_, P("src/missing"), P("dst")).error().Text(), "要复制的文件不存在");
}

TEST_F(LocalFileServerTest, MovesListingsAndSmallOperations) {
  WriteText(P("d/b"), "2");
  WriteText(P("d/a"), "1");
  WriteText(P("d/B"), "3");
  fs::create_directory_symlink(P("d"), P("d/link"));
  EXPECT_EQ(fs_.MoveFile(ctx_, P("d/a"), P("d/b")).error().Text(), "同名称的文件已存在");
  EXPECT_EQ(fs_.RenameFile(ctx_, P("d/a"), P("d/b")).error().Text(), "同名称的文件已存在");
  EXPECT_EQ(ReadText(P("d/a")), "1");
  EXPECT_EQ(ReadText(P("d/b")), "2");

  auto list = fs_.ReadDir(ctx_, P("d"));
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& fi : *list) names.push_back(fi.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "link"}));
  EXPECT_FALSE(list->back().IsDir()) << "a symbolic link is described, not followed";

  EXPECT_FALSE(fs_.DeleteFile(ctx_, P("d/missing")));
  EXPECT_TRUE(fs_.MkDir(ctx_, P("d/a")));
  EXPECT_EQ(ReadText(P("d/a")), "1");
  EXPECT_EQ(fs_.GetFile(ctx_, P("d")).error().Text(), "不支持获取文件夹");
  EXPECT_EQ(fs_.GetFile(ctx_, P("nothing")).error().Text(), "文件不存在");
  EXPECT_TRUE(fs_.DeleteFile(ctx_, P("d")));
  EXPECT_FALSE(fs::exists(P("d")));
}

TEST_F(LocalFileServerTest, ZipEntriesThatLeaveTheFolderAreRefusedAndNamed) {
  auto zip = MakeZip({{"../evil.txt", "evil"},
                      {"docs/", ""},
                      {"docs/ok.txt", "fine"},
                      {"/abs/../../../evil2.txt", "evil"},
                      {"__MACOSX/._ok.txt", "junk"},
                      {"\xD6\xD0\xCE\xC4.txt", "gb"},
                      {"\xE4\xB8\xAD.txt", "utf8", true},
                      {"nofolder/x.txt", "x"}});
  auto st = Extract("pack.ZIP", zip);
  ASSERT_FALSE(st);
  std::string text = st.error().Text();
  EXPECT_NE(text.find("../evil.txt"), std::string::npos) << text;
  EXPECT_NE(text.find("evil2.txt"), std::string::npos) << text;
  EXPECT_NE(text.find("读 nofolder/x.txt 文件错误"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "one line per failed entry: " << text;
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "evil2.txt"));
  EXPECT_EQ(Tree(P("out")), (std::vector<std::string>{"docs", "docs/ok.txt", "中.txt", "中文.txt"}));
  EXPECT_EQ(ReadText(P("out/中文.txt")), "gb");
}

TEST_F(LocalFileServerTest, TarGzCreatesFoldersAndRefusesClimbingEntries) {
  auto tgz = MakeTarGz({{"deep/er/a.txt", "a"}, {"../../up.txt", "up"}, {"empty", "", true}});
  auto st = Extract("pack.TGZ", tgz);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("../../up.txt"), std::string::npos);
  EXPECT_EQ(Tree(P("out")), (std::vector<std::string>{"deep", "deep/er", "deep/er/a.txt", "empty"}));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "up.txt"));
  struct stat fst {};
  ASSERT_EQ(::stat(P("out/deep/er/a.txt").c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0111, 0u) << "stored modes of entries are not applied";

  EXPECT_TRUE(Extract("again.tar.gz", MakeTarGz({{"deep/er/a.txt", "new"}})));
  EXPECT_EQ(ReadText(P("out/deep/er/a.txt")), "new");
}

TEST_F(LocalFileServerTest, ArchiveFormatsAndBrokenArchives) {
  auto rar = Extract("pack.rar", "Rar!");
  ASSERT_FALSE(rar);
  EXPECT_EQ(rar.error().code, kCodeArchiveFormat);

  // gzip around something that is no tar archive.
  std::string plain = "just some text, not a tar archive at all";
  std::vector<char> gz(256);
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(plain.data());
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  deflate(&zs, Z_FINISH);
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  auto notar = Extract("x.gz", std::string(gz.begin(), gz.end()));
  ASSERT_FALSE(notar);
  EXPECT_EQ(notar.error().code, kCodeArchiveRead) << notar.error().Text();

  EXPECT_FALSE(Extract("x.zip", "PK not really a zip"));
  auto nogzip = Extract("x.tgz", "plain text");
  ASSERT_FALSE(nogzip);
  EXPECT_EQ(nogzip.error().code, 0) << "a broken gzip header is passed on as it is";
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
}

}  // namespace
}  // namespace core::media
