#include "frame/auth/token_middleware.h"

#include "frame/log/log.h"

namespace core::auth {
namespace {

constexpr const char* kProjectKey = "x-request-project";
constexpr const char* kAuthorizationKey = "authorization";

std::string First(const std::map<std::string, std::string>& md, const char* key) {
  auto it = md.find(key);
  return it == md.end() ? std::string() : it->second;
}

}  // namespace

std::string MaskToken(std::string_view token) {
  if (token.empty()) return std::string();
  return "******(" + std::to_string(token.size()) + ")";
}

bool CrossProjectToken(const TokenUser& user, std::string_view root_user) {
  if (user.custom.token_type == kTokenTypeSpm) return true;
  // The claims alone (project "default", root) are also those of root's own login and registration tokens, which an
  // anonymous registration of an empty "default" hands out: the service claim, minted by the service-token job only,
  // tells the platform's token apart.
  return user.custom.token_type == kTokenTypeProject && user.custom.service &&
         user.project_id == kServiceTokenProject && !root_user.empty() && user.user_id == root_user;
}

Status CheckTokenProject(const TokenUser& user, std::string_view project, std::string_view root_user,
                         const char* message) {
  if (user.project_id == project || CrossProjectToken(user, root_user)) return Ok();
  return Fail(NewResponse(401, kCodeTokenProjectMismatch, Json(), message));
}

TokenMiddleware::TokenMiddleware(std::shared_ptr<const Auther> auther, std::string root_user,
                                 std::vector<HttpSkipRule> http_skip, std::vector<GrpcSkipRule> grpc_skip)
    : auther_(std::move(auther)),
      root_user_(std::move(root_user)),
      http_skip_(std::move(http_skip)),
      grpc_skip_(std::move(grpc_skip)) {}

Result<std::shared_ptr<const TokenMiddleware>> TokenMiddleware::New(std::shared_ptr<const Auther> auther,
                                                                    std::string root_user) {
  if (!auther) return Fail(Errorf("令牌中间件需要认证器"));
  auto http_rules = DefaultHttpSkipRules();
  if (!http_rules) return Fail(http_rules.error());
  return std::make_shared<const TokenMiddleware>(std::move(auther), std::move(root_user), std::move(*http_rules),
                                                 DefaultGrpcSkipRules());
}

HttpTokenOutcome TokenMiddleware::CheckHttp(const Ctx& ctx, std::string_view path, const std::string& project,
                                            const std::string& token) const {
  HttpTokenOutcome out;
  if (SkipHttp(path) || token.empty()) return out;
  auto user = auther_->ParseUserID(ctx, token);
  if (!user) {
    out.refused = true;
    out.error = user.error();
    return out;
  }
  if (user->custom.token_type == kTokenTypeSpm) {
    auto issued = auther_->GenerateToken(ctx, Custom{std::string(kTokenTypeProject)}, project, root_user_);
    if (!issued) {
      out.refused = true;
      out.error = issued.error();
      return out;
    }
    out.authorization = issued->GetTokenType() + " " + issued->GetAccessToken();
    // The claims of the token just issued are known: the readers need not parse it.
    out.caller = TokenUser{Custom{std::string(kTokenTypeProject)}, project, root_user_};
    return out;
  }
  if (auto st = CheckTokenProject(*user, project, root_user_); !st) {
    out.refused = true;
    out.error = st.error();
    return out;
  }
  out.caller = std::move(*user);
  return out;
}

Status TokenMiddleware::CheckGrpc(Ctx& ctx, std::string_view full_method) const {
  if (SkipGrpc(full_method)) return Ok();
  const std::string token = First(ctx.metadata, kAuthorizationKey);
  const std::string project = First(ctx.metadata, kProjectKey);
  if (token.empty()) return Fail(Errorf(kGrpcNoToken));
  log::WithContext(ctx).Debug("收到项目id: {} token: {}", project, MaskToken(token));
  auto user = auther_->ParseUserID(ctx, token);
  if (!user) return Fail(user.error());
  if (user->custom.token_type == kTokenTypeSpm) {
    auto issued = auther_->GenerateToken(ctx, Custom{std::string(kTokenTypeProject)}, project, root_user_);
    if (!issued) return Fail(issued.error());
    // The rest of the chain sees the new project token and nothing else of what the caller sent.
    ctx.metadata = {{kProjectKey, project}, {kAuthorizationKey, issued->GetAccessToken()}};
    ctx.project_id = project;
    ctx.token = issued->GetAccessToken();
    ctx.user_id = root_user_;
    return Ok();
  }
  if (project.empty()) return Fail(Errorf(kGrpcNoProject));
  // The project first, whatever the type: a token of another project is refused as such.
  if (auto st = CheckTokenProject(*user, project, root_user_, kGrpcProjectMismatch); !st) return st;
  if (user->custom.token_type != kTokenTypeProject) return Fail(Errorf(kGrpcUnknownTokenType));
  // The verified caller, for the rights check and the log.
  ctx.user_id = user->user_id;
  return Ok();
}

}  // namespace core::auth
