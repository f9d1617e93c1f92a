// The request (or task) context: the first argument of every service and store call.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace core {

struct Error;

// Ctx is a small value: copy it to derive a context with more fields. The cancel flag is shared between copies, so
// cancelling a request reaches every call made on its behalf. Detached work gets a fresh Ctx (NewTaskCtx), never the
// request's.
struct Ctx {
  std::string project_id;   // "x-request-project"; empty means "default" at the edge
  std::string trace_id;     // log field "trace_id"
  std::string user_id;      // log field "user_id"
  std::string tag;          // log field "tag"
  std::string service;      // log field "service" (empty: the logger's own service name)
  std::string module;       // log field "module"
  std::string lang;         // chosen reply language
  std::string token;        // the caller's token text, when the edge had one
  std::string span_trace_id;  // tracing: 32 hex digits of the current span's trace, empty when none
  std::string span_id;        // tracing: 16 hex digits of the current span
  std::shared_ptr<const Error> stack;  // an error whose stack the log entries carry (log field "stack")
  std::map<std::string, std::string> values;    // named call values (for example the broker's "exchange", "queue")
  std::map<std::string, std::string> metadata;  // incoming call metadata (gRPC), lower-case keys
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  bool Cancelled() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
  void Cancel() const {
    if (cancelled) cancelled->store(true, std::memory_order_relaxed);
  }
  bool Expired() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
  // Whether the work should stop: cancelled or past its deadline.
  bool Done() const { return Cancelled() || Expired(); }
  // Time left before the deadline; nullopt when there is none.
  std::optional<std::chrono::milliseconds> Remaining() const {
    if (!deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
  }

  Ctx WithTimeout(std::chrono::milliseconds d) const {
    Ctx c = *this;
    auto at = std::chrono::steady_clock::now() + d;
    if (!c.deadline || at < *c.deadline) c.deadline = at;
    return c;
  }
  Ctx WithProject(std::string p) const {
    Ctx c = *this;
    c.project_id = std::move(p);
    return c;
  }
  Ctx WithModule(std::string m) const {
    Ctx c = *this;
    c.module = std::move(m);
    return c;
  }
  Ctx WithTag(std::string t) const {
    Ctx c = *this;
    c.tag = std::move(t);
    return c;
  }
  Ctx WithValue(const std::string& k, std::string v) const {
    Ctx c = *this;
    c.values[k] = std::move(v);
    return c;
  }
  std::string Value(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  }
};

// A fresh context for detached work: carries the project and module, its own cancel flag and deadline.
inline Ctx NewTaskCtx(const Ctx& from, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  Ctx c;
  c.project_id = from.project_id;
  c.module = from.module;
  c.service = from.service;
  c.trace_id = from.trace_id;
  c.user_id = from.user_id;
  if (timeout) c.deadline = std::chrono::steady_clock::now() + *timeout;
  return c;
}

}  // namespace core
