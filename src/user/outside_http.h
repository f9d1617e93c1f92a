// Requests to the outside HTTPS services of the user bindings (DingTalk, WeChat Work, the WeChat official account).
// Every request goes over HTTPS with the server certificate and host name verified, follows no redirect, carries a
// time limit of its own (never longer than the caller's deadline) and refuses an answer larger than its limit.
// Failures never carry the URL: its query holds application secrets and access tokens.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entity/setting.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::redis {
class Client;
}
namespace core::settings {
class SettingStore;
}

namespace core::user {

inline constexpr std::chrono::milliseconds kOutsideTimeout{10000};

struct OutsideHttpOptions {
  // A PEM bundle trusted in place of the system's certificates; empty: the system's.
  std::string ca_file;
  // The limit of one request; zero or less: kOutsideTimeout.
  std::chrono::milliseconds timeout{0};
  // An answer body larger than this fails the request (the answers are a few kilobytes).
  size_t max_body = 4u << 20;
};

struct OutsideReply {
  long status = 0;
  std::string body;
};

class OutsideHttp {
 public:
  explicit OutsideHttp(OutsideHttpOptions options = {});

  // One request to `base` (scheme, host and port) + `path` with the query pairs URL-encoded. A POST with a body
  // sends it with `content_type`. Failures: kDeadline when the time limit passed, kCancelled when the caller gave
  // up, kConnection when the service could not be reached or its certificate was refused, kTooLarge for a runaway
  // answer; the text names `service` and the cause, never the URL.
  Result<OutsideReply> Send(const Ctx& ctx, std::string_view service, const std::string& method,
                            const std::string& base, const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& query, const std::string& body = {},
                            const std::string& content_type = {}) const;

  // The URL-encoding of a query value: every byte but letters, digits and "-_.~" percent-encoded.
  static std::string Escape(std::string_view s);

 private:
  OutsideHttpOptions options_;
};

// The project's typed settings: the first settings row, or an empty document when the project has none. Read and
// conversion failures are returned unchanged.
Result<entity::SettingSchema> ProjectSettings(const Ctx& ctx, const settings::SettingStore* store,
                                              std::string_view project);

// Stores an access token under `key` for `seconds`. The write runs under a context of its own: a caller that gives
// up after the outside service issued the token must not leave it unstored.
Status StoreAccessToken(const Ctx& ctx, redis::Client* redis, const std::string& key, const std::string& token,
                        std::chrono::seconds life);

}  // namespace core::user
