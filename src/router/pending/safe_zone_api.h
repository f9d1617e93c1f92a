// Stand-in for the SafeZone handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class SafeZoneApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "SafeZoneAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "SafeZoneAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "SafeZoneAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "SafeZoneAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "SafeZoneAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "SafeZoneAPI.Delete"); }
};

}  // namespace core::router::pending
