// Stand-in for the TreeStruct handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class TreeStructApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "TreeStructAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "TreeStructAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "TreeStructAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "TreeStructAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "TreeStructAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "TreeStructAPI.Delete"); }
};

}  // namespace core::router::pending
