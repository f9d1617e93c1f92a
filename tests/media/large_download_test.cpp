// The static file route of the real process with a 2 GiB file: the same bytes arrive, alone and four at once with
// gzip asked for, while the process's resident memory stays small; the file's last bytes as a range.
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "support/big_files.h"
#include "support/core_config.h"
#include "support/process.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;
// A server process is started on a generated file, and libcurl fetches it while the body is hashed
// piece by piece, so the test never holds the file in memory either. A sampler thread follows the
// server's resident size across all the downloads. It has to start before the first one and be
// joined before its peak is judged, and the process must still be running when its status is read
// for the last time.
constexpr int64_t kSize = int64_t{2} << 30;
// 100 MiB is about a twentieth of the file, so holding even one full copy in memory would go far
// beyond it.
constexpr int64_t kRssLimit = int64_t{100} << 20;

struct Download {
  // Stays 0 when the transfer fails or times out, so checking the status also catches a broken
  // connection.
  long status = 0;
  std::string encoding;
  std::string sha;
  int64_t size = 0;
  std::string body;  // kept only when small
};

size_t OnBody(char* p, size_t s, size_t n, void* ud) {
  auto* h = static_cast<std::pair<Sha256*, std::string*>*>(ud);
  h->first->Update(p, s * n);
  // The size is tested before appending and each piece is capped, so the text ends at 4095 + 4096
  // = 8191 bytes at most.
  if (h->second->size() < 4096) h->second->append(p, std::min<size_t>(s * n, 4096));
  // libcurl aborts the transfer if the callback reports any other count than it was given.
  return s * n;
}

size_t OnHeader(char* p, size_t s, size_t n, void* ud) {
  std::string line(p, s * n);
  // The name with its colon is 17 characters long. Header names ignore case, hence the comparison.
  if (line.size() > 17 && strncasecmp(line.c_str(), "Content-Encoding:", 17) == 0) {
    auto* enc = static_cast<std::string*>(ud);
    *enc = line.substr(17);
    while (!enc->empty() && (enc->front() == ' ')) enc->erase(0, 1);
    while (!enc->empty() && (enc->back() == '\r' || enc->back() == '\n')) enc->pop_back();
  }
  return s * n;
}

Download Get(const std::string& url, const std::vector<std::string>& headers) {
  Download d;
  Sha256 h;
  std::pair<Sha256*, std::string*> ud{&h, &d.body};
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& x : headers) list = curl_slist_append(list, x.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ud);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &d.encoding);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 500L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &d.status);
  // libcurl reads the caller's list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  d.size = h.size();
  d.sha = h.Hex();
  return d;
}

// Compression is switched on here; otherwise the empty encoding expected of the gzip requests
// would prove nothing.
std::string Config(int http, int grpc, const std::string& dir) {
  return CoreConfig("core-large-" + std::to_string(http), http, grpc)
      .Set("App.Log.Level", 3)
      .Set("App.MQ.MQTT.ClientIdPrefix", "corelarge")
      .SqliteIn(dir)
      .Set("App.GZIP", {{"Enable", true}})
      .Set("App.FileServer", {{"FileServerType", "LOCALHOST"}, {"FileServer", dir + "/files"}})
      .Yaml();
}

TEST(LargeDownload, TwoGibibytesWithFlatMemory) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/files");
  std::filesystem::create_directories(dir.path() + "/db");
  const std::string file = dir.path() + "/files/big.bin";
  ASSERT_TRUE(MakeBigFile(file, kSize));
  const std::string want = FileSha256(file);
  int http = FreePort(), grpc = FreePort();
  CoreProcess p;
  p.Start({"-c", dir.Write("config.yaml", Config(http, grpc, dir.path()))});
  ASSERT_TRUE(p.WaitForPort(http)) << p.Stdout() << p.Stderr();
  const std::string url = fmt::format("http://127.0.0.1:{}/core/fileServer/big.bin", http);

  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      int64_t rss = ProcStatusBytes(p.pid(), "VmRSS");
      // Only this thread writes the peak, so a separate load and store lose no update.
      if (rss > peak.load()) peak.store(rss);
      std::this_thread::sleep_for(20ms);
    }
  });
  // A failed ASSERT returns early, and destroying a thread that is still joinable ends the
  // program. Declared after the sampler, this guard is destroyed first and joins it.
  struct Stop {
    std::atomic<bool>& done;
    std::thread& t;
    ~Stop() {
      done = true;
      if (t.joinable()) t.join();
    }
  } stop{done, sampler};

  Download one = Get(url, {});
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.size, kSize);
  EXPECT_EQ(one.sha, want);

  std::vector<Download> four(4);
  std::vector<std::thread> ts;
  // The vector has its full size already, so each thread writes its own element and the references
  // stay valid.
  for (auto& d : four) ts.emplace_back([&d, &url] { d = Get(url, {"Accept-Encoding: gzip"}); });
  for (auto& t : ts) t.join();
  for (const auto& d : four) {
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.encoding, "");  // an octet stream this size is sent as it is
    EXPECT_EQ(d.size, kSize);
    EXPECT_EQ(d.sha, want);
  }

  Download tail = Get(url, {"Range: bytes=-10"});
  EXPECT_EQ(tail.status, 206);
  std::string last(10, '\0');
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_EQ(::pread(fd, last.data(), 10, kSize - 10), 10);
  ::close(fd);
  EXPECT_EQ(tail.body, last);

  done = true;
  sampler.join();
  // The kernel's own high-water mark also covers peaks that fall between two samples.
  int64_t hwm = ProcStatusBytes(p.pid(), "VmHWM");
  EXPECT_GT(peak.load(), 0);
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer's shadow memory and the quarantine of freed blocks grow the resident size of an instrumented
  // process whatever it holds; the bound is for the real allocator.
  EXPECT_LT(peak.load(), kRssLimit) << "sampled resident peak";
  EXPECT_LT(hwm, kRssLimit) << "VmHWM";
#endif
  RecordProperty("rss_peak_mib", static_cast<int>(peak.load() >> 20));
  std::cerr << "resident peak " << (peak.load() >> 20) << " MiB, VmHWM " << (hwm >> 20) << " MiB\n";
  p.Signal(SIGTERM);
  p.Wait();
}

}  // namespace
}  // namespace core::testing
