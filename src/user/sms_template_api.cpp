#include "user/sms_template_api.h"

#include "frame/http/reply.h"

namespace core::user {

SmsAPI::SmsAPI(std::shared_ptr<const SmsTemplates> sms, std::shared_ptr<const auth::Auther> auther)
    : sms_(std::move(sms)), auther_(std::move(auther)) {}

void SmsAPI::GetTemplate(http::Context& c) const {
  const std::string project = http::GetProjectName(c);
  if (!sms_) {
    const Error missing = KindError(ErrorKind::kUnavailable, "短信服务未配置");
    return http::ResError(c, Wrap400Err(missing, kCodeSmsTemplate));
  }
  auto answer = sms_->GetTemplate(c.ctx(), project);
  if (!answer) {
    // The service wraps its failures already; a bare one is wrapped here so the caller always sees the one code.
    if (answer.error().IsResponse() && answer.error().code == kCodeSmsTemplate)
      return http::ResError(c, answer.error());
    return http::ResError(c, Wrap400Err(answer.error(), kCodeSmsTemplate));
  }
  http::ResJSON(c, 200, *answer);
}

}  // namespace core::user
