// The media library: virtual paths and their roots, the listings and search, the file operations with their log
// entries, and the refusals that keep one user out of another's folder and every path inside its root.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <unistd.h>

#include "library_fixture.h"
#include "media/media_library.h"
#include "media/media_library_paths.h"

namespace core::media {
namespace {

using namespace testing;
using system::testing::Escape;

// ---- paths (no server needed) ----

TEST(LibraryPathTest, NormalisationNeverClimbsAboveTheTop) {
  // Empty segments and "." drop out and ".." takes the segment before it: "a//b/./c/.." loses c
  // and leaves "a/b". In "a/../../.." the first ".." empties the path and the other two have
  // nothing left to take, so the result is "", the one spelling of the top itself.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a//b/./c/..", "a/b"}, {"../x", "x"},  {"/", ""},          {"", ""},
               {".", ""},              {"/x/", "x"}, {"我的文件/../../x", "x"}, {"a/../../..", ""}};
  // EXPECT with the input streamed in keeps the loop going after a mismatch and names the failing
  // row.
  for (const auto& c : cases) EXPECT_EQ(NormalizeLibraryPath(c.in), c.out) << c.in;
}

// Two rows begin with the characters of a root name and still belong to the project: "我的文件夹/a" and
// "内置资源x". A plain prefix test would take them for the own folder and the built-in library. A root
// name in a later segment, as in "x/我的文件", does not count either.
TEST(LibraryPathTest, RootsAreRecognisedByTheWholeFirstSegment) {
  struct Case {
    const char* in;
    LibraryRoot root;
    // What is left below the root, already normalised: "我的文件/./自定义组件/" leaves "自定义组件". For a
    // project path nothing is cut off, so the whole path comes back, and a bare root leaves "".
    const char* remainder;
  } cases[] = {{"内置资源/图标/a.png", LibraryRoot::kBuiltIn, "图标/a.png"},
               {"我的文件/./自定义组件/", LibraryRoot::kOwn, "自定义组件"},
               {"我的文件夹/a", LibraryRoot::kProject, "我的文件夹/a"},
               {"内置资源x", LibraryRoot::kProject, "内置资源x"},
               {"/内置资源", LibraryRoot::kBuiltIn, ""},
               {"x/我的文件", LibraryRoot::kProject, "x/我的文件"}};
  for (const auto& c : cases) {
    auto p = RecognizeRoot(c.in);
    EXPECT_EQ(p.root, c.root) << c.in;
    EXPECT_EQ(p.remainder, c.remainder) << c.in;
  }
  // The four names turn up in the paths expected below: the built-in folder lies directly under
  // the files' root, while an own path runs through library folder, project, users' folder and
  // user.
  LibraryLayout layout(MediaLibraryConf{"/srv/files", "mediaLibrary", "userFiles", "builtin", false});
  EXPECT_EQ(layout.convFilePath("p", "u", "内置资源/图标/a.png"), "/srv/files/builtin/图标/a.png");
  EXPECT_EQ(layout.convFilePath("p", "u", "我的文件/自定义组件/x.json"),
            "/srv/files/mediaLibrary/p/userFiles/u/自定义组件/x.json");
  // Normalising comes before the root is recognised. "我的文件/../../x" first becomes "x", a project
  // path, so it lands in the project folder p and neither below userFiles/u nor above p.
  EXPECT_EQ(layout.convFilePath("p", "u", "我的文件/../../x"), "/srv/files/mediaLibrary/p/x");
  EXPECT_EQ(layout.UrlOf("/srv/files/builtin/图标/a.png"), "/core/fileServer/builtin/图标/a.png");
  // The rest of the URL is normalised before it is joined to the files' root, so
  // "../../etc/passwd" shrinks to "etc/passwd" and stays below /srv/files.
  EXPECT_EQ(layout.DiskOfUrl("/core/fileServer/../../etc/passwd"), "/srv/files/etc/passwd");
  // The URL prefix has to end at a segment border: "fileServerX" shares its letters but is another
  // path, and the answer is empty rather than a guess.
  EXPECT_FALSE(layout.DiskOfUrl("/core/fileServerX/a").has_value());
  EXPECT_FALSE(layout.DiskOfUrl("/other/a").has_value());
}

TEST(LibraryPathTest, AccessRulesAndCategories) {
  // The own folder itself and the two folders provisioned in it are fixed. The spellings with a
  // trailing slash, a "." segment and a leading slash show that the check works on the normalised
  // path, not on the text as sent.
  for (const char* p : {"我的文件", "我的文件/", "我的文件/./自定义组件/", "/我的文件/驱动模板"}) {
    // The result is true when the change may go ahead, the reverse of what the function's name
    // suggests. ASSERT_FALSE therefore expects the refusal, and it has to hold before error() is
    // read on the next line.
    auto st = cannotModUserFiles(p);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().code, kCodeLibUserFiles) << p;
  }
  // Entries below the fixed folders are the user's to change; the rule stops at the folders
  // themselves.
  EXPECT_TRUE(cannotModUserFiles("我的文件/自定义组件/x.json"));
  MediaLibraryConf off{"/f", "m", "u", "b", false};
  MediaLibraryConf on = off;
  on.system_default_mod = true;
  // One built-in path in the list is enough to refuse the whole operation, here the second of two.
  // With system_default_mod set, the same list passes.
  EXPECT_FALSE(cannotModDefaultFiles(off, {"a", "内置资源/x"}));
  EXPECT_TRUE(cannotModDefaultFiles(on, {"a", "内置资源/x"}));
  // "内置资源x" is again an ordinary project name, so the list passes even with the setting off.
  EXPECT_TRUE(cannotModDefaultFiles(off, {"内置资源x", "a"}));

  // The extension decides without regard to case ("PHOTO.JPG" is img). A name with no extension
  // and one with an unknown extension both give the word "undefined", not an empty string; clients
  // see the same word for folders.
  struct Cat {
    const char* name;
    const char* category;
  } cats[] = {{"PHOTO.JPG", "img"}, {"a.tar.gz", "compressed"}, {"README", "undefined"}, {"x.zip", "compressed"},
              {"m.GLB", "3d"},      {"s.opus", "audio"},        {"f.woff", "font"},      {"v.avl", "video"},
              {"d.csv", "document"}, {"x.unknown", "undefined"}};
  for (const auto& c : cats) EXPECT_EQ(fileCategory(c.name), c.category) << c.name;
}

// ---- the routes over PostgreSQL ----

class MediaLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing service fails the test instead of skipping it, so a run without a database cannot
    // pass for a good one. The fatal failure also leaves SetUp here, and the test body is then not
    // run.
    if (auto miss = core::testing::MissingService("postgres"); !miss.empty()) GTEST_FAIL() << miss << " is not set";
    sql::Client* db = core::testing::SharedStore("postgres");
    ASSERT_NE(db, nullptr);
    // The client belongs to the shared store and is used by other tests too. The empty deleter
    // lets the server hold a shared_ptr without deleting the client when the fixture goes.
    ASSERT_NO_FATAL_FAILURE(s_.Build(std::shared_ptr<sql::Client>(db, [](sql::Client*) {})));
    // A project name of its own keeps each test's folders and log entries apart on the shared
    // database; the counts of log entries below rely on starting from none.
    p_ = core::testing::RandomName("t_");
  }
  // gtest calls TearDown even after a fatal failure in SetUp, when no client may have been set,
  // hence the check. The result of the drop is ignored, so a failed clean-up does not change the
  // test's verdict.
  void TearDown() override {
    if (s_.db) (void)s_.db->DropDB(Ctx{}, p_);
  }
  // The target goes out as given, so callers escape Chinese names themselves. An empty user stands
  // for a request without a token.
  Reply Get(const std::string& target, const std::string& user = "u1") { return s_.Call(p_, user, "GET", target); }
  Reply Send(const std::string& method, const std::string& target, const core::Json& body,
             const std::string& user = "u1") {
    return s_.Call(p_, user, method, target, body.dump());
  }

  LibraryServer s_;
  std::string p_;
};

TEST_F(MediaLibraryTest, TopListingProvisionsTheProjectAndTheCallersFolder) {
  // This listing is what creates the folders: nothing was set up for the project before it. Other
  // tests make the same call first when they need the caller's folder or the project folder to
  // exist.
  auto top = Get("/core/mediaLibrary?catalog=");
  ASSERT_EQ(top.status, 200) << top.body;
  // The two virtual roots come first and the project's own folders follow, which the indexes below
  // depend on. userFiles lies in the same project folder on disk, as checked further down, yet is
  // left out of the listing.
  EXPECT_EQ(Names(top), (std::vector<std::string>{"内置资源", "我的文件", "共享自定义组件", "共享驱动模板"}));
  auto doc = top.Doc();
  // fileSource belongs to the entry, not to what it holds: both roots say "systemDefault", even
  // the user's own folder, while entries inside that folder say "userFile" and the project's
  // entries have an empty string.
  EXPECT_EQ(doc[0]["fileSource"], "systemDefault");
  EXPECT_EQ(doc[0]["filePath"], "/core/fileServer/builtin");
  EXPECT_EQ(doc[1]["fileSource"], "systemDefault");
  EXPECT_EQ(doc[1]["filePath"], "/core/fileServer/mediaLibrary/" + p_ + "/userFiles/u1");
  EXPECT_EQ(doc[2]["fileSource"], "");
  EXPECT_EQ(doc[2]["path"], "共享自定义组件");
  EXPECT_EQ(doc[2]["isDir"], true);
  // Folders go by the same word as files of unknown type; isDir is what tells them apart.
  EXPECT_EQ(doc[0]["category"], "undefined");
  // On disk the virtual "我的文件/自定义组件" is userFiles/u1/自定义组件 in the project folder. The shared pair
  // and the caller's pair both have to exist after the one listing.
  for (const char* d : {"共享自定义组件", "共享驱动模板", "userFiles/u1/自定义组件", "userFiles/u1/驱动模板"}) {
    EXPECT_TRUE(fs::is_directory(s_.ProjectDir(p_) / d)) << d;
  }

  auto own = Get("/core/mediaLibrary?catalog=" + Escape("我的文件"));
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Names(own), (std::vector<std::string>{"自定义组件", "驱动模板"}));
  for (const auto& e : own.Doc()) EXPECT_EQ(e["fileSource"], "userFile");
  // path is the virtual path and can be sent back as a catalog; filePath, checked above, is the
  // URL on the file server.
  EXPECT_EQ(own.Doc()[0]["path"], "我的文件/自定义组件");

  auto built_in = Get("/core/mediaLibrary?catalog=" + Escape("内置资源/图标"));
  ASSERT_EQ(built_in.status, 200) << built_in.body;
  EXPECT_EQ(built_in.Doc()[0]["filePath"], "/core/fileServer/builtin/图标/a.png");
  EXPECT_EQ(built_in.Doc()[0]["category"], "img");

  // A file is no folder to list; a missing folder is missing.
  WriteText(s_.ProjectDir(p_) / "doc.txt", "x");
  // Two codes keep the cases apart: the name exists but is a file, or there is nothing by that
  // name.
  EXPECT_EQ(CodeOf(Get("/core/mediaLibrary?catalog=doc.txt")), kCodeLibNotDir);
  EXPECT_EQ(CodeOf(Get("/core/mediaLibrary?catalog=nothing")), kCodeLibNoSuchDir);
}

TEST_F(MediaLibraryTest, UploadsRenameOnClashAndAreLogged) {
  auto first = s_.Upload(p_, "u1", "/core/mediaLibrary/upload?action=rename", "Photo.PNG", "one");
  ASSERT_EQ(first.status, 200) << first.body;
  // A free name is kept exactly as sent, upper-case extension included.
  EXPECT_EQ(first.Doc()["url"], "/core/fileServer/mediaLibrary/" + p_ + "/Photo.PNG");
  // "%20rename%20" decodes to the word with a space on either side and still works, so the action
  // is trimmed before it is compared.
  auto second = s_.Upload(p_, "u1", "/core/mediaLibrary/upload?action=%20rename%20", "Photo.PNG", "two");
  ASSERT_EQ(second.status, 200) << second.body;
  // value() with a default turns a missing key into an empty string, so the check on the next line
  // fails with a message instead of an exception.
  const std::string url = second.Doc().value("url", "");
  // The number goes between stem and extension, and the extension of the new name is lowered:
  // "Photo.PNG" becomes "Photo_1.png", while the stem keeps its capital.
  EXPECT_TRUE(url.ends_with("/core/fileServer/mediaLibrary/" + p_ + "/Photo_1.png")) << url;
  // The returned URL is fetched as it stands, which ties the upload's answer to the static route:
  // the second file is served under the new name.
  auto fetched = Get(url);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "two");

  // An empty action refuses the taken name, and the failure is logged.
  auto refused = s_.Upload(p_, "u1", "/core/mediaLibrary/upload", "Photo.PNG", "three");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(CodeOf(refused), kCodeLibUploadFailed) << refused.body;
  // The refused upload must leave the first file's bytes alone, so its content is compared and not
  // just its presence.
  EXPECT_EQ(ReadText(s_.ProjectDir(p_) / "Photo.PNG"), "one");
  // The built-in resources may not be changed: no entry at all.
  auto built_in = s_.Upload(p_, "u1", "/core/mediaLibrary/upload?catalog=" + Escape("内置资源/图标"), "b.png", "b");
  EXPECT_EQ(CodeOf(built_in), kCodeLibBuiltInReadOnly) << built_in.body;
  EXPECT_FALSE(fs::exists(s_.root / "builtin/图标/b.png"));

  // Into the own folder: the URL points there.
  auto own = s_.Upload(p_, "u1", "/core/mediaLibrary/upload?catalog=" + Escape("我的文件/自定义组件"), "c.json", "{}");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.Doc()["url"], "/core/fileServer/mediaLibrary/" + p_ + "/userFiles/u1/自定义组件/c.json");

  auto diffs = s_.Diffs(p_, "媒体库上传文件");
  // Of the five uploads so far four are logged: the two of Photo.PNG that went through, the one
  // refused for its taken name, and c.json. The refusal for the built-in folder leaves no entry.
  ASSERT_EQ(diffs.size(), 4u);
  // Two, because the sentence carries the name as it was sent; the second upload is logged as
  // Photo.PNG although it was stored as Photo_1.png.
  EXPECT_EQ(std::count(diffs.begin(), diffs.end(), "上传(Photo.PNG)到媒体库(所有文件)"), 2);
  EXPECT_EQ(std::count_if(diffs.begin(), diffs.end(),
                          [](const std::string& d) { return d.starts_with("文件上传到媒体库失败:"); }),
            1);
  EXPECT_EQ(std::count(diffs.begin(), diffs.end(), "上传(c.json)到媒体库(我的文件/自定义组件)"), 1);
  for (const auto& l : s_.Logs(p_)) {
    EXPECT_EQ(l.user_id, "u1");
    // The message repeats the type in each row. value_or makes a missing message compare as "",
    // which then differs from any type that is not empty.
    EXPECT_EQ(l.message.value_or(""), l.type);
  }

  // The sentences are shown as markup: a file name from outside is stored as text.
  auto marked = s_.Upload(p_, "u1", "/core/mediaLibrary/upload", "<img src=x onerror=alert(1)>.png", "m");
  ASSERT_EQ(marked.status, 200) << marked.body;
  diffs = s_.Diffs(p_, "媒体库上传文件");
  // Only the log sentence is escaped: "<" and ">" turn into "&lt;" and "&gt;" while "=" and the
  // brackets stay. The upload itself is accepted under that name.
  EXPECT_EQ(std::count(diffs.begin(), diffs.end(), "上传(&lt;img src=x onerror=alert(1)&gt;.png)到媒体库(所有文件)"),
            1);
  for (const auto& d : diffs) EXPECT_EQ(d.find("<img"), std::string::npos) << d;
}

TEST_F(MediaLibraryTest, FoldersRenameAndCopy) {
  // The root names are reserved at the top of the library alone. Below "a" the same name is an
  // ordinary folder, as the next call shows; that call also creates the missing "a" on its way.
  auto reserved = Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", ""}, {"dirName", "内置资源"}});
  EXPECT_EQ(CodeOf(reserved), kCodeLibReservedName) << reserved.body;
  EXPECT_EQ(Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", "a"}, {"dirName", "内置资源"}}).status, 200);
  EXPECT_EQ(CodeOf(Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", "a"}, {"dirName", ""}})),
            kCodeLibEmptyDirName);
  // Catalog and folder name are trimmed, so " " means the top and " icons " creates "icons".
  ASSERT_EQ(Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", " "}, {"dirName", " icons "}}).status, 200);
  EXPECT_TRUE(fs::is_directory(s_.ProjectDir(p_) / "icons"));
  auto again = Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", ""}, {"dirName", "icons"}});
  EXPECT_EQ(CodeOf(again), kCodeLibExists) << again.body;
  EXPECT_EQ(CodeOf(Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", "内置资源"}, {"dirName", "x"}})),
            kCodeLibBuiltInReadOnly);
  auto mk = s_.Diffs(p_, "媒体库新建目录");
  // This sentence comes from the second, refused call, which sent "icons" without spaces. The call
  // that created the folder is the one counted next, since the log keeps the name untrimmed.
  EXPECT_EQ(std::count(mk.begin(), mk.end(), "创建文件夹icons"), 1);
  EXPECT_EQ(std::count(mk.begin(), mk.end(), "创建文件夹 icons "), 1);
  // Six mkdir calls, six entries: two folders made and four refusals (reserved name, empty name,
  // taken name, built-in catalog). Uploads differ here, as a refused built-in catalog leaves no
  // entry there.
  EXPECT_EQ(mk.size(), 6u);  // every outcome is logged

  // Provisions u1's folders, so that the renames refused below have a real folder to leave in
  // place.
  ASSERT_EQ(Get("/core/mediaLibrary?catalog=").status, 200);
  for (const char* old : {"我的文件/自定义组件", "我的文件/./自定义组件/", "我的文件"}) {
    auto r = Send("PATCH", "/core/mediaLibrary/rename", {{"oldPath", old}, {"newPath", "x"}});
    EXPECT_EQ(CodeOf(r), kCodeLibUserFiles) << old << " " << r.body;
  }
  EXPECT_TRUE(fs::is_directory(s_.OwnDir(p_, "u1") / "自定义组件"));
  EXPECT_EQ(CodeOf(Send("PATCH", "/core/mediaLibrary/rename", {{"oldPath", "内置资源/图标"}, {"newPath", "y"}})),
            kCodeLibBuiltInReadOnly);

  // A copy of a folder into its own parent gets "_1".
  WriteText(s_.ProjectDir(p_) / "icons/i.png", "i");
  // For a copy newPath is the folder to copy into, whereas rename and move take the complete new
  // path. "icons" into "/" meets itself there, hence the new name.
  auto copy = Send("PATCH", "/core/mediaLibrary/copy", {{"oldPath", "icons"}, {"newPath", "/"}});
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_EQ(ReadText(s_.ProjectDir(p_) / "icons_1/i.png"), "i");
  auto copies = s_.Diffs(p_, "媒体库复制文件");
  ASSERT_EQ(copies.size(), 1u);
  // The entry names the path the copy really got, "icons_1", not the folder that was asked for.
  EXPECT_EQ(copies[0], "复制文件(icons)到(icons_1)");
  // The built-in library is refused as a source on this route too, although a copy would not
  // change it.
  EXPECT_EQ(CodeOf(Send("PATCH", "/core/mediaLibrary/copy", {{"oldPath", "内置资源"}, {"newPath", "a"}})),
            kCodeLibBuiltInReadOnly);

  // A rename onto a taken name, and a move that is refused, both keep the files; the move is still logged.
  auto clash = Send("PATCH", "/core/mediaLibrary/rename", {{"oldPath", "icons"}, {"newPath", "icons_1"}});
  // A taken target is answered with the same code as a change to the built-in resources, so the
  // code alone does not tell the two apart.
  EXPECT_EQ(CodeOf(clash), kCodeLibBuiltInReadOnly) << clash.body;
  ASSERT_EQ(Send("PATCH", "/core/mediaLibrary/rename", {{"oldPath", "icons_1"}, {"newPath", "pics"}}).status, 200);
  // "icons" still exists and newPath is the complete target, so the move is refused; it is not
  // taken as "into icons", which would have given icons/pics.
  auto move = Send("PATCH", "/core/mediaLibrary/move", {{"oldPath", "pics"}, {"newPath", "icons"}});
  EXPECT_EQ(move.status, 400) << move.body;
  EXPECT_TRUE(fs::exists(s_.ProjectDir(p_) / "pics/i.png"));
  ASSERT_EQ(Send("PATCH", "/core/mediaLibrary/move", {{"oldPath", "pics"}, {"newPath", "我的文件/pics"}}).status, 200);
  EXPECT_TRUE(fs::exists(s_.OwnDir(p_, "u1") / "pics/i.png"));
  // Both moves are logged in the order they were made, the refused one with the same wording as
  // the other. The second target appears as the virtual path and not as the place on disk.
  EXPECT_EQ(s_.Diffs(p_, "媒体库移动文件"),
            (std::vector<std::string>{"移动文件(pics)到(icons)", "移动文件(pics)到(我的文件/pics)"}));
}

TEST_F(MediaLibraryTest, DeleteNeedsTheCompleteFlagAndNeverTakesTheWholeProject) {
  // The file lies in the project folder from the start; the rows below must leave it there, so
  // that the final delete has something to remove.
  WriteText(s_.ProjectDir(p_) / "keep/a.txt", "a");
  ASSERT_EQ(Get("/core/mediaLibrary?catalog=").status, 200);
  struct Case {
    std::string query;
    int status;
    // 0 marks the rows that succeed, whose answers have no error code to compare.
    int64_t code;
  } cases[] = {{"path=/&completeDelete=true", 400, kCodeLibWholeProject},
               {"path=.&completeDelete=1", 400, kCodeLibWholeProject},
               {"path=&completeDelete=True", 400, kCodeLibWholeProject},
               {"path=keep&completeDelete=yes", 400, 400},
               {"path=keep", 200, 0},
               {"path=keep&completeDelete=false", 200, 0},
               {"path=" + Escape("我的文件"), 400, kCodeLibUserFiles},
               {"path=" + Escape("我的文件/") + "&completeDelete=true", 400, kCodeLibUserFiles},
               {"path=" + Escape("内置资源/图标") + "&completeDelete=true", 400, kCodeLibUserFiles},
               {"path=missing&completeDelete=true", 400, 400}};
  // The rows share one project and run in order, which works because none of them removes
  // anything. Without the flag, or with "false", the answer is 200 and "keep" stays. "yes" is no
  // accepted boolean and is refused rather than read as false.
  for (const auto& c : cases) {
    auto r = s_.Call(p_, "u1", "DELETE", "/core/mediaLibrary?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.code != 0) {
      EXPECT_EQ(CodeOf(r), c.code) << c.query << " " << r.body;
    }
  }
  // Repeats a refused row just to read its message: it is the flag's conversion that failed, not
  // the path. Being refused, the repeat changes nothing.
  auto yes = s_.Call(p_, "u1", "DELETE", "/core/mediaLibrary?path=keep&completeDelete=yes");
  EXPECT_EQ(yes.Doc().value("message", ""), "彻底删除字段转布尔值失败");
  EXPECT_TRUE(fs::exists(s_.ProjectDir(p_) / "keep/a.txt"));
  EXPECT_TRUE(fs::exists(s_.root / "builtin/图标/a.png"));
  // Neither the refusals nor the two 200 answers that deleted nothing leave an entry, unlike
  // mkdir, where refusals are logged too.
  EXPECT_TRUE(s_.Diffs(p_, "媒体库删除文件").empty());

  // "t" counts as true, and the folder goes together with the file in it. One request gives one
  // entry, whatever the folder held.
  auto gone = s_.Call(p_, "u1", "DELETE", "/core/mediaLibrary?path=keep&completeDelete=t");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(fs::exists(s_.ProjectDir(p_) / "keep"));
  EXPECT_EQ(s_.Diffs(p_, "媒体库删除文件"), (std::vector<std::string>{"彻底删除文件(keep)"}));
}

TEST_F(MediaLibraryTest, WholeLibraryListsSearchAndTree) {
  ASSERT_EQ(Get("/core/mediaLibrary?catalog=").status, 200);
  ASSERT_EQ(s_.Upload(p_, "u1", "/core/mediaLibrary/upload", "Photo.png", "1").status, 200);
  ASSERT_EQ(s_.Upload(p_, "u1", "/core/mediaLibrary/upload?catalog=sub", "MyPhoto.jpg", "2").status, 200);
  ASSERT_EQ(s_.Upload(p_, "u1", "/core/mediaLibrary/upload?catalog=" + Escape("我的文件"), "me.gif", "3").status, 200);
  // Written straight to disk, past the routes, so the lists and the search must read the folders
  // themselves and not a record of uploads. The folder shares its name with Photo.png, which gives
  // the search a folder and a file to find.
  WriteText(s_.ProjectDir(p_) / "Photo/inner.txt", "x");

  auto img = Get("/core/mediaLibrary/all/file?category=img");
  ASSERT_EQ(img.status, 200) << img.body;
  // The order is part of the expectation: built-in files first, then the caller's own, then the
  // project's, with the file at the top before the one in "sub". The indexes below follow it.
  EXPECT_EQ(Names(img), (std::vector<std::string>{"a.png", "me.gif", "Photo.png", "MyPhoto.jpg"}));
  EXPECT_EQ(img.Doc()[0]["fileSource"], "systemDefault");
  EXPECT_EQ(img.Doc()[1]["fileSource"], "userFile");
  EXPECT_EQ(img.Doc()[3]["path"], "sub/MyPhoto.jpg");
  // The filter compares the category word as a whole, "img" and not "image". An unknown one is no
  // error and gives an empty array, not null.
  EXPECT_EQ(Get("/core/mediaLibrary/all/file?category=image").body, "[]");
  auto all = Get("/core/mediaLibrary/all/file");
  EXPECT_EQ(Names(all).size(), 5u);  // the four pictures and inner.txt; no folder

  auto found = Get("/core/mediaLibrary/find?name=Photo");
  ASSERT_EQ(found.status, 200) << found.body;
  // The search matches any part of the name with its case, so MyPhoto.jpg is found, and it returns
  // folders as well. inner.txt is absent: lying in a folder called Photo is not enough.
  EXPECT_EQ(Names(found), (std::vector<std::string>{"Photo", "Photo.png", "MyPhoto.jpg"}));

  auto tree = Get("/core/mediaLibrary/all/dir");
  ASSERT_EQ(tree.status, 200) << tree.body;
  auto t = tree.Doc();
  ASSERT_TRUE(t.is_array());
  // The own folder leads the tree and the built-in library is not in it, since t[1] and what
  // follows are the project's folders, collected below.
  EXPECT_EQ(t[0]["name"], "我的文件");
  ASSERT_EQ(t[0]["child"].size(), 2u);
  EXPECT_EQ(t[0]["child"][0]["path"], "我的文件/自定义组件");
  // A folder without subfolders has no "child" key at all, so readers must test for it before
  // using it.
  EXPECT_FALSE(t[0]["child"][0].contains("child"));
  std::vector<std::string> top;
  for (size_t i = 1; i < t.size(); ++i) top.push_back(t[i]["name"]);
  EXPECT_EQ(top, (std::vector<std::string>{"Photo", "sub", "共享自定义组件", "共享驱动模板"}));
}

TEST_F(MediaLibraryTest, WithoutABuiltInFolderNoOtherProjectIsReached) {
  // SystemDefaultMediaLibrary left empty (or naming the file server itself) makes no built-in library: the file
  // server's root, with every project's files, is never listed, walked or read as one.
  for (const std::string setting : {"", ".", "/", "./"}) {
    SCOPED_TRACE("SystemDefaultMediaLibrary \"" + setting + "\"");
    // Each setting gets a server of its own with its own root; the fixture's server keeps the
    // normal built-in folder and is not used here. The log entries still go to p_ in the shared
    // database, which TearDown drops.
    LibraryServer s;
    sql::Client* db = core::testing::SharedStore("postgres");
    ASSERT_NO_FATAL_FAILURE(s.Build(std::shared_ptr<sql::Client>(db, [](sql::Client*) {}), false, uint64_t{4} << 30,
                                    setting));
    // A file of a second project under the same root. With the built-in folder taken as the root
    // itself, "内置资源/mediaLibrary/p2" would lead straight to it.
    WriteText(s.root / "mediaLibrary/p2/secret.png", "other project");
    auto top = s.Call(p_, "u1", "GET", "/core/mediaLibrary?catalog=");
    ASSERT_EQ(top.status, 200) << top.body;
    EXPECT_EQ(Names(top), (std::vector<std::string>{"我的文件", "共享自定义组件", "共享驱动模板"}));
    // Leaving the root out of the listing is not enough: asked for by name it must also answer as
    // a missing folder.
    EXPECT_EQ(CodeOf(s.Call(p_, "u1", "GET", "/core/mediaLibrary?catalog=" + Escape("内置资源/mediaLibrary/p2"))),
              kCodeLibNoSuchDir);
    auto all = s.Call(p_, "u1", "GET", "/core/mediaLibrary/all/file");
    ASSERT_EQ(all.status, 200) << all.body;
    // The raw body is searched instead of the names, so the file would be noticed in any field, a
    // path or URL included.
    EXPECT_EQ(all.body.find("secret.png"), std::string::npos) << all.body;
    auto found = s.Call(p_, "u1", "GET", "/core/mediaLibrary/find?name=secret");
    EXPECT_EQ(found.body.find("secret.png"), std::string::npos) << found.body;
  }
}

TEST_F(MediaLibraryTest, OneUserNeverReachesAnothersFolder) {
  ASSERT_EQ(Get("/core/mediaLibrary?catalog=", "u2").status, 200);
  ASSERT_EQ(s_.Upload(p_, "u2", "/core/mediaLibrary/upload?catalog=" + Escape("我的文件"), "b.txt", "B").status, 200);
  // The bytes are checked before the attempts begin; otherwise the same check at the end would
  // prove nothing.
  const fs::path b_file = s_.OwnDir(p_, "u2") / "b.txt";
  ASSERT_EQ(ReadText(b_file), "B");

  for (const char* cat : {"userFiles", "userFiles/u2", "./userFiles/u2/", "x/../userFiles/u2"}) {
    // Reads answer as if the folder did not exist, while the changes below answer with
    // kCodeLibUserFiles. The spellings with "." and "x/.." reach the same folder once normalised
    // and must get the same answer.
    auto r = Get(std::string("/core/mediaLibrary?catalog=") + cat);
    EXPECT_EQ(CodeOf(r), kCodeLibNoSuchDir) << cat << " " << r.body;
  }
  // action=cover replaces a taken name, so had this gone through, b.txt would now hold "A" instead
  // of "B".
  auto up = s_.Upload(p_, "u1", "/core/mediaLibrary/upload?action=cover&catalog=userFiles/u2", "b.txt", "A");
  EXPECT_EQ(CodeOf(up), kCodeLibUserFiles) << up.body;
  auto ren = Send("PATCH", "/core/mediaLibrary/rename", {{"oldPath", "userFiles/u2/b.txt"}, {"newPath", "mine.txt"}});
  EXPECT_EQ(CodeOf(ren), kCodeLibUserFiles) << ren.body;
  auto mv = Send("PATCH", "/core/mediaLibrary/move", {{"oldPath", "userFiles/u2"}, {"newPath", "stolen"}});
  EXPECT_EQ(CodeOf(mv), kCodeLibUserFiles) << mv.body;
  auto cp = Send("PATCH", "/core/mediaLibrary/copy", {{"oldPath", "userFiles/u2/b.txt"}, {"newPath", ""}});
  EXPECT_EQ(CodeOf(cp), kCodeLibUserFiles) << cp.body;
  // The source is the caller's own and may be read; the target alone makes this copy fail.
  auto into = Send("PATCH", "/core/mediaLibrary/copy", {{"oldPath", "我的文件/自定义组件/"}, {"newPath", "userFiles/u2"}});
  EXPECT_EQ(into.status, 400) << into.body;
  auto del = s_.Call(p_, "u1", "DELETE", "/core/mediaLibrary?path=userFiles/u2/b.txt&completeDelete=true");
  EXPECT_EQ(CodeOf(del), kCodeLibUserFiles) << del.body;
  auto mk = Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", "userFiles/u2"}, {"dirName", "x"}});
  EXPECT_EQ(CodeOf(mk), kCodeLibUserFiles) << mk.body;
  EXPECT_EQ(ReadText(b_file), "B");
  // Three traces to look for: the rename's target, the move's target, and the copy into the top,
  // which would have kept the name b.txt.
  EXPECT_FALSE(fs::exists(s_.ProjectDir(p_) / "mine.txt"));
  EXPECT_FALSE(fs::exists(s_.ProjectDir(p_) / "stolen"));
  EXPECT_FALSE(fs::exists(s_.ProjectDir(p_) / "b.txt"));
  // Nor does a search or file list of u1 show it.
  EXPECT_EQ(Names(Get("/core/mediaLibrary/find?name=b.txt")), std::vector<std::string>{});
}

// "我的文件" is every user's to change, with a role or without; the shared library stays the members'. A share-link
// user and a user deleted since his token was issued change neither.
TEST_F(MediaLibraryTest, OwnFolderIsEveryUsersAndTheSharedLibraryTheMembers) {
  // Sets what the server takes these ids for, and has to stand before their first request. Ids
  // without an entry, such as u1, act as members, which the upload into "shared" below needs.
  s_.kinds = {{"nr", "roleless"}, {"sh", "share"}, {"gone", "deleted"}};
  const std::string own = Escape("我的文件");
  ASSERT_EQ(Get("/core/mediaLibrary?catalog=", "u1").status, 200);
  // Also creates the folder "shared" with its single file, the state the refused changes are
  // measured against.
  ASSERT_EQ(s_.Upload(p_, "u1", "/core/mediaLibrary/upload?catalog=shared", "s.txt", "S").status, 200);

  // Without a role: every change inside his own folder.
  auto up = s_.Upload(p_, "nr", "/core/mediaLibrary/upload?catalog=" + own, "mine.txt", "M");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(ReadText(s_.OwnDir(p_, "nr") / "mine.txt"), "M");
  EXPECT_EQ(Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", "我的文件"}, {"dirName", "d"}}, "nr").status, 200);
  EXPECT_TRUE(fs::is_directory(s_.OwnDir(p_, "nr") / "d"));
  // A rename may lead into another folder, here "d", as long as both ends lie in the caller's own
  // folder.
  EXPECT_EQ(Send("PATCH", "/core/mediaLibrary/rename",
                 {{"oldPath", "我的文件/mine.txt"}, {"newPath", "我的文件/d/m.txt"}}, "nr")
                .status,
            200);
  EXPECT_EQ(ReadText(s_.OwnDir(p_, "nr") / "d/m.txt"), "M");
  // Reading the shared library is everyone's: a copy out of it into his own folder changes only his folder.
  EXPECT_EQ(
      Send("PATCH", "/core/mediaLibrary/copy", {{"oldPath", "shared/s.txt"}, {"newPath", "我的文件"}}, "nr").status,
      200);
  EXPECT_EQ(ReadText(s_.OwnDir(p_, "nr") / "s.txt"), "S");

  // ... and none in the shared library, nor out of his folder into it.
  struct Change {
    const char* what;
    // The request is kept as a function and sent when the loop reaches it, so the refusals run one
    // after the other and each failure can name its case.
    std::function<Reply()> call;
  };
  const Change refused[] = {
      {"upload", [&] { return s_.Upload(p_, "nr", "/core/mediaLibrary/upload?catalog=shared", "x.txt", "X"); }},
      {"mkdir",
       [&] {
         return Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", "shared"}, {"dirName", "x"}}, "nr");
       }},
      {"mkdir climbing out",
       [&] {
         // Trimmed, " .. " is "..", which leads from the own folder up into the project's. The
         // rights must be decided on the resulting path, not on the catalog that was sent.
         return Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", "我的文件"}, {"dirName", " .. "}}, "nr");
       }},
      {"rename",
       [&] {
         return Send("PATCH", "/core/mediaLibrary/rename", {{"oldPath", "shared/s.txt"}, {"newPath", "shared/t.txt"}},
                     "nr");
       }},
      {"move out",
       [&] {
         // The source is his own, but the target lies in the shared library. A move needs the
         // right at both ends, and s.txt must still be in his folder afterwards.
         return Send("PATCH", "/core/mediaLibrary/move", {{"oldPath", "我的文件/s.txt"}, {"newPath", "shared/s2.txt"}},
                     "nr");
       }},
      {"copy out",
       [&] {
         return Send("PATCH", "/core/mediaLibrary/copy", {{"oldPath", "我的文件/s.txt"}, {"newPath", "shared"}}, "nr");
       }},
      {"delete",
       [&] { return s_.Call(p_, "nr", "DELETE", "/core/mediaLibrary?path=shared/s.txt&completeDelete=true"); }},
      {"share user's own folder",
       [&] { return s_.Upload(p_, "sh", "/core/mediaLibrary/upload?catalog=" + own, "x.txt", "X"); }},
      {"share user's mkdir",
       [&] {
         return Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", "我的文件"}, {"dirName", "x"}}, "sh");
       }},
      {"deleted user's own folder",
       [&] { return s_.Upload(p_, "gone", "/core/mediaLibrary/upload?catalog=" + own, "x.txt", "X"); }},
  };
  for (const auto& c : refused) {
    Reply r = c.call();
    // 401 is the answer to a missing right; paths that no user may change are refused with 400 in
    // the other tests.
    EXPECT_EQ(r.status, 401) << c.what << " " << r.body;
  }
  EXPECT_EQ(ReadText(s_.ProjectDir(p_) / "shared/s.txt"), "S");
  std::vector<std::string> shared;
  for (const auto& e : fs::directory_iterator(s_.ProjectDir(p_) / "shared")) shared.push_back(e.path().filename());
  // Comparing the whole listing covers the table's targets in "shared" at once: no x.txt, no
  // folder x, no t.txt and no s2.txt.
  EXPECT_EQ(shared, std::vector<std::string>{"s.txt"});
  EXPECT_FALSE(fs::exists(s_.ProjectDir(p_) / "x"));
  // The folder itself must be absent, not just empty: a refused request may not provision a folder
  // for its user.
  EXPECT_FALSE(fs::exists(s_.OwnDir(p_, "sh")));
  EXPECT_FALSE(fs::exists(s_.OwnDir(p_, "gone")));
  EXPECT_TRUE(fs::exists(s_.OwnDir(p_, "nr") / "s.txt"));
  // The routes that name project folders only (archives, chunks, the loading animation) stay the members' by their
  // rows, which the route guard decides; the writes by virtual path decide their items themselves.
  http::RouteTable table({"/core/mediaLibrary"});
  s_.module->Routes(table);
  // Keyed by "METHOD path", so that the rows can be looked up by the spelling used in the list
  // below.
  std::map<std::string, Who> rights;
  for (const auto& placed : table.Ordered())
    rights[placed.row->method + " " + placed.row->path] = placed.row->right.who;
  for (const char* row : {"POST /core/mediaLibrary/uploadCompress", "POST /core/mediaLibrary/upload/loading",
                          "PATCH /core/mediaLibrary/decompress", "POST /core/mediaLibrary/prepare",
                          "POST /core/mediaLibrary/uploadChunk"}) {
    EXPECT_EQ(rights[row], Who::kMembers) << row;
  }

  // A member changes the shared library; the delete of his own file goes for the role-less user too.
  EXPECT_EQ(Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", "shared"}, {"dirName", "m"}}, "u1").status, 200);
  // This is the s.txt that survived the refused move and copy above, so this step must come after
  // them.
  EXPECT_EQ(s_.Call(p_, "nr", "DELETE", "/core/mediaLibrary?path=" + Escape("我的文件/s.txt") + "&completeDelete=true")
                .status,
            200);
  EXPECT_FALSE(fs::exists(s_.OwnDir(p_, "nr") / "s.txt"));
}

// The users' folders over the static route: only a folder's owner (and root and administrators) reads it; the folder
// holding them all is listed to root and administrators alone, however the path is spelled.
TEST_F(MediaLibraryTest, OwnFoldersAreNeverServedToOthers) {
  // "boss" becomes an administrator. "root" and "u2" get no entry: root is known by its id, and u2
  // reads as an ordinary user.
  s_.kinds = {{"boss", "admin"}};
  ASSERT_EQ(Get("/core/mediaLibrary?catalog=", "u2").status, 200);
  ASSERT_EQ(
      s_.Upload(p_, "u2", "/core/mediaLibrary/upload?catalog=" + Escape("我的文件"), "private.txt", "PRIVATE").status,
      200);
  ASSERT_EQ(s_.Upload(p_, "u2", "/core/mediaLibrary/upload?catalog=pub", "open.txt", "OPEN").status, 200);
  const std::string lib = "/core/fileServer/mediaLibrary/" + p_;
  const std::string file = lib + "/userFiles/u2/private.txt";

  struct Read {
    // An empty string sends the request without a token.
    const char* who;
    std::string project;  // the token's project and the request's
    std::string path;
    int status;
  };
  const std::string other = core::testing::RandomName("t_");
  // The refusals answer 404, so they do not even confirm that the file exists. Rows with "//",
  // "/./" and "x/.." show that the decision is taken on the normalised path. "u2" with a token for
  // the other project is refused as well: ownership is user and project together.
  const Read reads[] = {
      {"", p_, file, 404},
      {"", p_, lib + "/userFiles/", 404},
      {"", p_, lib + "/userFiles", 404},
      {"", p_, lib + "/userFiles/u2/", 404},
      {"", p_, lib + "//userFiles/./u2/../u2/private.txt", 404},
      {"", p_, "/core/fileServer/mediaLibrary/x/../" + p_ + "/userFiles/u2/private.txt", 404},
      {"u1", p_, file, 404},
      {"u1", p_, lib + "/userFiles/", 404},
      {"u2", other, file, 404},
      {"u2", p_, lib + "/userFiles/", 404},
      {"u2", p_, file, 200},
      {"u2", p_, lib + "/userFiles/u2/", 200},
      {"root", p_, file, 200},
      {"boss", p_, file, 200},
      {"boss", p_, lib + "/userFiles/", 200},
      {"", p_, lib + "/pub/open.txt", 200},
  };
  for (const auto& r : reads) {
    Reply got = s_.Call(r.project, r.who, "GET", r.path);
    EXPECT_EQ(got.status, r.status) << r.who << " " << r.path << " " << got.body;
    if (r.status == 404) {
      EXPECT_EQ(got.body.find("PRIVATE"), std::string::npos) << r.path;
      // A refusal that listed or quoted the folder would name its owner, so the answer is searched
      // for the user id as well as for the content.
      EXPECT_EQ(got.body.find("u2"), std::string::npos) << r.path;
    }
  }
  // The other side of the refusals: the file is there and readable, so the 404 answers above come
  // from the rights and not from a wrong path.
  EXPECT_EQ(s_.Call(p_, "u2", "GET", file).body, "PRIVATE");
  EXPECT_NE(s_.Call(p_, "boss", "GET", lib + "/userFiles/").body.find("u2/"), std::string::npos);
}

// Uploaded pages and drawings are answered in a sandbox and never sniffed; images display as they are.
TEST_F(MediaLibraryTest, UploadedPagesNeverRunOnTheServersOrigin) {
  struct Kind {
    const char* name;
    const char* content;
    // Whether the type can carry script when a browser opens it. SVG, XHTML and XML count like
    // HTML; the PNG does not and gets an empty policy.
    bool sandboxed;
  };
  const Kind kinds[] = {
      {"evil.html", "<html><script>alert(document.cookie)</script></html>", true},
      {"evil.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", true},
      {"evil.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><script>alert(1)</script></html>", true},
      {"evil.xml", "<?xml version=\"1.0\"?><x/>", true},
      {"photo.png", "\x89PNG\r\n\x1a\nrest", false},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // Goes through the media upload route, not the library's, and its files are served by the same
    // static route. The stored name is the server's to choose, so the URL is taken from the
    // answer.
    Reply up = s_.Upload(p_, "u1", "/core/media/img", k.name, k.content);
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string url = up.Doc().value("url", "");
    ASSERT_TRUE(url.starts_with("/core/fileServer/")) << up.body;
    // Once without a token and once as a member, since the headers must not depend on who asks.
    for (const char* who : {"", "u1"}) {
      Reply got = s_.Call(p_, who, "GET", url);
      ASSERT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(got.body, k.content);
      EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(got.headers.Get("Content-Security-Policy"), k.sandboxed ? "sandbox" : "");
    }
  }
  // A missing file's answer is not sniffed either, and a listing is sandboxed like any page.
  EXPECT_EQ(s_.Call(p_, "", "GET", "/core/fileServer/none.html").headers.Get("X-Content-Type-Options"), "nosniff");
  // The uploads above ended up in this folder. Unlike the users' folders it is listed without a
  // token.
  Reply list = s_.Call(p_, "", "GET", "/core/fileServer/" + p_ + "/img/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("Content-Security-Policy"), "sandbox");
}

// A folder link and a file link planted inside the library (pointing out of it): delete, info, listing and copy
// through them are refused, and nothing outside is touched or read.
TEST_F(MediaLibraryTest, LinksPlantedInTheLibraryAreNeverPassed) {
  ASSERT_EQ(Get("/core/mediaLibrary?catalog=").status, 200);
  // Lies below the scratch folder but outside the library, so a file lost or added there can be
  // noticed without touching the machine's own files.
  const fs::path outside = s_.scratch / "outside";
  WriteText(outside / "secret.txt", "SECRET");
  WriteText(outside / "dir/inner.txt", "INNER");
  // Three links to cover both roots and both kinds: a folder and a file link in the project
  // folder, and a folder link in u1's own folder.
  fs::create_directory_symlink(outside, s_.ProjectDir(p_) / "evil");
  fs::create_symlink(outside / "secret.txt", s_.ProjectDir(p_) / "evil.txt");
  fs::create_directory_symlink(outside, s_.OwnDir(p_, "u1") / "evil");
  // Iteration order of a directory is unspecified, so the list is sorted before it is compared. It
  // holds names and not contents; the content of secret.txt is compared on its own further down.
  auto tree = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(outside)) out.push_back(fs::relative(e.path(), outside));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = tree();

  struct Road {
    const char* what;
    std::function<Reply()> call;
  };
  auto del = [&](const std::string& path) {
    return s_.Call(p_, "u1", "DELETE", "/core/mediaLibrary?path=" + Escape(path) + "&completeDelete=true");
  };
  const Road roads[] = {
      {"delete through a folder link", [&] { return del("evil/secret.txt"); }},
      {"delete a folder through a link", [&] { return del("evil/dir"); }},
      {"delete through the own folder's link", [&] { return del("我的文件/evil/secret.txt"); }},
      {"listing through a folder link", [&] { return Get("/core/mediaLibrary?catalog=evil"); }},
      {"listing below a folder link", [&] { return Get("/core/mediaLibrary?catalog=evil/dir"); }},
      {"own listing through a link", [&] { return Get("/core/mediaLibrary?catalog=" + Escape("我的文件/evil")); }},
      {"info of a new folder through a link",
       [&] {
         // "dir" already exists behind the link, so an answer describing it would be information
         // from outside the library.
         return Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", "evil"}, {"dirName", "dir"}});
       }},
      {"copy out of a folder link",
       [&] {
         return Send("PATCH", "/core/mediaLibrary/copy", {{"oldPath", "evil/secret.txt"}, {"newPath", ""}});
       }},
      {"copy of a folder link",
       [&] {
         return Send("PATCH", "/core/mediaLibrary/copy", {{"oldPath", "evil"}, {"newPath", "c"}});
       }},
      {"copy of a file link",
       [&] {
         return Send("PATCH", "/core/mediaLibrary/copy", {{"oldPath", "evil.txt"}, {"newPath", "我的文件"}});
       }},
      {"copy into a folder link",
       [&] {
         // The source is a real folder of the project; here the link is the target, and a copy
         // that followed it would write outside.
         return Send("PATCH", "/core/mediaLibrary/copy", {{"oldPath", "共享驱动模板"}, {"newPath", "evil"}});
       }},
      {"static route through a folder link",
       [&] { return s_.Call(p_, "", "GET", "/core/fileServer/mediaLibrary/" + p_ + "/evil/secret.txt"); }},
      {"static route of a file link",
       [&] { return s_.Call(p_, "", "GET", "/core/fileServer/mediaLibrary/" + p_ + "/evil.txt"); }},
  };
  for (const auto& r : roads) {
    Reply got = r.call();
    // Any error status will do, because the library's routes and the static route refuse in
    // different ways. What counts is that the body shows nothing and the outside tree is unchanged
    // after each road, so a failure names its road.
    EXPECT_GE(got.status, 400) << r.what << " " << got.body;
    EXPECT_EQ(got.body.find("SECRET"), std::string::npos) << r.what;
    EXPECT_EQ(got.body.find("inner.txt"), std::string::npos) << r.what;
    EXPECT_EQ(tree(), before) << r.what;
  }
  EXPECT_EQ(ReadText(outside / "secret.txt"), "SECRET");
  for (const auto& e : fs::recursive_directory_iterator(s_.root)) {
    // is_regular_file() follows links, so evil.txt would count as a file and read as "SECRET"; the
    // second test leaves it out. What remains are real files, where that text would mean a copy
    // was made. The iterator does not enter linked folders by default.
    if (e.is_regular_file() && !e.is_symlink()) {
      EXPECT_NE(ReadText(e.path()), "SECRET") << e.path();
    }
  }
  // The search and the whole-library lists show the links as entries, never what lies behind them.
  EXPECT_EQ(Names(Get("/core/mediaLibrary/find?name=inner")), std::vector<std::string>{});
  // Deleting a link itself removes the link alone.
  EXPECT_EQ(del("evil.txt").status, 200);
  // symlink_status looks at the link and not at its target, so this asks whether the entry itself
  // is gone. The target must still be there, as the next line checks.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s_.ProjectDir(p_) / "evil.txt")));
  EXPECT_EQ(tree(), before);
}

// With MediaLibraryPath and UserFilesPath left out of the configuration, the defaults keep the users' folders out
// of the project folder's entries and the project folders out of the file server's own folders.
TEST(MediaLibraryDefaultsTest, UsersFoldersStayPrivateWithTheKeysLeftEmpty) {
  // No fixture here: the server is built without a database client, and the file operations still
  // have to answer.
  LibraryServer s;
  // Both keys are emptied before Build, so the server is set up with them.
  s.library_key = "";
  s.users_key = "";
  ASSERT_NO_FATAL_FAILURE(s.Build(nullptr));
  const std::string p = core::testing::RandomName("d_");
  ASSERT_EQ(s.Call(p, "a2", "GET", "/core/mediaLibrary?catalog=").status, 200);
  ASSERT_EQ(s.Upload(p, "a2", "/core/mediaLibrary/upload?catalog=" + Escape("我的文件"), "secret.txt", "S").status,
            200);
  const fs::path secret = s.OwnDir(p, "a2") / "secret.txt";
  // Guards the rest of the test: if OwnDir and the server disagreed about the default places, the
  // refusals below would be about paths where nothing lies.
  ASSERT_EQ(ReadText(secret), "S") << "the users' folders lie in the default places";

  auto top = s.Call(p, "a1", "GET", "/core/mediaLibrary?catalog=");
  ASSERT_EQ(top.status, 200) << top.body;
  // "a2" would show if the users' folders lay directly in the project folder, and "userFiles" if
  // their common folder were listed like any other.
  for (const auto& name : Names(top)) EXPECT_TRUE(name != "a2" && name != "userFiles") << top.body;
  for (const char* cat : {"a2", "userFiles", "userFiles/a2"}) {
    auto r = s.Call(p, "a1", "GET", std::string("/core/mediaLibrary?catalog=") + cat);
    EXPECT_EQ(r.status, 400) << cat << " " << r.body;
    EXPECT_EQ(CodeOf(r), kCodeLibNoSuchDir) << cat << " " << r.body;
  }
  auto del = s.Call(p, "a1", "DELETE", "/core/mediaLibrary?path=userFiles/a2/secret.txt&completeDelete=true");
  EXPECT_EQ(CodeOf(del), kCodeLibUserFiles) << del.body;
  // With the users' folders directly in the project folder this path would name the file. With the
  // default it names nothing, so just the status is compared, and the file's content is checked
  // after it.
  auto del_short = s.Call(p, "a1", "DELETE", "/core/mediaLibrary?path=a2/secret.txt&completeDelete=true");
  EXPECT_EQ(del_short.status, 400) << del_short.body;
  EXPECT_EQ(Names(s.Call(p, "a1", "GET", "/core/mediaLibrary/find?name=secret.txt")), std::vector<std::string>{});
  EXPECT_EQ(ReadText(secret), "S");

  // A project named like a folder of the file server's own gets its folder below the library folder.
  fs::create_directories(s.root / "loadingImg");
  ASSERT_EQ(s.Upload("loadingImg", "a1", "/core/mediaLibrary/upload?catalog=x", "f.txt", "F").status, 200);
  // The upload goes to the folder below the library and the file server's own loadingImg stays
  // empty, although project and folder share the name.
  EXPECT_EQ(ReadText(s.ProjectDir("loadingImg") / "x/f.txt"), "F");
  EXPECT_EQ(Tree(s.root / "loadingImg"), std::vector<std::string>{});
}

TEST_F(MediaLibraryTest, HostilePathsStayInsideTheirRoots) {
  ASSERT_EQ(Get("/core/mediaLibrary?catalog=").status, 200);
  // Climbing catalogs are normalised into their roots: listing them finds nothing outside.
  for (const char* cat : {"../../../etc", "我的文件/../../x", "..%2F..%2Fetc"}) {
    // "../../../etc" comes down to "etc" and "我的文件/../../x" to "x". Neither exists in the project
    // folder, so the answer is a missing folder and not a special refusal.
    auto r = Get(std::string("/core/mediaLibrary?catalog=") + Escape(cat));
    EXPECT_EQ(CodeOf(r), kCodeLibNoSuchDir) << cat << " " << r.body;
  }
  EXPECT_EQ(Get("/core/mediaLibrary?catalog=%00").status, 400);
  // "%00" decodes to a NUL byte. File functions that take C strings stop there and would use the
  // folder "a", so the name is refused instead of cut short.
  auto nul = s_.Upload(p_, "u1", "/core/mediaLibrary/upload?catalog=a%00b", "n.png", "n");
  EXPECT_EQ(nul.status, 400) << nul.body;
  // An upload into a climbing catalog lands inside the project folder.
  auto climb = s_.Upload(p_, "u1", "/core/mediaLibrary/upload?catalog=" + Escape("../../../../tmp"), "c.png", "c");
  ASSERT_EQ(climb.status, 200) << climb.body;
  EXPECT_TRUE(fs::exists(s_.ProjectDir(p_) / "tmp/c.png"));

  // The header's quoted text "..\\..\\x.png" names the file ..\..\x.png.
  for (const char* sent : {"..\\\\..\\\\x.png", "../../x.png", "..", ""}) {
    // A file name is treated more strictly than a catalog: one with separators is refused, not
    // reduced to its last part, and so are ".." and the empty name.
    auto name = s_.Upload(p_, "u1", "/core/mediaLibrary/upload", sent, "x");
    EXPECT_EQ(name.status, 400) << sent << " " << name.body;
  }
  // The project's name becomes part of a path as well. It is refused on the upload, the listing
  // and the loading animation alike, instead of being normalised to "p2".
  auto project = s_.Upload("../p2", "u1", "/core/mediaLibrary/upload", "x.png", "x");
  EXPECT_EQ(project.status, 400) << project.body;
  EXPECT_EQ(s_.Call("../p2", "u1", "GET", "/core/mediaLibrary?catalog=").status, 400);
  auto loading = s_.Upload("../p2", "u1", "/core/mediaLibrary/upload/loading", "x.gif", "x");
  EXPECT_EQ(loading.status, 400) << loading.body;
  // Searches everything below the scratch folder, as a file that climbed out could have landed at
  // any level.
  for (const auto& e : fs::recursive_directory_iterator(s_.scratch)) {
    EXPECT_NE(e.path().filename(), "x.png") << e.path();
  }
  // Where the files would lie had the name been accepted: mediaLibrary/p2 if it were normalised
  // like a catalog, and p2.gif at the root if the loading animation had simply joined it to its
  // folder.
  EXPECT_FALSE(fs::exists(s_.root / "mediaLibrary/p2"));
  EXPECT_FALSE(fs::exists(s_.root / "p2.gif"));

  // A link in the project folder to /etc is listed as an entry and never followed.
  ASSERT_EQ(::symlink("/etc", (s_.ProjectDir(p_) / "etc").c_str()), 0);
  auto top = Get("/core/mediaLibrary?catalog=");
  ASSERT_EQ(top.status, 200);
  for (const auto& e : top.Doc()) {
    if (e["name"] == "etc") {
      // isDir speaks of the link itself, although /etc is a folder.
      EXPECT_EQ(e["isDir"], false);
    }
  }
  EXPECT_EQ(CodeOf(Get("/core/mediaLibrary?catalog=etc")), kCodeLibNoSuchDir);
  EXPECT_EQ(Names(Get("/core/mediaLibrary/find?name=passwd")), std::vector<std::string>{});
  EXPECT_EQ(s_.Upload(p_, "u1", "/core/mediaLibrary/upload?catalog=etc", "evil.conf", "x").status, 400);
  EXPECT_EQ(Send("PATCH", "/core/mediaLibrary/copy", {{"oldPath", "etc"}, {"newPath", "x"}}).status, 400);
  EXPECT_EQ(Send("POST", "/core/mediaLibrary/mkdir", {{"catalog", "etc"}, {"dirName", "x"}}).status, 400);
  EXPECT_EQ(s_.Call(p_, "u1", "DELETE", "/core/mediaLibrary?path=etc/hostname&completeDelete=true").status, 400);
  EXPECT_TRUE(fs::exists("/etc/hostname"));

  // Bodies of the wrong shape are refused before anything is done.
  EXPECT_EQ(s_.Call(p_, "u1", "POST", "/core/mediaLibrary/mkdir", R"({"catalog":1,"dirName":"x"})").status, 400);
  // 5000 opening brackets are JSON nested very deep and never closed. It must come back as a bad
  // request and not use up the parser's stack.
  EXPECT_EQ(s_.Call(p_, "u1", "PATCH", "/core/mediaLibrary/move", std::string(5000, '[')).status, 400);
  // Without a token no route answers.
  EXPECT_EQ(s_.Call(p_, "", "GET", "/core/mediaLibrary?catalog=").status, 401);
}

TEST_F(MediaLibraryTest, LoadingAnimationIsReplacedWhole) {
  auto first = s_.Upload(p_, "u1", "/core/mediaLibrary/upload/loading", "spin.png", "first");
  ASSERT_EQ(first.status, 200) << first.body;
  // The name follows the project alone: "spin.png" is stored as the project's name with ".gif".
  // The next upload therefore has the same URL and replaces this one.
  EXPECT_EQ(first.Doc()["url"], "/core/fileServer/loadingImg/" + p_ + ".gif");
  auto second = s_.Upload(p_, "u1", "/core/mediaLibrary/upload/loading", "other.gif", "second");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.Doc()["url"], first.Doc()["url"]);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s_.root / "loadingImg")) names.push_back(e.path().filename());
  // Exactly one entry means that the second upload left neither the old file nor a temporary one
  // beside it.
  EXPECT_EQ(names, std::vector<std::string>{p_ + ".gif"});
  EXPECT_EQ(ReadText(s_.root / "loadingImg" / (p_ + ".gif")), "second");
  // Unlike library uploads, the loading animation writes no log entry.
  EXPECT_TRUE(s_.Logs(p_).empty());
}

TEST_F(MediaLibraryTest, HelpersOfOtherServices) {
  // The calls below go to the library object directly, past routes and tokens, the way other parts
  // of the server use it.
  const auto& lib = *s_.module->Library();
  auto file = lib.GetFile(Ctx{}, "/core/fileServer/builtin/图标/a.png");
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  char buf[32];
  auto n = (*file)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  // Read fills the buffer without a closing NUL, so the string is built from the returned count,
  // 11 of the 32 bytes.
  EXPECT_EQ(std::string(buf, *n), "builtin-png");
  (void)(*file)->Close();
  // A folder is no file to open, and a URL outside the file server's prefix names nothing; both
  // come back as errors.
  EXPECT_FALSE(lib.GetFile(Ctx{}, "/core/fileServer/builtin").has_value());
  EXPECT_FALSE(lib.GetFile(Ctx{}, "/elsewhere/a.png").has_value());

  // The source is a URL and the target a virtual folder, and the result is the name the copy got.
  // A built-in file may be the source here, though the copy route refuses built-in paths.
  auto copied = lib.copyFile(Ctx{}, p_, "u1", "/core/fileServer/builtin/图标/a.png", "我的文件/自定义组件");
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();
  EXPECT_EQ(*copied, "a.png");
  auto again = lib.copyFile(Ctx{}, p_, "u1", "/core/fileServer/builtin/图标/a.png", "我的文件/自定义组件");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "a_1.png");
  auto saved = lib.saveFile(Ctx{}, p_, "u1", "共享自定义组件", "c.json", *MemoryFile("v1"));
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  // saveFile replaces a taken name, where copyFile above moves on to "a_1.png". The temporary
  // MemoryFile lives until the whole expression ends, long enough for the call.
  ASSERT_TRUE(lib.saveFile(Ctx{}, p_, "u1", "共享自定义组件", "c.json", *MemoryFile("v2")).has_value());
  EXPECT_EQ(ReadText(s_.ProjectDir(p_) / "共享自定义组件/c.json"), "v2");
  // The record deletion names paths below the project folder, the users' folder included.
  WriteText(s_.OwnDir(p_, "u2") / "r.png", "r");
  // For u1 the DELETE route refuses paths of this form with kCodeLibUserFiles; this direct call,
  // with both flags set, takes the file away.
  ASSERT_TRUE(lib.Delete(Ctx{}, p_, "root", "", "userFiles/u2/r.png", true, true).has_value());
  EXPECT_FALSE(fs::exists(s_.OwnDir(p_, "u2") / "r.png"));
}

}  // namespace
}  // namespace core::media
