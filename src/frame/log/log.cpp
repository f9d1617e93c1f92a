#include "frame/log/log.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "util/json_text.h"

namespace core::log {
namespace {

namespace fs = std::filesystem;

std::string LocalTime(std::chrono::system_clock::time_point tp, bool millis, bool rfc3339) {
  auto secs = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  if (!rfc3339) {
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
  }
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (millis) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count() % 1000;
    out += fmt::format(".{:03d}", ms);
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Where entries go. Writes are whole lines under one lock, so entries never interleave.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
  virtual void Flush() {}
  // Ends the sink's background work (the logger is closing); entries may still be written.
  virtual void Close() {}
};

class StreamSink : public Sink {
 public:
  explicit StreamSink(FILE* f) : f_(f) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  FILE* f_;
};

// A file that is moved aside (with the UTC time before its extension) once it would grow past its limit. Only the
// rename and the reopening happen under the sink's lock; the rotated file is gzipped and the old ones pruned by the
// sink's own compressor thread, so writers never wait for a compression. The compressor writes "<name>.gz.tmp" and
// renames it into place before removing the original: a compression cut short (stop, crash, full disk) leaves the
// uncompressed rotated file, never a partial .gz in its place. Leftovers of an earlier run are taken up at open.
class RotatingFileSink : public Sink {
 public:
  RotatingFileSink(std::string path, int64_t max_bytes, int64_t max_age_days, uint64_t max_count)
      : path_(std::move(path)), max_bytes_(max_bytes), max_age_days_(max_age_days), max_count_(max_count) {}
  ~RotatingFileSink() override {
    Close();
    if (f_) std::fclose(f_);
  }

  Status Open() {
    std::error_code ec;
    auto dir = fs::path(path_).parent_path();
    if (!dir.empty()) fs::create_directories(dir, ec);
    f_ = std::fopen(path_.c_str(), "ae");
    if (!f_) return Fail(Errorf(fmt::format("打开日志文件失败: {}: {}", path_, std::strerror(errno))));
    struct stat st{};
    size_ = ::stat(path_.c_str(), &st) == 0 ? st.st_size : 0;
    {
      std::lock_guard lk(work_mu_);
      for (auto& leftover : Leftovers()) pending_.push_back(std::move(leftover));
    }
    compressor_ = std::thread([this] { CompressLoop(); });
    return Ok();
  }

  void WriteLine(std::string_view line) override {
    std::lock_guard lk(mu_);
    if (!f_) return;
    if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > max_bytes_) Rotate();
    if (!f_) return;
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
    size_ += static_cast<int64_t>(line.size());
  }

  void Flush() override {
    std::lock_guard lk(mu_);
    if (f_) std::fflush(f_);
  }

  // Stops the compressor: a compression under way is abandoned (its original stays), queued ones stay uncompressed
  // until the next open. Writing goes on; later rotations just leave their files uncompressed.
  void Close() override {
    {
      std::lock_guard lk(work_mu_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    if (compressor_.joinable()) compressor_.join();
  }

 private:
  std::string RotatedName() const {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    fs::path p(path_);
    std::string stem = p.stem().string();
    std::string ext = p.extension().string();
    auto name = fmt::format("{}-{}.{:03d}{}", stem, buf, ms, ext);
    return (p.parent_path() / name).string();
  }

  fs::path Dir() const {
    fs::path p(path_);
    return p.parent_path().empty() ? fs::path(".") : p.parent_path();
  }

  // Whether a file name is one of this sink's rotated files ("<stem>-YYYY-MM-DDThh-mm-ss.mmm<ext>"), compressed or
  // not (temporary files of the compressor are neither).
  bool IsRotated(const std::string& name, bool compressed) const {
    fs::path p(path_);
    const std::string prefix = p.stem().string() + "-";
    std::string ext = p.extension().string() + (compressed ? ".gz" : "");
    constexpr size_t kStamp = 23;  // 2006-01-02T15-04-05.000
    if (name.size() != prefix.size() + kStamp + ext.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(ext)) return false;
    const std::string_view stamp(name.data() + prefix.size(), kStamp);
    static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
    for (size_t i = 0; i < kStamp; ++i) {
      if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != kShape[i]) return false;
    }
    return true;
  }

  // Uncompressed rotated files left by an earlier run, oldest first; stale temporary files are removed.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(Dir(), ec)) {
      auto name = e.path().filename().string();
      if (name.ends_with(".gz.tmp") && IsRotated(name.substr(0, name.size() - 4), true)) {
        fs::remove(e.path(), ec);
      } else if (IsRotated(name, false)) {
        out.push_back(e.path().string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Compresses `from` into `to` by way of a temporary file; false (and no trace of the attempt) when it fails or
  // the sink stops meanwhile.
  bool Gzip(const std::string& from, const std::string& to) {
    const std::string tmp = to + ".tmp";
    FILE* in = std::fopen(from.c_str(), "rbe");
    if (!in) return false;
    gzFile out = gzopen(tmp.c_str(), "wb");
    if (!out) {
      std::fclose(in);
      return false;
    }
    char buf[65536];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
      if (Stopping() || gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
        ok = false;
        break;
      }
    }
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    if (gzclose(out) != Z_OK) ok = false;
    std::error_code ec;
    if (ok) fs::rename(tmp, to, ec);
    if (!ok || ec) {
      fs::remove(tmp, ec);
      return false;
    }
    return true;
  }

  bool Stopping() {
    std::lock_guard lk(work_mu_);
    return stopping_;
  }

  // Under mu_: the rename and the new file only.
  void Rotate() {
    std::fclose(f_);
    f_ = nullptr;
    std::string rotated = RotatedName();
    std::error_code ec;
    fs::rename(path_, rotated, ec);
    f_ = std::fopen(path_.c_str(), "ae");
    size_ = 0;
    if (ec) return;
    {
      std::lock_guard lk(work_mu_);
      if (stopping_) return;
      pending_.push_back(std::move(rotated));
    }
    work_cv_.notify_one();
  }

  void CompressLoop() {
    while (true) {
      std::string next;
      {
        std::unique_lock lk(work_mu_);
        work_cv_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        next = std::move(pending_.front());
        pending_.pop_front();
      }
      std::error_code ec;
      if (Gzip(next, next + ".gz")) fs::remove(next, ec);
      Prune();
    }
  }

  // Deletes rotated files (compressed or not) beyond the count and older than the age limit, newest kept.
  void Prune() {
    std::vector<std::pair<fs::file_time_type, fs::path>> rotated;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(Dir(), ec)) {
      auto name = e.path().filename().string();
      if (IsRotated(name, true) || IsRotated(name, false)) rotated.emplace_back(e.last_write_time(ec), e.path());
    }
    // Newest first by the rotation time in the name: a compressed file's own time is that of its compression.
    std::sort(rotated.begin(), rotated.end(),
              [](auto& a, auto& b) { return a.second.filename().string() > b.second.filename().string(); });
    auto now = fs::file_time_type::clock::now();
    std::lock_guard lk(work_mu_);  // a file still waiting for its compression is not deleted under the compressor
    for (size_t i = 0; i < rotated.size(); ++i) {
      bool too_many = max_count_ > 0 && i >= max_count_;
      bool too_old = max_age_days_ > 0 && now - rotated[i].first > std::chrono::hours(24 * max_age_days_);
      if (!too_many && !too_old) continue;
      auto queued = std::find(pending_.begin(), pending_.end(), rotated[i].second.string());
      if (queued != pending_.end()) pending_.erase(queued);
      fs::remove(rotated[i].second, ec);
    }
  }

  std::mutex mu_;  // the file
  std::string path_;
  int64_t max_bytes_;
  int64_t max_age_days_;
  uint64_t max_count_;
  FILE* f_ = nullptr;
  int64_t size_ = 0;

  std::mutex work_mu_;  // the compressor's queue
  std::condition_variable work_cv_;
  std::deque<std::string> pending_;
  bool stopping_ = false;
  std::thread compressor_;
};

struct Backend {
  Level level = Level::kInfo;
  bool json = false;
  bool plain = true;  // the default before InitLogger: "YYYY/MM/DD hh:mm:ss LEVEL msg k=v" on standard error
  std::shared_ptr<Sink> sink;
  std::string service;
  std::string project;
};

std::mutex g_mu;
std::shared_ptr<const Backend> g_backend;
// The backend's level, readable without the lock: every handler asks it, most often for a line it does not write.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

std::shared_ptr<const Backend> Current() {
  std::lock_guard lk(g_mu);
  if (!g_backend) {
    auto b = std::make_shared<Backend>();
    b->sink = std::make_shared<StreamSink>(stderr);
    g_backend = b;
  }
  return g_backend;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, const nlohmann::json& v) {
  std::string s = v.is_string() ? v.get<std::string>() : util::JsonEncode(v);
  if (NeedsQuote(s)) util::AppendJsonString(out, s);
  else out += s;
}

}  // namespace

Level LevelFromNumber(uint64_t n) {
  switch (n) {
    case 0: case 1: case 2: return Level::kError;
    case 3: return Level::kWarn;
    case 4: return Level::kInfo;
    case 5: return Level::kDebug;
    default: return Level::kInfo;
  }
}

Logger Logger::WithField(std::string key, nlohmann::json value) const {
  return WithFields({{std::move(key), std::move(value)}});
}

Logger Logger::WithFields(std::vector<Field> fields) const {
  auto merged = std::make_shared<std::vector<Field>>();
  if (fields_) *merged = *fields_;
  for (auto& f : fields) merged->push_back(std::move(f));
  Logger l;
  l.fields_ = std::move(merged);
  return l;
}

Logger Logger::WithContext(const Ctx& ctx) const {
  std::vector<Field> f;
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) f.emplace_back(k, v);
  };
  add("trace_id", ctx.trace_id);
  add("user_id", ctx.user_id);
  add("tag", ctx.tag);
  if (ctx.stack) f.emplace_back("stack", ctx.stack->StackText());
  if (!ctx.span_trace_id.empty() && ctx.span_trace_id.find_first_not_of('0') != std::string::npos)
    f.emplace_back("traceId", ctx.span_trace_id);
  if (!ctx.span_id.empty() && ctx.span_id.find_first_not_of('0') != std::string::npos) f.emplace_back("spanId", ctx.span_id);
  auto backend = Current();
  std::string service = ctx.service.empty() ? backend->service : ctx.service;
  if (!service.empty()) {
    f.emplace_back("logType", "__syslog__");
    f.emplace_back("service", service);
  }
  add("module", ctx.module);
  add("projectId", ctx.project_id.empty() ? backend->project : ctx.project_id);
  return WithFields(std::move(f));
}

bool Logger::Enabled(Level level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

bool Logger::IsLevelEnabled(uint64_t numeric) { return Enabled(LevelFromNumber(numeric)); }

void Logger::Exit1() {
  Shutdown();
  std::_Exit(1);
}

namespace {

// The folded warnings of WarnAtMostEvery, per key: when one was last written and how many were left out since.
struct FoldedWarnings {
  struct Entry {
    std::chrono::steady_clock::time_point written;
    uint64_t folded = 0;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> by_key;
  std::chrono::steady_clock::time_point pruned;  // when the full map was last walked for keys whose time is up
};

FoldedWarnings& Folded() {
  static FoldedWarnings folded;
  return folded;
}

// The most keys folded at once. Keys can come from outside (a refusal's address), so past this the keys whose time
// is up are let go of, and a new key that still finds no room is folded under one shared key.
constexpr size_t kMaxFoldedKeys = 4096;
constexpr std::string_view kOverflowKey = "folded:overflow";

}  // namespace

void Logger::WarnAtMostEvery(std::string_view key, std::chrono::seconds every, std::string_view msg) const {
  AtMostEvery(Level::kWarn, key, every, msg);
}

void Logger::ErrorAtMostEvery(std::string_view key, std::chrono::seconds every, std::string_view msg) const {
  AtMostEvery(Level::kError, key, every, msg);
}

void Logger::AtMostEvery(Level level, std::string_view key, std::chrono::seconds every, std::string_view msg) const {
  if (!Enabled(level)) return;
  auto& f = Folded();
  const auto now = std::chrono::steady_clock::now();
  uint64_t folded = 0;
  {
    std::lock_guard lk(f.mu);
    if (f.by_key.size() >= kMaxFoldedKeys && !f.by_key.contains(std::string(key))) {
      // Walked at most once a second: a flood of new keys meets a full map, not a walk each.
      if (now - f.pruned >= std::chrono::seconds(1)) {
        f.pruned = now;
        std::erase_if(f.by_key, [&](const auto& kv) { return now - kv.second.written >= every; });
      }
      if (f.by_key.size() >= kMaxFoldedKeys) key = kOverflowKey;
    }
    auto [it, fresh] = f.by_key.try_emplace(std::string(key));
    if (!fresh && now - it->second.written < every) {
      ++it->second.folded;
      return;
    }
    folded = it->second.folded;
    it->second = {now, 0};
  }
  if (folded == 0) {
    Write(level, msg);
  } else {
    Write(level, fmt::format("{}({} 次未记录)", msg, folded));
  }
}

namespace {

bool IsLoadStatus(int64_t status) { return status == 413 || status == 429 || status == 503; }

}  // namespace

bool IsLoadRefusal(const core::Error& failure, int64_t status) {
  if (Is(failure, ErrorKind::kConnection)) return false;
  if (IsLoadStatus(status)) return true;
  for (const core::Error* e = &failure; e != nullptr; e = e->cause.get()) {
    if (e->response && IsLoadStatus(e->status)) return true;
  }
  return false;
}

bool IsServerFault(const core::Error& failure, int64_t status) {
  if (IsLoadRefusal(failure, status)) return false;
  if (status >= 500) return true;
  for (const core::Error* e = &failure; e != nullptr; e = e->cause.get()) {
    if (e->kind == ErrorKind::kConnection || e->kind == ErrorKind::kUnavailable || e->kind == ErrorKind::kDeadline) {
      return true;
    }
    if (e->response && e->status >= 500) return true;
  }
  return false;
}

void LogAnswered(const Ctx& ctx, const Answered& answered, const core::Error& failure, std::string_view text) {
  const std::string project = ctx.project_id.empty() ? "default" : ctx.project_id;
  if (Is(failure, ErrorKind::kConnection)) {
    // Every request meets the same absent server while it is away: one line a minute per route and code, with the
    // count, keeps the alert and not the flood. The address is the server's own, and stays in the log only.
    if (!Logger::Enabled(Level::kError)) return;
    WithContext(ctx).ErrorAtMostEvery(fmt::format("unreachable:{}:{}", answered.route, answered.code),
                                      std::chrono::minutes(1),
                                      fmt::format("服务不可达 {} 项目[{}] 状态 {} 代码 {}: {}", answered.route, project,
                                                  answered.status, answered.code, text));
    return;
  }
  if (IsServerFault(failure, answered.status)) {
    if (answered.status >= 500) {
      Ctx with_stack = ctx;
      with_stack.stack = std::make_shared<const core::Error>(failure);
      WithContext(with_stack).Error("{}", text);
    } else {
      WithContext(ctx).Error("{}", text);
    }
    return;
  }
  if (!Logger::Enabled(Level::kWarn)) return;
  const std::string key = fmt::format("refusal:{}:{}:{}", answered.route, answered.code, answered.address);
  WithContext(ctx).WarnAtMostEvery(
      key, std::chrono::minutes(1),
      fmt::format("拒绝请求 {} 项目[{}] 用户[{}] 地址[{}] 状态 {} 代码 {}: {}", answered.route, project, ctx.user_id,
                  answered.address, answered.status, answered.code, text));
}

void Logger::Write(Level level, std::string_view msg) const {
  auto b = Current();
  if (level < b->level) return;
  auto now = std::chrono::system_clock::now();
  std::string line;
  line.reserve(128 + msg.size());
  if (b->json) {
    line += "{\"time\":";
    util::AppendJsonString(line, LocalTime(now, true, true));
    line += ",\"level\":\"";
    line += LevelName(level);
    line += "\",\"msg\":";
    util::AppendJsonString(line, msg);
    if (fields_) {
      for (auto& [k, v] : *fields_) {
        line += ',';
        util::AppendJsonString(line, k);
        line += ':';
        line += util::JsonEncode(v);
      }
    }
    line += "}\n";
  } else if (b->plain) {
    line += LocalTime(now, false, false);
    line += ' ';
    line += LevelName(level);
    line += ' ';
    line += msg;
    if (fields_) {
      for (auto& [k, v] : *fields_) {
        line += ' ';
        line += k;
        line += '=';
        AppendTextValue(line, v);
      }
    }
    line += '\n';
  } else {
    line += "time=";
    line += LocalTime(now, true, true);
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    AppendTextValue(line, std::string(msg));
    if (fields_) {
      for (auto& [k, v] : *fields_) {
        line += ' ';
        line += k;
        line += '=';
        AppendTextValue(line, v);
      }
    }
    line += '\n';
  }
  b->sink->WriteLine(line);
}

Status InitLogger(const Options& opts) {
  auto b = std::make_shared<Backend>();
  b->level = LevelFromNumber(opts.level);
  b->json = opts.format == "json";
  b->plain = false;
  b->service = opts.service_name;
  b->project = opts.project_id;
  if (opts.output == "file" && !opts.output_file.empty()) {
    int64_t mb = opts.rotation_size_mb == 0 ? 100 : opts.rotation_size_mb;
    auto sink = std::make_shared<RotatingFileSink>(opts.output_file, mb * 1024 * 1024, opts.max_age_days,
                                                   opts.rotation_count);
    if (auto st = sink->Open(); !st) return st;
    b->sink = sink;
  } else if (opts.output == "stderr") {
    b->sink = std::make_shared<StreamSink>(stderr);
  } else {
    b->sink = std::make_shared<StreamSink>(stdout);
  }
  std::lock_guard lk(g_mu);
  g_backend = b;
  g_level.store(static_cast<int>(b->level), std::memory_order_relaxed);
  return Ok();
}

void Shutdown() {
  auto b = Current();
  if (b->sink) {
    b->sink->Flush();
    b->sink->Close();
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

void StdLog(std::string_view text) {
  std::string line = LocalTime(std::chrono::system_clock::now(), false, false);
  line += ' ';
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string ServiceName() { return Current()->service; }
std::string ProjectId() { return Current()->project; }

}  // namespace core::log
