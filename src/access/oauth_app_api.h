// The OAuth client applications under "/core/oauthApp".
#pragma once

#include "access/oauth_app_service.h"
#include "access/resource_api.h"

namespace core::access {
using OauthAppAPI = ResourceAPI<OauthAppService>;
}  // namespace core::access
