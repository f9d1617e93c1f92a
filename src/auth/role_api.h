// The roles under "/core/role" for the web front end. Every handler verifies the caller's token before it calls
// the service.
#pragma once

#include <memory>

#include "auth/role_service.h"
#include "frame/auth/auther.h"
#include "frame/http/context.h"

namespace core::auth {

class RoleAPI {
 public:
  RoleAPI(std::shared_ptr<const RoleService> service, std::shared_ptr<const Auther> auther);

  void Query(http::Context& c);
  void Get(http::Context& c);
  void Create(http::Context& c);
  void Update(http::Context& c);
  void Replace(http::Context& c);
  void Delete(http::Context& c);
  void AdminRoleCheck(http::Context& c);

 private:
  // The caller's user id; answers the refusal and gives nothing when the token does not verify.
  std::optional<std::string> Caller(http::Context& c) const;

  std::shared_ptr<const RoleService> service_;
  std::shared_ptr<const Auther> auther_;
};

// The body of a role write: the form, and whether it named a member list. Dotted keys ("dashboard.id") are set at
// their nested place first when `nested` (the partial update).
Result<RoleDoc> ReadRoleDoc(http::Context& c, bool nested);

}  // namespace core::auth
