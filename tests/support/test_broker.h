// The MQTT broker of the test services (scripts/services.sh), for the tests that need real delivery.
#pragma once

#include <cstdlib>
#include <string>

#include "frame/config/config.h"

namespace core::testing {

// The broker's settings with the client-id prefix; no host or port where the environment names none.
inline config::MQConf TestMqttConf(const std::string& client_prefix) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
  config::MQConf conf;
  conf.MQType = "MQTT";
  conf.MQTT.Host = env("CORE_TEST_MQTT_HOST");
  conf.MQTT.Port = std::atoll(env("CORE_TEST_MQTT_PORT").c_str());
  conf.MQTT.ClientIdPrefix = client_prefix;
  return conf;
}

}  // namespace core::testing
