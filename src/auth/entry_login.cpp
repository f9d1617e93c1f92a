#include "auth/entry_login.h"

#include "auth/auth_service.h"

namespace core::auth {
namespace {

Error NoLogin() { return KindError(ErrorKind::kUnavailable, "登录服务未配置"); }

}  // namespace

Json IssuedToken::Keys() const {
  return Json{{"accessToken", access_token}, {"tokenType", token_type}, {"expiresAt", expires_at},
              {"userId", user_id},           {"isAdmin", is_admin},     {"token", Token()}};
}

AuthServiceLogin::AuthServiceLogin(std::shared_ptr<const AuthService> auth) : auth_(std::move(auth)) {}

Result<IssuedToken> AuthServiceLogin::IssueToken(const Ctx& ctx, std::string_view project,
                                                 const std::string& user_id) const {
  if (!auth_) return Fail(NoLogin());
  auto auther = auth_->ProjectAuth(ctx, project);
  if (!auther) return Fail(auther.error());
  auto info = auth_->GenerateToken(ctx, **auther, project, user_id);
  if (!info) return Fail(info.error());
  return IssuedToken{info->access_token, info->token_type, info->expires_at, info->user_id, info->is_admin};
}

Result<Json> AuthServiceLogin::Login(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                     const std::string& request_type, const entity::User& user) const {
  if (!auth_) return Fail(NoLogin());
  LoginRequest req;
  req.project_id = std::string(project);
  req.remote_addr = remote_addr;
  req.request_type = request_type;
  return auth_->Login(ctx, req, user);
}

}  // namespace core::auth
