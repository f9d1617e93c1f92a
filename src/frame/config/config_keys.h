// The list of every configuration key, for the documentation and its check. Apart from config.h, which nearly
// every unit includes.
#pragma once

#include <string>
#include <vector>

namespace core::config {

// Every key the loader reads, as dotted paths in record order ("App.Redis.Addrs"). A list of sections is written
// "App.Endpoints[].Host", a map of sections "App.API.services.<name>.metadata"; a map of texts is one key.
std::vector<std::string> Keys();

}  // namespace core::config
