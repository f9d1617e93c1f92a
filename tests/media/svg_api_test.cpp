// The /core/svg routes in process, registered from the module's rows with their token rules, over a scratch
// library folder: the scan of the shared categories and what memory keeps, single and archive uploads into a
// project's category with the problems list, deletion by content, and hostile names and bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/http/multipart.h"
#include "frame/http/route_table.h"
#include "media/module.h"
#include "media/svg_bll.h"
#include "scratch.h"
#include "system/endpoint_fixture.h"

namespace core::media {
namespace {

using namespace testing;
using system::testing::Escape;

struct Answer {
  int status = 0;
  std::string body;
  Json Doc() const { return Json::parse(body, nullptr, false); }
  int64_t Code() const { return Doc().value("code", int64_t{0}); }
};

class SvgRoutesTest : public ::testing::Test {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    scratch_ = MakeScratch();
    lib_ = scratch_ / "svg";
    fs::create_directories(lib_);
    module_ = std::make_unique<Module>(
        "", core::SystemClock(), MediaOptions{(scratch_ / "files").string(), "localhost", lib_.string(), MaxUnpack()});
    http::RouteTable table({"/core/fileServer", "/core/svg", "/core/media"});
    module_->Routes(table);
    ASSERT_TRUE(table.Check());
    ASSERT_TRUE(table.Register(engine_, auth::TokenRuleGuard(auther_)));
    token_ = system::testing::TokenFor(*auther_, project_, "u1");
  }
  void TearDown() override { fs::remove_all(scratch_); }
  virtual uint64_t MaxUnpack() const { return uint64_t{4} << 30; }

  Headers Head(const std::string& project, bool with_token) const {
    Headers h{{"x-request-project", project.empty() ? project_ : project}};
    if (with_token) h.emplace_back("Authorization", "Bearer " + token_);
    return h;
  }
  Answer Call(const std::string& method, const std::string& target, const std::string& project = "",
              bool with_token = true) {
    auto r = system::testing::Serve(engine_, method, target, Head(project, with_token));
    return {r.status, r.body};
  }
  // A multipart upload, streamed into temporary files first as the transport does.
  Answer Upload(const std::string& category, const std::string& file_name, const std::string& content,
                const std::string& project = "", bool with_token = true) {
    const std::string b = "svg-test-boundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
    http::Request req;
    req.method = "POST";
    req.target = req.path = req.raw_path = "/core/svg/" + category;
    for (auto& [k, v] : Head(project, with_token)) req.headers.Add(k, v);
    req.headers.Add("Content-Type", "multipart/form-data; boundary=" + b);
    http::Context c(std::move(req));
    http::UploadLimits limits;
    limits.folder = (scratch_ / "spool").string();
    auto sink = http::NewMultipartSink(b, limits);
    EXPECT_TRUE(sink->Feed(body));
    auto form = sink->Finish();
    EXPECT_TRUE(form) << form.error().Text();
    if (form) c.SetForm(*form);
    engine_.Serve(c);
    return {c.Res().status, c.Res().body};
  }
  fs::path Cat(const std::string& category) const { return lib_ / "projects" / project_ / category; }

  std::string project_ = "svg-" + std::to_string(std::random_device{}());
  fs::path scratch_, lib_;
  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::unique_ptr<Module> module_;
  http::Engine engine_{"test"};
  std::string token_;
};

TEST_F(SvgRoutesTest, SharedCategoriesAreServedFromTheLastScan) {
  WriteText(lib_ / "icons" / "b.svg", "<svg>b</svg>");
  WriteText(lib_ / "icons" / "a.svg", "<svg>a</svg>");
  fs::create_directories(lib_ / "icons" / "nested");
  WriteText(lib_ / "icons" / "nested" / "n.svg", "<svg>nested</svg>");
  WriteText(lib_ / "arrows" / "up.svg", "<svg>up</svg>");
  WriteText(lib_ / "projects" / "p1" / "mine" / "m.svg", "<svg>m</svg>");
  WriteText(lib_ / "projects" / "x.svg", "<svg>x</svg>");
  // A category whose only file cannot be read (a dangling link) is neither kept nor named.
  fs::create_directories(lib_ / "broken");
  fs::create_symlink(lib_ / "missing.svg", lib_ / "broken" / "gone.svg");
  WriteText(lib_ / "loose.svg", "<svg>not a category</svg>");

  // Before the first scan nothing is in memory.
  auto early = Call("GET", "/core/svg/icons/category/files");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.Code(), kCodeSvgNotScanned);

  auto scan = Call("GET", "/core/svg/category");
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(scan.Doc(), Json::parse(R"(["arrows","icons"])"));
  auto icons = Call("GET", "/core/svg/icons/category/files");
  ASSERT_EQ(icons.status, 200) << icons.body;
  EXPECT_EQ(icons.Doc(), Json::parse(R"(["<svg>a</svg>","<svg>b</svg>"])"));
  EXPECT_EQ(Call("GET", "/core/svg/projects/category/files").Code(), kCodeSvgNotScanned);
  EXPECT_EQ(Call("GET", "/core/svg/broken/category/files").Code(), kCodeSvgNotScanned);

  // Gone from disk: no longer named, still served; a rescan replaces the texts of a category still there.
  fs::remove_all(lib_ / "icons");
  WriteText(lib_ / "arrows" / "down.svg", "<svg>down</svg>");
  EXPECT_EQ(Call("GET", "/core/svg/category").Doc(), Json::parse(R"(["arrows"])"));
  EXPECT_EQ(Call("GET", "/core/svg/icons/category/files").Doc(), Json::parse(R"(["<svg>a</svg>","<svg>b</svg>"])"));
  EXPECT_EQ(Call("GET", "/core/svg/arrows/category/files").Doc(),
            Json::parse(R"(["<svg>down</svg>","<svg>up</svg>"])"));
}

TEST_F(SvgRoutesTest, SingleImageIsCreatedOnceWithItsOwnCase) {
  // A project without a folder yet has no categories and no images: empty lists, not failures.
  auto none = Call("GET", "/core/svg/categoryProject");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.Doc(), Json::array());
  SVG fresh(lib_.string());
  EXPECT_EQ(fresh.CategoryProjectFiles(Ctx{}, project_, "cat").value_or(std::vector<std::string>{"failed"}),
            std::vector<std::string>{});

  auto first = Upload("cat", "Logo.SVG", "<svg>logo</svg>");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Doc(), Json::parse(R"({"status":"OK"})"));
  EXPECT_EQ(ReadText(Cat("cat") / "Logo.SVG"), "<svg>logo</svg>");

  auto again = Upload("cat", "Logo.SVG", "<svg>other</svg>");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Code(), kCodeFileExists);
  EXPECT_EQ(ReadText(Cat("cat") / "Logo.SVG"), "<svg>logo</svg>");

  // A client's folder parts are dropped; blanks around the category are trimmed.
  EXPECT_EQ(Upload(" cat ", "C:\\\\me\\\\z.svg", "<svg>z</svg>").status, 200);
  fs::create_directories(Cat("empty"));
  EXPECT_EQ(Call("GET", "/core/svg/categoryProject").Doc(), Json::parse(R"(["cat","empty"])"));
  EXPECT_EQ(Call("GET", "/core/svg/cat/categoryProject/files").Doc(),
            Json::parse(R"(["<svg>logo</svg>","<svg>z</svg>"])"));
  // Project categories are never cached as shared ones.
  EXPECT_EQ(Call("GET", "/core/svg/category").Doc(), Json::array());

  EXPECT_EQ(Upload("cat", "a.tgz", "x").Code(), kCodeArchiveFormat);
  EXPECT_EQ(Upload("cat", "a.png", "x").Code(), kCodeArchiveFormat);
  EXPECT_EQ(Tree(Cat("cat")), (std::vector<std::string>{"Logo.SVG", "z.svg"}));
}

TEST_F(SvgRoutesTest, ArchiveEntriesAreStoredOrNamedOneLineEach) {
  WriteText(Cat("cat") / "c.svg", "old c");
  auto zip = MakeZip({{"a.svg", "<svg>a</svg>"}, {"b.png", "png"}, {"c.svg", "new c"}});
  auto r = Upload("cat", "set.zip", zip);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Code(), 400);
  EXPECT_EQ(r.Doc().value("detail", ""), "b.png 非svg格式,\n写 c.svg 文件错误, 文件创建失败,文件存在");
  EXPECT_EQ(ReadText(Cat("cat") / "a.svg"), "<svg>a</svg>");
  EXPECT_EQ(ReadText(Cat("cat") / "c.svg"), "old c");

  // Entries that climb are never unpacked; an entry in an archive folder needs that folder below the category.
  fs::create_directories(Cat("cat") / "have");
  auto climbing = MakeZip({{"../x.svg", "x"},
                           {"../../../../y.svg", "y"},
                           {"sub/../../z.svg", "z"},
                           {"have/in.svg", "in"},
                           {"none/in.svg", "in"},
                           {"dir/", ""},
                           {"ok/../fine.svg", "fine"}});
  auto c = Upload("cat", "Climb.ZIP", climbing);
  EXPECT_EQ(c.status, 400);
  std::string lines = c.Doc().value("detail", "");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
  EXPECT_NE(lines.find("写 ../x.svg 文件错误, 路径超出分类目录"), std::string::npos) << lines;
  EXPECT_NE(lines.find("写 none/in.svg 文件错误"), std::string::npos) << lines;
  EXPECT_NE(lines.find("dir/ 非svg格式,"), std::string::npos) << lines;
  EXPECT_EQ(ReadText(Cat("cat") / "have" / "in.svg"), "in");
  EXPECT_EQ(ReadText(Cat("cat") / "fine.svg"), "fine");
  EXPECT_EQ(Tree(lib_),
            (std::vector<std::string>{"projects", "projects/" + project_, "projects/" + project_ + "/cat",
                                      "projects/" + project_ + "/cat/a.svg", "projects/" + project_ + "/cat/c.svg",
                                      "projects/" + project_ + "/cat/fine.svg", "projects/" + project_ + "/cat/have",
                                      "projects/" + project_ + "/cat/have/in.svg"}));
  EXPECT_FALSE(fs::exists(scratch_ / "x.svg"));
  EXPECT_FALSE(fs::exists(lib_ / "projects" / "x.svg"));
}

// Links in the library (the category itself, a folder inside it, an image's place) are never written through.
TEST_F(SvgRoutesTest, LinksInTheLibraryAreNeverWrittenThrough) {
  const fs::path outside = scratch_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(Cat("cat"));
  fs::create_directory_symlink(outside, Cat("cat") / "outdir");
  fs::create_symlink(outside / "planted.svg", Cat("cat") / "planted.svg");
  fs::create_directory_symlink(outside, Cat("linked"));
  const Answer answers[] = {
      Upload("cat", "in.zip", MakeZip({{"outdir/x.svg", "<svg>x</svg>"}})),
      Upload("cat", "in.tar.gz", MakeTarGz({{"outdir/y.svg", "<svg>y</svg>"}})),
      Upload("cat", "planted.svg", "<svg>p</svg>"),
      Upload("linked", "z.svg", "<svg>z</svg>"),
  };
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body.find(scratch_.string()), std::string::npos) << a.body;
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(SvgRoutesTest, TarGzUploadsByAnyCaseAndBrokenStreams) {
  auto tgz = MakeTarGz({{"folder", "", true}, {"t.svg", "<svg>t</svg>"}, {"note.txt", "n"}});
  auto r = Upload("tar", "pack.TAR.GZ", tgz);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Doc().value("detail", ""), "文件 folder/ 类型不正确\nnote.txt 非svg格式,");
  EXPECT_EQ(ReadText(Cat("tar") / "t.svg"), "<svg>t</svg>");

  EXPECT_EQ(Upload("tar", "ok.tar.gz", MakeTarGz({{"u.svg", "u"}})).status, 200);
  // A valid gzip around a broken tar: the tar's own failure, with its code.
  auto gz_of_junk = MakeTarGz({{"v.svg", std::string(4096, 'v')}});
  auto cut = Upload("tar", "cut.tar.gz", gz_of_junk.substr(0, gz_of_junk.size() / 2));
  EXPECT_EQ(cut.status, 400) << cut.body;
  auto not_gzip = Upload("tar", "plain.tar.gz", "this is no gzip");
  EXPECT_EQ(not_gzip.status, 400);
  EXPECT_EQ(not_gzip.Code(), 400);
  auto not_zip = Upload("tar", "plain.zip", "this is no zip");
  EXPECT_EQ(not_zip.status, 400);
  EXPECT_EQ(not_zip.Code(), 400);
  // An entry that unpacks past the limit is named, not held in memory or written.
  auto bomb = MakeTarGz({{"big.svg", std::string(kMaxSvgEntryBytes + 1, '0')}, {"small.svg", "s"}});
  auto big = Upload("tar", "bomb.tar.gz", bomb);
  EXPECT_EQ(big.status, 400);
  EXPECT_TRUE(big.Doc().value("detail", "").starts_with("读 big.svg 文件错误")) << big.body;
  EXPECT_FALSE(fs::exists(Cat("tar") / "big.svg"));
  EXPECT_TRUE(fs::exists(Cat("tar") / "small.svg"));
}

TEST_F(SvgRoutesTest, DeleteRemovesTheFirstImageWithTheText) {
  WriteText(Cat("cat") / "b.svg", "<svg>same</svg>");
  WriteText(Cat("cat") / "a.svg", "<svg>same</svg>");
  WriteText(Cat("cat") / "c.svg", "<svg>other</svg>");
  fs::create_directories(Cat("cat") / "0-folder");

  auto none = Call("DELETE", "/core/svg/cat?file=" + Escape("<svg>nothing</svg>"));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.Doc(), Json::parse(R"({"status":"OK"})"));
  EXPECT_EQ(Tree(Cat("cat")).size(), 4u);

  auto no_token = Call("DELETE", "/core/svg/cat?file=" + Escape("<svg>same</svg>"), "", /*with_token=*/false);
  EXPECT_EQ(no_token.status, 401);
  EXPECT_TRUE(fs::exists(Cat("cat") / "a.svg"));

  EXPECT_EQ(Call("DELETE", "/core/svg/cat?file=" + Escape("<svg>same</svg>")).status, 200);
  EXPECT_EQ(Tree(Cat("cat")), (std::vector<std::string>{"0-folder", "b.svg", "c.svg"}));
  EXPECT_EQ(Call("DELETE", "/core/svg/ cat?file=" + Escape("<svg>same</svg>")).status, 200);
  EXPECT_EQ(Tree(Cat("cat")), (std::vector<std::string>{"0-folder", "c.svg"}));
  // A category that does not exist: the listing's failure.
  EXPECT_EQ(Call("DELETE", "/core/svg/nothing?file=x").status, 400);
}

TEST_F(SvgRoutesTest, WritesAndReadsNeedAValidToken) {
  EXPECT_EQ(Upload("cat", "a.svg", "<svg/>", "", /*with_token=*/false).status, 401);
  token_ = "not.a.token";
  EXPECT_EQ(Upload("cat", "a.svg", "<svg/>").status, 401);
  EXPECT_FALSE(fs::exists(lib_ / "projects"));
  for (const char* path : {"/core/svg/category", "/core/svg/categoryProject", "/core/svg/x/category/files",
                           "/core/svg/x/categoryProject/files"}) {
    EXPECT_EQ(Call("GET", path, "", /*with_token=*/false).status, 401) << path;
  }
}

TEST_F(SvgRoutesTest, HostileNamesAreRefusedAndNothingIsWrittenOutside) {
  struct Case {
    const char* what;
    std::string category, project, file_name;
    int64_t code;
  } cases[] = {
      {"category ..", "..", "", "a.svg", kCodeBadPath},
      {"category with CR LF", "a\r\nb", "", "a.svg", kCodeBadPath},
      {"category with NUL", std::string("a\0b", 3), "", "a.svg", kCodeBadPath},
      {"blank category", " ", "", "a.svg", kCodeLibEmptyDirName},
      // The caller's token names its own project: another one is refused before any path is made of it.
      {"project ..", "cat", "..", "a.svg", core::kCodeTokenProjectMismatch},
      {"project ../x", "cat", "../x", "a.svg", core::kCodeTokenProjectMismatch},
      {"project with NUL", "cat", std::string("p\0x", 3), "a.svg", core::kCodeTokenProjectMismatch},
      {"file name ../../a.svg", "cat", "", "../../a.svg", kCodeBadPath},
      {"file name with a control character", "cat", "", "a\x01.svg", kCodeBadPath},
  };
  for (const auto& c : cases) {
    auto r = Upload(c.category, c.file_name, "<svg/>", c.project);
    EXPECT_EQ(r.status, c.code == core::kCodeTokenProjectMismatch ? 401 : 400) << c.what << ": " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.what;
  }
  SVG svg(lib_.string());
  EXPECT_EQ(svg.CategoryProject(Ctx{}, "..").error().status, 400);
  EXPECT_EQ(svg.CategoryProjectFiles(Ctx{}, project_, "../..").error().status, 400);
  EXPECT_EQ(svg.DeleteProjectFile(Ctx{}, "..", "cat", "x").error().status, 400);
  // A token of its own project is refused in another one before any path is made of that.
  EXPECT_EQ(Call("GET", "/core/svg/categoryProject", "..").status, 401);
  EXPECT_EQ(Tree(lib_), std::vector<std::string>{}) << "nothing created below the library";
  EXPECT_EQ(Tree(scratch_), (std::vector<std::string>{"spool", "svg"})) << "nothing created outside it";

  // An unset library lists nothing: no working directory is read instead.
  SVG unset("");
  EXPECT_FALSE(unset.Category(Ctx{}));
}

// An upload stream that breaks after some bytes, as a body cut off on its way.
class CutFile final : public File {
 public:
  Result<size_t> Read(char* buf, size_t cap) override {
    if (sent_) return Fail(Errorf("unexpected EOF"));
    sent_ = true;
    std::memset(buf, 'c', std::min<size_t>(cap, 10));
    return std::min<size_t>(cap, 10);
  }
  Status Close() override { return Ok(); }

 private:
  bool sent_ = false;
};

TEST_F(SvgRoutesTest, CutOffUploadLeavesNoImage) {
  SVG svg(lib_.string());
  for (const char* name : {"a.svg", "a.zip", "a.tar.gz"}) {
    CutFile cut;
    EXPECT_FALSE(svg.Upload(Ctx{}, project_, "cat", cut, {name, 1000})) << name;
  }
  EXPECT_EQ(Tree(Cat("cat")), std::vector<std::string>{});
}

}  // namespace
}  // namespace core::media

namespace core::media {
namespace {

// The bytes one upload may unpack, over all its entries: past them the upload is refused and nothing it wrote
// stays.
class SvgUnpackBoundTest : public SvgRoutesTest {
 protected:
  uint64_t MaxUnpack() const override { return 100; }
};

TEST_F(SvgUnpackBoundTest, ArchivesThatUnpackPastTheBoundLeaveNothing) {
  WriteText(Cat("cat") / "kept.svg", "kept");
  const std::string forty(40, 'x');

  auto exact = Upload("cat", "fits.zip", MakeZip({{"a.svg", forty}, {"b.svg", forty}, {"c.svg", std::string(20, 'y')}}));
  EXPECT_EQ(exact.status, 200) << exact.body;
  EXPECT_EQ(ReadText(Cat("cat") / "c.svg"), std::string(20, 'y'));

  auto over = Upload("cat", "over.zip", MakeZip({{"d.svg", forty}, {"e.svg", forty}, {"f.svg", forty}}));
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_NE(over.Doc().value("message", "").find("100"), std::string::npos) << over.body;
  for (const char* gone : {"d.svg", "e.svg", "f.svg"}) EXPECT_FALSE(fs::exists(Cat("cat") / gone)) << gone;
  EXPECT_EQ(ReadText(Cat("cat") / "kept.svg"), "kept");
  EXPECT_EQ(ReadText(Cat("cat") / "a.svg"), forty);
}

// The library read and changed through links planted in it (a category that is a link, images that are links, a
// project folder that is a link): what lies behind them is never read, listed or removed; and no image past the
// upload limit is read into memory or stored.
TEST(SvgLibraryLinks, LinksAreNeverFollowedAndImagesAreBounded) {
  const fs::path dir = MakeScratch();
  const fs::path lib = dir / "svg";
  const fs::path outside = dir / "outside";
  WriteText(outside / "secret.svg", "<svg>secret</svg>");
  WriteText(lib / "cat/a.svg", "<svg>a</svg>");
  WriteText(lib / "cat/big.svg", std::string(65, 'b'));
  fs::create_symlink(outside / "secret.svg", lib / "cat/link.svg");
  fs::create_directory_symlink(outside, lib / "linked");
  WriteText(lib / "projects/p/mine/small.svg", "<svg>s</svg>");
  fs::create_symlink(outside / "secret.svg", lib / "projects/p/mine/link.svg");
  fs::create_directory_symlink(outside, lib / "projects/p/out");
  fs::create_directory_symlink(outside, lib / "projects/p2");
  SVG svg(lib.string(), uint64_t{4} << 30, /*max_file=*/64);
  Ctx ctx;

  auto found = svg.Category(ctx);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, std::vector<std::string>{"cat"});
  EXPECT_EQ(svg.CategoryFiles(ctx, "cat").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"<svg>a</svg>"});
  EXPECT_FALSE(svg.CategoryFiles(ctx, "linked"));
  EXPECT_EQ(svg.CategoryProject(ctx, "p").value_or(std::vector<std::string>{}), std::vector<std::string>{"mine"});
  EXPECT_EQ(svg.CategoryProjectFiles(ctx, "p", "mine").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"<svg>s</svg>"});
  EXPECT_FALSE(svg.CategoryProjectFiles(ctx, "p", "out"));
  EXPECT_FALSE(svg.CategoryProject(ctx, "p2"));
  EXPECT_FALSE(svg.CategoryProjectFiles(ctx, "p2", "x"));
  // Deleting by the content behind a link removes nothing outside, nor the link's target through the link.
  EXPECT_TRUE(svg.DeleteProjectFile(ctx, "p", "mine", "<svg>secret</svg>"));
  EXPECT_FALSE(svg.DeleteProjectFile(ctx, "p", "out", "<svg>secret</svg>"));
  EXPECT_EQ(ReadText(outside / "secret.svg"), "<svg>secret</svg>");
  // Uploads into a linked category, and an image past the limit, store nothing.
  auto into_link = MemoryFile("<svg/>");
  EXPECT_FALSE(svg.Upload(ctx, "p", "out", *into_link, SVGUpload{"x.svg", 6}));
  auto big = MemoryFile(std::string(65, 'x'));
  EXPECT_FALSE(svg.Upload(ctx, "p", "mine", *big, SVGUpload{"big.svg", 65}));
  EXPECT_FALSE(fs::exists(lib / "projects/p/mine/big.svg"));
  EXPECT_EQ(Tree(outside), std::vector<std::string>{"secret.svg"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace core::media
