// Stand-in for the Websocket handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class WebsocketApi {
 public:
  void ReceiveDataWs(http::Context& c) { AnswerNotBuilt(c, "WebsocketAPI.ReceiveDataWs"); }
};

}  // namespace core::router::pending
