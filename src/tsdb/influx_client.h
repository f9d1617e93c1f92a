// The InfluxDB 1.x client: batches of line-protocol points written over HTTP or UDP, statements run over HTTP, pings.
// Safe for concurrent use; each HTTP call has its own handle.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <functional>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "tsdb/tsdb.h"

namespace core::tsdb {

class InfluxClient {
 public:
  virtual ~InfluxClient() = default;
  // Writes the lines (joined by line ends) into the database and retention policy with the precision.
  virtual Status Write(const Ctx& ctx, std::string_view db, std::string_view rp, std::string_view precision,
                       std::string_view lines) = 0;
  // Runs the statement on the database; the answer's "results" list. The answer's own error text, or else the first
  // statement result's, is returned as the error.
  virtual Result<Json> Query(const Ctx& ctx, std::string_view db, std::string_view statement) = 0;
  // Runs the statement on the database; the answer as it came (status and text), read by InfluxQueryResults.
  virtual Result<InfluxAnswer> QueryText(const Ctx& ctx, std::string_view db, std::string_view statement) = 0;
  virtual Status Ping(std::chrono::milliseconds limit) = 0;
  virtual Status Close() = 0;
};

struct HttpClientOptions {
  std::string addr;  // "http://host:port" or "https://..."
  std::string username;
  std::string password;
  // The time limit of every request; zero for none (the caller's deadline still applies).
  std::chrono::milliseconds timeout{0};
};

// One HTTP request to an InfluxDB server (of either version), as every client of this module sends it: no proxy, no
// "Expect: 100-continue", basic credentials when a user name is given, stopped when the caller's context is
// cancelled or `closed` turns true. The time limit is the smaller of `limit` (zero: none) and the context's deadline.
struct InfluxRequest {
  std::string url;
  std::optional<std::string_view> body;  // a POST of these bytes; a GET without
  std::vector<std::string> headers;      // "Name: value"
  std::string username;
  std::string password;
  std::chrono::milliseconds limit{0};
  const std::atomic<bool>* closed = nullptr;
  // Where the answer's bytes go, with the answer's status; false ends the transfer (the caller keeps its reason).
  // Without one the bytes are gathered into the answer's body.
  std::function<bool(long status, std::string_view bytes)> sink;
};
// The "results" list of a /query answer (its status and text), or its error: the answer's own error text, else the
// status when it is not a success, else the first statement result's error text.
Result<Json> InfluxQueryResults(long status, const std::string& body);

// Fails with kDeadline past the limit, kCancelled or the context's own error when the caller gave up, kUnavailable
// on a closed client, and kConnection for every other failed transfer (a sink's refusal included).
Result<InfluxAnswer> InfluxPerform(const Ctx* ctx, const InfluxRequest& request);

// Fails when the address is not an http(s) URL.
Result<std::unique_ptr<InfluxClient>> NewHttpClient(const HttpClientOptions& opts);

// Points are sent in datagrams of at most payload_size bytes (a larger point alone in one); statements are refused.
// Fails when the address is not host:port or cannot be resolved.
inline constexpr size_t kUdpPayloadSize = 512;
Result<std::unique_ptr<InfluxClient>> NewUdpClient(std::string_view addr, size_t payload_size = kUdpPayloadSize);

}  // namespace core::tsdb
