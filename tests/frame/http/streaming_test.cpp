// Streamed bodies through the transport: replies from files, pieces and producers (with streamed gzip), uploads
// parsed into temporary files with their limits, timeouts that measure idleness, and a stop with requests in flight.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "client.h"
#include "frame/http/body.h"
#include "frame/http/engine.h"
#include "frame/http/multipart.h"
#include "frame/http/server.h"

namespace core::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string Pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<corrupt gzip>";
}

// A raw connection, for what libcurl hides (slow readers and writers, chunk framing).
class StreamRaw {
 public:
  explicit StreamRaw(int port) : sock_(ioc_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    timeval tv{30, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  void Send(const std::string& s) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(s), ec);
  }
  // Reads until the peer closes; `pause` between reads of `step` bytes makes a slow reader.
  std::string ReadAll(size_t step = 65536, std::chrono::milliseconds pause = 0ms) {
    std::string out;
    std::vector<char> buf(step);
    for (;;) {
      size_t n = sock_.read_some(asio::buffer(buf), ec_);
      out.append(buf.data(), n);
      if (ec_) return out;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  bool Closed() const { return ec_ == asio::error::eof || ec_ == asio::error::connection_reset; }
  // A small receive buffer keeps a stalled reader from swallowing the reply into the kernel.
  void SmallReceiveBuffer() {
    int size = 16 << 10;
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  boost::system::error_code ec_;
};

// The body of a raw HTTP/1.1 reply with its chunk framing removed.
std::string Dechunk(const std::string& body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    size_t eol = body.find("\r\n", i);
    if (eol == std::string::npos) return "<bad chunk>";
    size_t n = std::stoul(body.substr(i, eol - i), nullptr, 16);
    if (n == 0) return out;
    out += body.substr(eol + 2, n);
    i = eol + 2 + n + 2;
  }
  return "<no last chunk>";
}

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/core-stream-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  size_t Count(const std::string& sub) const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(path_ + "/" + sub, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

 private:
  std::string path_;
};

std::shared_ptr<SharedFd> OpenFd(const std::string& path) {
  return std::make_shared<SharedFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// ---- replies ----

class StreamedReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    big_ = Pattern(5 << 20, 1);
    text_ = std::string(1 << 20, 'a') + "tail";
    big_path_ = dir_.Write("big.bin", big_);
    text_path_ = dir_.Write("text.txt", text_);
    auto e = std::make_shared<Engine>("test");
    e->GET("/file", [this](Context& c) {
      c.WriteStream(200, "application/octet-stream", FileSource(OpenFd(big_path_), 0, big_.size()));
    });
    e->GET("/span", [this](Context& c) {
      c.WriteStream(206, "application/octet-stream", FileSource(OpenFd(big_path_), 1000, 70000));
    });
    e->GET("/pieces", [this](Context& c) {
      std::vector<BodyPiece> p(3);
      p[0].text = "<";
      p[1].offset = 10;
      p[1].length = 5;
      p[2].text = ">";
      c.WriteStream(200, "text/plain", PiecesSource(OpenFd(big_path_), std::move(p)));
    });
    e->GET("/gzip-file", [this](Context& c) {
      c.SetHeader("Content-Encoding", "gzip");
      c.WriteStream(200, "text/plain", GzipSource(FileSource(OpenFd(text_path_), 0, text_.size())));
    });
    auto produce = [this](Context& c) {
      c.WriteProducer(200, "application/zip", [this](BodyWriter& w) -> Status {
        for (size_t at = 0; at < big_.size(); at += 100000) {
          if (auto st = w.Write(std::string_view(big_).substr(at, 100000)); !st) return st;
        }
        return Ok();
      });
    };
    e->GET("/produce", produce);
    e->HEAD("/produce", produce);
    e->GET("/gzip-produce", [this](Context& c) {
      c.SetHeader("Content-Encoding", "gzip");
      c.WriteProducer(200, "text/plain", GzipProducer([this](BodyWriter& w) { return w.Write(text_); }));
    });
    e->GET("/fails-midway", [](Context& c) {
      c.WriteProducer(200, "application/zip", [](BodyWriter& w) -> Status {
        if (auto st = w.Write("first part"); !st) return st;
        return Fail(Errorf("disk gone"));
      });
    });
    ServerOptions o;
    o.idle_timeout = 1s;
    server_ = std::make_unique<Server>(e, o);
    ASSERT_TRUE(server_->Start().has_value());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override { server_->Stop(500ms); }

  TempFolder dir_;
  std::string big_, text_, big_path_, text_path_, base_;
  std::unique_ptr<Server> server_;
};

TEST_F(StreamedReplyTest, BodiesArriveWholeWithTheirFraming) {
  struct Case {
    std::string path;
    std::string body;           // after gzip decoding where the reply is gzip
    std::string length;         // expected Content-Length, "" for chunked
    bool gzip = false;
  };
  const std::vector<Case> cases = {
      {"/file", big_, std::to_string(big_.size())},
      {"/span", big_.substr(1000, 70000), "70000"},
      {"/pieces", "<" + big_.substr(10, 5) + ">", "7"},
      {"/gzip-file", text_, "", true},
      {"/produce", big_, ""},
      {"/gzip-produce", text_, "", true},
  };
  testing::Client client;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = client.Do("GET", base_ + k.path);
    ASSERT_EQ(r.status, k.path == "/span" ? 206 : 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.headers.Get("Content-Length"), k.length);
    EXPECT_EQ(r.headers.Get("Transfer-Encoding"), k.length.empty() ? "chunked" : "");
    EXPECT_TRUE((k.gzip ? Gunzip(r.body) : r.body) == k.body) << "body differs, size " << r.body.size();
  }
  // The connection is kept alive after streamed replies.
  auto again = client.Do("GET", base_ + "/pieces");
  EXPECT_EQ(again.new_connections, 0);

  // HEAD of a produced body: the headers the GET has, and no body (the producer never runs).
  StreamRaw raw(server_->Port());
  raw.Send("HEAD /produce HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string head = raw.ReadAll();
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  // HTTP/1.0 has no chunks: the body runs until the connection closes.
  StreamRaw old(server_->Port());
  old.Send("GET /produce HTTP/1.0\r\n\r\n");
  std::string got = old.ReadAll();
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(got.substr(got.find("\r\n\r\n") + 4) == big_);
}

TEST_F(StreamedReplyTest, AProducerFailingMidwayCutsTheConnection) {
  StreamRaw raw(server_->Port());
  raw.Send("GET /fails-midway HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = raw.ReadAll();
  EXPECT_TRUE(raw.Closed());
  EXPECT_NE(got.find("first part"), std::string::npos) << got;
  // No last chunk: the client can tell the body is incomplete.
  EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << got;
}

TEST_F(StreamedReplyTest, TimeoutsMeasureIdlenessNotLength) {
  // A reader slower than the idle timeout in total (5 MiB at about 2.5 MiB/s, idle timeout 1 s) gets everything.
  for (const char* path : {"/file", "/produce"}) {
    SCOPED_TRACE(path);
    StreamRaw slow(server_->Port());
    slow.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto t0 = std::chrono::steady_clock::now();
    std::string got = slow.ReadAll(64 << 10, 25ms);
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 1500ms);
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_TRUE((std::string(path) == "/file" ? body : Dechunk(body)) == big_) << "got " << body.size();
  }
  // A reader that stops reading is dropped once nothing moved for the idle timeout.
  for (const char* path : {"/file", "/produce"}) {
    SCOPED_TRACE(path);
    StreamRaw stalled(server_->Port());
    stalled.SmallReceiveBuffer();
    stalled.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(2500ms);
    std::string got = stalled.ReadAll();
    EXPECT_TRUE(stalled.Closed());
    EXPECT_LT(got.size(), big_.size());
  }
}

// A stop while replies are still being streamed to slow readers: it waits out its grace, then cuts them, producers
// included (a producer blocked on a full socket gives up), and returns.
TEST_F(StreamedReplyTest, StopCutsStreamsStillRunningAfterTheGrace) {
  std::vector<std::unique_ptr<StreamRaw>> readers;
  for (const char* path : {"/file", "/produce"}) {
    readers.push_back(std::make_unique<StreamRaw>(server_->Port()));
    readers.back()->SmallReceiveBuffer();
    readers.back()->Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(200ms);  // both replies under way, their readers not reading
  auto t0 = std::chrono::steady_clock::now();
  server_->Stop(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  for (auto& r : readers) {
    std::string got = r->ReadAll();
    EXPECT_TRUE(r->Closed());
    EXPECT_LT(got.size(), big_.size());
  }
}

// ---- uploads and request timeouts ----

struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<UploadedFile> files;
  std::vector<std::string> contents;  // of the files, read in the handler
  std::string taken;
  bool had_form = false;
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = std::make_shared<Engine>("test");
    auto record = [this](Context& c) {
      std::lock_guard lk(seen_.mu);
      seen_.had_form = c.Form() != nullptr;
      if (c.Form()) {
        seen_.values = c.Form()->Values();
        seen_.files = c.Form()->Files();
        seen_.contents.clear();
        for (const auto& f : seen_.files) seen_.contents.push_back(ReadFile(f.path));
        if (c.Query("take") == "1") seen_.taken = c.Form()->Take("keep");
      }
      c.Write(200, "text/plain", "ok");
    };
    e->POST("/form", record, {}, BodyOptions{BodyMode::kMultipart, 0});
    e->POST("/small", record, {}, BodyOptions{BodyMode::kMultipart, 1000});
    e->PUT("/raw", record, {}, BodyOptions{BodyMode::kFile, 0});
    e->POST("/echo", [](Context& c) { c.Write(200, "text/plain", std::to_string(c.Body().size())); });
    e->GET("/fast", [](Context& c) { c.Write(200, "text/plain", "fast"); });
    ServerOptions o;
    o.idle_timeout = 1s;
    o.header_timeout = 1s;
    o.upload_limit = 4 << 20;
    o.upload_dir = dir_.path() + "/up";
    o.route_body_limits["PUT /raw"] = 2 << 20;
    server_ = std::make_unique<Server>(e, o);
    ASSERT_TRUE(server_->Start().has_value());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override { server_->Stop(500ms); }

  static std::string Part(const std::string& head, const std::string& body) {
    return "--XyZ\r\n" + head + "\r\n\r\n" + body + "\r\n";
  }

  TempFolder dir_;
  Seen seen_;
  std::string base_;
  std::unique_ptr<Server> server_;
};

TEST_F(UploadTest, FormsLandInTemporaryFilesRemovedUnlessTaken) {
  const std::string a = Pattern(3 << 20, 7);
  // The second file holds the beginnings of a delimiter, the last one right before the real delimiter.
  const std::string b = "line\r\n--XyNot\r\n--Xy";
  std::string body = "preamble\r\n" + Part("Content-Disposition: form-data; name=\"title\"", "hello") +
                     Part("Content-Disposition: form-data; name=\"keep\"; filename=\"../../etc/passwd\"\r\n"
                          "Content-Type: application/octet-stream",
                          a) +
                     Part("content-disposition: form-data; name=\"other\"; filename=\"b.txt\"", b) + "--XyZ--\r\n";
  testing::Client client;
  auto r = client.Do("POST", base_ + "/form?take=1", {"Content-Type: multipart/form-data; boundary=XyZ"}, body);
  ASSERT_EQ(r.status, 200) << r.body;
  std::lock_guard lk(seen_.mu);
  ASSERT_TRUE(seen_.had_form);
  EXPECT_EQ(seen_.values, (std::vector<std::pair<std::string, std::string>>{{"title", "hello"}}));
  ASSERT_EQ(seen_.files.size(), 2u);
  EXPECT_EQ(seen_.files[0].field, "keep");
  EXPECT_EQ(seen_.files[0].filename, "passwd");  // for display only
  EXPECT_EQ(seen_.files[0].content_type, "application/octet-stream");
  EXPECT_EQ(seen_.files[0].size, static_cast<int64_t>(a.size()));
  EXPECT_TRUE(seen_.contents[0] == a);
  EXPECT_EQ(seen_.contents[1], b);
  for (const auto& f : seen_.files) EXPECT_EQ(fs::path(f.path).parent_path(), fs::path(dir_.path() + "/up"));
  // The taken file stays (its taker owns it); the other went with the request.
  EXPECT_EQ(seen_.taken, seen_.files[0].path);
  EXPECT_TRUE(fs::exists(seen_.files[0].path));
  EXPECT_FALSE(fs::exists(seen_.files[1].path));
  EXPECT_EQ(dir_.Count("up"), 1u);
}

TEST_F(UploadTest, RawBodiesAndRoutesWithoutAForm) {
  const std::string raw = Pattern(1 << 20, 3);
  testing::Client client;
  auto r = client.Do("PUT", base_ + "/raw", {"Content-Type: application/zip"}, raw);
  ASSERT_EQ(r.status, 200) << r.body;
  {
    std::lock_guard lk(seen_.mu);
    ASSERT_EQ(seen_.files.size(), 1u);
    EXPECT_EQ(seen_.files[0].content_type, "application/zip");
    EXPECT_TRUE(seen_.contents[0] == raw);
  }
  // A form route asked without a form: the handler sees none and answers itself.
  r = client.Do("POST", base_ + "/form", {"Content-Type: application/json"}, "{}");
  EXPECT_EQ(r.status, 200);
  std::lock_guard lk(seen_.mu);
  EXPECT_FALSE(seen_.had_form);
  EXPECT_EQ(dir_.Count("up"), 0u);
}

TEST_F(UploadTest, BodiesOverTheLimitOrMalformedAreRefusedAndLeaveNoFile) {
  const std::string file_part =
      Part("Content-Disposition: form-data; name=\"f\"; filename=\"x.bin\"", std::string(5000, 'x')) + "--XyZ--\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    int code;
  };
  const std::string mp = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
  // 5 MiB of one file part, in chunks of 8 KiB: over the server's 4 MiB upload limit without a declared length.
  std::string chunked_big;
  {
    std::string whole = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" +
                        std::string(5 << 20, 'z');
    for (size_t at = 0; at < whole.size(); at += 8192) {
      std::string piece = whole.substr(at, 8192);
      chunked_big += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    chunked_big += "0\r\n\r\n";
  }
  const std::vector<Case> cases = {
      {"declared length over the route's limit",
       "POST /small HTTP/1.1\r\nHost: x\r\n" + mp + "Content-Length: " + std::to_string(file_part.size()) +
           "\r\n\r\n" + file_part,
       "HTTP/1.1 413", 413},
      {"chunked body over the server's upload limit",
       "POST /form HTTP/1.1\r\nHost: x\r\n" + mp + "Transfer-Encoding: chunked\r\n\r\n" + chunked_big,
       "HTTP/1.1 413", 413},
      {"raw body over its configured limit",
       "PUT /raw HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, 'r'),
       "HTTP/1.1 413", 413},
      {"form cut before its closing boundary",
       "POST /form HTTP/1.1\r\nHost: x\r\n" + mp + "Content-Length: 60\r\n\r\n" + file_part.substr(0, 60),
       "HTTP/1.1 400", 400},
      {"part header without a colon",
       "POST /form HTTP/1.1\r\nHost: x\r\n" + mp + "Content-Length: 28\r\n\r\n--XyZ\r\nbroken\r\n\r\nx\r\n--XyZ--",
       "HTTP/1.1 400", 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StreamRaw raw(server_->Port());
    raw.Send(k.request);
    std::string got = raw.ReadAll();
    ASSERT_EQ(got.rfind(k.status, 0), 0u) << got.substr(0, 300);
    Json body = Json::parse(got.substr(got.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_EQ(body.value("code", 0), k.code) << got;
    EXPECT_EQ(dir_.Count("up"), 0u);
  }
}

TEST_F(UploadTest, SlowBodiesAreReadAndSlowHeadersDropped) {
  // 200 KiB trickled over about 2 s (idle timeout 1 s): read whole.
  {
    StreamRaw raw(server_->Port());
    raw.Send("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 204800\r\n\r\n");
    for (int i = 0; i < 20; ++i) {
      raw.Send(std::string(10240, 'b'));
      std::this_thread::sleep_for(100ms);
    }
    std::string got = raw.ReadAll();
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n204800")) << got;
  }
  // A header sent a byte at a time, each within the idle timeout, still has to be complete within the header
  // timeout.
  {
    StreamRaw raw(server_->Port());
    raw.Send("GET /fast HTTP/1.1\r\n");
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 30 && std::chrono::steady_clock::now() - t0 < 3s; ++i) {
      raw.Send("X");
      std::this_thread::sleep_for(100ms);
    }
    std::string got = raw.ReadAll();
    EXPECT_TRUE(raw.Closed());
    EXPECT_EQ(got.find("fast"), std::string::npos) << got;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  }
}

// ---- the parser on its own ----

TEST(MultipartSink, SplitsAnywhereAndChecksItsInput) {
  TempFolder dir;
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b\r\n"
                           "Content-Disposition: form-data; name=\"f\"; filename=\"q\"\r\n\r\nx\r\n-\r\n--a--b\r\n--b--\r\n";
  // Every split point of the body gives the same form.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    auto sink = NewMultipartSink("b", UploadLimits{dir.path()});
    ASSERT_TRUE(sink->Feed(std::string_view(body).substr(0, cut)).has_value()) << cut;
    ASSERT_TRUE(sink->Feed(std::string_view(body).substr(cut)).has_value()) << cut;
    auto form = sink->Finish();
    ASSERT_TRUE(form.has_value()) << cut;
    EXPECT_EQ((*form)->Value("a"), "1");
    ASSERT_NE((*form)->File("f"), nullptr);
    EXPECT_EQ(ReadFile((*form)->File("f")->path), "x\r\n-\r\n--a--b") << cut;
  }
  struct Bad {
    std::string body;
    ErrorKind kind;
  };
  std::string many_fields;  // each under its own limit, together over theirs
  for (int i = 0; i < 9; ++i) {
    many_fields += "--b\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n" + std::string(1000000, 'v') + "\r\n";
  }
  const Bad bad[] = {
      {many_fields, ErrorKind::kTooLarge},
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(2 << 20, 'v') + "\r\n--b--",
       ErrorKind::kTooLarge},
      {"--b\r\n" + std::string(20000, 'h'), ErrorKind::kInvalidInput},
      {"--bxx", ErrorKind::kInvalidInput},
  };
  for (const auto& k : bad) {
    auto sink = NewMultipartSink("b", UploadLimits{dir.path()});
    auto st = sink->Feed(k.body);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), k.kind)) << st.error().Text();
  }
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data;boundary=zz"), "zz");
  EXPECT_EQ(MultipartBoundary("multipart/mixed; boundary=zz"), std::nullopt);
  EXPECT_EQ(MultipartBoundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')), std::nullopt);
}

// ---- stopping ----

// Holds handlers until opened (at most 30 s, so a broken server fails instead of hanging).
class StreamGate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lk, 30s, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool AwaitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

// Every thread of the only loop held by a handler: the stop's close of the listener cannot run until they return,
// long after the stop stopped waiting for it. It must still run safely then, and the requests must be answered.
TEST(HttpStop, WhileEveryThreadIsHeldByARequest) {
  StreamGate gate;
  auto e = std::make_shared<Engine>("test");
  e->GET("/block", [&gate](Context& c) {
    gate.Wait();
    c.Write(200, "text/plain", "done");
  });
  ServerOptions o;
  o.io_threads = 1;
  o.workers = 1;
  auto server = std::make_unique<Server>(e, o);
  ASSERT_TRUE(server->Start().has_value());
  std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/block";
  testing::Reply r1, r2;
  std::thread c1([&] { r1 = testing::Client().Do("GET", url); });
  std::thread c2([&] { r2 = testing::Client().Do("GET", url); });
  bool entered = gate.AwaitEntered(2);
  std::thread stopper([&] { server->Stop(30s); });
  if (entered) std::this_thread::sleep_for(5500ms);  // past the stop's wait for the listener's close
  gate.Open();
  c1.join();
  c2.join();
  stopper.join();
  server.reset();
  ASSERT_TRUE(entered);
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r2.status, 200);
}

}  // namespace
}  // namespace core::http
