// The HTTP handlers of the "/core/dashboard" group: each reads the project, the caller and the request, calls one
// operation of the dashboard service and answers through the shared reply helpers.
#pragma once

#include <memory>
#include <string>

#include "frame/base/error.h"

#include "frame/http/context.h"

namespace core::auth {
class Auther;
}

namespace core::dashboard {

class DashboardService;

// The body of an online import: the archive's address (required), an id that is accepted and not used, and the
// archive's password.
struct OnlineInstallURL {
  std::string url;
  std::string id;
  std::string password;
  [[nodiscard]] Status Validate() const;
};
// Reads the body (unknown keys ignored, missing keys empty); a key of another type fails.
[[nodiscard]] Status FromJson(const Json& doc, OnlineInstallURL& out);

class DashboardAPI {
 public:
  DashboardAPI(std::shared_ptr<const DashboardService> service, std::shared_ptr<const auth::Auther> auther);

  void Query(http::Context& c) const;
  void Get(http::Context& c) const;
  void Create(http::Context& c) const;
  void Update(http::Context& c) const;
  void Replace(http::Context& c) const;
  void Delete(http::Context& c) const;
  void CopyAndUpdateByID(http::Context& c) const;
  void Export(http::Context& c) const;
  void OfflineImport(http::Context& c) const;
  void OnlineImport(http::Context& c) const;

 private:
  std::shared_ptr<const DashboardService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::dashboard
