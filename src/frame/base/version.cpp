#include "frame/base/version.h"

#ifndef CORE_VERSION
#define CORE_VERSION "dev"
#endif

namespace core {

std::string_view Version() { return CORE_VERSION; }

}  // namespace core
