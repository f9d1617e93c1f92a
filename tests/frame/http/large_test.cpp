// Large bodies through a server built on the engine: a 1 GiB multipart upload lands as one temporary file with the
// same bytes while the process's memory stays flat, an upload over its route's limit leaves nothing behind, and a
// download and an upload throttled to 1 MB/s both complete though they take six times the server's timeouts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "frame/http/body.h"
#include "frame/http/engine.h"
#include "frame/http/multipart.h"
#include "frame/http/server.h"
#include "support/big_files.h"

namespace core::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::FileSha256;
using core::testing::HeldBytes;
using core::testing::MakeBigFile;

// Runs a shell command and returns what it printed.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

class LargeBodyTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(ServerOptions{}); }
  void Start(ServerOptions o) {
    char tmpl[] = "/tmp/core-large-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/kept");
    auto e = std::make_shared<Engine>("test");
    auto keep = [this](Context& c) {
      auto* form = c.Form();
      const UploadedFile* f = form ? form->File("file") : nullptr;
      if (f == nullptr) return c.Write(400, "text/plain", "no file");
      std::string target = dir_ + "/kept/" + std::to_string(kept_.fetch_add(1));
      std::string taken = form->Take("file");
      fs::rename(taken, target);
      c.Write(200, "text/plain", target);
    };
    e->POST("/upload", keep, {}, BodyOptions{BodyMode::kMultipart, size_t{4} << 30});
    e->POST("/small", keep, {}, BodyOptions{BodyMode::kMultipart, size_t{64} << 20});
    e->GET("/download", [this](Context& c) {
      int fd = ::open(download_.c_str(), O_RDONLY | O_CLOEXEC);
      auto size = static_cast<int64_t>(fs::file_size(download_));
      c.WriteStream(200, "application/octet-stream", FileSource(std::make_shared<SharedFd>(fd), 0, size));
    });
    o.upload_dir = dir_ + "/up";
    server_ = std::make_unique<Server>(e, o);
    ASSERT_TRUE(server_->Start().has_value());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override {
    server_->Stop(1s);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  size_t UploadFiles() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir_ + "/up", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  std::string dir_, base_, download_;
  std::atomic<int> kept_{0};
  std::unique_ptr<Server> server_;
};

TEST_F(LargeBodyTest, OneGibibyteUploadLandsWithFlatMemory) {
  const std::string src = dir_ + "/src.bin";
  ASSERT_TRUE(MakeBigFile(src, int64_t{1} << 30, 5));
  const std::string want = FileSha256(src);
  std::atomic<bool> done{false};
  const int64_t base = HeldBytes();
  std::atomic<int64_t> peak{base};
  std::thread sampler([&] {
    while (!done.load()) {
      int64_t rss = HeldBytes();
      if (rss > peak.load()) peak.store(rss);
      std::this_thread::sleep_for(20ms);
    }
  });
  // The client is a process of its own, so that only the server's memory is measured.
  std::string out = Shell(fmt::format("curl -s -w '\\n%{{http_code}}' -F 'file=@{};filename=big.bin' {}/upload", src, base_));
  done = true;
  sampler.join();
  ASSERT_TRUE(out.ends_with("\n200")) << out;
  std::string landed = out.substr(0, out.rfind('\n'));
  EXPECT_EQ(fs::file_size(landed), size_t{1} << 30);
  EXPECT_EQ(FileSha256(landed), want);
  EXPECT_EQ(UploadFiles(), 0u);
  EXPECT_LT(peak.load() - base, int64_t{100} << 20) << "growth of the memory held while uploading";
  std::cerr << "growth of the memory held " << ((peak.load() - base) >> 20) << " MiB\n";

  // Over the route's limit: 413 with the JSON error, and nothing left in the upload folder.
  const std::string over = dir_ + "/over.bin";
  ASSERT_TRUE(MakeBigFile(over, int64_t{100} << 20, 6));
  out = Shell(fmt::format("curl -s -w '\\n%{{http_code}}' -F 'file=@{}' {}/small", over, base_));
  EXPECT_TRUE(out.ends_with("\n413")) << out;
  EXPECT_NE(out.find("\"code\":413"), std::string::npos) << out;
  EXPECT_EQ(UploadFiles(), 0u);
}

// 1 MB/s each way at the same time, for six times the server's request, header and idle timeouts: no deadline
// covers a whole transfer, and a connection on which bytes move is never idle.
TEST_F(LargeBodyTest, ThrottledDownloadAndUploadComplete) {
  TearDown();
  ServerOptions o;
  o.timeout = 2s;
  o.idle_timeout = 2s;
  o.header_timeout = 2s;
  Start(o);
  const int64_t size = int64_t{12} << 20;
  download_ = dir_ + "/down.bin";
  const std::string up = dir_ + "/up.bin";
  ASSERT_TRUE(MakeBigFile(download_, size, 8));
  ASSERT_TRUE(MakeBigFile(up, size, 9));
  std::string down_out, up_out;
  std::thread d([&] {
    down_out = Shell(fmt::format("curl -s --limit-rate 1M -o {}/got.bin -w '%{{http_code}} %{{size_download}}' {}/download",
                               dir_, base_));
  });
  std::thread u([&] {
    up_out = Shell(fmt::format("curl -s --limit-rate 1M -w '\\n%{{http_code}}' -F 'file=@{}' {}/upload", up, base_));
  });
  d.join();
  u.join();
  EXPECT_EQ(down_out, fmt::format("200 {}", size));
  EXPECT_EQ(FileSha256(dir_ + "/got.bin"), FileSha256(download_));
  ASSERT_TRUE(up_out.ends_with("\n200")) << up_out;
  EXPECT_EQ(FileSha256(up_out.substr(0, up_out.rfind('\n'))), FileSha256(up));
}

}  // namespace
}  // namespace core::http
