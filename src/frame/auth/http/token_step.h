// The token middleware as a step of the HTTP chain (the application's extra middleware).
#pragma once

#include <memory>

#include "frame/auth/token_middleware.h"
#include "frame/http/context.h"

namespace core::auth {

// Skip-listed requests and requests without a token go on unchecked; a refused token is answered with the error
// reply and the chain stops; an exchanged "spm" token replaces "Authorization" for every later step. The verified
// caller is kept in the request context (frame/auth/http/caller.h), so the handlers' readers ask Redis no more.
http::Handler HttpTokenMiddleware(std::shared_ptr<const TokenMiddleware> middleware);

}  // namespace core::auth
