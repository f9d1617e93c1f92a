// The ways into a project over HTTP: the password login and its captcha, token refresh, logout and the application
// login under "/core/auth". The login, captcha, refresh and application-login routes come before any token; the
// refresh and the logout verify the presented token themselves.
#pragma once

#include <memory>
#include <string>

#include "auth/auth_service.h"
#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "user/caller_view.h"

namespace core::auth {

class AuthAPI {
 public:
  // `callers` and `root_user`: who may claim the request type "service" (user/request_type.h); without a view only
  // the root user's token may.
  AuthAPI(std::shared_ptr<const AuthService> service, std::shared_ptr<const Auther> auther,
          std::shared_ptr<const user::CallerView> callers = nullptr, std::string root_user = {});

  void Login(http::Context& c);
  void GenerateCaptcha(http::Context& c);
  void RefreshToken(http::Context& c);
  void Logout(http::Context& c);
  void GetAppToken(http::Context& c);

 private:
  // What a login reads from its request, its request type as it counts for the caller of the request's token.
  LoginRequest RequestOf(http::Context& c) const;

  std::shared_ptr<const AuthService> service_;
  std::shared_ptr<const Auther> auther_;
  std::shared_ptr<const user::CallerView> callers_;
  std::string root_user_;
};

}  // namespace core::auth
