/*
 * Writes service instances to etcd as JSON records under leases and keeps them there until they
 * are stopped. Registering grants a lease, puts the record, starts a keep-alive and starts one
 * retry thread per record. When the keep-alive ends, its callback sets a flag under the record's
 * mutex, and the retry thread wakes to write the same record under a new lease. Stopping a record
 * must join that thread before the record can be destroyed. The rest builds the instances to
 * register: ids, extra endpoints on the same ports, and an address for a wildcard listener.
 */
#include "app/registry.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <random>
#include <thread>

#include "frame/etcd/etcd.h"
#include "frame/log/log.h"
#include "util/json_text.h"

namespace core::app {

// Each thread has its own generator, so no lock is needed.
std::string NewUuid() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  uint64_t a = rng(), b = rng();
  // Replaces the top digit of the third group: a drawn abcd becomes 4bcd.
  a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  // Keeps the low 14 bits of the fourth group: a drawn ffff becomes bfff, so the group starts with
  // 8, 9, a or b.
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF, b >> 48,
                     b & 0xFFFFFFFFFFFFULL);
}

std::string InstanceJson(const Instance& in) {
  Json j;
  j["id"] = in.id;
  j["name"] = in.name;
  j["version"] = in.version;
  // Empty metadata is stored as null, not as an empty object.
  j["metadata"] = in.metadata.empty() ? Json(nullptr) : Json(in.metadata);
  j["endpoints"] = in.endpoints;
  return util::JsonEncode(j);
}

// One registered record. Its keep-alive reports a lost lease to `Lost`; the record's own retry thread then writes it
// again under a new lease until that succeeds or the registration is stopped. The thread is owned and joined.
struct Registry::Registration {
  std::string key;
  // Encoded once, so a retry writes exactly the record first registered.
  std::string value;
  std::mutex mu;
  std::condition_variable cv;
  int64_t lease = 0;
  std::unique_ptr<etcd::Handle> keepalive;
  bool lost = false;
  // Never goes back to false; once set, loss reports are ignored and no new keep-alive is stored.
  bool stopped = false;
  Ctx stop_ctx;  // cancelled by Stop, so a retry waiting on etcd gives up at once
  std::thread retry;

  void Lost() {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      lost = true;
    }
    cv.notify_all();
  }

  // Stops the retries and the keep-alive; returns the lease that was in use. Never called from the retry thread.
  int64_t Stop() {
    std::unique_ptr<etcd::Handle> ka;
    int64_t in_use = 0;
    {
      std::lock_guard lk(mu);
      // Set under the mutex, so the retry thread cannot miss it between testing its condition and
      // going to sleep.
      stopped = true;
      stop_ctx.Cancel();
      ka = std::move(keepalive);
      in_use = lease;
    }
    cv.notify_all();
    if (retry.joinable()) retry.join();
    // Ended outside the mutex, because the keep-alive's end callback takes it in `Lost`.
    ka.reset();
    std::lock_guard lk(mu);
    if (keepalive) ka = std::move(keepalive);  // one started by a retry that finished meanwhile
    in_use = lease;
    return in_use;
  }
};

Registry::Registry(std::shared_ptr<etcd::Client> client, std::string ns, int64_t ttl_seconds)
    : client_(std::move(client)), ns_(std::move(ns)), ttl_(ttl_seconds) {}

Registry::~Registry() {
  std::map<std::string, std::shared_ptr<Registration>> regs;
  {
    std::lock_guard lk(mu_);
    regs.swap(regs_);
  }
  // Deletes and revokes nothing: the records disappear from etcd when their leases run out.
  for (auto& [k, r] : regs) r->Stop();
}

// Starts renewing the registration's lease; a keep-alive that ends marks the registration lost.
void Registry::Keep(const std::shared_ptr<Registration>& reg) {
  // Weak, because the registration owns the keep-alive and the callback must not own the
  // registration in turn.
  std::weak_ptr<Registration> weak = reg;
  auto on_end = [weak](const Error& cause) {
    auto r = weak.lock();
    if (!r) return;
    log::Warn("服务注册租约失效,重新注册: {}", cause.Text());
    r->Lost();
  };
  auto handle = client_->KeepAlive(reg->lease, on_end);
  std::unique_ptr<etcd::Handle> old;
  {
    std::lock_guard lk(reg->mu);
    if (reg->stopped) return;  // the handle ends here
    old = std::move(reg->keepalive);
    reg->keepalive = std::move(handle);
  }
}

// The retry thread of one registration: waits for a loss, then writes the record under a new lease, with growing
// pauses and no limit on the attempts, until it succeeds or the registration stops.
void Registry::Retry(const std::shared_ptr<Registration>& reg) {
  for (;;) {
    Ctx stop_ctx;
    {
      std::unique_lock lk(reg->mu);
      reg->cv.wait(lk, [&] { return reg->stopped || reg->lost; });
      if (reg->stopped) return;
      // Cleared before the write, so a loss of the new lease that is reported during `Keep` still
      // starts another round.
      reg->lost = false;
      stop_ctx = reg->stop_ctx;
    }
    for (int attempt = 0;; ++attempt) {
      // Grant and put share these ten seconds; the parent context lets `Stop` cut them short.
      Ctx ctx = stop_ctx.WithTimeout(std::chrono::seconds(10));
      auto lease = client_->Grant(ctx, ttl_);
      Status st = lease ? client_->Put(ctx, reg->key, reg->value, lease->id) : Status(Fail(lease.error()));
      if (st) {
        {
          std::lock_guard lk(reg->mu);
          if (reg->stopped) return;
          reg->lease = lease->id;
        }
        log::Info("服务重新注册成功: {}", reg->key);
        Keep(reg);
        break;
      }
      std::unique_lock lk(reg->mu);
      // Pauses 1, 2, 3, 4, then 5 seconds after each further failure; a stop ends the pause early.
      if (reg->cv.wait_for(lk, std::chrono::seconds(std::min(1 + attempt, 5)), [&] { return reg->stopped; })) return;
    }
  }
}

Status Registry::Register(const Ctx& ctx, const Instance& in) {
  auto reg = std::make_shared<Registration>();
  reg->key = Key(in);
  reg->value = InstanceJson(in);
  auto lease = client_->Grant(ctx, ttl_);
  if (!lease) return Fail(lease.error());
  if (auto st = client_->Put(ctx, reg->key, reg->value, lease->id); !st) return st;
  reg->lease = lease->id;
  Keep(reg);
  // Started only after the first write succeeded; a loss reported before the thread waits is kept
  // in `lost`. The thread's own `reg` keeps the record alive until `Stop` joins it.
  reg->retry = std::thread([this, reg] { Retry(reg); });
  std::shared_ptr<Registration> replaced;
  {
    std::lock_guard lk(mu_);
    replaced = std::move(regs_[reg->key]);
    regs_[reg->key] = reg;
  }
  // `Stop` can block on the join, so it runs after `mu_` is released.
  if (replaced) replaced->Stop();
  return Ok();
}

Status Registry::Deregister(const Ctx& ctx, const Instance& in) {
  std::shared_ptr<Registration> reg;
  {
    std::lock_guard lk(mu_);
    auto it = regs_.find(Key(in));
    if (it != regs_.end()) {
      reg = it->second;
      regs_.erase(it);
    }
  }
  int64_t lease = 0;
  if (reg) lease = reg->Stop();
  // The retry thread is already joined, so it cannot write the key again after this delete. A key
  // this registry does not hold is deleted too.
  auto del = client_->Delete(ctx, Key(in));
  if (!del) return Fail(del.error());
  if (lease != 0) {
    if (auto st = client_->Revoke(ctx, lease); !st) return st;
  }
  return Ok();
}

namespace {
struct Ports {
  std::string http;
  std::string grpc;
};

// The port of a "scheme://host:port" URL, by scheme.
Result<Ports> FindPorts(const Instance& in) {
  Ports p;
  for (const auto& e : in.endpoints) {
    auto sep = e.find("://");
    if (sep == std::string::npos) return Fail(Errorf(fmt::format("parse \"{}\": missing protocol scheme", e)));
    std::string scheme = e.substr(0, sep);
    std::string hostport = e.substr(sep + 3);
    auto slash = hostport.find('/');
    if (slash != std::string::npos) hostport.resize(slash);
    // The last colon splits off the port: "[::1]:8000" gives "8000". A bare "[::1]" gives "1]",
    // which the bracket test below turns into no port.
    auto colon = hostport.rfind(':');
    std::string port = colon == std::string::npos ? "" : hostport.substr(colon + 1);
    if (port.find(']') != std::string::npos) port.clear();
    // A later endpoint of the same kind overwrites the earlier port, even with an empty one; other
    // schemes are ignored.
    if (scheme == "http" || scheme == "https") p.http = port;
    else if (scheme == "grpc") p.grpc = port;
  }
  return p;
}

// An IPv6 host is bracketed, so "::1" and "80" give "[::1]:80"; the host must come without
// brackets.
std::string HostPort(const std::string& host, const std::string& port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + port;
}
}  // namespace

Status Registrar::Register(const Ctx& ctx, const Instance& in) {
  if (auto st = registry_.Register(ctx, in); !st) return st;
  auto ports = FindPorts(in);
  if (!ports) return Fail(ports.error());
  for (const auto& ep : endpoints_) {
    if (ep.Host.empty()) continue;
    Instance extra;
    // A fresh id gives every extra record its own key, although all share the instance's name.
    extra.id = NewUuid();
    extra.name = in.name;
    extra.version = in.version;
    extra.metadata = ep.Metadata;
    if (!ports->http.empty()) extra.endpoints.push_back("http://" + HostPort(ep.Host, ports->http));
    if (!ports->grpc.empty()) extra.endpoints.push_back("grpc://" + HostPort(ep.Host, ports->grpc));
    if (auto st = registry_.Register(ctx, extra); !st) return st;
  }
  return Ok();
}

Status Registrar::Deregister(const Ctx& ctx, const Instance& in) { return registry_.Deregister(ctx, in); }

std::string ReachableHost(const std::string& listen_host) {
  if (!listen_host.empty() && listen_host != "0.0.0.0" && listen_host != "::" && listen_host != "[::]")
    return listen_host;
  std::string found = "127.0.0.1";
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return found;
  for (auto* i = ifs; i; i = i->ifa_next) {
    // An interface without an address has a null `ifa_addr`.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    std::string s = buf;
    if (s.rfind("127.", 0) == 0) continue;
    found = s;
    break;
  }
  freeifaddrs(ifs);
  return found;
}

}  // namespace core::app
