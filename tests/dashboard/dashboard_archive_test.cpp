// Dashboard archives through the running binary on PostgreSQL: the export's headers and entries, the offline and
// online imports into another project, hostile archives, peers that fail, stall or cut off, and the memory of a
// large export.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <zip.h>

#include "../media/zip_inspect.h"
#include "archive_helpers.h"
#include "dashboard_core.h"
#include "frame/log/log.h"
#include "media/archive_reader.h"
#include "media/local_file_server.h"
#include "media/zip_writer.h"
#include "support/big_files.h"

namespace core::dashboard::testing {
namespace {

namespace fs = std::filesystem;

// The page of a dashboard document (its JSON text).
Json Page(const Json& doc) {
  // data is itself JSON text, hence the second parse. A document without it gives null, on which
  // ["project"] yields null, so a comparison fails instead of throwing. Text that does not parse
  // gives a discarded value.
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_string()) return Json();
  return Json::parse(doc["data"].get<std::string>(), nullptr, false);
}

// Builds the archive with libzip directly, to give one entry a Unix mode. libzip neither copies
// nor frees the two buffers (the last argument is 0) and reads them only in zip_close, so data and
// doc must live until then.
std::string ZipWithMode(const fs::path& scratch, const std::string& name, const std::string& data, uint32_t mode,
                        const std::string& doc) {
  const std::string path = (scratch / "mode.zip").string();
  int err = 0;
  // The file name is fixed; ZIP_TRUNCATE drops whatever an earlier call left under it.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  zip_source_t* d = zip_source_buffer(za, doc.data(), doc.size(), 0);
  zip_file_add(za, "dashboard.json", d, 0);
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  zip_int64_t i = zip_file_add(za, name.c_str(), src, 0);
  // For Unix entries the upper 16 bits of the attributes hold the file mode, and 0100000 marks a
  // regular file: 04755 becomes 0104755, shifted left by 16.
  zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (0100000u | mode) << 16);
  // The archive is written only here, so the file can be read back only after this line.
  EXPECT_EQ(zip_close(za), 0);
  return ReadFile(path);
}

// body carries the exported archive byte for byte and is handed on to Upload and to the peer as it
// is. json is usable only for replies that are JSON.
struct Raw {
  int status = 0;
  std::string body;
  core::http::Headers headers;
  Json json;
};

// One server for the suite and two projects for each test: dashboards and media files are made in
// p1_, archives are imported into p2_. Seeing something of p1_ under p2_ therefore proves that it
// came through the archive.
class DashboardArchiveTest : public ::testing::Test {
 protected:
  // A failed start is kept in start_error and reported by SetUp. The Timeout of 2 set here is the
  // limit that the stalled download is measured against.
  static void SetUpTestSuite() {
    std::string why;
    core = new DashboardCore();
    files = new std::string(core->dir() + "/files");
    core->SetExtraConfig(fmt::format("FileServer: \"{}\"\nMediaLibraryPath: media\nOutside: {{Timeout: 2}}\n", *files));
    if (!core->Start(0, &why)) start_error = why;
  }
  static void TearDownTestSuite() {
    delete core;
    delete files;
  }
  // t1_ and t2_ are the tokens that Register returns for the two projects; no further users are
  // made.
  void SetUp() override {
    ASSERT_TRUE(start_error.empty()) << start_error;
    p1_ = core::testing::RandomName("dasha_");
    p2_ = core::testing::RandomName("dashb_");
    t1_ = core->Register(p1_);
    t2_ = core->Register(p2_);
  }
  // Both media folders go as well as both projects, since the process and its files folder outlive
  // the test.
  void TearDown() override {
    DropProject(p1_);
    DropProject(p2_);
    fs::remove_all(Media(p1_));
    fs::remove_all(Media(p2_));
  }

  static fs::path Media(const std::string& project) { return fs::path(*files) / "media" / project; }

  // The project is an argument of its own, apart from the token, so a test can send a project id
  // that does not fit the token. No Content-Type is added here; callers with a body pass one.
  Raw Send(const std::string& method, const std::string& path, const std::string& project, const std::string& token,
           const std::string& body = "", std::vector<std::string> headers = {}) {
    core::testing::Client client;
    headers.push_back("x-request-project: " + project);
    if (!token.empty()) headers.push_back("Authorization: " + token);
    auto r = client.Do(method, "http://127.0.0.1:" + std::to_string(core->port()) + path, headers, body);
    Raw out{static_cast<int>(r.status), r.body, r.headers, Json::parse(r.body, nullptr, false)};
    return out;
  }
  // The form field's name can be changed to send an upload without the expected "file" field. The
  // archive may contain NUL bytes, which the std::string keeps.
  Raw Upload(const std::string& project, const std::string& token, const std::string& zip,
             const std::string& query = "", const std::string& field = "file") {
    const std::string b = "----dasharchiveboundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"d.zip\"\r\nContent-Type: application/zip\r\n\r\n" + zip + "\r\n--" + b +
                       "--\r\n";
    return Send("POST", "/core/dashboard/offlineImport" + query, project, token, body,
                {"Content-Type: multipart/form-data; boundary=" + b});
  }
  Raw Online(const std::string& project, const std::string& token, const Json& body) {
    return Send("POST", "/core/dashboard/onlineImport", project, token, body.dump(),
                {"Content-Type: application/json"});
  }
  // A dashboard of P1 whose page names logo.png and keeps the project placeholder; its id.
  std::string MakeDashboard(const std::string& name, const Json& data) {
    // The page is stored as its JSON text.
    auto r = core->Http("POST", "/core/dashboard", p1_, t1_, Json{{"name", name}, {"data", data.dump()}}.dump());
    // Not fatal: without an InsertedID in the reply the function returns an empty id.
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("InsertedID", "");
  }
  // Four files for the choice the export makes by name. The sample page names logo.png;
  // sub/logo.png goes along because the file name alone is compared, without its folder, and
  // other.png must stay behind.
  void MediaFiles() {
    WriteFile(Media(p1_) / "logo.png", "LOGO");
    WriteFile(Media(p1_) / "sub/logo.png", "SUBLOGO");
    WriteFile(Media(p1_) / "go.png", "GO");
    WriteFile(Media(p1_) / "other.png", "OTHER");
  }

  static DashboardCore* core;
  static std::string* files;
  static std::string start_error;
  std::string p1_, p2_, t1_, t2_;
};

DashboardCore* DashboardArchiveTest::core = nullptr;
std::string* DashboardArchiveTest::files = nullptr;
std::string DashboardArchiveTest::start_error;

// A page that names logo.png and keeps the project placeholder.
Json SamplePage() {
  // The placeholder appears once inside a path and once alone. The export must leave both, and the
  // import must put the importing project's id in both places.
  return {{"img", "/core/fileServer/media/__project_id__/logo.png"}, {"project", "__project_id__"}};
}

TEST_F(DashboardArchiveTest, ExportWritesTheDocumentFirstAndTheNamedMediaFiles) {
  MediaFiles();
  const std::string id = MakeDashboard("arc", SamplePage());
  auto plain = Send("GET", "/core/dashboard/export/" + id, p1_, t1_);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(*plain.headers.Find("Content-Type"), "application/octet-stream");
  // The download is named after the id, not after the dashboard's name "arc".
  EXPECT_EQ(*plain.headers.Find("Content-Disposition"), "attachment; filename=" + id + ".zip");
  EXPECT_EQ(*plain.headers.Find("Content-Transfer-Encoding"), "binary");
  EXPECT_EQ(*plain.headers.Find("Cache-Control"), "no-cache");
  auto entries = Entries(plain.body, "");
  // go.png is a part of "logo.png": a plain substring test takes it too; other.png is not named.
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"dashboard.json", "go.png", "logo.png", "sub/logo.png"}));
  ASSERT_FALSE(entries.empty());
  Json doc = Json::parse(entries[0].second, nullptr, false);
  EXPECT_EQ(doc.value("id", ""), id);
  // The page leaves the server with the placeholder in it, so the archive can be imported into any
  // project.
  EXPECT_EQ(Page(doc)["project"], "__project_id__");
  EXPECT_EQ(entries[3].second, "SUBLOGO");

  const std::string path = core->dir() + "/plain.zip";
  WriteFile(path, plain.body);
  // A second opinion from another program: unzip -t checks the entries and their checksums and
  // ends with 0 if it finds no error.
  EXPECT_EQ(std::system(("unzip -tq '" + path + "' >/dev/null 2>&1").c_str()), 0);  // NOLINT(concurrency-mt-unsafe)

  auto sealed = Send("GET", "/core/dashboard/export/" + id + "?password=pw", p1_, t1_);
  ASSERT_EQ(sealed.status, 200);
  auto central = media::testing::Central(sealed.body);
  // One header for each of the four entries listed above, the document included: with a password
  // nothing stays in the clear.
  ASSERT_EQ(central.size(), 4u);
  EXPECT_EQ(central[0].name, "dashboard.json");
  for (const auto& h : central) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(h.method, 99);
    // The field that WinZip AES adds to an entry. As the header's method is taken by the marker
    // 99, the real compression method is kept in bytes 5 and 6 of this field.
    ASSERT_EQ(h.extra.count(0x9901), 1u);
    EXPECT_EQ(media::testing::Le16(h.extra.at(0x9901), 0), 2);  // AE-2
    EXPECT_EQ(h.extra.at(0x9901)[4], 3);                        // AES-256
    EXPECT_EQ(media::testing::Le16(h.extra.at(0x9901), 5), 8);  // over Deflate
  }
  // Same names, same order, same bytes: the password changes only the wrapping.
  EXPECT_EQ(Entries(sealed.body, "pw"), entries);
  std::string why;
  EXPECT_TRUE(Entries(sealed.body, "", &why).empty()) << "unreadable without the password";

  // The export asks for a token, and an unknown id exports the empty document alone.
  EXPECT_EQ(Send("GET", "/core/dashboard/export/" + id, p1_, "").status, 401);
  auto none = Send("GET", "/core/dashboard/export/nosuchid", p1_, t1_);
  ASSERT_EQ(none.status, 200);
  auto only = Entries(none.body, "");
  ASSERT_EQ(only.size(), 1u);
  // An unknown id is no error here: the archive holds one entry with an empty object.
  EXPECT_EQ(only[0].second, "{}");
}

// The import only unpacks media files and returns the document with the project's id filled in.
// Storing a dashboard is not part of it, so P2's table must stay empty.
TEST_F(DashboardArchiveTest, OfflineImportUnpacksIntoTheOtherProjectAndStoresNoDashboard) {
  MediaFiles();
  const std::string id = MakeDashboard("arc", SamplePage());
  const std::string plain = Send("GET", "/core/dashboard/export/" + id, p1_, t1_).body;
  const std::string sealed = Send("GET", "/core/dashboard/export/" + id + "?password=pw", p1_, t1_).body;
  // P2 already has a media file with the same name as the document's entry. The document must go
  // into the reply and never over this file.
  WriteFile(Media(p2_) / "dashboard.json", "P2's own file");

  for (const auto& [what, zip, query] :
       {std::tuple<const char*, std::string, std::string>{"plain", plain, ""}, {"encrypted", sealed, "?password=pw"}}) {
    SCOPED_TRACE(what);
    // The first round has already written logo.png; without removing it the second round could
    // pass without writing anything.
    fs::remove(Media(p2_) / "logo.png");
    auto r = Upload(p2_, t2_, zip, query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json.value("id", ""), id);
    // "/core/fileServer/media/__project_id__/logo.png" comes back with p2_ in place of the
    // placeholder, while the dashboard's id stays that of P1.
    EXPECT_EQ(Page(r.json)["project"], p2_);
    EXPECT_EQ(Page(r.json)["img"], "/core/fileServer/media/" + p2_ + "/logo.png");
    EXPECT_EQ(ReadFile(Media(p2_) / "logo.png"), "LOGO");
    EXPECT_EQ(ReadFile(Media(p2_) / "sub/logo.png"), "SUBLOGO");
    EXPECT_EQ(ReadFile(Media(p2_) / "dashboard.json"), "P2's own file");
    EXPECT_TRUE(Rows(p2_, "dashboard").empty());
  }
  // No password and a wrong one give the same code, so the reply does not tell them apart.
  for (const std::string query : {"", "?password=bad"}) {
    SCOPED_TRACE("sealed with '" + query + "'");
    auto r = Upload(p2_, t2_, sealed, query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json.value("code", 0), 120050008) << r.body;
  }
  // A plain archive read with a password fails the same way.
  EXPECT_EQ(Upload(p2_, t2_, plain, "?password=pw").json.value("code", 0), 120050008);
}

TEST_F(DashboardArchiveTest, HostileUploadsAreRefusedAndWriteNothingOutside) {
  const std::string doc = R"({"name":"x"})";
  // An entry that climbs out of the media folder.
  auto evil = Upload(p2_, t2_, MakeZip({{"dashboard.json", doc}, {"../evil.png", "EVIL"}}));
  EXPECT_EQ(evil.status, 400);
  EXPECT_EQ(evil.json.value("code", 0), 120050008) << evil.body;
  // From P2's media folder "../evil.png" lands in the folder above it; the second check makes sure
  // the entry was not simply cut down to its last part.
  EXPECT_FALSE(fs::exists(Media(p2_).parent_path() / "evil.png"));
  EXPECT_FALSE(fs::exists(Media(p2_) / "evil.png"));

  // A mode with the setuid bit comes out without it.
  const std::string moded = ZipWithMode(core->dir(), "bin/run.sh", "#!/bin/sh\n", 04755, doc);
  auto r = Upload(p2_, t2_, moded);
  ASSERT_EQ(r.status, 200) << r.body;
  struct stat st {};
  ASSERT_EQ(::stat((Media(p2_) / "bin/run.sh").c_str(), &st), 0);
  // 07000 covers setuid, setgid and the sticky bit. The owner's execute bit must survive, so the
  // mode is filtered and not dropped altogether.
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_NE(st.st_mode & 0100, 0u);

  // A code of -1 marks a case with two accepted outcomes, import or refusal, as long as the server
  // answers properly. The length 10 keeps the name whole; without it the string would end at the
  // NUL.
  struct Case {
    const char* what;
    std::string zip;
    std::string field;
    int64_t code;
  } cases[] = {
      {"not a zip", "plainly not an archive", "file", 120050008},
      {"no document", MakeZip({{"a.png", "A"}}), "file", 400},
      {"document not JSON", MakeZip({{"dashboard.json", "{nope"}}), "file", 400},
      {"document nested too deep", MakeZip({{"dashboard.json", std::string(5000, '[') + std::string(5000, ']')}}),
       "file", 400},
      {"no file field", MakeZip({{"dashboard.json", doc}}), "other", 400},
      {"NUL and CR/LF in a name", MakeZip({{"dashboard.json", doc}, {std::string("a\r\nb\0c.png", 10), "x"}}), "file",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Upload(p2_, t2_, c.zip, "", c.field);
    if (c.code < 0) {
      EXPECT_TRUE(got.status == 200 || got.status == 400) << got.body;
      continue;
    }
    EXPECT_EQ(got.status, 400) << got.body;
    // As with components, an archive that cannot be read gives 120050008, and one without a usable
    // document or an upload without the file field gives 400.
    EXPECT_EQ(got.json.value("code", 0), c.code) << got.body;
  }
  // The archive without a document left nothing of what it unpacked.
  EXPECT_FALSE(fs::exists(Media(p2_) / "a.png"));
  // A project id that is no plain folder name never becomes a path.
  auto odd = Upload("../" + p2_, t2_, MakeZip({{"dashboard.json", doc}, {"z.png", "Z"}}));
  EXPECT_NE(odd.status, 200);
  // The place where a project id of "../" plus p2_ would lead: media/../p2_ is p2_ directly below
  // the files folder.
  EXPECT_FALSE(fs::exists(fs::path(*files) / p2_ / "z.png"));
  // The server still answers.
  EXPECT_EQ(Send("GET", "/core/dashboard", p2_, t2_).status, 200);
}

// The import writes below the project's media folder only: never into the users' own folders there (however the
// entry spells the way), never through a link lying in the folder, never under an absolute name.
TEST_F(DashboardArchiveTest, ImportsKeepOutOfUsersFoldersAndLinks) {
  const std::string doc = R"({"name":"x"})";
  const fs::path own = Media(p2_) / "userFiles" / "u2" / "own.png";
  // A file with known content, read again after every upload, so that an overwrite shows up at the
  // very case that caused it.
  WriteFile(own, "MINE");
  // Beside the files folder and named after the project. TearDown does not reach it, so the test
  // removes it itself.
  const fs::path outside = fs::path(core->dir()) / ("outside-" + p2_);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, Media(p2_) / "lnk");
  // The first five entries all end up below userFiles once the path is resolved:
  // "x/../userFiles/u2/own.png" is userFiles/u2/own.png. They share one code, whatever the
  // spelling, and whether the target exists or is only a folder. The link and the absolute name
  // are refused as bad archive entries.
  struct Case {
    const char* entry;
    int64_t code;
  } cases[] = {{"userFiles/u2/own.png", 120100023},
               {"userFiles/./u2/own.png", 120100023},
               {"x/../userFiles/u2/own.png", 120100023},
               {"userFiles/u3/new.png", 120100023},
               {"userFiles/u3/", 120100023},
               {"lnk/x.png", 120050008},
               {"/abs.png", 120050008}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = Upload(p2_, t2_, MakeZip({{"dashboard.json", doc}, {c.entry, "EVIL"}}));
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_EQ(got.json.value("code", 0), c.code) << got.body;
    EXPECT_EQ(got.body.find(*files), std::string::npos) << "no server path in the reply: " << got.body;
    EXPECT_EQ(ReadFile(own), "MINE");
  }
  // Neither the file nor the bare folder entry may have created u3's folder.
  EXPECT_FALSE(fs::exists(Media(p2_) / "userFiles/u3"));
  EXPECT_FALSE(fs::exists(Media(p2_) / "abs.png"));
  // Empty means that nothing was written through "lnk".
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);
}

TEST_F(DashboardArchiveTest, OnlineImportFetchesWithinTheTimeoutAndRefusesOtherSchemes) {
  MediaFiles();
  const std::string id = MakeDashboard("arc", SamplePage());
  // The peer serves a real export of P1, made before any download starts.
  Peer peer(Send("GET", "/core/dashboard/export/" + id, p1_, t1_).body);

  // The id in the body has no effect here: the reply carries the id of the archive's document. For
  // components the same field names the target folder.
  auto ok = Online(p2_, t2_, {{"url", peer.Url("/ok.zip")}, {"id", "ignored"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json.value("id", ""), id);
  EXPECT_EQ(Page(ok.json)["project"], p2_);
  EXPECT_EQ(ReadFile(Media(p2_) / "sub/logo.png"), "SUBLOGO");

  auto missing = Online(p2_, t2_, {{"url", peer.Url("/missing")}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json.value("code", 0), 120050005);
  EXPECT_NE(missing.json.value("message", "").find("404 Not Found"), std::string::npos) << missing.body;

  // The successful import above has already written logo.png; unless the folder is cleared, the
  // check after the cut-off download would find that copy.
  fs::remove_all(Media(p2_));
  const auto start = std::chrono::steady_clock::now();
  auto stalled = Online(p2_, t2_, {{"url", peer.Url("/stall")}});
  // The configured two seconds plus five of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s + 5s);
  EXPECT_EQ(stalled.status, 400) << stalled.body;
  auto half = Online(p2_, t2_, {{"url", peer.Url("/half.zip")}});
  EXPECT_EQ(half.status, 400) << half.body;
  // Part of an archive must not leave part of its files, so unpacking may not begin before the
  // download is complete.
  EXPECT_FALSE(fs::exists(Media(p2_) / "logo.png")) << "nothing extracted from a cut-off download";

  // Taken after the downloads that were meant to reach the peer. From here on every request must
  // be turned down without contacting it, which the last line of the test compares.
  const int before = peer.Requests();
  auto empty = Online(p2_, t2_, {{"url", ""}});
  EXPECT_EQ(empty.json.value("code", 0), 100020001) << empty.body;
  // A url of the wrong type gives the same code as an empty one.
  auto wrong_type = Online(p2_, t2_, {{"url", 5}});
  EXPECT_EQ(wrong_type.json.value("code", 0), 100020001) << wrong_type.body;
  auto local = Online(p2_, t2_, {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(local.status, 400) << local.body;
  EXPECT_EQ(local.body.find("root:"), std::string::npos);
  // Sent as raw text, because Online takes a parsed Json. The brackets are balanced, so only the
  // depth is wrong.
  auto deep = Send("POST", "/core/dashboard/onlineImport", p2_, t2_, std::string(5000, '[') + std::string(5000, ']'),
                   {"Content-Type: application/json"});
  EXPECT_EQ(deep.status, 400);
  // Loopback, private and link-local addresses the allow list does not name are never connected to.
  std::string other_loopback = peer.Url("/ok.zip");
  other_loopback.replace(other_loopback.find("127.0.0.1"), 9, "127.0.0.2");
  for (const std::string& url :
       {other_loopback, std::string("http://[::1]:1/ok.zip"), std::string("http://169.254.169.254/latest/meta-data/"),
        std::string("http://10.255.255.1/x.zip")}) {
    auto refused = Online(p2_, t2_, {{"url", url}});
    EXPECT_EQ(refused.status, 400) << url << ": " << refused.body;
    // A refused address has a code of its own, different from 120050005 for a peer that answered
    // with an error.
    EXPECT_EQ(refused.json.value("code", 0), 120050027) << url << ": " << refused.body;
  }
  EXPECT_EQ(peer.Requests(), before) << "no download for a refused body or host";
}

// Two things about a large export: the server's memory must not grow with the file, and a client
// that leaves halfway must not take the server down.
TEST_F(DashboardArchiveTest, LargeExportStreamsInBoundedMemoryAndSurvivesAHangUp) {
  const fs::path big = Media(p1_) / "big.bin";
  fs::create_directories(big.parent_path());
  // 200 shifted left by 20 is 200 MiB, well above the 64 MiB of growth allowed below. An export
  // that held the whole file in memory would break that limit.
  ASSERT_TRUE(core::testing::MakeBigFile(big.string(), int64_t{200} << 20, 5));
  // The bare file name somewhere in the page is enough for the export to take the file along.
  const std::string id = MakeDashboard("big", {{"file", "big.bin"}});
  const pid_t pid = core->process().pid();
  // VmHWM is the highest resident size the process has reached so far. It does not fall again, so
  // reading it after the export still shows the peak during it.
  const int64_t before = core::testing::ProcStatusBytes(pid, "VmHWM");

  // Straight into a file, then unpacked by unzip.
  const std::string out = core->dir() + "/big.zip";
  {
    core::testing::Client client;
    auto r = client.Do("GET", "http://127.0.0.1:" + std::to_string(core->port()) + "/core/dashboard/export/" + id,
                       {"x-request-project: " + p1_, "Authorization: " + t1_});
    ASSERT_EQ(r.status, 200);
    // The reply is held whole in the test's own memory before it is written; that does not count,
    // since pid is the server's.
    WriteFile(out, r.body);
  }
  const int64_t after = core::testing::ProcStatusBytes(pid, "VmHWM");
  EXPECT_LT(after - before, int64_t{64} << 20) << "peak resident " << before << " -> " << after;
  const std::string unpacked = core->dir() + "/unpacked";
  ASSERT_EQ(std::system(("unzip -qo '" + out + "' -d '" + unpacked + "'").c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  // Comparing digests of the original and the unpacked file proves that all 200 MiB came through
  // unchanged.
  EXPECT_EQ(core::testing::FileSha256(unpacked + "/big.bin"), core::testing::FileSha256(big.string()));

  // A client that hangs up after 1 MiB.
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(core->port()) + "/core/dashboard/export/" + id;
  // A null list starts a new one. libcurl keeps only the pointer to it, so the list is freed after
  // the transfer has ended.
  curl_slist* h = curl_slist_append(nullptr, ("x-request-project: " + p1_).c_str());
  h = curl_slist_append(h, ("Authorization: " + t1_).c_str());
  size_t got = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  // curl_easy_setopt takes variable arguments, so the lambda has to be a plain function pointer;
  // the + makes that conversion, which works only without captures. The counter therefore comes in
  // through CURLOPT_WRITEDATA.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void* u) -> size_t {
        auto* total = static_cast<size_t*>(u);
        *total += s * n;
        // Returning anything but the size received makes libcurl stop the transfer. In chunks of
        // 16 KiB, 64 chunks make exactly 1,048,576 bytes and still pass; the 65th returns 0.
        return *total > (1u << 20) ? 0 : s * n;
      });
  // The write error is the expected result: it shows that the client broke off and did not receive
  // the whole archive.
  EXPECT_EQ(curl_easy_perform(c), CURLE_WRITE_ERROR);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  // The same dashboard can still be read and the process still runs, so the broken connection
  // ended only its own request.
  EXPECT_EQ(Send("GET", "/core/dashboard/" + id, p1_, t1_).status, 200);
  EXPECT_TRUE(core->process().Running());
}

}  // namespace
}  // namespace core::dashboard::testing
