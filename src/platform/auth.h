// Access tokens of the service itself: fetched with the configured key pair, kept until they expire, and attached
// to every platform call by the per-call credential (gRPC) and the HTTP token middleware.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "frame/base/clock.h"
#include "frame/base/error.h"
#include "platform/config.h"
#include "platform/metadata.h"
#include "platform/rest.h"

namespace core::platform {
class SpmHolder;
class CoreHolder;
}  // namespace core::platform

namespace core::platform::auth {

inline constexpr std::string_view kKeyTypeTenant = "tenant";
inline constexpr std::string_view kKeyTypeProject = "project";

// The methods that never carry the service's token: fetching one must not need one.
inline constexpr std::string_view kSpmGetTokenMethod = "/spm.UserService/GetToken";
inline constexpr std::string_view kCoreGetTokenMethod = "/core.AppService/GetToken";
inline constexpr std::string_view kHealthWatchMethod = "/grpc.health.v1.Health/Watch";

struct Token {
  std::string token_type;
  int64_t expires_at = 0;  // seconds since the Unix epoch
  std::string access_token;
};

// The token object of a token reply: {"tokenType","expiresAt","accessToken"} (keys without regard to case).
Result<Token> ParseToken(std::string_view json);

// The auth client: one token, fetched under one exclusive lock that is held for the whole fetch.
class Client {
 public:
  // `clock` (the process's one clock) tells whether the held token is still valid.
  Client(Config cfg, std::shared_ptr<core::Clock> clock);
  // The holders through which tokens are fetched ("tenant": project management, "project": the core).
  void SetClient(SpmHolder* spm_client, CoreHolder* core_client);
  // The held token while now < its expiresAt, else a freshly fetched one. A failed fetch keeps the held token.
  Result<std::string> Token();

 private:
  Result<auth::Token> Fetch();

  std::mutex lock_;
  bool has_token_ = false;
  auth::Token auth_token_;
  Config cfg_;
  SpmHolder* spm_client_ = nullptr;
  CoreHolder* core_client_ = nullptr;
  std::shared_ptr<core::Clock> clock_;
};

using GetAuthClient = std::function<Client*()>;

// The per-call credential and the HTTP token middleware over the auth client.
class CustomCredential {
 public:
  explicit CustomCredential(GetAuthClient f) : f_(std::move(f)) {}

  // What to add to one gRPC call's metadata: nothing for the token methods and for a call that carries its own
  // non-empty "authorization"; else "Authorization" with the bare token. An empty method is "客户端上下文错误".
  Result<MetadataMap> GetRequestMetadata(std::string_view method,
                                         const std::multimap<std::string, std::string>& outgoing) const;
  bool RequireTransportSecurity() const { return false; }
  // Copies the call's ReqHeader onto the request, sets "Request-Type: service" and, unless the request has a
  // non-empty "Authorization", "Authorization: Bearer <token>".
  HttpMiddleware HttpToken() const;

 private:
  GetAuthClient f_;
};

}  // namespace core::platform::auth
