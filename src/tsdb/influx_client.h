// The InfluxDB 1.x client: batches of line-protocol points written over HTTP or UDP, statements run over HTTP, pings.
// Safe for concurrent use; each HTTP call has its own handle.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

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

// Fails when the address is not an http(s) URL.
Result<std::unique_ptr<InfluxClient>> NewHttpClient(const HttpClientOptions& opts);

// Points are sent in datagrams of at most payload_size bytes (a larger point alone in one); statements are refused.
// Fails when the address is not host:port or cannot be resolved.
inline constexpr size_t kUdpPayloadSize = 512;
Result<std::unique_ptr<InfluxClient>> NewUdpClient(std::string_view addr, size_t payload_size = kUdpPayloadSize);

}  // namespace core::tsdb
