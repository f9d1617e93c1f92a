/*
 * Keeps an in-memory map of one service's registered instances in step with etcd. A watch begins
 * with a prefix read that fills the map, then follows events from the next revision, and when the
 * server reports compaction it reads the whole prefix again. Every record passes through the same
 * parse and name check before it is stored. One mutex guards the map, the listener and the stop
 * flag; etcd reads and the listener itself run outside it.
 */
#include "platform/registry.h"

#include "frame/etcd/etcd.h"
#include "frame/log/log.h"
#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::platform {
namespace {

constexpr auto kEtcdLimit = std::chrono::seconds(10);

}  // namespace

std::string ServiceInstance::Endpoint(const std::string& scheme) const {
  const std::string head = scheme + "://";
  for (const auto& e : endpoints) {
    if (e.size() <= head.size() || e.compare(0, head.size(), head) != 0) continue;
    auto rest = e.substr(head.size());
    // Only the authority: a path or a query ("?isSecure=false") is not part of the address.
    auto cut = rest.find_first_of("/?#");
    if (cut != std::string::npos) rest.resize(cut);
    if (!rest.empty()) return rest;
  }
  return "";
}

// Lenient on fields, strict on shape: a missing or non-string field stays empty and a non-string
// metadata value or endpoint is dropped, but text that is not a JSON object is an error.
// Exceptions become errors too, so a bad record cannot unwind into the watch callback.
Result<ServiceInstance> ParseInstance(const std::string& value) {
  try {
    auto parsed = util::ParseOutsideJson(value);
    if (!parsed) return Fail(parsed.error());
    auto& j = *parsed;
    if (!j.is_object()) return Fail(Errorf("registry record is not an object"));
    ServiceInstance in;
    auto text = [&](const char* key, std::string& out) {
      if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
    };
    text("id", in.id);
    text("name", in.name);
    text("version", in.version);
    if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
      for (auto m = it->begin(); m != it->end(); ++m) {
        if (m->is_string()) in.metadata[m.key()] = m->get<std::string>();
      }
    }
    if (auto it = j.find("endpoints"); it != j.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (e.is_string()) in.endpoints.push_back(e.get<std::string>());
      }
    }
    return in;
  } catch (const std::exception& e) {
    return Fail(Errorf(e.what()));
  }
}

ServiceWatch::ServiceWatch(std::shared_ptr<etcd::Client> client, std::string prefix, std::string name)
    : client_(std::move(client)), prefix_(std::move(prefix)), name_(std::move(name)) {}

ServiceWatch::~ServiceWatch() { Stop(); }

std::vector<ServiceInstance> ServiceWatch::Instances() const {
  std::lock_guard lk(mu_);
  std::vector<ServiceInstance> out;
  out.reserve(by_key_.size());
  for (const auto& [k, in] : by_key_) out.push_back(in);
  return out;
}

void ServiceWatch::OnChange(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_change_ = std::move(fn);
}

// May be called again, as the destructor does: the handle is moved out, so a second call finds
// nothing to cancel. Cancelling happens after the lock is released because the watch callback
// takes the same mutex.
void ServiceWatch::Stop() {
  std::unique_ptr<etcd::Handle> h;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    on_change_ = nullptr;
    h = std::move(handle_);
  }
  if (h) h->Cancel();
}

// The caller holds `mu_`. A null value means the key was deleted.
void ServiceWatch::Apply(const std::string& key, const std::string* value) {
  if (value == nullptr) {
    by_key_.erase(key);
    return;
  }
  auto in = ParseInstance(*value);
  if (!in) {
    log::Error("registry record {} skipped: {}", key, in.error().Text());
    // The older record under this key goes as well, since it no longer matches what is registered.
    by_key_.erase(key);
    return;
  }
  // A record of another service under this prefix is not one of ours.
  if (in->name != name_) {
    by_key_.erase(key);
    return;
  }
  by_key_[key] = std::move(*in);
}

// The listener is copied under the lock and run without it, so it may call Instances() or
// OnChange(), which would deadlock on this non-recursive mutex.
void ServiceWatch::Changed() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    fn = on_change_;
  }
  if (fn) fn();
}

// The read finishes before the map is locked and cleared: readers never see a half-filled map, and
// a failed read keeps the previous instances.
Status ServiceWatch::Reload() {
  Ctx ctx = Ctx().WithTimeout(kEtcdLimit);
  auto got = client_->GetPrefix(ctx, prefix_);
  if (!got) return Fail(got.error());
  std::lock_guard lk(mu_);
  by_key_.clear();
  for (const auto& kv : got->kvs) Apply(kv.key, &kv.value);
  return Ok();
}

Status ServiceWatch::Start() {
  Ctx ctx = Ctx().WithTimeout(kEtcdLimit);
  auto got = client_->GetPrefix(ctx, prefix_);
  if (!got) return Fail(got.error());
  {
    std::lock_guard lk(mu_);
    for (const auto& kv : got->kvs) Apply(kv.key, &kv.value);
  }
  auto cb = [this](const etcd::WatchResponse& resp) {
    if (resp.compacted) {
      // Changes were lost: read the whole service again.
      if (auto st = Reload(); !st) log::Error("registry reload of {} failed: {}", name_, st.error().Text());
      Changed();
      return;
    }
    {
      std::lock_guard lk(mu_);
      for (const auto& ev : resp.events) {
        Apply(ev.kv.key, ev.type == etcd::Event::Type::kPut ? &ev.kv.value : nullptr);
      }
    }
    Changed();
  };
  // Starts right after the snapshot: if the read was at revision 41, events come from 42, so no
  // change between read and watch is lost.
  auto h = client_->Watch(ctx, prefix_, std::move(cb), got->revision + 1);
  if (!h) return Fail(h.error());
  std::lock_guard lk(mu_);
  handle_ = std::move(*h);
  return Ok();
}

Error NoInstanceError(const std::string& service_name) {
  Error e;
  e.message = fmt::format("no available node of service \"{}\"", service_name);
  e.response = true;
  return e;
}

Registry::Registry(std::shared_ptr<etcd::Client> client, std::string ns) : client_(std::move(client)), ns_(std::move(ns)) {}

Result<std::shared_ptr<ServiceWatch>> Registry::Watch(const std::string& name) const {
  if (!client_) return Fail(Errorf("registry has no etcd client"));
  // The trailing slash keeps services with a common beginning apart: "/microservices/user/" does
  // not cover "/microservices/user-admin/". The constructor is private, which rules out
  // make_shared.
  std::shared_ptr<ServiceWatch> w(new ServiceWatch(client_, ns_ + "/" + name + "/", name));
  if (auto st = w->Start(); !st) return Fail(st.error());
  return w;
}

}  // namespace core::platform
