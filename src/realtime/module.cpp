#include "realtime/module.h"

namespace core::realtime {

Result<std::unique_ptr<Module>> Module::New(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq,
                                            std::shared_ptr<Clock> clock, WebsocketOptions options) {
  auto ws = Websocket::New(std::move(db), std::move(mq), std::move(clock), std::move(options));
  if (!ws) return Fail(ws.error());
  return std::make_unique<Module>(std::move(*ws));
}

}  // namespace core::realtime
