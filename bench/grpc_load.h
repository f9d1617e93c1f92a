// The gRPC load of the benches: N clients calling one unary method in a loop, each with exactly one call in flight,
// each on a connection of its own or all on one shared connection, an unmeasured warm-up first; the rate, the p99 of
// the measured calls and the processor time (utime + stime from /proc) the server process spent over the measured
// window, per call, and the load's own processor time per call beside it.
// The clients are driven the way wrk drives its connections: a few threads (4 by default), each with a completion
// queue and its share of the clients on the asynchronous API, a client's next call issued from the completion of its
// last. A blocking thread per client spent some 115 us of processor time per QueryByDB call of the reads bench, on
// the machine the server and PostgreSQL share; four driver threads spend some 80, one some 60: the rest is the
// library's own work per call, which no driver saves.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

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

// The driver threads of a load unless the caller sets them: BENCH_GRPC_CLIENT_THREADS, else 4 (as wrk's -t4).
inline int GrpcClientThreadsFromEnv() {
  const char* v = std::getenv("BENCH_GRPC_CLIENT_THREADS");
  int n = v && *v ? std::atoi(v) : 0;
  return n > 0 ? n : 4;
}

struct GrpcLoadOptions {
  std::string target;  // host:port
  int clients = 16;
  int threads = GrpcClientThreadsFromEnv();  // driver threads, each with the clients i % threads of its own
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
  double cpu_us_per_call = 0;         // the server's, over the measured window
  double client_cpu_us_per_call = 0;  // this process's (the load's own), over the same window
};

// One client's call: Start issues one call on `cq` whose completion comes back there with `tag`; Ok, once that
// completion is in, tells whether the call succeeded. A client has one call in flight at a time: Start is not called
// again before the completion of the last.
class GrpcAsyncCall {
 public:
  virtual ~GrpcAsyncCall() = default;
  virtual void Start(grpc::CompletionQueue* cq, void* tag) = 0;
  virtual bool Ok() = 0;
};

// A unary call from two functions: `prepare(ClientContext*, CompletionQueue*)` sets the context's metadata and
// returns the stub's PrepareAsync<Method>(...) reader; `check(status, reply)` tells success. A fresh context per call.
template <class Reply, class Prepare, class Check>
class GrpcUnaryCall final : public GrpcAsyncCall {
 public:
  GrpcUnaryCall(Prepare prepare, Check check) : prepare_(std::move(prepare)), check_(std::move(check)) {}
  void Start(grpc::CompletionQueue* cq, void* tag) override {
    reader_.reset();  // it lives in the last call's arena, which the context frees: it goes first
    context_ = std::make_unique<grpc::ClientContext>();
    reply_.Clear();
    reader_ = prepare_(context_.get(), cq);
    reader_->StartCall();
    reader_->Finish(&reply_, &status_, tag);
  }
  bool Ok() override { return check_(status_, reply_); }

 private:
  using Reader = std::invoke_result_t<Prepare&, grpc::ClientContext*, grpc::CompletionQueue*>;
  Prepare prepare_;
  Check check_;
  std::unique_ptr<grpc::ClientContext> context_;
  Reader reader_;  // declared after the context: released first
  Reply reply_;
  grpc::Status status_;
};

template <class Reply, class Prepare, class Check>
std::unique_ptr<GrpcAsyncCall> MakeGrpcUnaryCall(Prepare prepare, Check check) {
  return std::make_unique<GrpcUnaryCall<Reply, Prepare, Check>>(std::move(prepare), std::move(check));
}

// `make_call` is run once per client, on the driver thread of that client, with the client's channel.
using GrpcCallFactory = std::function<std::unique_ptr<GrpcAsyncCall>(const std::shared_ptr<grpc::Channel>&)>;

// Processor time of this process so far, in seconds (user + system, all its threads).
inline double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

inline GrpcLoadResult RunGrpcLoad(const GrpcLoadOptions& o, const GrpcCallFactory& make_call) {
#ifdef NDEBUG
  // As the server does: the library's mutexes would otherwise record every lock order they see in a global graph, a
  // debugging aid that would be a good part of the client's processor time.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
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
  const int drivers = std::max(1, std::min(o.threads, o.clients));
  std::vector<int64_t> failed(static_cast<size_t>(drivers), 0);
  std::vector<std::vector<float>> latencies(static_cast<size_t>(drivers));  // ms, measured calls
  std::vector<std::thread> threads;
  // Each driver thread runs its clients on one completion queue: every client starts one call, and each completion
  // is counted and followed by that client's next call, until the stop; the thread ends once its last call is in.
  for (int d = 0; d < drivers; ++d) {
    threads.emplace_back([&, d] {
      struct Client {
        std::unique_ptr<GrpcAsyncCall> call;
        std::chrono::steady_clock::time_point started;
      };
      grpc::CompletionQueue cq;
      std::vector<Client> clients;
      for (int i = d; i < o.clients; i += drivers) clients.push_back({make_call(shared ? shared : channel_for(i)), {}});
      auto& mine = latencies[static_cast<size_t>(d)];
      mine.reserve(clients.size() << 18);
      auto start = [&](Client& c) {
        c.started = std::chrono::steady_clock::now();
        c.call->Start(&cq, &c);
      };
      for (auto& c : clients) start(c);
      size_t in_flight = clients.size();
      void* tag = nullptr;
      bool next_ok = false;
      while (in_flight > 0 && cq.Next(&tag, &next_ok)) {
        auto t1 = std::chrono::steady_clock::now();
        auto& c = *static_cast<Client*>(tag);
        int now = phase.load(std::memory_order_relaxed);
        if (now == kMeasure) {
          if (next_ok && c.call->Ok()) {
            mine.push_back(std::chrono::duration<float, std::milli>(t1 - c.started).count());
          } else {
            ++failed[static_cast<size_t>(d)];
          }
        }
        if (now == kStop) {
          --in_flight;
        } else {
          start(c);
        }
      }
      cq.Shutdown();
      while (cq.Next(&tag, &next_ok)) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.warmup_seconds));
  double cpu0 = o.server_pid ? ProcessCpuSeconds(o.server_pid) : 0;
  double own0 = OwnCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  phase = kMeasure;
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  phase = kStop;
  double cpu1 = o.server_pid ? ProcessCpuSeconds(o.server_pid) : 0;
  double own1 = OwnCpuSeconds();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& t : threads) t.join();

  std::vector<float> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  GrpcLoadResult r;
  r.calls = static_cast<int64_t>(all.size());
  for (auto f : failed) r.failed += f;
  r.rate = static_cast<double>(r.calls) / elapsed;
  if (!all.empty()) {
    auto at = all.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(all.size() - 1) * 0.99);
    std::nth_element(all.begin(), at, all.end());
    r.p99_ms = *at;
  }
  if (r.calls + r.failed > 0) {
    auto n = static_cast<double>(r.calls + r.failed);
    r.cpu_us_per_call = (cpu1 - cpu0) * 1e6 / n;
    r.client_cpu_us_per_call = (own1 - own0) * 1e6 / n;
  }
  return r;
}

// The line the scripts read: "<label>: <rate> calls/s, p99 <ms> ms, <us> us server processor time per call,
// <failed> failed"; then "  client: <us> us client processor time per call", which they leave (the first line is
// the one with "calls/s,").
inline void PrintGrpcLoad(const std::string& label, const GrpcLoadResult& r) {
  std::printf("%s: %.0f calls/s, p99 %.3f ms, %.1f us server processor time per call, %lld failed\n", label.c_str(),
              r.rate, r.p99_ms, r.cpu_us_per_call, static_cast<long long>(r.failed));
  std::printf("  client: %.1f us client processor time per call\n", r.client_cpu_us_per_call);
  std::fflush(stdout);
}

}  // namespace core::bench
