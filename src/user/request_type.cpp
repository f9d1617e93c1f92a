/*
 * Decides whether a claim to the service type stands, in one core function that two wrappers feed
 * with a user id read from the call's token. A token that is absent or fails to parse leaves the
 * id empty, and an empty id is never looked up as an application. No path returns an error to the
 * caller.
 */
#include "user/request_type.h"

#include "frame/auth/http/caller.h"
#include "frame/http/caller_meta.h"
#include "frame/http/reply.h"
#include "frame/log/log.h"

namespace core::user {

std::string TrustedRequestType(const CallerView* callers, const Ctx& ctx, std::string_view project,
                               const std::string& user_id, std::string requested, const std::string& root_user) {
  // Noted before `requested` is moved from below, since the log check still needs the answer.
  const bool claimed = requested == http::kRequestTypeService;
  const std::string& root = callers != nullptr ? callers->RootUser() : root_user;
  std::string out = http::EffectiveRequestType(std::move(requested), user_id, root, [&] {
    if (callers == nullptr || user_id.empty()) return false;
    // A failed lookup, an unknown user and an ordinary user all yield false, so doubt never proves
    // an application.
    auto facts = callers->Facts(ctx, project, user_id);
    return facts && facts->exists && facts->app;
  });
  if (claimed && out != http::kRequestTypeService) {
    log::WithContext(ctx).Debug("用户 {} 不能以服务请求写入,按用户请求处理", user_id);
  }
  return out;
}

std::string TrustedRequestType(http::Context& c, const auth::Auther* auther, const CallerView* callers,
                               const std::string& root_user) {
  std::string requested = http::RequestTypeOf(c);
  // Other types return here without a token parse or a store read.
  if (requested != http::kRequestTypeService) return requested;
  std::string user_id;
  if (auther != nullptr && !http::GetToken(c).empty()) {
    if (auto caller = auth::ParseUserID(c, *auther)) user_id = caller->user_id;
  }
  return TrustedRequestType(callers, c.ctx(), http::GetProjectID(c), user_id, std::move(requested), root_user);
}

std::string TrustedRequestTypeOfCall(const Ctx& ctx, const auth::Auther* auther, const CallerView* callers,
                                     std::string_view project, std::string requested, const std::string& root_user,
                                     std::string* subject) {
  std::string user_id;
  if (auther != nullptr && !ctx.token.empty()) {
    if (auto caller = auther->ParseUserID(ctx, ctx.token)) user_id = caller->user_id;
  }
  // Written even when empty, so the caller's variable never keeps an older subject.
  if (subject != nullptr) *subject = user_id;
  return TrustedRequestType(callers, ctx, project, user_id, std::move(requested), root_user);
}

}  // namespace core::user
