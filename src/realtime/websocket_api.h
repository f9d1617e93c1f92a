// GET /core/ws/:type: takes the upgrade over and opens a session on it. The route skips the HTTP token step: the
// session checks the URL's token itself, against the URL's project.
#pragma once

#include <memory>

#include "realtime/session.h"

namespace core::http {
class Context;
}

namespace core::realtime {

class WebsocketAPI {
 public:
  explicit WebsocketAPI(std::shared_ptr<const SessionEnv> env) : env_(std::move(env)) {}

  void ReceiveDataWs(http::Context& c);

  const SessionEnv& env() const { return *env_; }

 private:
  std::shared_ptr<const SessionEnv> env_;
};

}  // namespace core::realtime
