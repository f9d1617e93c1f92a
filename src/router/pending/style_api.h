// Stand-in for the Style handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class StyleApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "StyleAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "StyleAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "StyleAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "StyleAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "StyleAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "StyleAPI.Delete"); }
};

}  // namespace core::router::pending
