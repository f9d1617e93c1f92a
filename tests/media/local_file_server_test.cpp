// The local file server on a scratch folder: the clash rules of fixed-name uploads, copies with free names, moves,
// listings, and archive extraction with its confinement and collected entry failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "media/fs_util.h"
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
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line per failed entry: " << text;
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "evil2.txt"));
  // A file entry without a folder entry before it gets its folder.
  EXPECT_EQ(Tree(P("out")),
            (std::vector<std::string>{"docs", "docs/ok.txt", "nofolder", "nofolder/x.txt", "中.txt", "中文.txt"}));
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

// The confined open, with openat2 and with the walk kernels without it use: a link anywhere below the root (at the
// first folder, inside the path, at the last element, even one that points back inside) is never passed, and a
// climbing path never leaves; plain paths open and their folders are made.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    UseOpenat2ForBeneath(GetParam());
    dir_ = MakeScratch();
    WriteText(dir_ / "outside/secret.txt", "secret");
    WriteText(dir_ / "root/a/in.txt", "in");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "root/cat");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "root/a/l");
    fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "root/a/f.txt");
    fs::create_directory_symlink(dir_ / "root/a", dir_ / "root/back");
  }
  void TearDown() override {
    UseOpenat2ForBeneath(true);
    fs::remove_all(dir_);
  }
  std::string Root() const { return (dir_ / "root").string(); }
  std::string In(const std::string& rel) const { return (dir_ / "root" / rel).string(); }
  fs::path dir_;
};

TEST_P(BeneathTest, LinksOnTheWayAreNeverPassed) {
  struct Case {
    const char* path;
    bool make_parents;
    bool folder_is_link;  // the folder holding the last element is (or lies behind) a link
  } refused[] = {{"cat/new.txt", false, true},  {"cat/new.txt", true, true}, {"a/l/new.txt", true, true},
                 {"a/l/x/new.txt", true, true}, {"a/f.txt", false, false},   {"back/new.txt", true, true}};
  for (const auto& c : refused) {
    auto opened = OpenBeneath(Root(), In(c.path), O_WRONLY | O_CREAT | O_TRUNC, 0666, c.make_parents);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().Text().find(dir_.string()), std::string::npos)
        << "the text names the path below the root: " << opened.error().Text();
    if (c.folder_is_link) EXPECT_FALSE(OpenDirBeneath(Root(), In(ParentOf(c.path)), true)) << c.path;
  }
  EXPECT_EQ(Tree(dir_ / "outside"), (std::vector<std::string>{"secret.txt"}));
  EXPECT_EQ(ReadText(dir_ / "outside/secret.txt"), "secret");

  // A path that is not below the root is refused before the disk is asked.
  for (const std::string climbing : {In("../outside/x.txt"), (dir_ / "outside/x.txt").string()}) {
    auto opened = OpenBeneath(Root(), climbing, O_WRONLY | O_CREAT, 0666, true);
    ASSERT_FALSE(opened) << climbing;
    EXPECT_TRUE(Is(opened.error(), ErrorKind::kInvalidInput)) << climbing;
  }
  EXPECT_FALSE(fs::exists(dir_ / "outside/x.txt"));
}

TEST_P(BeneathTest, PlainPathsOpenAndGetTheirFolders) {
  auto made = OpenBeneath(Root(), In("n1/n2/new.txt"), O_WRONLY | O_CREAT | O_EXCL, 0666, true);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_EQ(::write(made->Get(), "new", 3), 3);
  EXPECT_EQ(ReadText(dir_ / "root/n1/n2/new.txt"), "new");
  auto again = OpenBeneath(Root(), In("n1/n2/new.txt"), O_WRONLY | O_CREAT | O_EXCL, 0666, true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrorKind::kAlreadyExists));
  auto read = OpenBeneath(Root(), In("a/in.txt"), O_RDONLY);
  ASSERT_TRUE(read) << read.error().Text();
  auto missing = OpenBeneath(Root(), In("a/none.txt"), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
  EXPECT_TRUE(OpenDirBeneath(Root(), Root()));
  EXPECT_TRUE(OpenDirBeneath(Root(), In("d1/d2"), true));
  EXPECT_TRUE(fs::is_directory(dir_ / "root/d1/d2"));
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, BeneathTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

// The file server over a file-server folder with links planted in it: every write that would pass one fails, and
// nothing lands outside; a folder copy leaves a link inside it out.
TEST(LocalFileServerLinks, WritesNeverPassALink) {
  const fs::path dir = MakeScratch();
  const fs::path root = dir / "files";
  const fs::path outside = dir / "outside";
  WriteText(outside / "secret.txt", "secret");
  WriteText(root / "lib/sub/keep.txt", "keep");
  WriteText(root / "lib/folder/plain.txt", "plain");
  fs::create_directory_symlink(outside, root / "lib/sub/outdir");
  fs::create_directory_symlink(outside, root / "lib/linked");
  fs::create_symlink(outside / "secret.txt", root / "lib/folder/inner-link.txt");
  fs::create_directory_symlink(outside, root / "lib/folder/inner-dir");
  LocalHostFileServer server(uint64_t{1} << 30, root.string());
  Ctx ctx;
  auto extract = [&](const std::string& catalog, const std::string& name, const std::string& bytes) {
    auto f = MemoryFile(bytes);
    return server.UploadCompressFile(ctx, (root / catalog).string(), name, *f, static_cast<int64_t>(bytes.size()));
  };
  auto fixed = [&](const std::string& folder, const std::string& name) {
    auto f = MemoryFile("data");
    return server.UploadFixed(ctx, (root / folder).string(), name, kActionCover, *f);
  };
  struct Case {
    const char* what;
    std::function<bool()> refused;
  } cases[] = {
      {"zip entry into a linked folder inside the catalog",
       [&] {
         return !extract("lib/sub", "a.zip", MakeZip({{"outdir/from_zip.txt", "zip"}}));
       }},
      {"tgz entry into a linked folder inside the catalog",
       [&] {
         return !extract("lib/sub", "a.tgz", MakeTarGz({{"outdir/deep/from_tar.txt", "tar"}}));
       }},
      {"zip folder entry into a linked folder",
       [&] {
         return !extract("lib/sub", "a.zip", MakeZip({{"outdir/d/", ""}}));
       }},
      {"zip into a linked catalog",
       [&] {
         return !extract("lib/linked", "a.zip", MakeZip({{"x.txt", "x"}}));
       }},
      {"upload into a linked catalog", [&] { return !fixed("lib/linked", "up.txt"); }},
      {"upload through a linked folder of its name", [&] { return !fixed("lib/sub", "outdir/up.txt"); }},
      {"mkdir through a link", [&] { return !server.MkDir(ctx, (root / "lib/linked/newdir").string()); }},
      {"move into a linked folder",
       [&] {
         return !server.MoveFile(ctx, (root / "lib/sub/keep.txt").string(), (root / "lib/linked/k.txt").string());
       }},
      {"copy into a linked folder",
       [&] { return !server.CopyFile(ctx, (root / "lib/sub/keep.txt").string(), (root / "lib/linked").string()); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.refused()) << c.what;
    EXPECT_EQ(Tree(outside), (std::vector<std::string>{"secret.txt"})) << c.what;
  }
  EXPECT_EQ(ReadText(outside / "secret.txt"), "secret");
  EXPECT_EQ(ReadText(root / "lib/sub/keep.txt"), "keep");

  // The folder copy keeps the plain file and leaves both links out: no regular file holds the outside content.
  auto copied = server.CopyFile(ctx, (root / "lib/folder").string(), (root / "lib/sub").string());
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_EQ(Tree(root / "lib/sub/folder"), (std::vector<std::string>{"plain.txt"}));
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) EXPECT_NE(ReadText(e.path()), "secret") << e.path();
  }
  // A direct copy of a link is refused as well.
  EXPECT_FALSE(server.CopyFile(ctx, (root / "lib/folder/inner-link.txt").string(), (root / "lib/sub").string()));
  fs::remove_all(dir);
}

// The reading roads of the file server over a folder with links planted in it: info, existence, listing, reading,
// copying and deleting through a folder link or of a file link fail or leave the link alone, and nothing outside is
// read or touched. Both ways of opening beneath (openat2 and the walk) are taken.
TEST_P(BeneathTest, ReadsAndDeletesNeverPassALink) {
  LocalHostFileServer server(uint64_t{1} << 30, Root());
  Ctx ctx;
  WriteText(dir_ / "outside/dir/inner.txt", "inner");
  const auto before = Tree(dir_ / "outside");
  EXPECT_FALSE(server.FileInfo(ctx, In("cat/secret.txt")));
  EXPECT_FALSE(server.FileInfo(ctx, In("a/f.txt")));
  EXPECT_FALSE(server.FileInfo(ctx, In("cat")));
  EXPECT_FALSE(server.FileExist(ctx, In("cat/secret.txt")));
  EXPECT_FALSE(server.IsDir(ctx, In("cat")));
  EXPECT_FALSE(server.IsDir(ctx, In("back")));
  EXPECT_FALSE(server.ReadDir(ctx, In("cat")));
  EXPECT_FALSE(server.ReadDir(ctx, In("back")));
  EXPECT_FALSE(server.GetFile(ctx, In("a/f.txt")));
  EXPECT_FALSE(server.GetFile(ctx, In("cat/secret.txt")));
  EXPECT_FALSE(server.MkDir(ctx, In("cat/new")));
  EXPECT_FALSE(server.CopyFile(ctx, In("cat/secret.txt"), In("a")));
  EXPECT_FALSE(server.CopyFile(ctx, In("cat"), In("a")));
  EXPECT_FALSE(server.CopyFile(ctx, In("a/f.txt"), In("a")));
  EXPECT_FALSE(server.CopyFile(ctx, In("back/in.txt"), In("a")));
  EXPECT_FALSE(server.DeleteFile(ctx, In("cat/secret.txt")));
  EXPECT_FALSE(server.DeleteFile(ctx, In("cat/dir")));
  EXPECT_FALSE(server.DeleteFile(ctx, In("back/in.txt")));
  EXPECT_EQ(Tree(dir_ / "outside"), before);
  EXPECT_EQ(ReadText(dir_ / "outside/secret.txt"), "secret");
  EXPECT_EQ(ReadText(dir_ / "root/a/in.txt"), "in");
  // The listing of the folder holding the links describes them as they are (not followed).
  auto list = server.ReadDir(ctx, In("a"));
  ASSERT_TRUE(list) << list.error().Text();
  for (const auto& e : *list) EXPECT_FALSE(e.IsDir()) << e.Name();
  // Deleting a link removes the link alone; a folder holding a link goes without what it points at.
  ASSERT_TRUE(server.DeleteFile(ctx, In("a/f.txt")));
  ASSERT_TRUE(server.DeleteFile(ctx, In("a")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "root/a")));
  EXPECT_EQ(Tree(dir_ / "outside"), before);
  // A missing file-server directory is an error, never a place to look in.
  LocalHostFileServer gone(uint64_t{1} << 30, (dir_ / "none").string());
  EXPECT_FALSE(gone.FileExist(ctx, (dir_ / "none/x").string()));
  EXPECT_FALSE(gone.ReadDir(ctx, (dir_ / "none").string()));
  EXPECT_FALSE(gone.DeleteFile(ctx, (dir_ / "none/x").string()));
}

// A folder that is swapped for a link to the outside and back while the file server works through it: no read,
// copy or delete ever passes the link, whichever moment the swap hits.
TEST_P(BeneathTest, AFolderSwappedForALinkIsNeverPassed) {
  LocalHostFileServer server(uint64_t{1} << 30, Root());
  Ctx ctx;
  WriteText(dir_ / "outside/victim.txt", "secret");
  WriteText(dir_ / "outside/only-outside.txt", "secret");
  WriteText(dir_ / "root/sw/victim.txt", "inside");
  fs::create_directories(dir_ / "root/dst");
  const auto before = Tree(dir_ / "outside");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string sw = In("sw"), aside = In("sw.real"), out = (dir_ / "outside").string();
    while (!stop.load()) {
      if (::rename(sw.c_str(), aside.c_str()) != 0) continue;
      (void)::symlink(out.c_str(), sw.c_str());
      std::this_thread::yield();
      (void)::unlink(sw.c_str());
      (void)::rename(aside.c_str(), sw.c_str());
    }
  });
  for (int i = 0; i < 400; ++i) {
    (void)server.DeleteFile(ctx, In("sw/victim.txt"));
    (void)server.CopyFile(ctx, In("sw/victim.txt"), In("dst"));
    if (auto list = server.ReadDir(ctx, In("sw"))) {
      for (const auto& e : *list) ASSERT_NE(e.Name(), "only-outside.txt");
    }
    if (auto f = server.GetFile(ctx, In("sw/victim.txt"))) {
      char buf[16];
      auto n = (*f)->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      ASSERT_NE(std::string(buf, *n), "secret");
      (void)(*f)->Close();
    }
    // The file comes back inside, wherever the real folder stands this moment (the test itself never passes the
    // link either).
    for (const char* real : {"sw.real", "sw"}) {
      const int d = ::open(In(real).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (d < 0) continue;
      const int f = ::openat(d, "victim.txt", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (f >= 0) {
        ASSERT_EQ(::write(f, "inside", 6), 6);
        ::close(f);
      }
      ::close(d);
      break;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(Tree(dir_ / "outside"), before);
  EXPECT_EQ(ReadText(dir_ / "outside/victim.txt"), "secret");
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "root/dst")) {
    EXPECT_NE(ReadText(e.path()), "secret") << e.path();
  }
}

}  // namespace
}  // namespace core::media
