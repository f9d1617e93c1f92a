// The verified caller of an HTTP request. The token step verifies a presented token once (one parse, one revocation
// lookup) and keeps the caller in the request context; the readers below take it from there, so no handler parses
// the token again. On a request the token step does not look at (its skip lists), the first reader verifies the
// token and keeps the caller for the later ones.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "frame/http/route_table.h"

namespace core::auth {

// The caller of one request: the token's claims and the token text they were read from.
struct VerifiedCaller {
  TokenUser user;
  std::string token;
};

// The caller kept for the request's current token (GetToken); nullptr when none was verified.
const VerifiedCaller* FindCaller(const http::Context& c);
// Keeps the caller of `token`; the request's Ctx gets the token text.
void KeepCaller(http::Context& c, TokenUser user, std::string token);

// The root user of the token step, kept for the readers of a request the step skipped (CheckTokenProject needs it).
void KeepRootUser(http::Context& c, const std::string& root_user);

// The caller behind the request's token, as the authenticator's `ParseUserID` gives it: the kept caller, else the
// token verified now, held to the request's project by CheckTokenProject (401, 100010005), and kept. No token gives
// the authenticator's refusal of an empty token (401, 100010002).
Result<TokenUser> ParseUserID(http::Context& c, const Auther& auther);

// The refusal of a request without a token on a route that needs one: 401, 100010002, "未找到令牌".
const Error& MissingTokenError();

// The same for the handlers that must not serve anonymous callers: no token gives MissingTokenError.
Result<TokenUser> RequireToken(http::Context& c, const Auther& auther);

// The per-route check of the token rules: a kRequired route answers MissingTokenError to a request without a token
// before its handler runs (and verifies a token that the token step skipped); the other rules pass. The same rules
// and the route's right are decided on a request's head, before its body, by the rights guard (app/rights_guard.h).
http::RouteGuard TokenRuleGuard(std::shared_ptr<const Auther> auther);

}  // namespace core::auth
