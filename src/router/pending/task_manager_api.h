// Stand-in for the TaskManager handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class TaskManagerApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "TaskManagerAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "TaskManagerAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "TaskManagerAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "TaskManagerAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "TaskManagerAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "TaskManagerAPI.Delete"); }
};

}  // namespace core::router::pending
