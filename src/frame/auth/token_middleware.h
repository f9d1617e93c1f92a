// The token checks at the edge of the process, one for HTTP and one for gRPC, with their skip lists. Both exchange a
// platform token of type "spm" for a project token of the request's project and the root user, so the handlers
// behind them only ever meet tokens that this system issued. Transport-free: the HTTP step (frame/auth/http) and the
// gRPC caller-check slot are thin glue over these functions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/auth/auther.h"
#include "frame/auth/skip.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::auth {

inline constexpr const char* kHttpProjectMismatch = "请求中项目id与认证中项目id不一致";

// The project of the service token (kept in Redis for the platform's other services, issued for the root user).
inline constexpr std::string_view kServiceTokenProject = "default";

// The one rule of a token's reach, shared by the HTTP token step, the route guard and the readers behind them, and
// the gRPC check: a token acts only in its own project, whatever its type. Only the platform's cross-project tokens
// act anywhere: "spm" tokens (exchanged at the edge for a project token of the request's project) and the service
// token (project "default", the root user, the "service" claim). Anything else in another project is refused with 401 /
// 100010005 and `message`.
bool CrossProjectToken(const TokenUser& user, std::string_view root_user);
Status CheckTokenProject(const TokenUser& user, std::string_view project, std::string_view root_user,
                         const char* message = kHttpProjectMismatch);

// Errors of the gRPC check: plain errors, received by the caller as gRPC errors.
inline constexpr const char* kGrpcNoToken = "元数据中无Token认证信息";
inline constexpr const char* kGrpcNoProject = "元数据中无项目id信息";
inline constexpr const char* kGrpcProjectMismatch = "元数据中项目id与认证中项目id不一致";
inline constexpr const char* kGrpcUnknownTokenType = "未知token类型";

// What the HTTP step does with one request.
struct HttpTokenOutcome {
  // Answer the request with `error` (through the error reply) and stop the chain.
  bool refused = false;
  Error error;
  // Replace the request's "Authorization" header with this text before the chain goes on.
  std::optional<std::string> authorization;
  // The verified caller of the request's token (of the new token after an exchange); absent without a token.
  std::optional<TokenUser> caller;
};

class TokenMiddleware {
 public:
  TokenMiddleware(std::shared_ptr<const Auther> auther, std::string root_user, std::vector<HttpSkipRule> http_skip,
                  std::vector<GrpcSkipRule> grpc_skip);

  // With the system's skip lists; fails only when a skip expression does not compile.
  static Result<std::shared_ptr<const TokenMiddleware>> New(std::shared_ptr<const Auther> auther,
                                                            std::string root_user);

  bool SkipHttp(std::string_view path) const { return SkipHandler(path, http_skip_); }
  bool SkipGrpc(std::string_view full_method) const { return SkipHandler(full_method, grpc_skip_); }

  // One HTTP request: its path, its project (GetProjectID) and its token (GetToken). A request without a token passes:
  // the handlers decide. A token that fails to parse is refused with the authenticator's error; an "spm" token is
  // exchanged; any other token of another project than the request's is refused (CheckTokenProject).
  // A token is parsed once: the outcome carries its verified caller for the readers behind the step.
  HttpTokenOutcome CheckHttp(const Ctx& ctx, std::string_view path, const std::string& project,
                             const std::string& token) const;

  // One gRPC call, in the shape of the server's caller-check slot: `ctx.metadata` holds the incoming metadata. On an
  // "spm" token the metadata is replaced by exactly "x-request-project" and "authorization" (the new token alone).
  // `ctx.user_id` names the verified caller (root after an exchange).
  Status CheckGrpc(Ctx& ctx, std::string_view full_method) const;

  const Auther& Auth() const { return *auther_; }
  const std::string& RootUser() const { return root_user_; }

 private:
  std::shared_ptr<const Auther> auther_;
  std::string root_user_;
  std::vector<HttpSkipRule> http_skip_;
  std::vector<GrpcSkipRule> grpc_skip_;
};

// A token for the log: never its text.
std::string MaskToken(std::string_view token);

}  // namespace core::auth
