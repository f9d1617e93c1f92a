// The /core/media routes in process, registered from the module's rows with their token rules and fed the way the
// transport feeds them (the multipart body streamed into temporary files): uploads under UUID and fixed names, the
// audio size limit, replacing, the icon listing, and hostile project ids, categories and file names.
#include <gtest/gtest.h>

#include <regex>

#include "frame/auth/http/caller.h"
#include "frame/http/multipart.h"
#include "frame/http/route_table.h"
#include "media/media_bll.h"
#include "media/module.h"
#include "scratch.h"
#include "system/endpoint_fixture.h"

namespace core::media {
namespace {

using namespace testing;

// Each test gets a fresh scratch folder, a module that stores below its files folder, and an
// engine holding the module's routes behind the token guard. Upload builds a multipart body by
// hand and Get a bare request; both go through Send, which hands back status and body as an
// Answer. The tests then compare that answer with what lies on disk, because a refusal must also
// leave the stored files as they were. Where a route cannot deliver the wanted input, a Media is
// built directly over the same root.
struct Answer {
  int status = 0;
  std::string body;
  // With exceptions turned off a body that is not JSON gives a discarded value, so the failure
  // shows in the check that uses it and not here.
  Json Doc() const { return Json::parse(body, nullptr, false); }
};

class MediaRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = MakeScratch();
    root_ = scratch_ / "files";
    fs::create_directories(root_);
    module_ = std::make_unique<Module>(root_.string(), core::SystemClock(), MediaOptions{root_.string(), "localhost"});
    http::RouteTable table({"/core/fileServer", "/core/media"});
    module_->Routes(table);
    // A fatal failure here ends SetUp and keeps the test body from running against an engine
    // without routes.
    ASSERT_TRUE(table.Check());
    ASSERT_TRUE(table.Register(engine_, auth::TokenRuleGuard(auther_)));
    // The token is bound to project_, so a request that names another project in its header does
    // not match it.
    token_ = system::testing::TokenFor(*auther_, project_, "u1");
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // One request; a multipart body goes through the streaming reader first, as the transport does.
  Answer Send(const std::string& method, const std::string& path, std::vector<std::pair<std::string, std::string>> h,
              const std::string& body = "", const std::string& boundary = "") {
    http::Request req;
    req.method = method;
    req.target = path;
    req.path = path;
    req.raw_path = path;
    for (auto& [k, v] : h) req.headers.Add(k, v);
    http::Context c(std::move(req));
    if (!boundary.empty()) {
      http::UploadLimits limits;
      // The spool lies beside the files folder and not in it, so listings of the stored files
      // never show upload leftovers.
      limits.folder = (scratch_ / "spool").string();
      auto sink = http::NewMultipartSink(boundary, limits);
      // EXPECT and not ASSERT, since the fatal form returns without a value and so compiles only
      // in void functions.
      EXPECT_TRUE(sink->Feed(body));
      auto form = sink->Finish();
      EXPECT_TRUE(form) << form.error().Text();
      if (form) c.SetForm(*form);
    }
    engine_.Serve(c);
    std::string out = c.Res().body;
    // A streamed answer is read out here, while the context that owns the response still exists. A
    // failed read becomes an empty body, which then fails the caller's comparison.
    if (c.Res().stream) out = http::ReadAll(*c.Res().stream).value_or("");
    return {c.Res().status, out};
  }
  Answer Upload(const std::string& method, const std::string& path, const std::string& file_name,
                const std::string& content, const std::string& project = "", bool with_token = true) {
    const std::string b = "media-test-boundary";
    // The file name goes into the quoted parameter unescaped: the caller must double its
    // backslashes, and a double quote would end the name early.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project.empty() ? project_ : project},
                                                       {"Content-Type", "multipart/form-data; boundary=" + b}};
    if (with_token) h.emplace_back("Authorization", "Bearer " + token_);
    return Send(method, path, h, body, b);
  }
  Answer Get(const std::string& path) { return Send("GET", path, {{"x-request-project", project_}}); }

  // The random suffix keeps projects of different runs apart. The name holds only letters, digits
  // and a hyphen, so it can stand in a regular expression unescaped.
  std::string project_ = "media-" + std::to_string(std::random_device{}());
  fs::path scratch_, root_;
  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  // Declared before the engine, hence destroyed after it, so the registered routes do not outlive
  // the module.
  std::unique_ptr<Module> module_;
  http::Engine engine_{"test"};
  std::string token_;
};

TEST_F(MediaRoutesTest, IconUploadAnswersUuidUrlAndServesTheSameBytes) {
  // The length is given because the data holds NUL bytes: 8 bytes up to the second line feed, 2
  // NULs and 6 letters make 16. Without it the string would stop after 8.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0binary", 16);
  auto r = Upload("POST", "/core/media/icons", "Logo.PNG", bytes);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string url = r.Doc().value("url", "");
  // The pattern is that of a random UUID: version digit 4, then a variant digit of 8, 9, a or b.
  // The client's base name is gone, but its extension keeps its upper case.
  std::regex shape("/core/fileServer/" + project_ + "/icons/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                   "[0-9a-f]{12}\\.PNG");
  EXPECT_TRUE(std::regex_match(url, shape)) << url;
  auto back = Get(url);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, bytes);
  // A blank-padded category stores under the trimmed one.
  auto padded = Upload("POST", "/core/media/%20sounds%20", "a.wav", "w");
  EXPECT_EQ(padded.status, 200) << padded.body;
}

// The limit is 5 * 1024 * 1024 = 5242880 bytes and is inclusive, so one byte more is refused. It
// follows the extension in any letter case, not the category: a 6 MiB png passes under sounds. A
// name without a dot has no extension and is refused at any size.
TEST_F(MediaRoutesTest, AudioSizeLimitAndExtensionRule) {
  struct Case {
    const char* name;
    size_t size;
    int status;
    int64_t code;
  } cases[] = {{"a.mp3", 5242881, 400, kCodeAudioTooLarge},
               {"a.mp3", 5242880, 200, 0},
               {"b.Wav", 5242881, 400, kCodeAudioTooLarge},
               {"c.png", 6 << 20, 200, 0},
               {"README", 10, 400, kCodeNoExtension}};
  for (const auto& c : cases) {
    auto r = Upload("POST", "/core/media/sounds", c.name, std::string(c.size, 'x'));
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.size << " " << r.body;
    // The typed default makes value() return 64 bits, and an answer without a code reads as 0,
    // which fails the comparison.
    if (c.code != 0) EXPECT_EQ(r.Doc().value("code", int64_t{0}), c.code) << c.name;
  }
  // Only the two accepted uploads are stored.
  EXPECT_EQ(Tree(root_ / project_ / "sounds").size(), 2u);
}

TEST_F(MediaRoutesTest, FixedUploadRefusesATakenNameAndPutReplacesIt) {
  auto first = Upload("POST", "/core/media/fixed/docs", "manual.pdf", "first");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Doc()["url"], "/core/fileServer/" + project_ + "/docs/manual.pdf");
  auto second = Upload("POST", "/core/media/fixed/docs", "manual.pdf", "second");
  EXPECT_EQ(second.status, 400);
  // The code tells a taken name from the other refusals that also answer 400.
  EXPECT_EQ(second.Doc().value("code", int64_t{0}), kCodeFileExists);
  EXPECT_EQ(ReadText(root_ / project_ / "docs/manual.pdf"), "first");

  auto put = Upload("PUT", "/core/media/fixed/docs", "manual.pdf", "replaced");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Get("/core/fileServer/" + project_ + "/docs/manual.pdf").body, "replaced");
  // A free name is just written.
  EXPECT_EQ(Upload("PUT", "/core/media/fixed/docs", "new.pdf", "n").status, 200);
  EXPECT_EQ(Tree(root_ / project_ / "docs"), (std::vector<std::string>{"manual.pdf", "new.pdf"}));
}

// An upload stream that breaks after some bytes, as a body cut off on its way.
class CutFile final : public File {
 public:
  // The first call hands out at most 10 bytes and the next one fails, so the reader has already
  // taken content when the error arrives. The minimum with cap keeps the write inside the caller's
  // buffer.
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

TEST_F(MediaRoutesTest, ReplaceCutOffLeavesTheOldFileWhole) {
  ASSERT_EQ(Upload("POST", "/core/media/fixed/docs", "keep.txt", "old content").status, 200);
  // Called directly because Send spools the whole body before the route runs, so a stream that
  // breaks halfway could not reach the service that way.
  Media media(root_.string());
  CutFile cut;
  auto r = media.ReplaceUploadFixed(Ctx{}, project_, "docs", cut, MediaUpload{"keep.txt", 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadText(root_ / project_ / "docs/keep.txt"), "old content");
  EXPECT_EQ(Tree(root_ / project_ / "docs"), std::vector<std::string>{"keep.txt"}) << "no temporary file left";

  // A folder holding entries is not replaced; an empty one is.
  fs::create_directories(root_ / project_ / "docs/full/inner");
  fs::create_directories(root_ / project_ / "docs/empty");
  EXPECT_EQ(Upload("PUT", "/core/media/fixed/docs", "full", "f").status, 400);
  EXPECT_TRUE(fs::is_directory(root_ / project_ / "docs/full/inner"));
  // Neither name has an extension, so this success shows that fixed names are exempt from that
  // rule and that the 400 above comes from the folder's contents.
  EXPECT_EQ(Upload("PUT", "/core/media/fixed/docs", "empty", "e").status, 200);
  EXPECT_EQ(ReadText(root_ / project_ / "docs/empty"), "e");
}

TEST_F(MediaRoutesTest, HostilePathsAreRefusedAndNothingLeavesTheFileServer) {
  struct Case {
    const char* what;
    // An empty project means the fixture's own. These are strings and not char pointers so that
    // the project with a NUL keeps all 3 bytes instead of ending at "p".
    std::string path, project, file_name;
  } cases[] = {
      {"category ..", "/core/media/..", "", "a.png"},
      {"category with CR LF", "/core/media/a\r\nb", "", "a.png"},
      {"header project ../x", "/core/media/icons", "../x", "a.png"},
      {"header project ..", "/core/media/fixed/icons", "..", "a.png"},
      {"header project with NUL", "/core/media/icons", std::string("p\0x", 3), "a.png"},
      {"file name ../../a.png", "/core/media/fixed/icons", "", "../../a.png"},
      {"file name ..", "/core/media/fixed/icons", "", ".."},
      // Backslashes are escaped inside the quoted form name.
      {"file name ..\\..\\a.png", "/core/media/fixed/icons", "", "..\\\\..\\\\a.png"},
  };
  for (const auto& c : cases) {
    auto r = Upload("POST", c.path, c.file_name, "x", c.project);
    // A project header other than the token's is refused by the token step before the path is looked at.
    const long want = c.project.empty() ? 400 : 401;
    EXPECT_EQ(r.status, want) << c.what << ": " << r.body;
  }
  auto put = Upload("PUT", "/core/media/fixed/icons", "../../a.png", "x");
  EXPECT_EQ(put.status, 400);
  // The service refuses a category that climbs, whatever route carries it.
  Media media(root_.string());
  auto f = MemoryFile("x");
  EXPECT_EQ(media.Upload(Ctx{}, project_, "../../x", *f, {"a.png", 1}).error().status, 400);
  EXPECT_EQ(media.GetIcon(Ctx{}, "../x").error().status, 400);
  EXPECT_EQ(Get("/core/media/..").status, 400);

  // Not even a project folder exists, so the refusals come before any folder is made. This must be
  // checked before the accepted upload below, which creates one.
  EXPECT_EQ(Tree(scratch_), (std::vector<std::string>{"files", "spool"})) << "nothing created, inside or out";
  // A client's folder parts are dropped, not followed.
  auto win = Upload("POST", "/core/media/fixed/icons", "C:\\\\Users\\\\me\\\\a.png", "w");
  // Four backslashes in the source are two in the body and one after the form is parsed, giving
  // C:\Users\me\a.png, of which the last part is kept. The similar name above is refused because
  // it has ".." among its parts.
  EXPECT_EQ(win.status, 200) << win.body;
  EXPECT_EQ(win.Doc()["url"], "/core/fileServer/" + project_ + "/icons/a.png");
}

// A project named like a folder the library keeps directly below the file server (the projects' libraries, the
// loading animations) never writes into it: another project's library file stays as it is.
TEST_F(MediaRoutesTest, ProjectsNamedLikeTheLibrarysFoldersAreRefused) {
  WriteText(root_ / "mediaLibrary/victim/logo.png", "VICTIM");
  // The request is built here because Upload signs with the token of project_, which would end in
  // 401. With a token for the reserved name the request passes the guard, and the 400 comes from
  // the name rule itself.
  const std::string b = "media-own-boundary";
  const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"logo.png\"\r\n" +
                           "Content-Type: application/octet-stream\r\n\r\nEVIL\r\n--" + b + "--\r\n";
  for (const std::string own : {"mediaLibrary", "loadingImg"}) {
    const std::vector<std::pair<std::string, std::string>> h{
        {"x-request-project", own},
        {"Content-Type", "multipart/form-data; boundary=" + b},
        {"Authorization", "Bearer " + system::testing::TokenFor(*auther_, own, "u1")}};
    // Project mediaLibrary, category victim and logo.png would together address exactly the
    // planted file, and PUT would replace it.
    EXPECT_EQ(Send("PUT", "/core/media/fixed/victim", h, body, b).status, 400) << own;
    EXPECT_EQ(Send("POST", "/core/media/victim", h, body, b).status, 400) << own;
  }
  EXPECT_EQ(ReadText(root_ / "mediaLibrary/victim/logo.png"), "VICTIM");
  // Catches the POST as well, which would have added a file under a new UUID name and left
  // logo.png unchanged.
  EXPECT_EQ(Tree(root_ / "mediaLibrary/victim"), std::vector<std::string>{"logo.png"});
  EXPECT_FALSE(fs::exists(root_ / "loadingImg"));
}

TEST_F(MediaRoutesTest, WritesNeedATokenAndTheListingIsOpen) {
  for (const char* method : {"POST", "PUT"}) {
    auto r = Upload(method, std::string(method) == "PUT" ? "/core/media/fixed/icons" : "/core/media/icons", "a.png",
                    "x", "", /*with_token=*/false);
    EXPECT_EQ(r.status, 401) << method;
  }
  // The counterpart with a valid token: it succeeds, so the refusals around it are due to the
  // token.
  EXPECT_EQ(Upload("POST", "/core/media/fixed/icons", "a.png", "x").status, 200);
  std::string saved = token_;
  token_ = "not.a.token";
  EXPECT_EQ(Upload("POST", "/core/media/icons", "b.png", "x").status, 401);
  // Upload reads token_ on each call, so the good one is put back for whatever follows.
  token_ = saved;
  EXPECT_FALSE(fs::exists(root_ / project_ / "icons/b.png"));
  EXPECT_EQ(Get("/core/media/icons").status, 200);
}

TEST_F(MediaRoutesTest, LoadingImagesAreListedWithoutSubfolders) {
  WriteText(root_ / "loadingImg" / "p2.gif", "gif2");
  WriteText(root_ / "loadingImg" / "p1.gif", "g1");
  fs::create_directories(root_ / "loadingImg" / "folder");
  auto r = Get("/core/media/loadingImg");
  ASSERT_EQ(r.status, 200);
  // Arrays compare in order, so p1 must come first although p2 was written first. The sizes are
  // byte counts: "g1" gives 2 and "gif2" gives 4.
  EXPECT_EQ(r.Doc(), Json::parse(R"([
    {"fileName":"p1.gif","size":2,"url":"/core/fileServer/loadingImg/p1.gif"},
    {"fileName":"p2.gif","size":4,"url":"/core/fileServer/loadingImg/p2.gif"}])"));
  auto none = Get("/core/media/nothing-here");
  EXPECT_EQ(none.status, 200);
  // Compared as text: a category without a folder must answer an empty array, not null or an empty
  // body.
  EXPECT_EQ(none.body, "[]");
}

}  // namespace
}  // namespace core::media
