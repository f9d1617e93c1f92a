// Stand-in for the APIPermission handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class APIPermissionApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "APIPermissionAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "APIPermissionAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "APIPermissionAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "APIPermissionAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "APIPermissionAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "APIPermissionAPI.Delete"); }
};

}  // namespace core::router::pending
