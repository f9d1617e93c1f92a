// Stand-in for the User handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

// Each operation passes its own name to AnswerNotBuilt, so the answers differ by operation. The
// route table binds these methods by name, which makes a rename here a change in router.cpp too.
class UserApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "UserAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "UserAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "UserAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "UserAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "UserAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "UserAPI.Delete"); }
  void UpdateCurrentUserPassword(http::Context& c) { AnswerNotBuilt(c, "UserAPI.UpdateCurrentUserPassword"); }
  void CheckUser(http::Context& c) { AnswerNotBuilt(c, "UserAPI.CheckUser"); }
  // Bound to POST /core/register/admin, while the other operations of this class sit under
  // /core/user.
  void RegisterAdmin(http::Context& c) { AnswerNotBuilt(c, "UserAPI.RegisterAdmin"); }
};

}  // namespace core::router::pending
