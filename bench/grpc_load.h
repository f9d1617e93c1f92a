// The gRPC load of the benches: N client threads calling one unary method in a loop, each on a connection of its own
// or all on one shared connection, an unmeasured warm-up first; the rate, the p99 of the measured calls and the
// processor time (utime + stime from /proc) the server process spent over the measured window, per call.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace core::bench {

// Processor time of a process so far, in seconds: its utime and stime (fields 14 and 15 of /proc/<pid>/stat).
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct GrpcLoadOptions {
  std::string target;  // host:port
  int clients = 16;
  int seconds = 20;
  int warmup_seconds = 3;
  bool shared_connection = false;
  pid_t server_pid = 0;  // 0: no processor time
};

struct GrpcLoadResult {
  int64_t calls = 0;
  int64_t failed = 0;
  double rate = 0;  // calls per second
  double p99_ms = 0;
  double cpu_us_per_call = 0;  // the server's, over the measured window
};

// `make_call` is run once per client with the client's channel and returns that client's call: true on success.
using GrpcCallFactory = std::function<std::function<bool()>(const std::shared_ptr<grpc::Channel>&)>;

inline GrpcLoadResult RunGrpcLoad(const GrpcLoadOptions& o, const GrpcCallFactory& make_call) {
  // Channels of the same target and arguments share one connection; a distinct argument and a subchannel pool of
  // their own give each client its own.
  auto channel_for = [&](int client) {
    grpc::ChannelArguments args;
    if (!o.shared_connection) {
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      args.SetInt("bench.client", client);
    }
    return grpc::CreateCustomChannel(o.target, grpc::InsecureChannelCredentials(), args);
  };
  std::shared_ptr<grpc::Channel> shared = o.shared_connection ? channel_for(0) : nullptr;
  enum Phase { kWarmup, kMeasure, kStop };
  std::atomic<int> phase{kWarmup};
  std::atomic<int64_t> failed{0};
  std::vector<std::vector<float>> latencies(static_cast<size_t>(o.clients));  // ms, measured calls
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) {
    threads.emplace_back([&, i] {
      auto call = make_call(shared ? shared : channel_for(i));
      auto& mine = latencies[static_cast<size_t>(i)];
      mine.reserve(1 << 18);
      while (phase.load(std::memory_order_relaxed) != kStop) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = call();
        auto t1 = std::chrono::steady_clock::now();
        if (phase.load(std::memory_order_relaxed) != kMeasure) continue;
        if (!ok) {
          ++failed;
          continue;
        }
        mine.push_back(std::chrono::duration<float, std::milli>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.warmup_seconds));
  double cpu0 = o.server_pid ? ProcessCpuSeconds(o.server_pid) : 0;
  auto t0 = std::chrono::steady_clock::now();
  phase = kMeasure;
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  phase = kStop;
  double cpu1 = o.server_pid ? ProcessCpuSeconds(o.server_pid) : 0;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& t : threads) t.join();

  std::vector<float> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  GrpcLoadResult r;
  r.calls = static_cast<int64_t>(all.size());
  r.failed = failed.load();
  r.rate = static_cast<double>(r.calls) / elapsed;
  if (!all.empty()) {
    auto at = all.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(all.size() - 1) * 0.99);
    std::nth_element(all.begin(), at, all.end());
    r.p99_ms = *at;
  }
  if (r.calls + r.failed > 0) r.cpu_us_per_call = (cpu1 - cpu0) * 1e6 / static_cast<double>(r.calls + r.failed);
  return r;
}

// One line the scripts read: "<label>: <rate> calls/s, p99 <ms> ms, <us> us server processor time per call,
// <failed> failed".
inline void PrintGrpcLoad(const std::string& label, const GrpcLoadResult& r) {
  std::printf("%s: %.0f calls/s, p99 %.3f ms, %.1f us server processor time per call, %lld failed\n", label.c_str(),
              r.rate, r.p99_ms, r.cpu_us_per_call, static_cast<long long>(r.failed));
  std::fflush(stdout);
}

}  // namespace core::bench
