// Stand-in for the ResourceType handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class ResourceTypeApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "ResourceTypeAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "ResourceTypeAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "ResourceTypeAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "ResourceTypeAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "ResourceTypeAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "ResourceTypeAPI.Delete"); }
};

}  // namespace core::router::pending
