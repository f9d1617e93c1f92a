// GET /core/sms/template: the message templates of the project's account at the cloud SMS service, answered as the
// service listed them. The route reads no token (its prefix is on the token step's skip list).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frame/auth/auther.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/http/context.h"

namespace core::user {

// The template list of the cloud SMS service for a project (the SMS service's `GetTemplate`).
class SmsTemplates {
 public:
  virtual ~SmsTemplates() = default;
  // The answer with "RequestId", "Code", "Message" and "SmsTemplateList", or 400 / 120120001.
  virtual Result<Json> GetTemplate(const Ctx& ctx, const std::string& project) const = 0;
};

class SmsAPI {
 public:
  // `sms` null: every request is answered 400 / 120120001 (no SMS service in this build).
  SmsAPI(std::shared_ptr<const SmsTemplates> sms, std::shared_ptr<const auth::Auther> auther);

  void GetTemplate(http::Context& c) const;

 private:
  std::shared_ptr<const SmsTemplates> sms_;
  std::shared_ptr<const auth::Auther> auther_;  // kept beside the service; the route reads no token
};

}  // namespace core::user
