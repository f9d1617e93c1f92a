// Stand-in for the Theme handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class ThemeApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "ThemeAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "ThemeAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "ThemeAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "ThemeAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "ThemeAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "ThemeAPI.Delete"); }
};

}  // namespace core::router::pending
