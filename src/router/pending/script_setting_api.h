// Stand-in for the ScriptSetting handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class ScriptSettingApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "ScriptSettingAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "ScriptSettingAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "ScriptSettingAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "ScriptSettingAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "ScriptSettingAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "ScriptSettingAPI.Delete"); }
};

}  // namespace core::router::pending
