#include "auth/login_page_api.h"

#include "frame/http/reply.h"

namespace core::auth {

LoginPageAPI::LoginPageAPI(std::shared_ptr<const LoginPageService> service) : service_(std::move(service)) {}

void LoginPageAPI::LoginDashboard(http::Context& c) {
  auto out = service_->LoginDashboard(c.ctx(), http::GetProjectID(c));
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, *out);
}

void LoginPageAPI::GetModelNodeTagSum(http::Context& c) {
  auto out = service_->GetModelNodeTagSum(c.ctx(), http::GetProjectID(c));
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, *out);
}

void LoginPageAPI::GetI18NTemplate(http::Context& c) {
  auto out = LoginPageService::GetI18NTemplate();
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, *out);
}

}  // namespace core::auth
