// Stand-in for the Sms handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class SmsApi {
 public:
  void GetTemplate(http::Context& c) { AnswerNotBuilt(c, "SmsAPI.GetTemplate"); }
};

}  // namespace core::router::pending
