// The token check of the endpoints that must not serve anonymous callers. The token middleware lets a request
// without a token through (the handlers decide), so these handlers ask for one themselves.
#pragma once

#include "frame/auth/auther.h"
#include "frame/http/context.h"

namespace core::endpoints {

// The caller behind the request's token: 401 "未找到令牌" when there is none, the authenticator's error when it is
// not valid.
Result<auth::TokenUser> RequireToken(const http::Context& c, const auth::Auther& auther);

}  // namespace core::endpoints
