// The safe zones under "/core/safezone".
#pragma once

#include "access/resource_api.h"
#include "access/safe_zone_service.h"

namespace core::access {
using SafeZoneAPI = ResourceAPI<SafeZoneService>;
}  // namespace core::access
