// The node filter: which registered instances a call may use, by their registry metadata.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame/base/ctx.h"
#include "platform/registry.h"

namespace core::platform {

// The instances kept for one call, in their order. `scheme` names the endpoint the call will use (for the log).
using NodeFilter =
    std::function<std::vector<ServiceInstance>(const Ctx&, const std::string& scheme, const std::vector<ServiceInstance>&)>;

// Keeps every instance when `md` is empty; otherwise an instance whose own metadata is not empty and whose every
// key is in `md` with a byte-equal value. The log lines name metadata keys only.
NodeFilter Metadata(std::map<std::string, std::string> md);

}  // namespace core::platform
