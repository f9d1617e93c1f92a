// Construction of the two broker clients (used by NewMQ only).
#pragma once

#include <string>

#include "frame/config/config.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"

namespace core::mq::internal {

Result<Opened> NewMQTTClient(const config::MQTTConf& conf, std::shared_ptr<task::Pool> pool);
Result<Opened> NewRabbitClient(const config::MQConf& conf, const std::string& server_name);

// 24 lower-case hex digits: 4 bytes of seconds, 5 random bytes fixed for the process, a 3-byte counter.
std::string NewObjectId();

}  // namespace core::mq::internal
