// The process's one structured logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Maps the configured numeric level: 0-2 error, 3 warn, 4 info, 5 debug, anything else info.
Level LevelFromNumber(uint64_t n);

using Field = std::pair<std::string, nlohmann::json>;

// An immutable logger: a list of fields written with every entry. Copies are cheap; With* return new loggers.
class Logger {
 public:
  Logger() = default;

  Logger WithField(std::string key, nlohmann::json value) const;
  Logger WithFields(std::vector<Field> fields) const;
  Logger NewData(nlohmann::json value) const { return WithField("data", std::move(value)); }
  // Adds the context's fields: trace_id, user_id, tag, stack, traceId, spanId, logType+service, module, projectId.
  Logger WithContext(const Ctx& ctx) const;

  template <class... A>
  void Debug(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Info(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warn(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kWarn)) Write(Level::kWarn, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Error(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kError)) Write(Level::kError, fmt::format(f, std::forward<A>(a)...));
  }
  // Writes at error level, then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatal(fmt::format_string<A...> f, A&&... a) const {
    Write(Level::kError, fmt::format(f, std::forward<A>(a)...));
    Exit1();
  }

  void Write(Level level, std::string_view msg) const;
  // Writes `msg` at warn level at most once per `every` for `key`: the first occurrence at once, later ones folded
  // and counted, the count named in the next line written ("(N 次未记录)"). For conditions that repeat on every
  // call and say nothing new each time (a platform service that is not deployed).
  void WarnAtMostEvery(std::string_view key, std::chrono::seconds every, std::string_view msg) const;
  // The same at error level: for a server fault that every request meets while it lasts (a store that cannot be
  // reached, a peer that fails), which an operator must see, but once a minute with a count rather than per request.
  void ErrorAtMostEvery(std::string_view key, std::chrono::seconds every, std::string_view msg) const;
  static bool Enabled(Level level);
  // Whether entries of the configured numeric level (mapped as LevelFromNumber) are written.
  static bool IsLevelEnabled(uint64_t numeric);

 private:
  [[noreturn]] static void Exit1();
  void AtMostEvery(Level level, std::string_view key, std::chrono::seconds every, std::string_view msg) const;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// A failure answered to a caller, as the edges (HTTP replies, gRPC translation) log it.
struct Answered {
  std::string_view route;    // the route pattern or the gRPC method
  std::string_view address;  // the caller's address (without a port): refusals from one address fold together
  int64_t status = 0;
  int64_t code = 0;
};

// Whether a failure is a refusal for load: answered 413, 429 or 503 (or carrying such an answer among its causes)
// without a server that could not be reached behind it. The server is working as meant when it sheds work.
bool IsLoadRefusal(const core::Error& failure, int64_t status);

// Whether a failure is the server's own: answered with status 500 or more, or caused (anywhere in its causes) by a
// store, broker or peer that could not be reached or is missing (kinds kConnection, kUnavailable, kDeadline). A
// refusal for load is none.
bool IsServerFault(const core::Error& failure, int64_t status);

// Logs a failure answered to a caller. A store, broker or peer that could not be reached (kConnection anywhere in
// the causes) is written at error level whatever the status, the same route and code folded as ErrorAtMostEvery
// folds. Any other server fault is written at error level every time (a 5xx with the cause's stack). A refusal the
// caller caused (a 4xx without a server fault behind it) and a refusal for load say nothing wrong about the server:
// they are written at warn level with the route, the project, the caller's id and the code, the same refusal (route
// and code) from the same address folded as WarnAtMostEvery folds (the first at once, then a count at most once a
// minute). `text` is what the line says about the failure.
void LogAnswered(const Ctx& ctx, const Answered& answered, const core::Error& failure, std::string_view text);

struct Options {
  uint64_t level = 4;
  std::string format;       // "json" (exactly) for JSON lines, anything else text
  std::string output;       // "file", "stderr", anything else stdout
  std::string output_file;
  int64_t max_age_days = 0;
  int64_t rotation_time = 0;  // not used
  int64_t rotation_size_mb = 0;  // 0 means 100
  uint64_t rotation_count = 0;   // 0 keeps all
  std::string service_name;
  std::string project_id;
};

// Replaces the process default logger. Fails only when the log file cannot be opened.
Status InitLogger(const Options& opts);
// Flushes and closes the current output (at exit).
void Shutdown();

// The default logger without fields.
inline Logger Default() { return Logger(); }
inline Logger WithContext(const Ctx& ctx) { return Logger().WithContext(ctx); }
inline Logger WithField(std::string key, nlohmann::json value) { return Logger().WithField(std::move(key), std::move(value)); }

template <class... A>
void Debug(fmt::format_string<A...> f, A&&... a) { Logger().Debug(f, std::forward<A>(a)...); }
template <class... A>
void Info(fmt::format_string<A...> f, A&&... a) { Logger().Info(f, std::forward<A>(a)...); }
template <class... A>
void Warn(fmt::format_string<A...> f, A&&... a) { Logger().Warn(f, std::forward<A>(a)...); }
template <class... A>
void Error(fmt::format_string<A...> f, A&&... a) { Logger().Error(f, std::forward<A>(a)...); }
template <class... A>
[[noreturn]] void Fatal(fmt::format_string<A...> f, A&&... a) { Logger().Fatal(f, std::forward<A>(a)...); }

// The standard process log: "YYYY/MM/DD hh:mm:ss <text>" on standard error, whatever the logger's setting. Used for
// the configuration load lines before the logger exists.
void StdLog(std::string_view text);

// The service name and project id the default logger was given.
std::string ServiceName();
std::string ProjectId();

}  // namespace core::log
