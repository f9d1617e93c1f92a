// GET and PUT /core/auth/user: the caller's own login permission context, and the change of a few of his fields.
// The token step skips these paths; the handlers verify the token themselves. A project without users answers the
// read with 204 whatever the token: the front end then offers the first registration.
#pragma once

#include <memory>

#include "auth/profile_service.h"
#include "frame/auth/auther.h"
#include "frame/http/context.h"

namespace core::auth {

class ProfileAPI {
 public:
  ProfileAPI(std::shared_ptr<const ProfileService> service, std::shared_ptr<const Auther> auther);

  void GetCurrentUserInfo(http::Context& c);
  void ModifyCurrentUserInfo(http::Context& c);

 private:
  std::shared_ptr<const ProfileService> service_;
  std::shared_ptr<const Auther> auther_;
};

}  // namespace core::auth
