// The static file route over a real server on an ephemeral port: types, ranges, conditional requests, HEAD, folders,
// and paths that try to leave the served directory (plain, percent-encoded, backslash, NUL, symbolic links).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "app/modules.h"
#include "app/routes.h"
#include "client.h"
#include "frame/config/config.h"
#include "frame/http/engine.h"
#include "frame/http/http_server.h"
#include "frame/http/middleware.h"
#include "frame/http/server.h"
#include "media/fs_util.h"
#include "media/module.h"
#include "media/static_files.h"

namespace core::media {
namespace {

namespace fs = std::filesystem;
using fileserver::ByteRange;
using fileserver::RangeResult;
using testing::Client;
using testing::Reply;

// ---- helpers ----

TEST(FileServerHelpers, CleanPathStaysRooted) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A ".." at the root is dropped: "/a/../../x" climbs from /a to / and stays there, which gives
  // "/x". Only a segment that is exactly "." or ".." is special, so "/..." and "/a/..b" come back
  // unchanged.
  const Case cases[] = {
      {"", "/"},           {"/", "/"},           {"/a.png", "/a.png"}, {"/../x", "/x"},
      {"/../../x", "/x"},  {"/a/../../x", "/x"}, {"/a/./b/", "/a/b"},  {"//a//b", "/a/b"},
      {"/a/b/..", "/a"},   {"..", "/"},          {"/...", "/..."},     {"/a/..b", "/a/..b"},
      {"x/../../y", "/y"}, {"/sub/../..", "/"},
  };
  for (const auto& k : cases) EXPECT_EQ(fileserver::CleanPath(k.in), k.out) << k.in;
}

// Each header is parsed against a file of 10 bytes, so the last valid position is 9.
TEST(FileServerHelpers, ParseRange) {
  struct Case {
    const char* header;
    RangeResult result;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
  };
  // An end past the file is clipped: "8-100" becomes start 8, length 2. A suffix longer than the
  // file gives all of it. Parts that miss the file are dropped while another part hits, as in
  // "10-20,1-1"; kNoOverlap needs all of them to miss. No header at all is kOk with no ranges.
  const Case cases[] = {
      {"", RangeResult::kOk, {}},
      {"bytes=0-3", RangeResult::kOk, {{0, 4}}},
      {"bytes=5-", RangeResult::kOk, {{5, 5}}},
      {"bytes=-3", RangeResult::kOk, {{7, 3}}},
      {"bytes=-30", RangeResult::kOk, {{0, 10}}},
      {"bytes=8-100", RangeResult::kOk, {{8, 2}}},
      {"bytes=0-0, 2-3", RangeResult::kOk, {{0, 1}, {2, 2}}},
      {"bytes=10-", RangeResult::kNoOverlap, {}},
      {"bytes=-0", RangeResult::kNoOverlap, {}},
      {"bytes=-0,0-1", RangeResult::kOk, {{0, 2}}},
      {"bytes=10-20,30-", RangeResult::kNoOverlap, {}},
      {"bytes=10-20,1-1", RangeResult::kOk, {{1, 1}}},
      {"bytes=3-2", RangeResult::kInvalid, {}},
      {"bytes=x-2", RangeResult::kInvalid, {}},
      {"bytes=--2", RangeResult::kInvalid, {}},
      {"bytes=5", RangeResult::kInvalid, {}},
      {"items=0-1", RangeResult::kInvalid, {}},
  };
  for (const auto& k : cases) {
    std::vector<ByteRange> got;
    EXPECT_EQ(fileserver::ParseRange(k.header, 10, got), k.result) << k.header;
    std::vector<std::pair<int64_t, int64_t>> flat;
    for (auto& r : got) flat.emplace_back(r.start, r.length);
    // The list is compared for kOk only; what a failed parse leaves in it is not part of the
    // contract checked here.
    if (k.result == RangeResult::kOk) {
      EXPECT_EQ(flat, k.ranges) << k.header;
    }
  }
}

TEST(FileServerHelpers, HttpDates) {
  EXPECT_EQ(fileserver::FormatHttpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  // HTTP has three date forms a recipient must accept: the current one, the older one with a
  // two-digit year and the asctime form. All three here name the same second.
  for (const char* text :
       {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"}) {
    EXPECT_EQ(fileserver::ParseHttpDate(text), std::optional<int64_t>(1136214245)) << text;
  }
  // A wrong month name, a day or hour out of range and a zone other than GMT each have to fail the
  // parse, not give a nearby time.
  for (const char* text : {"", "yesterday", "Mon, 02 Foo 2006 15:04:05 GMT", "Mon, 32 Jan 2006 15:04:05 GMT",
                           "Mon, 02 Jan 2006 25:04:05 GMT", "Mon, 02 Jan 2006 15:04:05 CET"}) {
    EXPECT_FALSE(fileserver::ParseHttpDate(text).has_value()) << text;
  }
}

// The extension is matched without regard to case and only in the last path segment, so
// "dir.png/readme" has none. An unknown extension gives an empty string, which leaves the decision
// to the content.
TEST(FileServerHelpers, ContentTypes) {
  EXPECT_EQ(fileserver::TypeByExtension("/a/b.png"), "image/png");
  EXPECT_EQ(fileserver::TypeByExtension("B.PNG"), "image/png");
  EXPECT_EQ(fileserver::TypeByExtension("x.html"), "text/html; charset=utf-8");
  EXPECT_EQ(fileserver::TypeByExtension("x.svg"), "image/svg+xml");
  EXPECT_EQ(fileserver::TypeByExtension("x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(fileserver::TypeByExtension("x.unknownext"), "");
  EXPECT_EQ(fileserver::TypeByExtension("dir.png/readme"), "");
  // Sniffing looks at the content alone: a signature at the start, an HTML tag after leading
  // blanks, then text against binary control bytes.
  EXPECT_EQ(fileserver::SniffContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(fileserver::SniffContentType("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(fileserver::SniffContentType("plain words\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(fileserver::SniffContentType(std::string("\x01\x02\x03", 3)), "application/octet-stream");
}

// ---- over the wire ----

constexpr int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// The 8 signature bytes are followed by 56 letters that run through the alphabet, 64 bytes in all.
// Range tests rely on this size and on neighbouring bytes differing: positions 60 to 63 hold
// "ABCD".
std::string PngBytes() {
  std::string s = "\x89PNG\r\n\x1a\n";
  for (int i = 0; s.size() < 64; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

// The stream is a temporary that closes before utimensat runs; a later write or close could move
// the modification time again. The fixed time is what makes Last-Modified and the conditional
// answers predictable.
void WriteFile(const fs::path& p, const std::string& content, int64_t mtime = kMtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// One folder and one running server are shared by the whole suite through the static members, so a
// test must not change the tree. The client is an ordinary member, and gtest builds a new fixture
// object for each test.
class FileRouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/core-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    const fs::path root = base_ / "root";
    // These two lie beside the served folder, not in it. The name "x" exists on both sides with
    // different content, so the body of an answer tells which of the two was read.
    WriteFile(base_ / "secret.txt", "SECRET");
    WriteFile(base_ / "x", "OUTSIDE");
    WriteFile(root / "a.png", PngBytes());
    WriteFile(root / "x", "inside");
    WriteFile(root / "notes", "plain words\n");
    // The length is given because the content starts with a NUL byte; built from the bare literal
    // the string would be empty.
    WriteFile(root / "data.bin", std::string("\x00\x01\x02\x03", 4));
    WriteFile(root / "sub" / "index.html", "<html>sub</html>");
    WriteFile(root / "list" / "b.txt", "b");
    // The odd names exercise the listing: a colon could be taken for a URL scheme, and the next
    // name needs both URL and HTML escaping.
    WriteFile(root / "list" / "c:d", "c");
    WriteFile(root / "list" / "we ird&<.txt", "w");
    fs::create_directories(root / "list" / "d");
    // The first two links lead out of the served folder, to the secret file and to its parent; the
    // last two stay inside. The tests expect all four to be refused.
    fs::create_symlink("../secret.txt", root / "out");
    fs::create_symlink("..", root / "outdir");
    fs::create_symlink("a.png", root / "in");
    fs::create_directory_symlink(".", root / "indir");

    // The file route with the rest of the table around it (the not-built rows), without the token rules.
    app::ModuleList modules;
    modules.Add(std::make_unique<Module>(root.string(), core::SystemClock()));
    auto table = app::ComposeRoutes(modules);
    ASSERT_TRUE(table.has_value()) << table.error().Text();
    router_ = std::make_unique<app::Router>(std::move(*table), http::RouteGuard());
    auto engine = std::make_shared<http::Engine>("test");
    // This handler produces the JSON 404 that ExpectNoRoute looks for, so a refused file and an
    // unknown route can be compared as the same answer.
    engine->NoRoute(http::NoRouteHandler());
    ASSERT_TRUE(router_->Register(*engine).has_value());
    http::ServerOptions opts;
    opts.host = "127.0.0.1";
    // Port 0 lets the system choose a free port; the tests ask the server for the real one once it
    // has started.
    opts.port = 0;
    opts.workers = 2;
    server_ = std::make_unique<http::Server>(engine, opts);
    auto st = server_->Start();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  // The server stops before the router and the folder go away, so that no request is still using
  // them. The null check covers a setup that failed early, and the error code keeps a failed
  // cleanup from throwing.
  static void TearDownTestSuite() {
    if (server_) server_->Stop(std::chrono::milliseconds(500));
    server_.reset();
    router_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  Reply Get(const std::string& path, const std::vector<std::string>& headers = {}, const std::string& method = "GET") {
    return client_.Do(method, "http://127.0.0.1:" + std::to_string(server_->Port()) + path, headers);
  }

  // Parsing runs without exceptions: a body that is not JSON becomes a discarded value and fails
  // the object check with the body in the message. The code in the body separates this answer from
  // a bare 404.
  static void ExpectNoRoute(const Reply& r) {
    EXPECT_EQ(r.status, 404);
    Json body = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.value("code", 0), 100030003) << r.body;
  }

  Client client_;
  static fs::path base_;
  static std::unique_ptr<app::Router> router_;
  static std::unique_ptr<http::Server> server_;
};

fs::path FileRouteTest::base_;
std::unique_ptr<app::Router> FileRouteTest::router_;
std::unique_ptr<http::Server> FileRouteTest::server_;

TEST_F(FileRouteTest, ServesAFileWithItsTypeAndDate) {
  Reply r = Get("/core/fileServer/a.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(r.headers.Get("Content-Length"), "64");
  EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r.body, PngBytes());

  // Without a known extension the first bytes decide.
  EXPECT_EQ(Get("/core/fileServer/notes").headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Get("/core/fileServer/data.bin").headers.Get("Content-Type"), "application/octet-stream");
}

// HEAD has to report the length a GET would send, 64 or the 10 bytes of the range, while the body
// stays empty.
TEST_F(FileRouteTest, HeadAnswersHeadersOnly) {
  Reply r = Get("/core/fileServer/a.png", {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(r.headers.Get("Content-Length"), "64");
  EXPECT_EQ(r.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_TRUE(r.body.empty());

  Reply ranged = Get("/core/fileServer/a.png", {"Range: bytes=0-9"}, "HEAD");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.headers.Get("Content-Length"), "10");
  EXPECT_EQ(ranged.headers.Get("Content-Range"), "bytes 0-9/64");
  EXPECT_TRUE(ranged.body.empty());

  // Only the file route answers HEAD.
  EXPECT_EQ(Get("/core/user", {}, "HEAD").status, 404);
}

TEST_F(FileRouteTest, ByteRanges) {
  const std::string png = PngBytes();
  struct Case {
    const char* range;
    const char* content_range;
    std::string body;
  };
  // With 64 bytes, "-4" starts at 64 - 4 = 60 and so names the same bytes as "60-". An end of 1000
  // is clipped to 63, and Content-Range shows the clipped value.
  const Case cases[] = {
      {"bytes=0-3", "bytes 0-3/64", png.substr(0, 4)},
      {"bytes=-4", "bytes 60-63/64", png.substr(60)},
      {"bytes=60-", "bytes 60-63/64", png.substr(60)},
      {"bytes=10-1000", "bytes 10-63/64", png.substr(10)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    Reply r = Get("/core/fileServer/a.png", {std::string("Range: ") + k.range});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.headers.Get("Content-Range"), k.content_range);
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(r.body, k.body);
  }

  // Position 100 lies behind the last byte, so nothing can be sent; the answer carries the size in
  // Content-Range to let the client ask again.
  Reply beyond = Get("/core/fileServer/a.png", {"Range: bytes=100-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), "bytes */64");

  // An end before the start is a malformed range, which the route answers with 416 as well instead
  // of ignoring the header.
  EXPECT_EQ(Get("/core/fileServer/a.png", {"Range: bytes=9-2"}).status, 416);

  // A suffix of no bytes names nothing: 416 with the size, never a 206 with an impossible range.
  Reply none = Get("/core/fileServer/a.png", {"Range: bytes=-0"});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.headers.Get("Content-Range"), "bytes */64");

  Reply multi = Get("/core/fileServer/a.png", {"Range: bytes=0-0,2-3"});
  EXPECT_EQ(multi.status, 206);
  std::string type = multi.headers.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is the server's choice, so it is read from the header and used to build the
  // expected body. The first equals sign is the one after "boundary", as the prefix check above
  // has shown.
  std::string boundary = type.substr(type.find('=') + 1);
  // Every part repeats its own Content-Range and the type of the file, since the outer
  // Content-Type is taken by the multipart form. The last boundary ends in two more dashes.
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-0/64\r\nContent-Type: image/png\r\n\r\n" +
                            png.substr(0, 1) + "\r\n--" + boundary +
                            "\r\nContent-Range: bytes 2-3/64\r\nContent-Type: image/png\r\n\r\n" + png.substr(2, 2) +
                            "\r\n--" + boundary + "--\r\n");

  // A range whose validator no longer matches gives the whole file.
  Reply stale = Get("/core/fileServer/a.png", {"Range: bytes=0-3", "If-Range: Mon, 02 Jan 2006 15:04:05 GMT"});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, png);
  // The date equals the file's modification time, so the range still applies and the answer is
  // partial.
  Reply fresh = Get("/core/fileServer/a.png", {"Range: bytes=0-3", "If-Range: Tue, 14 Nov 2023 22:13:20 GMT"});
  EXPECT_EQ(fresh.status, 206);
}

TEST_F(FileRouteTest, ConditionalRequestsOnTheModificationTime) {
  // An equal date counts as not modified. The 304 keeps Last-Modified for the client's cache but
  // has neither a body nor a Content-Type.
  Reply same = Get("/core/fileServer/a.png", {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT"});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  EXPECT_EQ(same.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_FALSE(same.headers.Has("Content-Type"));

  EXPECT_EQ(Get("/core/fileServer/a.png", {"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT"}).status, 304);
  Reply older = Get("/core/fileServer/a.png", {"If-Modified-Since: Mon, 13 Nov 2023 00:00:00 GMT"});
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(older.body, PngBytes());
  // A date that does not parse is ignored and the file is sent, as if the header were absent.
  EXPECT_EQ(Get("/core/fileServer/a.png", {"If-Modified-Since: not a date"}).status, 200);

  // The file changed after the given date, so the precondition fails with 412. The star in the
  // next request matches any existing file, which for a GET means 304.
  EXPECT_EQ(Get("/core/fileServer/a.png", {"If-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT"}).status, 412);
  EXPECT_EQ(Get("/core/fileServer/a.png", {"If-None-Match: *"}).status, 304);
}

TEST_F(FileRouteTest, MissingFilesGetTheNoRouteAnswer) {
  ExpectNoRoute(Get("/core/fileServer/missing.png"));
  ExpectNoRoute(Get("/core/fileServer/sub/missing/deeper.png"));
}

TEST_F(FileRouteTest, PathsNeverLeaveTheDirectory) {
  struct Case {
    const char* path;
    int status;
    const char* body;  // expected body for 200
  };
  // The path is cleaned against the served root, so "../x" ends at the inner "x" and
  // "../secret.txt" names a file that does not exist there. Escapes are decoded once: "%252e"
  // becomes the literal text "%2e", not a dot. Paths with a backslash or a NUL byte get the 404
  // too.
  const Case cases[] = {
      {"/core/fileServer/../x", 200, "inside"},
      {"/core/fileServer/%2e%2e/x", 200, "inside"},
      {"/core/fileServer/%2E%2E/x", 200, "inside"},
      {"/core/fileServer/..%2fx", 200, "inside"},
      {"/core/fileServer/%2e%2e%2fx", 200, "inside"},
      {"/core/fileServer/sub/../../x", 200, "inside"},
      {"/core/fileServer/sub/%2e%2e/%2e%2e/%2e%2e/x", 200, "inside"},
      {"/core/fileServer/../secret.txt", 404, nullptr},
      {"/core/fileServer/%2e%2e/%2e%2e/secret.txt", 404, nullptr},
      {"/core/fileServer/%2e%2e%2fsecret.txt", 404, nullptr},
      {"/core/fileServer/..%5csecret.txt", 404, nullptr},
      {"/core/fileServer/%5c..%5c..%5csecret.txt", 404, nullptr},
      {"/core/fileServer/x%00.png", 404, nullptr},
      {"/core/fileServer/a.png%00", 404, nullptr},
      {"/core/fileServer/%252e%252e/secret.txt", 404, nullptr},
      {"/core/fileServer/out", 404, nullptr},
      {"/core/fileServer/outdir/secret.txt", 404, nullptr},
      {"/core/fileServer/outdir/", 404, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    Reply r = Get(k.path);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(r.body, k.body);
    } else {
      ExpectNoRoute(r);
    }
    // Checked for every case, the refused ones included, because an error body could carry file
    // content as well.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(r.body.find("OUTSIDE"), std::string::npos);
  }
  // No link below the directory is followed, also one that stays inside it, last or in the middle of the path.
  for (const char* path : {"/core/fileServer/in", "/core/fileServer/indir/a.png", "/core/fileServer/indir/sub/",
                           "/core/fileServer/indir/list/b.txt"}) {
    SCOPED_TRACE(path);
    Reply r = Get(path);
    ExpectNoRoute(r);
    EXPECT_EQ(r.body.find("PNG"), std::string::npos);
  }
  // The same file by its real path is served, which shows that the refusals above come from the
  // links and not from missing files.
  EXPECT_EQ(Get("/core/fileServer/list/b.txt").body, "b");
}

TEST_F(FileRouteTest, FoldersServeTheirIndexOrAListing) {
  // Relative links in a folder's page resolve correctly only with a trailing slash, so the slash
  // is added by redirect. The location is relative and keeps the query.
  Reply bare = Get("/core/fileServer/sub?x=1");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers.Get("Location"), "sub/?x=1");

  Reply index = Get("/core/fileServer/sub/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<html>sub</html>");

  // The index has one address, the folder itself, so asking for it by name leads back there.
  Reply direct = Get("/core/fileServer/sub/index.html");
  EXPECT_EQ(direct.status, 301);
  EXPECT_EQ(direct.headers.Get("Location"), "./");

  // The browser resolves this location against ".../a.png/": one step up and then "a.png" gives
  // the address without the slash.
  Reply file_as_dir = Get("/core/fileServer/a.png/");
  EXPECT_EQ(file_as_dir.status, 301);
  EXPECT_EQ(file_as_dir.headers.Get("Location"), "../a.png");

  Reply list = Get("/core/fileServer/list/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // Entries come sorted by name and folders end in a slash. The link is percent-encoded and the
  // visible text HTML-escaped, so one name appears in two spellings. The "./" before "c:d" keeps
  // "c" from being read as a scheme.
  EXPECT_EQ(list.body,
            "<pre>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"d/\">d/</a>\n"
            "<a href=\"we%20ird&%3C.txt\">we ird&amp;&lt;.txt</a>\n"
            "</pre>\n");

  Reply empty = Get("/core/fileServer/list/d/");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "<pre>\n</pre>\n");

  // The served directory itself (through the engine's trailing-slash redirect first).
  Reply top = Get("/core/fileServer");
  EXPECT_EQ(top.status, 301);
  Reply root = Get("/core/fileServer/");
  EXPECT_EQ(root.status, 200);
  // One entry is looked for instead of the whole page, so adding files to the setup does not break
  // this check.
  EXPECT_NE(root.body.find("<a href=\"a.png\">a.png</a>"), std::string::npos);
}

TEST_F(FileRouteTest, ApiRoutesAnswerOverTheWire) {
  // A route of the table that is not built yet (the first GET without parameters) answers its stand-in; with every
  // route built the table is empty, and the module-recipe test checks the stand-in on a sample row.
  const app::NotBuiltRow* pending = nullptr;
  for (const auto& row : app::NotBuiltRoutes()) {
    const std::string_view path = row.path;
    // A path without ":" or "*" has no parameters to fill in and can be requested as it stands.
    if (std::string_view(row.method) == "GET" && path.find_first_of(":*") == std::string_view::npos) {
      pending = &row;
      break;
    }
  }
  if (pending != nullptr) {
    Reply r = Get(pending->path);
    EXPECT_EQ(r.status, 501) << pending->path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    Json body = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.value("message", ""), std::string(pending->operation) + " 尚未实现");
  }
  ExpectNoRoute(Get("/core/t/record", {}, "PUT"));
}

// The window value 15 + 16 makes zlib accept the gzip format only. Everything has to fit in one
// call and 1 MiB of output; otherwise the marker text comes back and the caller's comparison
// fails.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out(1 << 20, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // avail_out is what was left unused, so the difference is the number of bytes produced.
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

// With compression on: text is compressed while it is sent, HEAD carries the headers of the GET, and ranges and
// packed media are sent as they are.
TEST(FileServerGzip, CompressesTextOnlyAndHeadMatchesGet) {
  char tmpl[] = "/tmp/core-files-gz-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const std::string text = "the quick brown fox jumps over the lazy dog, again and again and again\n";
  WriteFile(root / "t.txt", text);
  WriteFile(root / "a.png", PngBytes());
  auto engine = std::make_shared<http::Engine>("test");
  config::GZIPConf gz;
  gz.Enable = true;
  engine->Use(http::GzipMiddleware(gz));
  // The same handler serves both methods, so a difference between the GET and HEAD headers cannot
  // come from two handlers.
  auto h = FileServerHandler(root.string());
  engine->GET("/f/*filepath", h);
  engine->HEAD("/f/*filepath", h);
  http::Server server(engine, http::ServerOptions{});
  ASSERT_TRUE(server.Start().has_value());
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/f/";
  Client client;
  const std::vector<std::string> gzip = {"Accept-Encoding: gzip"};

  Reply get = client.Do("GET", base + "t.txt", gzip);
  Reply head = client.Do("HEAD", base + "t.txt", gzip);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(get.body), text);
  EXPECT_TRUE(head.body.empty());
  // A header missing from both answers compares as equal. This matters for Content-Length and
  // Transfer-Encoding, as a body compressed while it is sent has no length known beforehand.
  for (const char* name : {"Content-Encoding", "Content-Length", "Transfer-Encoding", "Content-Type", "Vary"}) {
    EXPECT_EQ(head.headers.Get(name), get.headers.Get(name)) << name;
  }

  // A range counts bytes of the file, not of a compressed form: positions 4 to 8 of the text are
  // "quick". Compressing the part would make Content-Range wrong.
  Reply range = client.Do("GET", base + "t.txt", {"Accept-Encoding: gzip", "Range: bytes=4-8"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(range.body, "quick");

  Reply png = client.Do("GET", base + "a.png", gzip);
  EXPECT_EQ(png.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(png.headers.Get("Content-Length"), "64");
  EXPECT_EQ(png.body, PngBytes());
  server.Stop(std::chrono::milliseconds(200));
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(FileServerHandler, AnUnsetDirectoryServesNothing) {
  http::Engine engine("test");
  engine.NoRoute(http::NoRouteHandler());
  engine.GET("/files/*filepath", FileServerHandler(""));
  for (const char* p : {"/files/", "/files/CMakeLists.txt", "/files/../etc/passwd"}) {
    http::Request req;
    req.method = "GET";
    req.path = p;
    // The request goes through the engine directly, with no server or socket; the context holds
    // the answer once Serve returns.
    http::Context c(std::move(req));
    engine.Serve(c);
    EXPECT_EQ(c.Status(), 404) << p;
    Json body = Json::parse(c.Res().body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << p;
    EXPECT_EQ(body.value("code", 0), 100030003) << p;
  }
}

// A folder of the served directory swapped for a link to the outside and back while files are fetched through it:
// no answer ever carries what lies outside, whichever moment the swap hits; both ways of opening beneath are taken.
TEST(FileServerHandler, AFolderSwappedForALinkIsNeverServedThrough) {
  char tmpl[] = "/tmp/core-files-swap-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  // Both files have the same name, and both contents are 6 bytes long, so only the text of an
  // answer tells which one was opened.
  WriteFile(base / "outside/victim.txt", "SECRET");
  WriteFile(base / "root/sw/victim.txt", "inside");
  http::Engine engine("test");
  engine.NoRoute(http::NoRouteHandler());
  engine.GET("/files/*filepath", FileServerHandler((base / "root").string()));
  for (bool openat2 : {true, false}) {
    // The switch outlives this loop, which is why it is set back to openat2 after the last round.
    UseOpenat2ForBeneath(openat2);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      const std::string sw = (base / "root/sw").string(), aside = (base / "root/sw.real").string();
      const std::string out = (base / "outside").string();
      while (!stop.load()) {
        // One round moves the real folder aside, puts a link to the outside in its place, then
        // restores the folder. If the move fails, the round starts over without placing a link.
        if (::rename(sw.c_str(), aside.c_str()) != 0) continue;
        (void)::symlink(out.c_str(), sw.c_str());
        // Gives the requesting thread a chance to run while the link is in place.
        std::this_thread::yield();
        (void)::unlink(sw.c_str());
        (void)::rename(aside.c_str(), sw.c_str());
      }
    });
    int served = 0;
    for (int i = 0; i < 2000; ++i) {
      http::Request req;
      req.method = "GET";
      req.path = "/files/sw/victim.txt";
      http::Context c(std::move(req));
      engine.Serve(c);
      std::string body = c.Res().body;
      // A file answer may come as a stream, so it has to be read to the end before the content is
      // judged. A read that fails counts as an empty body.
      if (c.Res().stream) body = http::ReadAll(*c.Res().stream).value_or("");
      ASSERT_NE(body, "SECRET") << (openat2 ? "openat2" : "walk");
      // A 404 while the link is in place is a correct answer, so the requests are not all expected
      // to succeed.
      if (c.Status() == 200) ++served;
    }
    // The thread uses stop by reference, so it has to be joined before the round ends and the flag
    // goes out of scope.
    stop = true;
    swapper.join();
    // Without at least one successful answer the loop would pass by refusing everything and prove
    // nothing about the swap.
    EXPECT_GT(served, 0);
  }
  UseOpenat2ForBeneath(true);
  // The outside file is still there with its 6 bytes, so the swapping has not touched it.
  EXPECT_EQ(fs::file_size(base / "outside/victim.txt"), 6u);
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace core::media
