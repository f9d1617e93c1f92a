// POST /core/auth/project/token: sign-on from the platform portal with the portal's token ({"portalToken": ...}).
#pragma once

#include <memory>

#include "auth/portal_service.h"
#include "frame/auth/auther.h"
#include "frame/http/context.h"

namespace core::auth {

class PortalAPI {
 public:
  PortalAPI(std::shared_ptr<const PortalService> service, std::shared_ptr<const Auther> auther);

  void GetProjectTokenFromSpm(http::Context& c);

 private:
  std::shared_ptr<const PortalService> service_;
  std::shared_ptr<const Auther> auther_;
};

}  // namespace core::auth
