#include "auth/auth_api.h"

#include "auth/org_common.h"
#include "frame/http/reply.h"
#include "user/password_hash.h"
#include "user/request_type.h"

namespace core::auth {
namespace {

constexpr std::string_view kServiceRequest = "service";

std::string TextMember(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string ContentOf(const Error& e) { return e.IsResponse() ? e.message : e.Text(); }

}  // namespace

AuthAPI::AuthAPI(std::shared_ptr<const AuthService> service, std::shared_ptr<const Auther> auther,
                 std::shared_ptr<const user::CallerView> callers, std::string root_user)
    : service_(std::move(service)),
      auther_(std::move(auther)),
      callers_(std::move(callers)),
      root_user_(std::move(root_user)) {}

LoginRequest AuthAPI::RequestOf(http::Context& c) const {
  LoginRequest r;
  r.project_id = http::GetProjectID(c);
  r.remote_addr = RemoteAddress(c);
  // "service" skips the captcha, the online limits and the no-operation deadlines: only for a request whose token
  // is the root user's (the service token) or an application's. A login without a token is anybody's.
  r.request_type = user::TrustedRequestType(c, auther_.get(), callers_.get(), root_user_);
  r.fingerprint = c.Header("X-Fingerprint");
  r.user_agent = c.Header("User-Agent");
  r.access_path = c.Req().headers.Values("X-Access-Path");
  return r;
}

void AuthAPI::Login(http::Context& c) {
  Json body;
  if (auto st = http::ParseObject(c, body); !st) return http::ResError(c, st.error());
  const LoginRequest req = RequestOf(c);
  const std::string client = c.ClientIP();
  const std::string typed_name = TextMember(body, "username");
  auto failed = [&](const Error& e, const std::string& user_id, const std::string& user_name,
                    const std::string& content) {
    LoginLogEntry entry;
    entry.project_id = req.project_id;
    entry.remote_addr = req.remote_addr;
    entry.message = "登录失败";
    entry.type = "登录失败";
    entry.user_id = user_id;
    entry.user_name = user_name;
    entry.content = content;
    service_->WriteLoginLog(c.ctx(), entry);
    http::ResError(c, e);
  };
  // Past the logins the password pool admits, refused before any read (and so without a log entry): each step of
  // the road holds this thread, and a storm would otherwise hold every thread the other routes need.
  auto slot = user::EnterPasswordRoad();
  if (!slot) return http::ResError(c, slot.error());
  if (req.request_type != kServiceRequest) {
    auto st = service_->VerifyCaptcha(c.ctx(), req.project_id, CookieValue(c, kCaptchaCookie), client,
                                      req.user_agent, body);
    if (!st) return failed(st.error(), "", typed_name, "验证码错误");
  }
  auto verified = service_->Verify(c.ctx(), req.project_id, client, req.user_agent, req.access_path, body);
  if (!verified.status) {
    const Error& e = verified.status.error();
    if (verified.user) return failed(e, verified.user->id, verified.user->name, ContentOf(e));
    return failed(e, "", typed_name, ContentOf(e));
  }
  const entity::User& user = *verified.user;
  auto result = service_->Login(c.ctx(), req, user);
  if (!result) return failed(result.error(), user.id, user.name, ContentOf(result.error()));
  if (auto it = result->find("token"); it != result->end() && it->is_string()) {
    c.SetHeader("Token", it->get<std::string>());
  }
  http::ResJSON(c, 200, *result);
}

void AuthAPI::GenerateCaptcha(http::Context& c) {
  auto made = service_->GenerateCaptcha(c.ctx(), CookieValue(c, kCaptchaCookie));
  if (!made) return http::ResError(c, made.error());
  if (made->set_cookie) {
    c.Res().headers.Add("Set-Cookie", std::string(kCaptchaCookie) + "=" + made->key + "; Path=/; Max-Age=" +
                                          std::to_string(kCaptchaLifeSeconds));
  }
  http::ResJSON(c, 200, made->body);
}

void AuthAPI::RefreshToken(http::Context& c) {
  if (!auther_) return http::ResError(c, errs::InternalServer());
  const std::string token = http::GetToken(c);
  auto caller = auther_->ParseUserID(c.ctx(), token);
  if (!caller) return http::ResError(c, caller.error());
  LoginRequest req = RequestOf(c);
  // The new token belongs to the project of the presented one, whatever project the request names.
  if (!caller->project_id.empty()) req.project_id = caller->project_id;
  auto info = service_->RefreshToken(c.ctx(), req, caller->user_id);
  if (!info) return http::ResError(c, info.error());
  http::ResJSON(c, 200, info->ToJson());
}

void AuthAPI::Logout(http::Context& c) {
  if (!auther_) return http::ResError(c, errs::InternalServer());
  const std::string token = http::GetToken(c);
  auto caller = auther_->ParseUserID(c.ctx(), token);
  if (!caller) return http::ResError(c, caller.error());
  if (auto st = service_->LoginOut(c.ctx(), token, http::GetProjectID(c), RemoteAddress(c), caller->user_id); !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void AuthAPI::GetAppToken(http::Context& c) {
  LoginRequest req = RequestOf(c);
  auto user = service_->VerifyApp(c.ctx(), req.project_id, c.Query("appkey"), c.Query("appsecret"));
  if (!user) return http::ResError(c, user.error());
  // The caller here is the application whose key and secret were just verified.
  req.request_type =
      user::TrustedRequestType(callers_.get(), c.ctx(), req.project_id, user->id, http::RequestTypeOf(c), root_user_);
  auto reply = service_->LoginApp(c.ctx(), req, *user);
  if (!reply) return http::ResError(c, reply.error());
  if (auto it = reply->find("token"); it != reply->end() && it->is_string()) {
    c.SetHeader("Token", it->get<std::string>());
  }
  http::ResJSON(c, 200, *reply);
}

}  // namespace core::auth
