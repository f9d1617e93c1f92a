// The departments under "/core/department" for the web front end. Every handler verifies the caller's token before
// it calls the service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/dept_service.h"
#include "frame/auth/auther.h"
#include "frame/http/context.h"

namespace core::auth {

class DeptAPI {
 public:
  DeptAPI(std::shared_ptr<const DeptService> service, std::shared_ptr<const Auther> auther);

  void Query(http::Context& c);
  void Get(http::Context& c);
  void Create(http::Context& c);
  // PATCH of "change/<old id>" gives a department a new id; PATCH of "<id>" updates it.
  void GetHandler(http::Context& c);
  void Replace(http::Context& c);
  // The header "Request-ChangeNode" names the new parent of the children.
  void Delete(http::Context& c);
  // The body: a JSON list of department ids.
  void RecursionFindDept(http::Context& c);

 private:
  void Update(http::Context& c, const std::string& wildcard);
  void Change(http::Context& c, const std::string& wildcard);
  std::optional<std::string> Caller(http::Context& c) const;

  std::shared_ptr<const DeptService> service_;
  std::shared_ptr<const Auther> auther_;
};

}  // namespace core::auth
