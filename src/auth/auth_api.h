// The ways into a project over HTTP: the password login and its captcha, token refresh, logout and the application
// login under "/core/auth". The login, captcha, refresh and application-login routes come before any token; the
// refresh and the logout verify the presented token themselves.
#pragma once

#include <memory>
#include <string>

#include "auth/auth_service.h"
#include "frame/auth/auther.h"
#include "frame/http/context.h"

namespace core::auth {

class AuthAPI {
 public:
  AuthAPI(std::shared_ptr<const AuthService> service, std::shared_ptr<const Auther> auther);

  void Login(http::Context& c);
  void GenerateCaptcha(http::Context& c);
  void RefreshToken(http::Context& c);
  void Logout(http::Context& c);
  void GetAppToken(http::Context& c);

 private:
  std::shared_ptr<const AuthService> service_;
  std::shared_ptr<const Auther> auther_;
};

}  // namespace core::auth
