// The task pool and the broker client that the backup test programs share across their cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "entity/helpers/store_fixture.h"
#include "frame/config/config.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"

namespace core::backup {

inline std::shared_ptr<task::Pool> SharedPool() {
  static auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 4});
  return pool;
}

// One broker client for the whole program, on the shared Mosquitto. A subscription's messages are handled in
// arrival order: the cases compare the order of announcements, and without it two deliveries may be handled side
// by side on the task pool and seen in either order.
inline std::shared_ptr<mq::MQ> SharedMQ() {
  static std::shared_ptr<mq::MQ> client = [] {
    config::MQConf c;
    c.MQType = "MQTT";
    c.MQTT.Host = core::testing::Env("CORE_TEST_MQTT_HOST");
    c.MQTT.Port = std::atoll(core::testing::Env("CORE_TEST_MQTT_PORT").c_str());
    c.MQTT.ClientIdPrefix = core::testing::RandomName("bk-test-");
    c.MQTT.Order = true;
    auto opened = mq::NewMQ(c, "core-test", SharedPool());
    if (!opened) {
      ADD_FAILURE() << "broker: " << opened.error().Text();
      return std::shared_ptr<mq::MQ>();
    }
    return opened->mq;
  }();
  return client;
}

}  // namespace core::backup
