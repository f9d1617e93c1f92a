// POST /core/register/admin: the first registration of a project. No token is read: the project has no user yet.
#pragma once

#include <memory>

#include "auth/register_service.h"
#include "frame/http/context.h"

namespace core::auth {

class RegisterAPI {
 public:
  explicit RegisterAPI(std::shared_ptr<const RegisterService> service);

  // Body: the administrator as a user form. Answers the login record and the header "Token".
  void RegisterAdmin(http::Context& c);

 private:
  std::shared_ptr<const RegisterService> service_;
};

}  // namespace core::auth
