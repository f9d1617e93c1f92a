/*
 * Turns HTTP requests about users into UserService calls and writes the replies. Apart from
 * CheckUser, the handlers resolve the caller from the token, call the service with the project
 * taken from the context, and return as soon as a step has failed, since the error reply is
 * written at that point. Creation, update and replacement come back as a WriteResult, which Answer
 * turns into an error or an approval notice. CheckUser goes to the login service instead and needs
 * no verified caller.
 */
#include "user/user_api.h"

#include "auth/auth_service.h"
#include "auth/org_common.h"
#include "entity/base.h"
#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"
#include "user/request_type.h"
#include "util/json_text.h"

namespace core::user {

UserHandlerBase::UserHandlerBase(std::shared_ptr<const UserService> service, std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

std::optional<std::string> UserHandlerBase::Caller(http::Context& c) const {
  // Without a verifier no token can be checked, so the request ends here instead of going on with
  // an unknown caller.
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

// Hands auther_ over as a plain pointer that may be null, because CheckUser gets here without
// passing through Caller first.
std::string UserHandlerBase::RequestType(http::Context& c) const {
  return TrustedRequestType(c, auther_.get(), service_->Callers(), service_->RootUser());
}

void UserHandlerBase::QueryOfType(http::Context& c, const Json& type) const {
  auto option = auth::QueryParam(c);
  if (!option) return http::ResError(c, option.error());
  auto caller = Caller(c);
  if (!caller) return;
  if (!option->filter.is_object()) option->filter = Json::object();
  // Set after parsing, so it wins over the client's own value: a filter {"type":"app"} sent to
  // Query becomes {"type":null}, while its other members stay.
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
  if (auto st = service_->Delete(c.ctx(), http::GetProjectID(c), auth::RemoteAddress(c), RequestType(c), c.Param("id"),
                                 *caller);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

namespace {

// The approval notice as the front end reads it: the notice itself with status 200, its members in this order.
void ResNotice(http::Context& c, const Error& notice) {
  // Joined as text to keep the member order fixed; only the message needs escaping. The notice's
  // own status goes into StatusCode, so a notice with status 400 still travels as HTTP 200.
  std::string text = "{\"Code\":" + std::to_string(notice.code) + ",\"Message\":" + util::JsonEncode(Json(notice.message)) +
                     ",\"StatusCode\":" + std::to_string(notice.status) + ",\"ERR\":{},\"Field\":\"\",\"Data\":{}}";
  http::ResJSONText(c, 200, std::move(text));
}

// Writes nothing for a good status; the handlers call it after a failure and send their success
// replies themselves. An approval notice also arrives as a failed status, and Notice() tells it
// from a real error.
void Answer(http::Context& c, const WriteResult& r, bool notice_as_success) {
  if (!r.status) {
    if (notice_as_success && r.Notice()) return ResNotice(c, r.status.error());
    return http::ResError(c, r.status.error());
  }
}

}  // namespace

void UserHandlerBase::CreateOne(http::Context& c, bool app) const {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  // Fills in only a missing id. An empty one passes this test and is replaced in Create.
  if (!doc.contains("id")) doc["id"] = entity::NewObjectId();
  auto caller = Caller(c);
  if (!caller) return;
  if (app) doc["type"] = std::string(kTypeApp);
  auto r = service_->Create(c.ctx(), http::GetProjectID(c), auth::RemoteAddress(c), RequestType(c), *caller, doc);
  if (!r.status) return Answer(c, r, !app);
  // Create takes doc by reference and rewrites it as stored, so the id is read back from there.
  auto id = doc.find("id");
  http::ResInsertedID(c, id != doc.end() && id->is_string() ? id->get<std::string>() : std::string());
}

void UserHandlerBase::UpdateOne(http::Context& c, bool app) const {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  auto caller = Caller(c);
  if (!caller) return;
  // Unlike in CreateOne, `app` leaves the document's type alone here and only selects how an
  // approval notice is answered.
  auto r = service_->Update(c.ctx(), http::GetProjectID(c), auth::RemoteAddress(c), RequestType(c), c.Param("id"),
                            *caller, std::move(doc));
  if (!r.status) return Answer(c, r, !app);
  http::ResOK(c);
}

void UserHandlerBase::ReplaceOne(http::Context& c) const {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  auto caller = Caller(c);
  if (!caller) return;
  auto r = service_->Replace(c.ctx(), http::GetProjectID(c), auth::RemoteAddress(c), RequestType(c), c.Param("id"),
                             *caller, std::move(doc));
  if (!r.status) return Answer(c, r, false);
  http::ResOK(c);
}

void UserAPI::UpdateCurrentUserPassword(http::Context& c) {
  entity::UserSchema form;
  if (auto st = http::ParseForm(c, form); !st) return http::ResError(c, st.error());
  auto caller = Caller(c);
  if (!caller) return;
  if (auto st = service_->UpdateCurrentUserPassword(c.ctx(), http::GetProjectID(c), auth::RemoteAddress(c), *caller,
                                                    form);
      !st) {
    return http::ResError(c, st.error());
  }
  // The handler sees only a status, so a mere check and a real change get the same text.
  http::ResJSON(c, 200, Json("传入参数中旧密码正确"));
}

UserAPI::UserAPI(std::shared_ptr<const UserService> service, std::shared_ptr<const auth::Auther> auther,
                 std::shared_ptr<const auth::AuthService> login)
    : UserHandlerBase(std::move(service), std::move(auther)), login_(std::move(login)) {}

void UserAPI::CheckUser(http::Context& c) {
  Json body;
  if (auto st = http::ParseObject(c, body); !st) return http::ResError(c, st.error());
  if (!login_) return http::ResError(c, KindError(ErrorKind::kUnavailable, "登录服务未配置"));
  // A password check is a guess like a login: the same counters, freeze and captcha for the same client.
  const std::string project = http::GetProjectID(c);
  const std::string client = c.ClientIP();
  const std::string agent = c.Header("User-Agent");
  // A service call skips the captcha only; Verify below still receives the same project, client
  // and agent.
  if (RequestType(c) != kRequestTypeService) {
    if (auto st = login_->VerifyCaptcha(c.ctx(), project, auth::CookieValue(c, auth::kCaptchaCookie), client, agent,
                                        body);
        !st) {
      return http::ResError(c, st.error());
    }
  }
  auto verified = login_->Verify(c.ctx(), project, client, agent, c.Req().headers.Values("X-Access-Path"), body);
  if (!verified.status) return http::ResError(c, verified.status.error());
  // Relies on Verify setting a user with every good status.
  entity::User* user = &*verified.user;
  user->password.clear();
  Json doc = user->ToRowJson();
  // Clearing the password does not touch the list of old ones, so both keys are taken out of the
  // reply.
  for (const char* secret : {"password", "oldPwdList"}) doc.erase(secret);
  http::ResJSON(c, 200, doc);
}

}  // namespace core::user
