#include "user/wechat_api.h"

#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"

namespace core::user {

WeChatAPI::WeChatAPI(std::shared_ptr<const WeChat> service, std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

void WeChatAPI::ProcessSignature(http::Context& c) const {
  const std::string echostr = c.Query("echostr");
  if (auto st =
          service_->ProcessSignature(c.ctx(), c.Query("timestamp"), c.Query("nonce"), c.Query("signature"), echostr);
      !st) {
    return http::ResError(c, st.error());
  }
  // WeChat expects the echostr back as it sent it, not as a JSON text.
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Write(200, "text/plain; charset=utf-8", echostr);
  c.Abort();
}

void WeChatAPI::ProcessEvent(http::Context& c) const {
  // The signature first: an unsigned push is refused before its body is looked at.
  if (auto st = service_->CheckSignature(c.ctx(), c.Query("timestamp"), c.Query("nonce"), c.Query("signature")); !st) {
    return http::ResError(c, st.error());
  }
  // The transport refuses a declared length over the limit; a body that came without one is checked here.
  if (c.Body().size() > kWechatEventBodyLimit) {
    return http::ResError(c, http::BodyError("body larger than " + std::to_string(kWechatEventBodyLimit) + " bytes"));
  }
  auto event = ParseSubscribeEvent(c.Body());
  if (!event) return http::ResError(c, event.error());
  if (auto st = service_->ProcessEvent(c.ctx(), *event); !st) return http::ResError(c, st.error());
  http::ResJSON(c, 200, Json(""));
}

void WeChatAPI::GenerateQRCodeWithUserID(http::Context& c) const {
  if (!auther_) return http::ResError(c, errs::AuthInvalidToken());
  auto caller = auth::ParseUserID(c, *auther_);
  if (!caller) return http::ResError(c, caller.error());
  auto answer = service_->GenerateQRCodeWithUserID(c.ctx(), http::GetProjectID(c), caller->user_id);
  if (!answer) return http::ResError(c, answer.error());
  http::ResJSON(c, 200, *answer);
}

void WeChatAPI::GetTemplate(http::Context& c) const {
  auto answer = service_->GetTemplate(c.ctx(), http::GetProjectName(c));
  if (!answer) return http::ResError(c, answer.error());
  http::ResJSON(c, 200, *answer);
}

}  // namespace core::user
