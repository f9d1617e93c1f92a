#include "realtime/websocket_api.h"

#include "frame/http/context.h"
#include "frame/http/reply.h"

namespace core::realtime {

void WebsocketAPI::ReceiveDataWs(http::Context& c) {
  // Only the URL counts: the request header "x-request-project" is not consulted by this endpoint.
  OpenRequest req;
  req.type = c.Param("type");
  req.token = c.Query("token");
  req.project = c.Query("x-request-project");
  req.query = c.Query("query");
  auto ws = c.UpgradeWebSocket();
  if (!ws) return http::ResError(c, ws.error());
  Session::Open(env_, std::move(*ws), std::move(req), c.ctx());
}

}  // namespace core::realtime
