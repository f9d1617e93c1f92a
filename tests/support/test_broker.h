// The MQTT broker of the test services (scripts/services.sh), for the tests that need real delivery.
#pragma once

#include <cstdlib>
#include <string>

#include "frame/config/config.h"
#include "support/process.h"

namespace core::testing {

// The broker's settings with the client-id prefix; no host or port where the environment names none.
inline config::MQConf TestMqttConf(const std::string& client_prefix) {
  config::MQConf conf;
  conf.MQType = "MQTT";
  conf.MQTT.Host = Env("CORE_TEST_MQTT_HOST");
  conf.MQTT.Port = std::atoll(Env("CORE_TEST_MQTT_PORT").c_str());
  conf.MQTT.ClientIdPrefix = client_prefix;
  return conf;
}

}  // namespace core::testing
