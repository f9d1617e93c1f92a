/*
 * Builds spans and ships them from a background thread. Provider::Start fills a SpanData owned by
 * the Span, Span::End moves it into the queue in Provider::State, and Run takes batches off that
 * queue for the Exporter, which here writes JSON lines. State::mu guards the queue, the counters
 * and the stop flag, which the threads ending spans share with the worker. A span keeps a plain
 * pointer to its provider, so the provider has to outlive it.
 */
#include "frame/trace/trace.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "frame/base/clock.h"
#include "frame/log/log.h"
#include "util/json_text.h"

namespace core::trace {
namespace {

bool IsHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool AllZero(const std::string& s) { return s.find_first_not_of('0') == std::string::npos; }

// The fraction is padded to nine digits: 5 ms past the second prints as .005000000, where an
// unpadded 5000000 would read as half a second.
std::string Rfc3339Nano(std::chrono::system_clock::time_point tp) {
  auto secs = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count() % 1000000000;
  return fmt::format("{}.{:09d}Z", buf, ns);
}

class StdoutExporter : public Exporter {
 public:
  StdoutExporter(Json resource, std::function<void(const std::string&)> write)
      : resource_(std::move(resource)), write_(std::move(write)) {}
  void Export(const std::vector<SpanData>& batch) override {
    std::string out;
    for (const auto& s : batch) {
      Json j;
      j["Name"] = s.name;
      j["SpanContext"] = {{"TraceID", s.context.trace_id}, {"SpanID", s.context.span_id},
                          {"TraceFlags", s.context.sampled ? "01" : "00"}};
      j["Parent"] = {{"SpanID", s.parent_span_id.empty() ? std::string(16, '0') : s.parent_span_id}};
      j["StartTime"] = Rfc3339Nano(s.start);
      j["EndTime"] = Rfc3339Nano(s.end);
      Json attrs = Json::array();
      for (auto& [k, v] : s.attributes) attrs.push_back({{"Key", k}, {"Value", {{"Type", "STRING"}, {"Value", v}}}});
      j["Attributes"] = attrs;
      j["Status"] = {{"Code", s.error ? "Error" : "Unset"}, {"Description", s.status_message}};
      j["Resource"] = resource_;
      out += util::JsonEncode(j);
      out += '\n';
    }
    write_(out);
  }

 private:
  Json resource_;
  std::function<void(const std::string&)> write_;
};

}  // namespace

// Each byte becomes two digits, so RandomHex(16) gives the 32 digits of a trace id and
// RandomHex(8) the 16 of a span id that Valid() asks for. The generator is per thread and needs no
// lock.
std::string RandomHex(size_t bytes) {
  thread_local std::mt19937_64 rng(std::random_device{}());
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng() & 0xFF);
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

std::optional<SpanContext> ParseTraceparent(const std::string& v) {
  // version(2)-trace(32)-span(16)-flags(2)
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  std::string version = v.substr(0, 2), trace = v.substr(3, 32), span = v.substr(36, 16), flags = v.substr(53, 2);
  // Upper-case digits are refused, and so is version ff, which the standard rules out. The check
  // on the flags also keeps std::stoi below from throwing.
  if (!IsHex(version) || version == "ff" || !IsHex(trace) || !IsHex(span) || !IsHex(flags)) return std::nullopt;
  // Version 00 ends after the flags; a later version may carry more fields behind them, so its
  // longer values pass and the rest is ignored.
  if (version == "00" && v.size() != 55) return std::nullopt;
  if (AllZero(trace) || AllZero(span)) return std::nullopt;
  // Bit 0 is the sampled flag: 03 gives 3 & 1 = 1, sampled, and 02 gives 0.
  SpanContext sc{trace, span, (std::stoi(flags, nullptr, 16) & 1) != 0};
  return sc;
}

std::string FormatTraceparent(const SpanContext& sc) {
  return fmt::format("00-{}-{}-{}", sc.trace_id, sc.span_id, sc.sampled ? "01" : "00");
}

void Span::End() {
  // A span that has ended, was moved from or never started holds no data, so a second End(), the
  // destructor's included, does nothing.
  if (!data_ || !provider_) return;
  data_->end = core::SystemClock()->Now();
  provider_->Enqueue(std::move(*data_));
  data_.reset();
}

// The reference points into the span's data and dies with End(); after that the shared empty
// context is returned.
const SpanContext& Span::context() const {
  static const SpanContext empty;
  return data_ ? data_->context : empty;
}

Ctx Span::Apply(const Ctx& ctx) const {
  Ctx c = ctx;
  if (data_) {
    c.span_trace_id = data_->context.trace_id;
    c.span_id = data_->context.span_id;
    if (c.trace_id.empty()) c.trace_id = data_->context.trace_id;
  }
  return c;
}

struct Provider::State {
  std::shared_ptr<Exporter> exporter;
  size_t batch_size;
  std::chrono::milliseconds interval;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SpanData> queue;
  size_t max_queue;
  uint64_t dropped = 0;
  uint64_t dropped_reported = 0;
  bool stopping = false;
  std::thread worker;

  void Run() {
    std::unique_lock lk(mu);
    while (true) {
      // Wakes for a full batch, for the stop, or after the interval, when a partial batch goes out
      // too.
      cv.wait_for(lk, interval, [&] { return stopping || queue.size() >= batch_size; });
      // The queue is looked at before the stop flag, so a shutdown drains it first: 1,200 waiting
      // spans leave as 512, 512 and 176 at a batch size of 512.
      if (!queue.empty()) {
        std::vector<SpanData> batch;
        while (!queue.empty() && batch.size() < batch_size) {
          batch.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        const uint64_t newly_dropped = dropped - dropped_reported;
        dropped_reported = dropped;
        // Export runs without the lock, so threads that end spans do not wait for slow output. The
        // batch and the drop count were taken while it was held.
        lk.unlock();
        exporter->Export(batch);
        if (newly_dropped > 0) log::Warn("链路追踪队列已满，丢弃 {} 个 span", newly_dropped);
        lk.lock();
        continue;
      }
      if (stopping) {
        if (dropped > dropped_reported) log::Warn("链路追踪队列已满，丢弃 {} 个 span", dropped - dropped_reported);
        dropped_reported = dropped;
        return;
      }
    }
  }
};

Provider::Provider(std::shared_ptr<Exporter> exporter, size_t batch_size, std::chrono::milliseconds interval,
                   size_t max_queue)
    : state_(std::make_unique<State>()) {
  state_->exporter = std::move(exporter);
  state_->batch_size = batch_size == 0 ? 1 : batch_size;
  // A queue smaller than a batch could never reach batch_size, and the worker would wake on the
  // interval alone.
  state_->max_queue = std::max(max_queue, state_->batch_size);
  state_->interval = interval;
  // Started last, because Run reads the fields set above. It holds a pointer to the State, which
  // stays alive until the destructor has joined the thread.
  state_->worker = std::thread([s = state_.get()] { s->Run(); });
}

// An owner that cares about the flush calls Shutdown itself and sees its result; a destructor has no one to tell.
Provider::~Provider() { (void)Shutdown(); }

Span Provider::Start(const std::string& name, const std::optional<SpanContext>& parent) {
  Span s;
  s.provider_ = this;
  s.data_ = std::make_unique<SpanData>();
  s.data_->name = name;
  s.data_->start = core::SystemClock()->Now();
  if (parent && parent->Valid()) {
    s.data_->context.trace_id = parent->trace_id;
    s.data_->context.sampled = parent->sampled;
    s.data_->parent_span_id = parent->span_id;
  } else {
    s.data_->context.trace_id = RandomHex(16);
  }
  s.data_->context.span_id = RandomHex(8);
  return s;
}

void Provider::Enqueue(SpanData&& span) {
  {
    std::lock_guard lk(state_->mu);
    // Spans that end after the stop are discarded and not counted as dropped.
    if (state_->stopping) return;
    if (state_->queue.size() >= state_->max_queue) {
      ++state_->dropped;
      return;
    }
    state_->queue.push_back(std::move(span));
  }
  state_->cv.notify_one();
}

uint64_t Provider::Dropped() const {
  std::lock_guard lk(state_->mu);
  return state_->dropped;
}

Status Provider::Shutdown() {
  {
    std::lock_guard lk(state_->mu);
    // Set under the lock; otherwise the worker could test the flag, miss the change and sleep
    // through the notification.
    state_->stopping = true;
  }
  state_->cv.notify_one();
  // Returns once the last batch is exported. A later call finds nothing to join.
  if (state_->worker.joinable()) state_->worker.join();
  return Ok();
}

std::shared_ptr<Exporter> NewStdoutExporter(const std::string& service_name, const std::string& service_version,
                                            std::function<void(const std::string&)> write) {
  Json attrs = Json::array();
  std::map<std::string, std::string> kv;
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string s(env);
    size_t start = 0;
    while (start <= s.size()) {
      auto comma = s.find(',', start);
      auto item = s.substr(start, comma - start);
      auto eq = item.find('=');
      // Items without "=" or with an empty key are skipped, and the last of several equal keys
      // wins: "a=1,b,a=2" leaves a=2.
      if (eq != std::string::npos && eq > 0) kv[item.substr(0, eq)] = item.substr(eq + 1);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // Set after the environment is read, so that these two overwrite the same keys from there.
  kv["service.name"] = service_name;
  kv["service.version"] = service_version;
  for (auto& [k, v] : kv) attrs.push_back({{"Key", k}, {"Value", {{"Type", "STRING"}, {"Value", v}}}});
  if (!write) {
    write = [](const std::string& text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
  }
  return std::make_shared<StdoutExporter>(attrs, std::move(write));
}

Result<std::shared_ptr<Provider>> InitStdoutExporter(const std::string& service_name) {
  return std::make_shared<Provider>(NewStdoutExporter(service_name, "4.0.0"));
}

}  // namespace core::trace
