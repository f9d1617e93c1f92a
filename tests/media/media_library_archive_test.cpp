// The media library's archives and chunked uploads: uploaded archives unpacked into a folder, stored archives
// unpacked beside themselves without overwriting, the unpack limit, and the resumable chunk protocol with its rows.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <thread>

#include "library_fixture.h"
#include "media/media_library_chunk.h"
#include "sql/store.h"

namespace core::media {
namespace {

using namespace testing;
using system::testing::Escape;

// ---- the chunk form (no server needed) ----

TEST(ChunkFormTest, NumbersReadLikeTheForms) {
  // A leading zero followed by digits means octal, so "017" is 1*8 + 7 = 15, while "08" has no
  // octal reading and gives 0. An underscore may stand between digits or right after a base
  // prefix; doubled, leading or trailing ones make the whole text 0. Text that is no number gives
  // 0, but a number too large for 64 bits is clamped to the nearest end of the range.
  struct Case {
    const char* in;
    int64_t out;
  } cases[] = {{"42", 42},           {"-7", -7},           {"+5", 5},
               {"0x1F", 31},         {"0o17", 15},         {"017", 15},
               {"0b101", 5},         {"1_000", 1000},      {"0x_ff", 255},
               {"1__0", 0},          {"_1", 0},            {"1_", 0},
               {"08", 0},            {"abc", 0},           {"", 0},
               {"0x", 0},            {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", INT64_MAX},         {"-9223372036854775808", INT64_MIN},
               {"-99999999999999999999999", INT64_MIN},    {"0xffffffffffffffffff", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(ParseFormInt(c.in), c.out) << c.in;

  // Each field holds a list of strings, as a parsed form does. The numbers are written in
  // different notations on purpose, to show how each field is read.
  std::map<std::string, std::vector<std::string>> v{{"fileHash", {"h"}},   {"chunkName", {"a.bin_2"}},
                                                    {"fileName", {"a.bin"}}, {"chunkNum", {"012"}},
                                                    {"index", {"2"}},       {"start", {"0x10"}},
                                                    {"end", {"32"}},        {"total", {"1_024"}},
                                                    {"status", {"SUCCESS"}}};
  MediaLibraryFileChunk c;
  ASSERT_NE(c.GetChunkFromValue(&v), nullptr);
  // The count is read as plain decimal: under the base rules of the table above "012" would be
  // octal and give 10. start and total do follow those rules, "0x10" being 16 and "1_024" being
  // 1024.
  EXPECT_EQ(c.chunk_num, 12);
  EXPECT_EQ(c.start, 16);
  EXPECT_EQ(c.total, 1024);
  EXPECT_EQ(c.status, "");  // never read from the form
  EXPECT_TRUE(c.Validate());
  EXPECT_EQ(MediaLibraryFileChunk{}.GetChunkFromValue(nullptr), nullptr);

  // Each spoil function breaks one rule of a chunk that is otherwise valid: index 2 of 12, bytes
  // 16 to 32 of 1024. Where the index or file name changes, the chunk name changes with it, so
  // that the rule "file name, underscore, index" still holds and cannot be what refuses the chunk.
  struct Bad {
    const char* why;
    void (*spoil)(MediaLibraryFileChunk&);
  } bad[] = {{"name", [](MediaLibraryFileChunk& x) { x.chunk_name = "a.bin_3"; }},
             {"index over count", [](MediaLibraryFileChunk& x) { x.index = 13, x.chunk_name = "a.bin_13"; }},
             {"negative index", [](MediaLibraryFileChunk& x) { x.index = -1, x.chunk_name = "a.bin_-1"; }},
             {"start over end", [](MediaLibraryFileChunk& x) { x.start = 33; }},
             {"end over total", [](MediaLibraryFileChunk& x) { x.end = 2000; }},
             {"negative start", [](MediaLibraryFileChunk& x) { x.start = -1; }},
             {"climbing name", [](MediaLibraryFileChunk& x) { x.file_name = "../x", x.chunk_name = "../x_2"; }}};
  for (const auto& b : bad) {
    // Spoiling a fresh copy keeps one broken rule from hiding the next.
    MediaLibraryFileChunk x = c;
    b.spoil(x);
    EXPECT_FALSE(x.Validate()) << b.why;
    // A chunk that fails validation yields no row either, so a caller of ToEntity cannot store one
    // of these by skipping Validate.
    EXPECT_FALSE(x.ToEntity("", "", kChunkSuccess).has_value()) << b.why;
  }
  MediaLibraryFileChunk edge = c;
  edge.index = 12, edge.chunk_name = "a.bin_12";
  EXPECT_TRUE(edge.Validate());  // an index equal to the count passes
  // A failed status still gives a row; only an invalid chunk gives none.
  auto row = c.ToEntity("", "f", kChunkFailed);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->id.size(), 24u);
  // The row id is computed from its four inputs alone: equal inputs repeat the id, and a change in
  // the first one is enough to give another.
  EXPECT_EQ(MediaLibraryRecycled::ChunkRowID("p", "f", "h", 1), MediaLibraryRecycled::ChunkRowID("p", "f", "h", 1));
  EXPECT_NE(MediaLibraryRecycled::ChunkRowID("p", "f", "h", 1), MediaLibraryRecycled::ChunkRowID("p2", "f", "h", 1));
}

// ---- the routes over PostgreSQL ----

class MediaArchiveTest : public ::testing::Test {
 protected:
  // A missing database service fails the test instead of skipping it. A fatal failure here also
  // keeps the test body from running.
  void SetUp() override {
    if (auto miss = core::testing::MissingService("postgres"); !miss.empty()) GTEST_FAIL() << miss << " is not set";
    db_ = core::testing::SharedStore("postgres");
    ASSERT_NE(db_, nullptr);
    // The store is shared between tests, so the server gets a pointer whose deleter does nothing;
    // an ordinary deleter would destroy the store along with the first server. The last argument,
    // 1 << 20, is the unpack limit of 1 MiB that the oversized archive test relies on.
    ASSERT_NO_FATAL_FAILURE(s_.Build(std::shared_ptr<sql::Client>(db_, [](sql::Client*) {}), false, 1 << 20));
    // A random project name gives each test its own database and library folder, so row counts and
    // folder listings see only what that test made.
    p_ = core::testing::RandomName("t_");
  }
  // Failed drops are ignored on purpose: cleaning up does not change the result of a test.
  void TearDown() override {
    (void)db_->DropDB(Ctx{}, p_);
    for (const auto& p : extra_) (void)db_->DropDB(Ctx{}, p);
  }
  // Resolves a path inside the library folder of the test's main project; for a second project use
  // s_.ProjectDir directly.
  fs::path Lib(const std::string& rel = "") const { return s_.ProjectDir(p_) / rel; }
  // Counts the chunk rows of one project. A failed count gives -1, so that a database error cannot
  // pass for "no rows" in the tests that expect 0.
  int64_t Rows(const std::string& project) const {
    static const sql::TableModel model = entity::MediaLibraryFileChunk::Model();
    auto n = db_->Count(Ctx{}, project, "media_library_file_chunk", sql::QueryOption{}, &model);
    return n ? *n : -1;
  }
  // Announces a file by hash, size and target folder. The folder is given only here: the chunks
  // that follow carry just the hash, and the server finds the folder through it.
  Reply Prepare(const std::string& project, const std::string& catalog, const std::string& hash, int64_t size) {
    return s_.Form(project, "u1", "/core/mediaLibrary/prepare",
                   {{"fileSize", std::to_string(size)}, {"contentHash", hash}, {"catalog", catalog}});
  }
  // Sends one chunk of a file as a multipart form. The chunk name is built the way validation
  // demands, so "big.bin" with index 3 becomes "big.bin_3". end is exclusive: bytes must hold
  // exactly end - start bytes, or the server refuses the chunk.
  Reply Chunk(const std::string& project, const std::string& hash, const std::string& name, int index, int count,
              int64_t start, int64_t end, int64_t total, const std::string& bytes) {
    return s_.Form(project, "u1", "/core/mediaLibrary/uploadChunk",
                   {{"fileHash", hash},
                    {"chunkName", name + "_" + std::to_string(index)},
                    {"chunkNum", std::to_string(count)},
                    {"start", std::to_string(start)},
                    {"end", std::to_string(end)},
                    {"total", std::to_string(total)},
                    {"index", std::to_string(index)},
                    {"fileName", name}},
                   "chunk", "blob", bytes);
  }

  // Borrowed from the shared store and not owned by the fixture.
  sql::Client* db_ = nullptr;
  LibraryServer s_;
  std::string p_;
  // Further projects that a test creates. Add the name before using the project, so that its
  // database is dropped even when the test stops early.
  std::vector<std::string> extra_;
};

// An entry that climbs out of the folder is refused by name, but the entries after it are still
// unpacked. The reply is therefore 400 although files have landed.
TEST_F(MediaArchiveTest, UploadedArchiveUnpacksInsideItsFolder) {
  // Four bytes for the two characters and four for ".txt" make the length 8. These bytes are not
  // valid UTF-8, so the file is found under its Chinese name below only if the server converts the
  // entry name.
  const std::string gb_name("\xd6\xd0\xce\xc4.txt", 8);  // "中文.txt" in GB18030
  // The climbing entry comes first, so the later files prove that unpacking went on after it.
  std::string zip = MakeZip({{"../evil.txt", "evil"}, {"d/", ""}, {"d/f.txt", "f"}, {gb_name, "gb"}});
  auto r = s_.Upload(p_, "u1", "/core/mediaLibrary/uploadCompress?catalog=a", "pack.zip", zip);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.Doc().value("message", "").find("../evil.txt"), std::string::npos) << r.body;
  EXPECT_EQ(ReadText(Lib("a/d/f.txt")), "f");
  EXPECT_EQ(ReadText(Lib("a/中文.txt")), "gb");
  EXPECT_FALSE(fs::exists(Lib("evil.txt")));
  EXPECT_FALSE(fs::exists(s_.ProjectDir(p_).parent_path() / "evil.txt"));
  auto diffs = s_.Diffs(p_, "媒体库上传压缩文件");
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_NE(diffs[0].find("../evil.txt"), std::string::npos);

  // "%20" decodes to one space, and a catalog of blanks counts as empty. This refusal writes the
  // second log entry, which is why the count after the successful upload must still be 2.
  auto empty = s_.Upload(p_, "u1", "/core/mediaLibrary/uploadCompress?catalog=%20", "pack.zip", zip);
  EXPECT_EQ(CodeOf(empty), kCodeLibEmptyDirName) << empty.body;
  EXPECT_EQ(s_.Diffs(p_, "媒体库上传压缩文件").back(), "压缩文件上传到媒体库失败:目录名为空");
  // A success writes no entry; climbing catalogs stay inside the project folder.
  auto ok = s_.Upload(p_, "u1", "/core/mediaLibrary/uploadCompress?catalog=" + Escape("../../x") + "..%2Fy",
                      "ok.tgz", MakeTarGz({{"t/one.txt", "1"}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(s_.Diffs(p_, "媒体库上传压缩文件").size(), 2u);
  {
    // The entry lands below the project folder, and nothing appears beside it.
    const fs::path project = s_.ProjectDir(p_);
    // The test does not fix the folder in which a climbing catalog ends up; it only asks that
    // t/one.txt lies somewhere below the project.
    bool inside = false;
    for (const auto& e : fs::recursive_directory_iterator(project)) {
      if (e.path().filename() == "one.txt" && e.path().parent_path().filename() == "t") inside = true;
    }
    EXPECT_TRUE(inside);
    // The catalog decodes to "../../x../y". These are the names that its parts could leave beside
    // the project folder if they were followed upwards, and the check after the loop covers the
    // folder two levels up.
    for (const char* name : {"x", "y", "x..", "t"}) EXPECT_FALSE(fs::exists(project.parent_path() / name)) << name;
    EXPECT_FALSE(fs::exists(project.parent_path().parent_path() / "x"));
  }
  // A catalog under the user files folder is refused before anything is made, so not even the
  // folder of u2 appears.
  auto into_users = s_.Upload(p_, "u1", "/core/mediaLibrary/uploadCompress?catalog=userFiles/u2", "ok.tgz",
                              MakeTarGz({{"t/one.txt", "1"}}));
  EXPECT_EQ(CodeOf(into_users), kCodeLibUserFiles) << into_users.body;
  EXPECT_FALSE(fs::exists(Lib("userFiles/u2")));
}

// The target folder is the archive's path without its extension: a/pics.zip unpacks into a/pics,
// and for a/cut.tar.gz both extensions go, which gives a/cut.
TEST_F(MediaArchiveTest, StoredArchiveUnpacksBesideItselfWithoutOverwriting) {
  WriteText(Lib("a/pics.zip"), MakeZip({{"x.txt", "new"}, {"sub/y.txt", "y"}, {"__MACOSX/._x", "m"}}));
  auto first = Json::parse(s_.Call(p_, "u1", "PATCH", "/core/mediaLibrary/decompress?path=a/pics.zip").body);
  // Comparing the whole document also proves that the reply carries no further field.
  EXPECT_EQ(first, (Json{{"status", "OK"}}));
  EXPECT_EQ(ReadText(Lib("a/pics/x.txt")), "new");
  EXPECT_EQ(ReadText(Lib("a/pics/sub/y.txt")), "y");  // folders made with their first entry
  EXPECT_FALSE(fs::exists(Lib("a/pics/__MACOSX")));
  // Blanks around the path are trimmed, so this names the same archive again, and the folder left
  // by the first call is what refuses it. The log holds the trimmed path twice, because a refused
  // call is logged as well.
  auto again = s_.Call(p_, "u1", "PATCH", "/core/mediaLibrary/decompress?path=%20a/pics.zip%20");
  EXPECT_EQ(CodeOf(again), 120100008) << again.body;
  EXPECT_EQ(s_.Diffs(p_, "媒体库解压文件"), (std::vector<std::string>{"解压(a/pics.zip)", "解压(a/pics.zip)"}));

  WriteText(Lib("a/notes.txt"), "n");
  // Two different refusals: a file that exists but is no archive, and an archive name with no file
  // behind it.
  EXPECT_EQ(CodeOf(s_.Call(p_, "u1", "PATCH", "/core/mediaLibrary/decompress?path=a/notes.txt")), 120100006);
  EXPECT_EQ(CodeOf(s_.Call(p_, "u1", "PATCH", "/core/mediaLibrary/decompress?path=a/none.zip")), 120100007);

  // A tar cut in the middle keeps the entries before the cut.
  std::string noise(200000, '\0');
  // A fixed seed makes the noise the same on every run, and the unsigned arithmetic wraps by
  // definition. Noise hardly compresses, so nearly all of the archive belongs to two.bin, and a
  // cut at half its size falls inside that entry, after one.txt is complete.
  uint32_t x = 12345;
  for (auto& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::string tar = MakeTarGz({{"one.txt", "1"}, {"two.bin", noise}});
  WriteText(Lib("a/cut.tar.gz"), tar.substr(0, tar.size() / 2));
  auto cut = s_.Call(p_, "u1", "PATCH", "/core/mediaLibrary/decompress?path=a/cut.tar.gz");
  // The reply is an error although one.txt stays: a failed unpack is not rolled back.
  EXPECT_EQ(CodeOf(cut), kCodeArchiveRead) << cut.body;
  EXPECT_EQ(ReadText(Lib("a/cut/one.txt")), "1");

  // What exists is never overwritten: of two entries of one name the first stays.
  WriteText(Lib("a/pics2.zip"), MakeZip({{"x.txt", "first"}, {"x.txt", "second"}, {"z.txt", "z"}}));
  auto kept = s_.Call(p_, "u1", "PATCH", "/core/mediaLibrary/decompress?path=a/pics2.zip");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(ReadText(Lib("a/pics2/x.txt")), "first");
  EXPECT_EQ(ReadText(Lib("a/pics2/z.txt")), "z");
  WriteText(Lib("a/pics3/x.txt"), "mine");
  std::string gz = MakeTarGz({{"x.txt", "from tar"}, {"w.txt", "w"}});
  WriteText(Lib("a/pics3.tgz"), gz);
  // The target folder exists: refused as a whole.
  EXPECT_EQ(CodeOf(s_.Call(p_, "u1", "PATCH", "/core/mediaLibrary/decompress?path=a/pics3.tgz")), 120100008);
  EXPECT_EQ(ReadText(Lib("a/pics3/x.txt")), "mine");
}

TEST_F(MediaArchiveTest, HostileArchivesStopOrBecomePlainFiles) {
  // The limit of this server is 1 MiB: a 2 MiB zero-filled entry stops the extraction.
  std::string big = MakeZip({{"small.txt", "s"}, {"zeros.bin", std::string(2 << 20, '\0')}, {"after.txt", "a"}});
  auto r = s_.Upload(p_, "u1", "/core/mediaLibrary/uploadCompress?catalog=z", "big.zip", big);
  EXPECT_EQ(CodeOf(r), kCodeArchiveRead) << r.body;
  // The message names the entry that went over the limit, so a user can tell which file stopped
  // the unpacking.
  EXPECT_NE(r.Doc().value("message", "").find("zeros.bin"), std::string::npos) << r.body;
  EXPECT_EQ(ReadText(Lib("z/small.txt")), "s");
  // No partial file is left of the entry that passed the limit. Unlike a climbing name, which is
  // only skipped, the limit ends the whole run, so after.txt is missing too.
  EXPECT_FALSE(fs::exists(Lib("z/zeros.bin")));
  EXPECT_FALSE(fs::exists(Lib("z/after.txt")));
  // The same limit holds for an archive already stored in the library.
  WriteText(Lib("z2/big.zip"), big);
  EXPECT_EQ(CodeOf(s_.Call(p_, "u1", "PATCH", "/core/mediaLibrary/decompress?path=z2/big.zip")), kCodeArchiveRead);

  // A tar entry that is a symbolic link to /etc/passwd.
  TarEntry link{"passwd", "", false, "/etc/passwd"};
  auto t = s_.Upload(p_, "u1", "/core/mediaLibrary/uploadCompress?catalog=l", "l.tar.gz", MakeTarGz({link}));
  ASSERT_EQ(t.status, 200) << t.body;
  // symlink_status looks at the entry itself. Following the path would make a link to /etc/passwd
  // count as a regular file too, and the check would prove nothing.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Lib("l/passwd"))));
  EXPECT_EQ(fs::file_size(Lib("l/passwd")), 0u);
}

// A folder of the catalog linked outside the library: the archive uploads name the entries that would pass it, write
// nothing outside and answer no server path; archives without folder entries unpack whole; a folder copy with a
// link inside leaves no file holding what the link points at.
TEST_F(MediaArchiveTest, LinksInTheLibraryAreNeverWrittenThrough) {
  // A folder beside the library that the links below point to. It must hold secret.txt and nothing
  // else throughout the test.
  const fs::path outside = s_.scratch / "outside";
  WriteText(outside / "secret.txt", "secret");
  WriteText(Lib("sub/keep.txt"), "keep");
  fs::create_directory_symlink(outside, Lib("sub/outdir"));
  // Neither archive has an entry for a folder, so "outdir/" can only be resolved through the link
  // already in the library. The tar entry lies one level deeper, which would also need a new
  // folder behind the link.
  struct Case {
    const char* file;
    std::string bytes;
  } uploads[] = {{"in.zip", MakeZip({{"outdir/from_zip.txt", "zip"}, {"ok/inner.txt", "ok"}})},
                 {"in.tgz", MakeTarGz({{"outdir/deep/from_tar.txt", "tar"}, {"ok/inner.txt", "ok"}})}};
  for (const auto& c : uploads) {
    auto r = s_.Upload(p_, "u1", "/core/mediaLibrary/uploadCompress?catalog=sub", c.file, c.bytes);
    EXPECT_EQ(r.status, 400) << c.file << " " << r.body;
    EXPECT_NE(r.body.find("outdir/"), std::string::npos) << c.file << " names the entry: " << r.body;
    EXPECT_EQ(r.body.find(s_.scratch.string()), std::string::npos) << c.file << " names no server path: " << r.body;
    EXPECT_EQ(Tree(outside), std::vector<std::string>{"secret.txt"}) << c.file;
    // The other entry, without a folder entry of its own, still lands with its folder.
    EXPECT_EQ(ReadText(Lib("sub/ok/inner.txt")), "ok") << c.file;
  }
  for (const auto& diff : s_.Diffs(p_, "媒体库上传压缩文件")) {
    EXPECT_EQ(diff.find(s_.scratch.string()), std::string::npos) << "the log row names no server path: " << diff;
  }
  // The catalog itself a link: every write into it is refused, nothing lands there, no reply names a server path.
  const std::vector<std::pair<std::string, Reply>> into_link = {
      {"uploadCompress", s_.Upload(p_, "u1", "/core/mediaLibrary/uploadCompress?catalog=sub/outdir", "in.zip",
                                   MakeZip({{"x.txt", "x"}}))},
      {"upload", s_.Upload(p_, "u1", "/core/mediaLibrary/upload?catalog=sub/outdir", "u.txt", "u")},
      {"mkdir",
       s_.Call(p_, "u1", "POST", "/core/mediaLibrary/mkdir", Json{{"catalog", "sub/outdir"}, {"dirName", "d"}}.dump())},
      {"move", s_.Call(p_, "u1", "PATCH", "/core/mediaLibrary/move",
                       Json{{"oldPath", "sub/keep.txt"}, {"newPath", "sub/outdir/keep.txt"}}.dump())},
      {"copy", s_.Call(p_, "u1", "PATCH", "/core/mediaLibrary/copy",
                       Json{{"oldPath", "sub/keep.txt"}, {"newPath", "sub/outdir"}}.dump())},
  };
  // The requests already ran, in the listed order, while the vector was being built; this loop
  // only checks their replies.
  for (const auto& [what, r] : into_link) {
    EXPECT_EQ(r.status, 400) << what << " " << r.body;
    EXPECT_EQ(r.body.find(s_.scratch.string()), std::string::npos) << what << " " << r.body;
  }
  EXPECT_EQ(Tree(outside), std::vector<std::string>{"secret.txt"});
  // The refused move must leave its source in place; the folder copy below needs this file too.
  EXPECT_EQ(ReadText(Lib("sub/keep.txt")), "keep");

  // A link to a file joins the link to a folder, so the copy meets both kinds.
  fs::create_symlink(outside / "secret.txt", Lib("sub/inner-link.txt"));
  fs::create_directories(Lib("copies"));
  auto cp =
      s_.Call(p_, "u1", "PATCH", "/core/mediaLibrary/copy", Json{{"oldPath", "sub"}, {"newPath", "copies"}}.dump());
  ASSERT_EQ(cp.status, 200) << cp.body;
  // The iterator does not descend into linked folders by default, and links are skipped because
  // reading one would return the target's text. What remains are real files, none of which may
  // hold the secret.
  for (const auto& e : fs::recursive_directory_iterator(Lib("copies"))) {
    if (e.is_symlink()) continue;
    if (e.is_regular_file()) EXPECT_NE(ReadText(e.path()), "secret") << e.path();
  }
  EXPECT_EQ(ReadText(Lib("copies/sub/keep.txt")), "keep");
  // The copy answers 200 and simply leaves links out. symlink_status is needed to see a link as
  // such, even one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Lib("copies/sub/inner-link.txt"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Lib("copies/sub/outdir"))));
}

TEST_F(MediaArchiveTest, ChunksCompleteAFileOutOfOrderAndInParallel) {
  // The content is 200 * 1000 - 123 = 199877 bytes, so the last chunk, index 199, runs from 199000
  // to 199877 and is only 877 bytes long. The letters shift from one chunk to the next, so
  // neighbouring chunks that changed places would show in the final comparison.
  constexpr int kChunks = 200;
  constexpr int kChunkBytes = 1000;
  std::string content;
  for (int i = 0; i < kChunks * kChunkBytes - 123; ++i) content += static_cast<char>('a' + (i * 7) % 26);
  const int64_t total = static_cast<int64_t>(content.size());
  const std::string hash = core::testing::RandomName("h");
  // The second project uploads under the same hash, so state kept by hash alone would mix the two
  // uploads.
  const std::string q = core::testing::RandomName("t_");
  extra_.push_back(q);
  for (const auto& project : {p_, q}) {
    ASSERT_EQ(s_.Call(project, "u1", "POST", "/core/mediaLibrary/mkdir", R"({"catalog":"","dirName":"big"})").status,
              200);
    auto first = Prepare(project, "big", hash, total);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.Doc(), (Json{{"uploadedChunkList", Json::array()}, {"uploaded", false}}));
  }
  // Both projects at once, each with three requests in flight, the chunks in a shuffled order.
  std::vector<int> order;
  // 37 and 200 share no factor, so each index comes up exactly once: 0, 37, 74, 111, 148, 185,
  // then 222 - 200 = 22.
  for (int i = 0; i < kChunks; ++i) order.push_back((i * 37) % kChunks);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (const auto& project : {p_, q}) {
    // The three workers of a project draw from one counter. It is held by a shared pointer and
    // captured by value, as is the project name, because both loop variables are gone while the
    // threads still run.
    auto next = std::make_shared<std::atomic<int>>(0);
    for (int w = 0; w < 3; ++w) {
      workers.emplace_back([&, project, next] {
        // Each fetch-and-add hands a position to exactly one worker; a worker stops once it draws
        // one past the end.
        for (int k = (*next)++; k < kChunks; k = (*next)++) {
          const int i = order[k];
          const int64_t start = int64_t{i} * kChunkBytes;
          const int64_t end = std::min<int64_t>(start + kChunkBytes, total);
          auto r = Chunk(project, hash, "big.bin", i, kChunks, start, end, total, content.substr(start, end - start));
          if (r.status != 200 || r.body != "true") ++failures;
        }
      });
    }
  }
  // Joining comes before any check, so the failure count and the stored files are final when they
  // are read.
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& project : {p_, q}) {
    auto done = Prepare(project, "big", hash, total);
    ASSERT_EQ(done.status, 200);
    auto doc = done.Doc();
    EXPECT_EQ(doc["uploaded"], true) << project;
    ASSERT_EQ(doc["uploadedChunkList"].size(), size_t{kChunks});
    // The list comes back sorted by index, although the chunks arrived shuffled and in parallel.
    for (int i = 0; i < kChunks; ++i) EXPECT_EQ(doc["uploadedChunkList"][i]["index"], i);
    EXPECT_EQ(ReadText(s_.ProjectDir(project) / "big/big.bin"), content) << project;
    EXPECT_EQ(Rows(project), kChunks);
  }
  // The same content in another folder is not uploaded there.
  EXPECT_EQ(Prepare(p_, "", hash, total).Doc()["uploaded"], false);
}

// A project made before the chunk number was 32 bits wide (a signed byte on MariaDB): the first chunk past 127
// widens the column through the store's repair and is stored; the file completes.
class MediaChunkMariaDbTest : public MediaArchiveTest {
 protected:
  // Replaces the base setup without calling it, so these tests need only the MySQL service. The
  // base teardown and helpers still apply, since they work through db_ and p_.
  void SetUp() override {
    if (auto miss = core::testing::MissingService("mysql"); !miss.empty()) GTEST_FAIL() << miss << " is not set";
    db_ = core::testing::SharedStore("mysql");
    ASSERT_NE(db_, nullptr);
    ASSERT_NO_FATAL_FAILURE(s_.Build(std::shared_ptr<sql::Client>(db_, [](sql::Client*) {}), false, 1 << 20));
    p_ = core::testing::RandomName("t_");
  }
  // Reads a column's type from the server's own catalog, where the schema name is the project's
  // database. An empty string means that no such column was found.
  std::string ColumnType(const std::string& column) {
    sql::SqlText st("SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ");
    st.Arg(sql::Value::Text(p_)).Add(" AND TABLE_NAME = 'media_library_file_chunk' AND COLUMN_NAME = ");
    st.Arg(sql::Value::Text(column));
    sql::Rows rows;
    auto r = dynamic_cast<sql::Store&>(*db_).Query(Ctx{}, p_, st, rows);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return rows.values.empty() ? "" : rows.values[0][0].get<std::string>();
  }
};

TEST_F(MediaChunkMariaDbTest, ANarrowChunkNumberColumnIsWidenedOnTheFirstLargeFile) {
  ASSERT_EQ(s_.Call(p_, "u1", "POST", "/core/mediaLibrary/mkdir", R"({"catalog":"","dirName":"big"})").status, 200);
  static const sql::TableModel model = entity::MediaLibraryFileChunk::Model();
  ASSERT_TRUE(db_->CreateTable(Ctx{}, p_, "media_library_file_chunk", &model));
  // The database name is joined into the text because an identifier cannot be passed as a bound
  // value.
  auto narrowed = dynamic_cast<sql::Store&>(*db_).Exec(
      Ctx{}, p_,
      sql::SqlText("ALTER TABLE `" + p_ + "`.`media_library_file_chunk` MODIFY `chunk_num` TINYINT NOT NULL"));
  ASSERT_TRUE(narrowed.has_value()) << narrowed.error().Text();
  // Confirms the narrow starting state; without it the test could pass with no widening having
  // taken place.
  ASSERT_EQ(ColumnType("chunk_num"), "tinyint");

  // Each chunk of the form carries the total count, here 130, and a signed TINYINT ends at 127.
  // Chunk 0 therefore already meets the narrow column.
  constexpr int kChunks = 130;
  const std::string content(kChunks * 10, 'x');
  const int64_t total = static_cast<int64_t>(content.size());
  ASSERT_EQ(Prepare(p_, "big", "wide", total).status, 200);
  for (int i = 0; i < kChunks; ++i) {
    auto r = Chunk(p_, "wide", "w.bin", i, kChunks, i * 10, i * 10 + 10, total, content.substr(i * 10, 10));
    ASSERT_EQ(r.body, "true") << "chunk " << i << ": " << r.status << " " << r.body;
  }
  EXPECT_EQ(ColumnType("chunk_num"), "int");
  auto done = Prepare(p_, "big", "wide", total);
  EXPECT_EQ(done.Doc().value("uploaded", false), true) << done.body.substr(0, 200);
  // One row for each chunk: the write that led to the widening left neither a gap nor a duplicate.
  EXPECT_EQ(Rows(p_), kChunks);
  EXPECT_EQ(ReadText(s_.ProjectDir(p_) / "big/w.bin"), content);
}

TEST_F(MediaArchiveTest, RefusedChunksStoreNothing) {
  ASSERT_EQ(s_.Call(p_, "u1", "POST", "/core/mediaLibrary/mkdir", R"({"catalog":"","dirName":"c"})").status, 200);
  // The hash is prepared first, so the refusals below come from the chunks themselves and not from
  // a missing prepare.
  ASSERT_EQ(Prepare(p_, "c", "hh", 10).status, 200);
  // The form is written out by hand because the Chunk helper always builds a matching name. Here
  // index 0 calls for "x_0", but the form says "x_9".
  auto wrong_name = s_.Form(p_, "u1", "/core/mediaLibrary/uploadChunk",
                            {{"fileHash", "hh"}, {"chunkName", "x_9"}, {"chunkNum", "1"}, {"start", "0"},
                             {"end", "4"}, {"total", "10"}, {"index", "0"}, {"fileName", "x"}},
                            "chunk", "b", "abcd");
  EXPECT_EQ(CodeOf(wrong_name), kCodeChunkWrite) << wrong_name.body;
  EXPECT_EQ(CodeOf(Chunk(p_, "hh", "x", 0, 1, 0, 4, 10, "abc")), kCodeChunkWrite);     // size is not end - start
  EXPECT_EQ(CodeOf(Chunk(p_, "hh", "x", 0, 1, -1, 3, 10, "abcd")), kCodeChunkWrite);   // start -1
  EXPECT_EQ(CodeOf(Chunk(p_, "hh", "../x", 0, 1, 0, 4, 10, "abcd")), kCodeChunkWrite);  // a name that climbs
  // All fields are valid, but there is no file part.
  auto no_file = s_.Form(p_, "u1", "/core/mediaLibrary/uploadChunk",
                         {{"fileHash", "hh"}, {"chunkName", "x_0"}, {"chunkNum", "1"}, {"start", "0"},
                          {"end", "4"}, {"total", "10"}, {"index", "0"}, {"fileName", "x"}});
  EXPECT_EQ(CodeOf(no_file), kCodeChunkWrite) << no_file.body;
  // A JSON body is no form at all and gets the parse code, whereas a readable form with bad
  // contents gets the write code.
  auto not_form = s_.Call(p_, "u1", "POST", "/core/mediaLibrary/uploadChunk", R"({"fileHash":"hh"})");
  EXPECT_EQ(CodeOf(not_form), kCodeChunkParse) << not_form.body;
  EXPECT_EQ(Rows(p_), 0);
  // Both places are checked: the prepared folder and the library's root, where a chunk without a
  // prepare would land.
  EXPECT_FALSE(fs::exists(Lib("c/x")));
  EXPECT_FALSE(fs::exists(Lib("x")));
  // A prepare with a url-encoded body reads the same fields; without a token it answers 400 / 400.
  auto url = s_.Call(p_, "u1", "POST", "/core/mediaLibrary/prepare", "fileSize=10&contentHash=hh&catalog=c");
  EXPECT_EQ(url.Doc()["uploaded"], false) << url.body;
  // A zero-byte chunk creates the file and is a success.
  auto zero = Chunk(p_, "hh", "x", 0, 1, 0, 0, 10, "");
  EXPECT_EQ(zero.body, "true") << zero.body;
  EXPECT_TRUE(fs::exists(Lib("c/x")));
  // The single row belongs to the zero-byte chunk.
  EXPECT_EQ(Rows(p_), 1);
}

// What a prepare names must fit its row and the disk: a folder or hash longer than its column, or a file larger than
// the disk holds, is refused at once; a chunk far beyond the disk's room makes no file.
TEST_F(MediaArchiveTest, PreparesAndChunksStayWithinTheirColumnsAndTheDisk) {
  // The folder limit counts characters, not bytes: 128 Chinese characters take 384 bytes in UTF-8
  // and are still accepted.
  const std::string longest(128, 'd');
  struct Case {
    const char* name;
    std::string catalog;
    std::string hash;
    int64_t size;
    int64_t code;  // 0: accepted
  } cases[] = {
      {"a folder of 128 characters", longest, "h1", 10, 0},
      {"a folder of 128 Chinese characters", std::string(), "h2", 10, 0},
      {"a folder of 129 characters", longest + "e", "h3", 10, kCodeChunkCatalog},
      {"a folder of 1 MiB", std::string(1 << 20, 'c'), "h4", 10, kCodeChunkCatalog},
      {"a hash of 65 characters", "c", std::string(65, 'a'), 10, kCodeChunkCatalog},
      {"a file larger than the disk", "c", "h5", int64_t{1} << 60, kCodeChunkTooLarge},
  };
  // The string constructor repeats only a single byte, so the Chinese name is filled in here. The
  // index ties this loop to the second row of the table; keep the two in step when adding rows.
  for (int i = 0; i < 128; ++i) cases[1].catalog += "文";
  for (const auto& c : cases) {
    auto r = Prepare(p_, c.catalog, c.hash, c.size);
    if (c.code == 0) {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body.substr(0, 200);
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(CodeOf(r), c.code) << c.name << ": " << r.body.substr(0, 200);
    }
  }
  // One byte at 10^11 of a file of 10^11 + 1 bytes: refused, nothing made, no row.
  ASSERT_EQ(Prepare(p_, "", "far", 10).status, 200);
  // 10^11, or past the disk's free space where that is larger: the default limit is what the disk holds.
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(s_.root.c_str(), &disk), 0);
  // Twice the free space is out of reach on any disk size: with 10^12 bytes free this gives 2 *
  // 10^12, while with 10^10 free the fixed 10^11 stands.
  const int64_t far = std::max<int64_t>(100000000000, static_cast<int64_t>(disk.f_bavail * disk.f_frsize) * 2);
  // The range is one byte wide, matches the data and ends at the total, so the form itself is
  // valid and the position alone causes the refusal.
  EXPECT_EQ(CodeOf(Chunk(p_, "far", "far.bin", 0, 1, far, far + 1, far + 1, "x")), kCodeChunkWrite);
  EXPECT_FALSE(fs::exists(Lib("far.bin")));
  EXPECT_EQ(Rows(p_), 0);
  // The folder of 128 characters takes its chunk and completes.
  ASSERT_EQ(
      s_.Call(p_, "u1", "POST", "/core/mediaLibrary/mkdir", Json{{"catalog", ""}, {"dirName", longest}}.dump()).status,
      200);
  // Uses the prepare made for "h1" in the table above, which was accepted before this folder
  // existed.
  EXPECT_EQ(Chunk(p_, "h1", "a.bin", 0, 1, 0, 10, 10, "0123456789").body, "true");
  EXPECT_EQ(ReadText(Lib(longest + "/a.bin")), "0123456789");
  EXPECT_EQ(Prepare(p_, longest, "h1", 10).Doc()["uploaded"], true);
}

// A prepare is forgotten a day after its last use; a chunk keeps it alive.
TEST_F(MediaArchiveTest, PreparesExpireUnlessUsed) {
  // The service is built directly on the server's root folder and store, because its clock must be
  // moved by hand.
  auto clock = std::make_shared<FakeClock>();
  auto shared = std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
  MediaLibraryRecycled rec(LibraryLayout(MediaLibraryConf{s_.root.string(), "mediaLibrary", "userFiles", "builtin"}),
                           shared, clock, 0);
  fs::create_directories(Lib("kept"));
  fs::create_directories(Lib("lost"));
  ASSERT_TRUE(rec.VerifyContentHash(Ctx{}, p_, "u1", "kept", "hk", 4));
  ASSERT_TRUE(rec.VerifyContentHash(Ctx{}, p_, "u1", "lost", "hl", 4));
  const auto bytes = s_.scratch / "four";
  WriteText(bytes, "abcd");
  // The map holds the path and the declared size, not the contents, so every chunk sends whatever
  // the file holds at that moment.
  const std::map<std::string, std::vector<ChunkUpload>> files{{"chunk", {ChunkUpload{bytes.string(), 2}}}};
  // Builds one of the two chunks of a four-byte file: index 0 covers bytes 0 to 2, index 1 bytes 2
  // to 4.
  auto chunk = [&](const std::string& hash, const std::string& name, int index) {
    MediaLibraryFileChunk c;
    c.file_hash = hash, c.file_name = name, c.chunk_num = 2, c.index = index, c.total = 4;
    c.start = index * 2, c.end = index * 2 + 2;
    c.chunk_name = name + "_" + std::to_string(index);
    return rec.WriteChunk(Ctx{}, p_, "u1", c, &files);
  };
  // The declared size and each chunk's range are two bytes, so the file must hold two bytes before
  // the first chunk is written.
  WriteText(bytes, "ab");
  clock->Advance(std::chrono::hours(20));
  ASSERT_TRUE(chunk("hk", "k.bin", 0));
  // 40 hours have now passed since both prepares. "hk" was last used 20 hours ago by its chunk and
  // is still alive; "hl" has been idle for all 40 and is past the day.
  clock->Advance(std::chrono::hours(20));
  // Another prepare sweeps the forgotten one: the chunk of "hl" lands where a chunk without a prepare does.
  ASSERT_TRUE(rec.VerifyContentHash(Ctx{}, p_, "u1", "", "other", 4));
  ASSERT_TRUE(chunk("hk", "k.bin", 1));
  ASSERT_TRUE(chunk("hl", "l.bin", 0));
  // Both chunks sent the same two bytes, so the finished file reads "ab" twice.
  EXPECT_EQ(ReadText(Lib("kept/k.bin")), "abab");
  EXPECT_FALSE(fs::exists(Lib("lost/l.bin")));
  EXPECT_TRUE(fs::exists(Lib("l.bin")));
}

}  // namespace
}  // namespace core::media
