// Stand-in for the Role handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class RoleApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "RoleAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "RoleAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "RoleAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "RoleAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "RoleAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "RoleAPI.Delete"); }
  void AdminRoleCheck(http::Context& c) { AnswerNotBuilt(c, "RoleAPI.AdminRoleCheck"); }
};

}  // namespace core::router::pending
