// Stand-in for the Log handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class LogApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "LogAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "LogAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "LogAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "LogAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "LogAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "LogAPI.Delete"); }
  void Export(http::Context& c) { AnswerNotBuilt(c, "LogAPI.Export"); }
  void GetLogType(http::Context& c) { AnswerNotBuilt(c, "LogAPI.GetLogType"); }
};

}  // namespace core::router::pending
