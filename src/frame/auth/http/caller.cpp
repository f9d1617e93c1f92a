#include "frame/auth/http/caller.h"

#include <any>

#include "frame/auth/token_middleware.h"
#include "frame/http/reply.h"

namespace core::auth {
namespace {

constexpr const char* kCallerKey = "core.verified_caller";
constexpr const char* kRootUserKey = "core.token_root_user";

// The root user named by the token step; empty without one, so that no token reaches across projects.
std::string RootUserOf(const http::Context& c) {
  const std::any* kept = c.Get(kRootUserKey);
  const auto* root = kept ? std::any_cast<std::string>(kept) : nullptr;
  return root ? *root : std::string();
}

}  // namespace

const Error& MissingTokenError() {
  static const Error e = NewResponse(401, kCodeTokenRefused, Json(), "未找到令牌");
  return e;
}

void KeepRootUser(http::Context& c, const std::string& root_user) { c.Set(kRootUserKey, root_user); }

const VerifiedCaller* FindCaller(const http::Context& c) {
  const std::any* kept = c.Get(kCallerKey);
  if (!kept) return nullptr;
  const auto* caller = std::any_cast<VerifiedCaller>(kept);
  // A later step may have replaced the token ("spm" exchange); a caller of another token does not count.
  if (!caller || caller->token != http::GetToken(c)) return nullptr;
  return caller;
}

void KeepCaller(http::Context& c, TokenUser user, std::string token) {
  c.ctx().token = token;
  c.Set(kCallerKey, VerifiedCaller{std::move(user), std::move(token)});
}

Result<TokenUser> ParseUserID(http::Context& c, const Auther& auther) {
  if (const auto* caller = FindCaller(c)) return caller->user;
  std::string token = http::GetToken(c);
  auto user = auther.ParseUserID(c.ctx(), token);
  if (!user) return Fail(user.error());
  // The token step did not look at this request (its skip lists): the reach of the token is decided here, by the
  // same rule.
  if (auto st = CheckTokenProject(*user, http::GetProjectID(c), RootUserOf(c)); !st) return Fail(st.error());
  KeepCaller(c, *user, std::move(token));
  return user;
}

Result<TokenUser> RequireToken(http::Context& c, const Auther& auther) {
  if (const auto* caller = FindCaller(c)) return caller->user;
  if (http::GetToken(c).empty()) return Fail(MissingTokenError());
  return ParseUserID(c, auther);
}

http::RouteGuard TokenRuleGuard(std::shared_ptr<const Auther> auther) {
  return [auther = std::move(auther)](const http::RouteRow& row, http::Handler h) -> http::Handler {
    if (row.token != http::TokenRule::kRequired) return h;
    return [auther, h = std::move(h)](http::Context& c) {
      if (auto user = RequireToken(c, *auther); !user) return http::ResError(c, user.error());
      h(c);
    };
  };
}

}  // namespace core::auth
