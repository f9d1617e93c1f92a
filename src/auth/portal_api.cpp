/*
 * Exchanges a portal token from the request body for a project login. The handler has the Auther
 * resolve the token to a user, admits only the portal's token type, and then calls the portal
 * service with project, client address and user id. Each failing step answers its error and
 * returns, so the service is reached only after the token check. The token in the result is also
 * copied into the reply header.
 */
#include "auth/portal_api.h"

#include "auth/org_common.h"
#include "frame/http/reply.h"

namespace core::auth {

PortalAPI::PortalAPI(std::shared_ptr<const PortalService> service, std::shared_ptr<const Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

void PortalAPI::GetProjectTokenFromSpm(http::Context& c) {
  Json body;
  if (auto st = http::ParseObject(c, body); !st) return http::ResError(c, st.error());
  auto token = body.find("portalToken");
  // An absent or null portalToken goes on as an empty string for ParseUserID to judge; a number,
  // list or object is refused here as a body error.
  if (token != body.end() && !token->is_string() && !token->is_null()) {
    return http::ResError(c, http::BodyError("json: cannot unmarshal portalToken into string"));
  }
  const std::string portal_token = token != body.end() && token->is_string() ? token->get<std::string>() : "";
  const std::string project = http::GetProjectName(c);
  if (!auther_) return http::ResError(c, errs::InternalServer());
  auto user = auther_->ParseUserID(c.ctx(), portal_token);
  if (!user) return http::ResError(c, user.error());
  // Only the portal's own tokens sign on: a project token (of this or another project) is no portal login.
  if (user->custom.token_type != kTokenTypeSpm) return http::ResError(c, errs::InvalidToken());
  auto result = service_->GetProjectTokenFromSpm(c.ctx(), project, RemoteAddress(c), user->user_id);
  if (!result) return http::ResError(c, result.error());
  c.SetHeader("Token", result->is_object() ? result->value("token", "") : std::string());
  http::ResJSON(c, 200, *result);
}

}  // namespace core::auth
