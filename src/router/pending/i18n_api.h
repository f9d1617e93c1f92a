// Stand-in for the I18N handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class I18NApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "I18NAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "I18NAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "I18NAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "I18NAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "I18NAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "I18NAPI.Delete"); }
};

}  // namespace core::router::pending
