// The user-id lookups by mobile number in the organisation directories of DingTalk (settings block "dingtalk":
// appKey, appSecret) and WeChat Work (block "wechatEE": corpid, secret), with their access tokens cached in Redis
// under "<project>@#$dingtalk_access_token" and "<project>@#$wechatee_access_token". The user writes reach them
// through OutsideUserIds; the service holds nothing mutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frame/base/codes.h"
#include "user/outside_ids.h"

namespace core::redis {
class Client;
}
namespace core::settings {
class SettingStore;
}

namespace core::user {

class OutsideHttp;

inline constexpr std::string_view kDingTalkAddress = "https://oapi.dingtalk.com";
inline constexpr std::string_view kWechatEEAddress = "https://qyapi.weixin.qq.com";

// DingTalk's user-id answer.
struct GetUserIDResponse {
  double errcode = 0;
  std::string errmsg;
  double contact_type = 0;
  std::string userid;
};

// WeChat Work's user-id answer.
struct GetWechatEEUserIDResponse {
  double errcode = 0;
  std::string errmsg;
  std::string userid;
};

struct OutsideDirectoryDeps {
  std::shared_ptr<const settings::SettingStore> settings;
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<const OutsideHttp> http;
  std::string dingtalk_address;  // empty: kDingTalkAddress
  std::string wechatee_address;  // empty: kWechatEEAddress
};

class OutsideDirectory final : public OutsideUserIds {
 public:
  explicit OutsideDirectory(OutsideDirectoryDeps deps);

  // The user id only (OutsideUserIds).
  Result<std::string> DingTalkUserID(const Ctx& ctx, const std::string& project,
                                     const std::string& mobile) const override;
  Result<std::string> WorkWechatUserID(const Ctx& ctx, const std::string& project,
                                       const std::string& mobile) const override;

  Result<GetUserIDResponse> GetDingTalkUserIDByPhone(const Ctx& ctx, const std::string& project,
                                                     const std::string& mobile) const;
  // The cached token, else a fresh one; a failure is 400 / 120190019 wrapping it.
  Result<std::string> GetDingTalkAccessToken(const Ctx& ctx, const std::string& project) const;
  Result<std::string> GetDingTalkAccessTokenRequest(const Ctx& ctx, const std::string& project) const;

  Result<GetWechatEEUserIDResponse> GetWechatEEUserIDByPhone(const Ctx& ctx, const std::string& project,
                                                             const std::string& mobile) const;
  Result<std::string> GetWeChatEEAccessToken(const Ctx& ctx, const std::string& project) const;
  Result<std::string> GetWeChatEEAccessTokenRequest(const Ctx& ctx, const std::string& project) const;

  static std::string DingTalkTokenKey(std::string_view project);
  static std::string WechatEETokenKey(std::string_view project);

 private:
  OutsideDirectoryDeps d_;
};

}  // namespace core::user
