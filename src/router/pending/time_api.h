// Stand-in for the Time handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class TimeApi {
 public:
  void GetTime(http::Context& c) { AnswerNotBuilt(c, "TimeAPI.GetTime"); }
  void RealTime(http::Context& c) { AnswerNotBuilt(c, "TimeAPI.RealTime"); }
};

}  // namespace core::router::pending
