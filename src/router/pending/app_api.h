// Stand-in for the App handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class AppApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "AppAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "AppAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "AppAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "AppAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "AppAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "AppAPI.Delete"); }
};

}  // namespace core::router::pending
