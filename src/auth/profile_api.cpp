/*
 * Serves the read and the change of the caller's own profile. Both handlers take the user id from
 * the verified token, not from the body, so a caller reaches no profile but his own, and both
 * answer the profile service's context as JSON. The read counts the project's users before it
 * looks at the token; the change parses the body first.
 */
#include "auth/profile_api.h"

#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"

namespace core::auth {

ProfileAPI::ProfileAPI(std::shared_ptr<const ProfileService> service, std::shared_ptr<const Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

void ProfileAPI::GetCurrentUserInfo(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto count = service_->CountUsers(c.ctx(), project);
  if (!count) return http::ResError(c, count.error());
  // 120020001 "无用户数据": a 204 reply carries no body.
  if (*count == 0) return c.AbortWithStatus(204);
  // This check follows the count, so a project without users gets its 204 even when no Auther is
  // set.
  if (!auther_) return http::ResError(c, errs::InternalServer());
  auto user = ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto info = service_->GetCurrentUserInfo(c.ctx(), project, user->user_id);
  if (!info) return http::ResError(c, info.error());
  http::ResJSON(c, 200, *info);
}

void ProfileAPI::ModifyCurrentUserInfo(http::Context& c) {
  Json change;
  if (auto st = http::ParseObject(c, change); !st) return http::ResError(c, st.error());
  if (!auther_) return http::ResError(c, errs::InternalServer());
  auto user = ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // The parsed body is moved into the service, which takes it by value; do not read it after this
  // call.
  auto info = service_->ModifyCurrentUserInfo(c.ctx(), http::GetProjectID(c), user->user_id, std::move(change));
  if (!info) return http::ResError(c, info.error());
  http::ResJSON(c, 200, *info);
}

}  // namespace core::auth
