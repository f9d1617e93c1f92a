// The HTTP side of the etcd client: endpoints tried in turn, the auth token, one JSON request per call or one
// streamed response (watch). Internal to frame_etcd.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/etcd/etcd.h"

namespace core::etcd::internal {

// A failed call, told apart into "no endpoint could be reached" and "the server answered with an error".
struct CallError {
  bool transport = false;
  Error error;
};
template <class T>
using CallResult = std::expected<T, CallError>;

// Reads an int64 that the gateway writes as a JSON string (or, leniently, as a number); 0 when absent.
int64_t I64(const Json& j, const char* key);

class Transport {
 public:
  explicit Transport(const Options& opts);

  // One request: POST of the JSON body to the path (e.g. "/v3/kv/range") on the first endpoint that answers,
  // starting with the one that answered last. A rejected token is renewed once.
  CallResult<Json> Call(const Ctx& ctx, const std::string& path, const Json& body);

  // A streamed request: every JSON line of the answer is handed to on_line until it returns false, the stream
  // ends, or `stop` returns true. Runs on the calling thread; uses one endpoint (the current one) and moves to the
  // next endpoint when that one cannot be reached. Returns the failure that ended the stream (Ok when on_line or
  // stop ended it).
  CallResult<void> Stream(const std::string& path, const Json& body, const std::function<bool(const Json&)>& on_line,
                          const std::function<bool()>& stop);

  // Gets a token for the configured user (nothing to do without credentials or when the server has auth off).
  CallResult<void> Authenticate(const Ctx& ctx);
  // Forgets the token after the server rejected it.
  void DropToken();

  bool HasCredentials() const { return !username_.empty() && !password_.empty(); }
  int64_t DialTimeoutSeconds() const { return dial_timeout_seconds_; }
  void Close() { closed_.store(true); }
  bool Closed() const { return closed_.load(); }

 private:
  struct Raw {
    long status = 0;
    std::string body;
  };
  CallResult<Raw> PostOnce(const Ctx& ctx, const std::string& endpoint, const std::string& path,
                           const std::string& body, bool with_token);
  CallResult<Json> CallNoRetry(const Ctx& ctx, const std::string& path, const Json& body, bool with_token);
  std::string Token();

  std::vector<std::string> endpoints_;
  std::atomic<size_t> current_{0};
  int64_t dial_timeout_seconds_ = 0;
  std::string username_;
  std::string password_;
  std::mutex token_mu_;
  std::string token_;
  std::atomic<bool> closed_{false};
};

// The kind of a gRPC status code the gateway reports (NOT_FOUND: a lease or key that is gone, and so on).
ErrorKind GrpcKind(int grpc_code);

// The server's error reply as an error: its "message" (e.g. "etcdserver: requested lease not found").
Error ServerError(long status, const std::string& body, int* grpc_code);

}  // namespace core::etcd::internal
