/*
 * Turns HTTP requests on roles into calls of the role service, and its results into replies. A
 * write with a body reads that body first, then takes the caller's id from the token, then calls
 * the service with the project, the remote address and the request type. A step that fails answers
 * the request and ends the handler, so later steps can rely on the earlier ones.
 */
#include "auth/role_api.h"

#include "user/request_type.h"

#include "auth/org_common.h"
#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"
#include "util/value_util.h"

namespace core::auth {

RoleAPI::RoleAPI(std::shared_ptr<const RoleService> service, std::shared_ptr<const Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

// An empty result means that the error reply is already written, so the handler must return
// without writing another. A missing authenticator gives an internal error, not a caller without a
// name.
std::optional<std::string> RoleAPI::Caller(http::Context& c) const {
  if (!auther_) {
    http::ResError(c, errs::InternalServer());
    return std::nullopt;
  }
  auto user = ParseUserID(c, *auther_);
  if (!user) {
    http::ResError(c, user.error());
    return std::nullopt;
  }
  return user->user_id;
}

Result<RoleDoc> ReadRoleDoc(http::Context& c, bool nested) {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return Fail(st.error());
  // Must come before the form is filled from the document: {"dashboard.id": "d1"} has to be
  // {"dashboard": {"id": "d1"}} by then.
  if (nested) {
    if (auto st = util::NestingUpdateMerge(doc); !st) return Fail(http::BodyError(st.error().Text()));
  }
  RoleDoc out;
  if (auto st = out.form.FromJson(doc); !st) return Fail(http::BodyError(st.error().Text()));
  // Tells an absent list from an empty one: {"users": []} gives true, while a null or missing
  // "users" gives false. Update and Replace look at the members only when this is true.
  auto users = doc.find("users");
  out.users_given = users != doc.end() && !users->is_null();
  return out;
}

void RoleAPI::Query(http::Context& c) {
  auto option = QueryParam(c);
  if (!option) return http::ResError(c, option.error());
  auto caller = Caller(c);
  if (!caller) return;
  auto list = service_->Query(c.ctx(), http::GetProjectID(c), *caller, std::move(*option));
  if (!list) return http::ResError(c, list.error());
  // Starts as an array so that a page without rows is answered as [] and not as null.
  Json out = Json::array();
  for (const auto& f : list->items) out.push_back(f.ToJson());
  http::SetCount(c, list->count);
  http::ResJSON(c, 200, out);
}

void RoleAPI::Get(http::Context& c) {
  auto caller = Caller(c);
  if (!caller) return;
  auto form = service_->Get(c.ctx(), http::GetProjectID(c), *caller, c.Param("id"));
  if (!form) return http::ResError(c, form.error());
  http::ResJSON(c, 200, form->ToJson());
}

void RoleAPI::Create(http::Context& c) {
  auto doc = ReadRoleDoc(c, false);
  if (!doc) return http::ResError(c, doc.error());
  auto caller = Caller(c);
  if (!caller) return;
  // The request type decides whether the service writes an operation log entry; for
  // kRequestTypeService it writes none.
  if (auto st = service_->Create(c.ctx(), http::GetProjectID(c), RemoteAddress(c),
                                 user::TrustedRequestType(c, auther_.get(), service_->Callers(), service_->RootUser()),
                                 *caller, *doc);
      !st) {
    return http::ResError(c, st.error());
  }
  // The service fills in an id when the body has none, so the id is read from the document after
  // the call.
  http::ResInsertedID(c, doc->form.id);
}

void RoleAPI::Update(http::Context& c) {
  // The partial update accepts dotted keys; Create and Replace read the body as it is nested.
  auto doc = ReadRoleDoc(c, true);
  if (!doc) return http::ResError(c, doc.error());
  auto caller = Caller(c);
  if (!caller) return;
  if (auto st = service_->Update(c.ctx(), http::GetProjectID(c), RemoteAddress(c),
                                 user::TrustedRequestType(c, auther_.get(), service_->Callers(), service_->RootUser()),
                                 c.Param("id"), *caller, *doc);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void RoleAPI::Replace(http::Context& c) {
  auto doc = ReadRoleDoc(c, false);
  if (!doc) return http::ResError(c, doc.error());
  auto caller = Caller(c);
  if (!caller) return;
  if (auto st = service_->Replace(c.ctx(), http::GetProjectID(c), RemoteAddress(c),
                                  user::TrustedRequestType(c, auther_.get(), service_->Callers(), service_->RootUser()),
                                  c.Param("id"), *caller, *doc);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void RoleAPI::Delete(http::Context& c) {
  auto caller = Caller(c);
  if (!caller) return;
  if (auto st = service_->Delete(c.ctx(), http::GetProjectID(c), RemoteAddress(c),
                                 user::TrustedRequestType(c, auther_.get(), service_->Callers(), service_->RootUser()),
                                 c.Param("id"), *caller);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void RoleAPI::AdminRoleCheck(http::Context& c) {
  auto caller = Caller(c);
  if (!caller) return;
  auto answer = service_->AdminRoleCheck(c.ctx(), http::GetProjectID(c), *caller);
  if (!answer) return http::ResError(c, answer.error());
  http::ResJSON(c, 200, *answer);
}

}  // namespace core::auth
