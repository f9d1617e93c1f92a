#include "user/user_api.h"

#include "auth/org_common.h"
#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"

namespace core::user {

UserHandlerBase::UserHandlerBase(std::shared_ptr<const UserService> service, std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

std::optional<std::string> UserHandlerBase::Caller(http::Context& c) const {
  if (!auther_) {
    http::ResError(c, errs::InternalServer());
    return std::nullopt;
  }
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) {
    http::ResError(c, user.error());
    return std::nullopt;
  }
  return user->user_id;
}

void UserHandlerBase::QueryOfType(http::Context& c, const Json& type) const {
  auto option = auth::QueryParam(c);
  if (!option) return http::ResError(c, option.error());
  auto caller = Caller(c);
  if (!caller) return;
  if (!option->filter.is_object()) option->filter = Json::object();
  option->filter["type"] = type;
  auto list = service_->QueryV2(c.ctx(), http::GetProjectID(c), *caller, *option);
  if (!list) return http::ResError(c, list.error());
  http::SetCount(c, list->total);
  http::ResJSON(c, 200, Json(std::move(list->docs)));
}

void UserHandlerBase::GetOne(http::Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  auto doc = service_->GetV2(c.ctx(), http::GetProjectID(c), *caller, c.Param("id"));
  if (!doc) return http::ResError(c, doc.error());
  http::ResJSON(c, 200, *doc);
}

void UserHandlerBase::DeleteOne(http::Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  if (auto st = service_->Delete(c.ctx(), http::GetProjectID(c), auth::RemoteAddress(c), auth::RequestTypeOf(c),
                                 c.Param("id"), *caller);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

}  // namespace core::user
