// Tracing: a trace id per gRPC call, spans exported in batches as JSON lines on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::trace {

struct SpanContext {
  std::string trace_id;  // 32 lower-case hex digits
  std::string span_id;   // 16 lower-case hex digits
  bool sampled = true;
  bool Valid() const { return trace_id.size() == 32 && span_id.size() == 16; }
};

// Parses a W3C "traceparent" header value ("00-<trace>-<span>-<flags>"); nullopt when malformed or all zero.
std::optional<SpanContext> ParseTraceparent(const std::string& value);
std::string FormatTraceparent(const SpanContext& sc);

struct SpanData {
  std::string name;
  SpanContext context;
  std::string parent_span_id;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::map<std::string, std::string> attributes;
  bool error = false;
  std::string status_message;
};

// Where finished spans go.
class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual void Export(const std::vector<SpanData>& batch) = 0;
};

// A span in progress; End() hands it to the provider (the destructor ends it too).
class Span {
 public:
  Span() = default;
  Span(Span&&) noexcept = default;
  Span& operator=(Span&&) noexcept = default;
  ~Span() { End(); }
  void SetAttribute(const std::string& k, const std::string& v) {
    if (data_) data_->attributes[k] = v;
  }
  void SetError(const std::string& message) {
    if (data_) {
      data_->error = true;
      data_->status_message = message;
    }
  }
  void End();
  const SpanContext& context() const;
  // The context with this span's ids set (for logging and child calls).
  Ctx Apply(const Ctx& ctx) const;

 private:
  friend class Provider;
  std::unique_ptr<SpanData> data_;
  class Provider* provider_ = nullptr;
};

// Collects ended spans and exports them in batches from a background thread. At most `max_queue` spans wait for
// export: when the exporter falls behind (standard output blocked by a slow reader), further spans are dropped and
// counted rather than held without bound.
class Provider {
 public:
  Provider(std::shared_ptr<Exporter> exporter, size_t batch_size = 512,
           std::chrono::milliseconds interval = std::chrono::seconds(5), size_t max_queue = 2048);
  ~Provider();
  // Starts a span: a child of parent when given and valid, else of a new trace.
  Span Start(const std::string& name, const std::optional<SpanContext>& parent = std::nullopt);
  // Exports what is queued and stops the background thread.
  Status Shutdown();
  void Enqueue(SpanData&& span);
  // Spans dropped because the queue was full, since the start.
  uint64_t Dropped() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The stdout exporter: one JSON object per span with the resource attributes service.name and service.version,
// merged with OTEL_RESOURCE_ATTRIBUTES (ours win).
std::shared_ptr<Exporter> NewStdoutExporter(const std::string& service_name, const std::string& service_version,
                                            std::function<void(const std::string&)> write = nullptr);

// Builds the stdout exporter and its provider. The app builds it once and hands it to the servers; its Shutdown
// flushes what is queued.
Result<std::shared_ptr<Provider>> InitStdoutExporter(const std::string& service_name);

std::string RandomHex(size_t bytes);

}  // namespace core::trace
