// POST /core/auth/share/:id and /core/auth/shareDashboard/:id: the share links. Both verify the caller's token and
// answer the share user's token (also in the header "Token"; empty when no share user was asked for).
#pragma once

#include <memory>

#include "auth/share_service.h"
#include "frame/auth/auther.h"
#include "frame/http/context.h"

namespace core::auth {

class ShareAPI {
 public:
  ShareAPI(std::shared_ptr<const ShareService> service, std::shared_ptr<const Auther> auther);

  void ShareByID(http::Context& c);
  void ShareDashboardByID(http::Context& c);

 private:
  std::shared_ptr<const ShareService> service_;
  std::shared_ptr<const Auther> auther_;
};

}  // namespace core::auth
