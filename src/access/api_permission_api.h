// The records of refused API calls under "/core/apipermission".
#pragma once

#include "access/api_permission_service.h"
#include "access/resource_api.h"

namespace core::access {
using APIPermissionAPI = ResourceAPI<APIPermissionService>;
}  // namespace core::access
