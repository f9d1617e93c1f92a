// Real-time push: the subscriber registries and the broker consumers that feed them. The websocket sessions that
// register their queues come later; the registries are handed to them from here.
#pragma once

#include <memory>

#include "frame/base/module.h"
#include "realtime/websocket_service.h"

namespace core::realtime {

class Module final : public core::Module {
 public:
  explicit Module(std::shared_ptr<Websocket> websocket) : websocket_(std::move(websocket)) {}
  // Subscribes the consumers at once: a broker that refuses a subscription stops the start.
  static Result<std::unique_ptr<Module>> New(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq,
                                             std::shared_ptr<Clock> clock, WebsocketOptions options);

  std::string_view Name() const override { return "realtime"; }
  const std::shared_ptr<Websocket>& websocket() const { return websocket_; }

 private:
  std::shared_ptr<Websocket> websocket_;
};

}  // namespace core::realtime
