// Shutdown under load as an operator sees it: SIGTERM while requests arrive and etcd does not answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/core_config.h"
#include "support/http_client.h"
#include "support/private_etcd.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

// Whether the process has put its service record into etcd yet (the start registers after both servers listen).
bool Registered(const std::string& endpoint) {
  const std::string cmd =
      "ETCDCTL_API=3 etcdctl --endpoints=" + endpoint + " get --prefix /microservices --keys-only 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return false;
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out.find_first_not_of(" \n") != std::string::npos;
}

std::string Config(const std::string& name, int http, int grpc, const std::string& etcd, const std::string& dir) {
  return CoreConfig(name, http, grpc)
      .Set("App.Log", {{"Level", 4}, {"Format", "json"}, {"Output", "stdout"}})
      .Set("App.Etcd.Endpoints", nlohmann::json::array({etcd}))
      .Set("App.RateLimiter", {{"Enable", true}, {"Count", 100000000}})
      .SqliteIn(dir)
      .Yaml();
}

// Every line of standard output is one whole JSON document (log entries and exported spans alike).
std::vector<std::string> BrokenLines(const std::string& out) {
  std::vector<std::string> broken;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (nlohmann::json::parse(line, nullptr, false).is_discarded()) broken.push_back(line);
  }
  return broken;
}

// With etcd stalled the deregistration cannot succeed; SIGTERM while eight clients keep asking must still end in a
// clean exit: status 0, whole log lines, and no request answered from a client that was already released.
TEST(ShutdownTest, SigtermUnderLoadWithEtcdStalledExitsCleanly) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir dir;
    PrivateEtcd etcd;  // stalling it disturbs nobody else
    ASSERT_TRUE(etcd.Start());
    int http = FreePort(), grpc = FreePort();
    auto cfg = dir.Write("config.yaml", Config("core-shutdown-" + std::to_string(http), http, grpc, etcd.Endpoint(),
                                               dir.path()));
    CoreProcess p;
    p.Start({"-c", cfg});
    ASSERT_TRUE(p.WaitForPort(http)) << p.Stdout() << p.Stderr();
    ASSERT_TRUE(p.WaitForOutput("MQTT 已经连接"));
    // The stall must meet the deregistration, not a registration still under way on a busy machine (that one ends
    // the start, as it should).
    const bool registered = core::testing::WaitUntil([&] { return Registered(etcd.Endpoint()); }, 30s, 100ms);
    ASSERT_TRUE(registered) << p.Stdout();

    std::atomic<bool> stop{false};
    std::atomic<long> ok{0};
    std::mutex mu;
    std::map<long, long> bad;  // status -> count, for answers other than 200
    std::vector<std::thread> clients;
    std::string url = fmt::format("http://127.0.0.1:{}/core/time", http);
    std::string project = "x-request-project: shutdown" + std::to_string(http);
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        Client c;
        while (!stop.load()) {
          auto r = c.Do("GET", url, {project});
          if (r.status == 200) {
            ++ok;
          } else if (r.status > 0) {
            std::lock_guard lk(mu);
            ++bad[r.status];
          } else {
            std::this_thread::sleep_for(5ms);  // refused once the listener is closed
          }
        }
      });
    }
    std::this_thread::sleep_for(500ms);
    etcd.Stall();
    std::this_thread::sleep_for(200ms);
    p.Signal(SIGTERM);
    auto rc = p.Wait(60s);
    stop = true;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(rc) << "no exit within the shutdown time";
    EXPECT_EQ(*rc, 0) << p.Stderr();
    EXPECT_GT(ok.load(), 0);
    {
      std::lock_guard lk(mu);
      for (auto& [status, n] : bad) ADD_FAILURE() << n << " requests answered " << status;
    }
    auto out = p.Stdout();
    EXPECT_NE(out.find("服务退出"), std::string::npos) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    for (auto& line : BrokenLines(out)) ADD_FAILURE() << "corrupted log line: " << line;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace core::testing
