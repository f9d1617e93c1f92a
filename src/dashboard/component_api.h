// The HTTP handlers of the "/core/component" group: each resolves its caller from the token, reads the request,
// calls one operation of the component service and answers through the shared reply helpers. The changes and the
// deletion first check that the caller owns the component.
#pragma once

#include <memory>
#include <string>

#include "frame/base/error.h"
#include "frame/http/context.h"

namespace core::auth {
class Auther;
}

namespace core::dashboard {

class ComponentService;

class ComponentAPI {
 public:
  ComponentAPI(std::shared_ptr<const ComponentService> service, std::shared_ptr<const auth::Auther> auther);

  void Query(http::Context& c) const;
  void Get(http::Context& c) const;
  void Create(http::Context& c) const;
  void Update(http::Context& c) const;
  void Replace(http::Context& c) const;
  void Delete(http::Context& c) const;
  void Export(http::Context& c) const;
  void SaveByData(http::Context& c) const;
  void OfflineImport(http::Context& c) const;
  void OnlineImport(http::Context& c) const;

 private:
  // The caller's user id, once the component of the path id is found among his own; 100030002 otherwise.
  Result<std::string> Owner(http::Context& c, const std::string& project) const;

  std::shared_ptr<const ComponentService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::dashboard
