// What the share links and the portal sign-on take from the login service: a token of the project's token life for
// a user, and the whole login of a user row. AuthServiceLogin is the implementation over the login service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "entity/user.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::auth {

class AuthService;

// An issued token as the login answers it.
struct IssuedToken {
  std::string access_token;
  std::string token_type;
  int64_t expires_at = 0;
  std::string user_id;
  bool is_admin = false;

  // "<tokenType> <accessToken>".
  std::string Token() const { return token_type + " " + access_token; }
  // {"accessToken", "tokenType", "expiresAt", "userId", "isAdmin", "token"}.
  Json Keys() const;
};

class EntryLogin {
 public:
  virtual ~EntryLogin() = default;
  // A "project" token for the user through an authenticator of the request, living the project's token life.
  virtual Result<IssuedToken> IssueToken(const Ctx& ctx, std::string_view project, const std::string& user_id) const = 0;
  // The login of the user row: the login result with its token keys, kept as the login record.
  virtual Result<Json> Login(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                             const std::string& request_type, const entity::User& user) const = 0;
};

class AuthServiceLogin final : public EntryLogin {
 public:
  explicit AuthServiceLogin(std::shared_ptr<const AuthService> auth);
  Result<IssuedToken> IssueToken(const Ctx& ctx, std::string_view project, const std::string& user_id) const override;
  Result<Json> Login(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                     const std::string& request_type, const entity::User& user) const override;

 private:
  std::shared_ptr<const AuthService> auth_;
};

}  // namespace core::auth
