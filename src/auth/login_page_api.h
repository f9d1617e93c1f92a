// GET /core/auth/login/dashboard, /core/auth/tag and /core/auth/i18n: read-only data the front end needs before or
// around a login. None of them reads a token.
#pragma once

#include <memory>

#include "auth/login_page_service.h"
#include "frame/http/context.h"

namespace core::auth {

class LoginPageAPI {
 public:
  explicit LoginPageAPI(std::shared_ptr<const LoginPageService> service);

  void LoginDashboard(http::Context& c);
  void GetModelNodeTagSum(http::Context& c);
  void GetI18NTemplate(http::Context& c);

 private:
  std::shared_ptr<const LoginPageService> service_;
};

}  // namespace core::auth
