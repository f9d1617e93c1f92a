// The HTTP handlers of the "/core/dashboard" group: each reads the project, the caller and the request, calls one
// operation of the dashboard service and answers through the shared reply helpers.
#pragma once

#include <memory>

#include "frame/http/context.h"

namespace core::auth {
class Auther;
}

namespace core::dashboard {

class DashboardService;

class DashboardAPI {
 public:
  DashboardAPI(std::shared_ptr<const DashboardService> service, std::shared_ptr<const auth::Auther> auther);

  void Create(http::Context& c) const;
  void Update(http::Context& c) const;
  void Replace(http::Context& c) const;

 private:
  std::shared_ptr<const DashboardService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::dashboard
