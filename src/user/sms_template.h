// The short-message templates of a project's account at the cloud SMS service: the settings page lists them to pick
// the ones the platform sends. One signed QuerySmsTemplateList request (first page of 50) with the access key pair
// of the settings' "sms" block; the service's answer is handed back as it came. The access secret only signs the
// request: it is never sent, logged or answered.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "user/sms_template_api.h"

namespace core::sql {
class Client;
}

namespace core::user {

// The service's public address; a project's "sms" block may name another one in "endpoint" (scheme included).
inline constexpr std::string_view kSmsDefaultEndpoint = "https://dysmsapi.aliyuncs.com";

struct SmsOptions {
  std::chrono::milliseconds timeout{10000};
  size_t max_body = 4 << 20;  // bytes of an answer
};

class SmsService final : public SmsTemplates {
 public:
  // `clock`: the signed requests' time stamp.
  SmsService(std::shared_ptr<sql::Client> db, std::shared_ptr<Clock> clock, SmsOptions options = {});

  // The template-list answer ({"RequestId", "Code", "Message", "SmsTemplateList"}); every failure is 120120001 with
  // the cause as detail.
  Result<Json> GetTemplate(const Ctx& ctx, const std::string& project) const override;

 private:
  Result<Json> GetTemplateList(const Ctx& ctx, std::string_view project) const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<Clock> clock_;
  SmsOptions options_;
};

}  // namespace core::user
