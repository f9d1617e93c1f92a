// The HTTP handlers of the "/core/dashboardVersion" group: each reads the project and the caller (a request without
// a valid token is refused before anything else is read), calls one operation of the version service and answers
// through the shared reply helpers.
#pragma once

#include <memory>

#include "frame/http/context.h"

namespace core::auth {
class Auther;
}

namespace core::dashboard {

class DashboardDraftService;

class DashboardDraftAPI {
 public:
  DashboardDraftAPI(std::shared_ptr<const DashboardDraftService> service, std::shared_ptr<const auth::Auther> auther);

  void Query(http::Context& c);
  void Get(http::Context& c);
  void Create(http::Context& c);
  void Update(http::Context& c);
  void Replace(http::Context& c);
  void Delete(http::Context& c);

 private:
  std::shared_ptr<const DashboardDraftService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::dashboard
