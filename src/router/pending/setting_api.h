// Stand-in for the Setting handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class SettingApi {
 public:
  void Create(http::Context& c) { AnswerNotBuilt(c, "SettingAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "SettingAPI.Update"); }
  void Query(http::Context& c) { AnswerNotBuilt(c, "SettingAPI.Query"); }
  void QuerySafe(http::Context& c) { AnswerNotBuilt(c, "SettingAPI.QuerySafe"); }
};

}  // namespace core::router::pending
