// Stand-in for the WeChat handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class WeChatApi {
 public:
  void ProcessEvent(http::Context& c) { AnswerNotBuilt(c, "WeChatAPI.ProcessEvent"); }
  void ProcessSignature(http::Context& c) { AnswerNotBuilt(c, "WeChatAPI.ProcessSignature"); }
  void GenerateQRCodeWithUserID(http::Context& c) { AnswerNotBuilt(c, "WeChatAPI.GenerateQRCodeWithUserID"); }
  void GetTemplate(http::Context& c) { AnswerNotBuilt(c, "WeChatAPI.GetTemplate"); }
};

}  // namespace core::router::pending
