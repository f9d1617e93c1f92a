/*
 * Turns the shared token check into a chain step: a refusal ends the chain, otherwise the header
 * and caller are set before the next step runs.
 */
#include "frame/auth/http/token_step.h"

#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"

namespace core::auth {

http::Handler HttpTokenMiddleware(std::shared_ptr<const TokenMiddleware> middleware) {
  return [m = std::move(middleware)](http::Context& c) {
    KeepRootUser(c, m->RootUser());
    if (m->SkipHttp(c.Path())) {
      c.Next();
      return;
    }
    auto out = m->CheckHttp(c.ctx(), c.Path(), http::GetProjectID(c), http::GetToken(c));
    if (out.refused) {
      http::ResError(c, out.error);
      return;
    }
    if (out.authorization) c.SetRequestHeader("Authorization", *out.authorization);
    // The token is read again, after any header replacement above.
    if (out.caller) KeepCaller(c, std::move(*out.caller), http::GetToken(c));
    c.Next();
  };
}

}  // namespace core::auth
