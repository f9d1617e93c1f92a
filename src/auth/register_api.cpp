/*
 * Parses the administrator form, has the register service set up the project, and answers the
 * login record with its token in the header; the raw body goes along because the service echoes
 * some of its keys as sent.
 */
#include "auth/register_api.h"

#include "auth/org_common.h"
#include "frame/http/reply.h"

namespace core::auth {

RegisterAPI::RegisterAPI(std::shared_ptr<const RegisterService> service) : service_(std::move(service)) {}

void RegisterAPI::RegisterAdmin(http::Context& c) {
  Json body;
  if (auto st = http::ParseObject(c, body); !st) return http::ResError(c, st.error());
  entity::UserSchema form;
  if (auto st = form.FromJson(body); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  auto done = service_->RegisterAdmin(c.ctx(), http::GetProjectID(c), RemoteAddress(c), body, std::move(form));
  if (!done) return http::ResError(c, done.error());
  c.SetHeader("Token", done->token);
  http::ResJSON(c, 200, done->reply);
}

}  // namespace core::auth
