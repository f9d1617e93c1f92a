#include "endpoints/token_check.h"

#include "frame/http/reply.h"

namespace core::endpoints {

Result<auth::TokenUser> RequireToken(const http::Context& c, const auth::Auther& auther) {
  std::string token = http::GetToken(c);
  if (token.empty()) return Fail(errs::NotToken());
  return auther.ParseUserID(c.ctx(), token);
}

}  // namespace core::endpoints
