// The routes of the WeChat official account under "/core/wechat": WeChat's own callbacks (signature check and event
// push, signed with the callback token), the QR code of the signed-in user and the account's message templates.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "user/wechat_official.h"

namespace core::user {

// Event pushes are a few hundred bytes; anything far larger is refused before it is read.
inline constexpr size_t kWechatEventBodyLimit = 64u << 10;

class WeChatAPI {
 public:
  WeChatAPI(std::shared_ptr<const WeChat> service, std::shared_ptr<const auth::Auther> auther);

  void ProcessSignature(http::Context& c) const;
  void ProcessEvent(http::Context& c) const;
  void GenerateQRCodeWithUserID(http::Context& c) const;
  void GetTemplate(http::Context& c) const;

 private:
  std::shared_ptr<const WeChat> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::user
