// The build version, fixed when the program is built (one source file carries it, so a new version rebuilds one file).
#pragma once

#include <string_view>

namespace core {

std::string_view Version();

}  // namespace core
