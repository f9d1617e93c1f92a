// The WeChat official account of a project (settings block "wechat": appid, secret): the check of WeChat's
// callback signature, the event push that binds a scanner's openid to the user named in a QR scene, the permanent
// QR code of a user, the account's message templates and a follower's information. The account's access token is
// kept in Redis under "<project>@#$access_token". The service holds nothing mutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
class Client;
}
namespace core::redis {
class Client;
}
namespace core::settings {
class SettingStore;
}

namespace core::user {

class UserStore;
class OutsideHttp;

inline constexpr std::string_view kWechatAddress = "https://api.weixin.qq.com";
// Separates the project from the user id in a QR scene, and the project from the service in token keys.
inline constexpr std::string_view kSceneSeparator = "@#$";

// The event WeChat pushes (root element "xml"); only FromUserName and EventKey are used.
struct SubscribeEvent {
  std::string to_user_name;
  std::string from_user_name;
  int64_t create_time = 0;
  std::string msg_type;
  std::string event;
  std::string event_key;
  std::string ticket;
};

// Parses an event push. Refuses a document type declaration (WeChat never sends one; entity tricks live there), a
// root other than "xml" and nesting deeper than a few levels, each with a plain kInvalidInput error.
Result<SubscribeEvent> ParseSubscribeEvent(std::string_view xml);

// The SHA-1 of the callback token, the timestamp and the nonce, sorted by bytes and joined: 40 lower-case hex digits.
std::string MakeSignature(std::string_view token, std::string_view timestamp, std::string_view nonce);

struct WeChatDeps {
  std::shared_ptr<const UserStore> users;
  std::shared_ptr<const settings::SettingStore> settings;
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<const OutsideHttp> http;
  std::string address;         // the official-account API; empty: kWechatAddress
  std::string callback_token;  // shared with WeChat; empty: every callback is refused
};

class WeChat {
 public:
  explicit WeChat(WeChatDeps deps);

  // Checks the callback's signature (timestamp, nonce, signature and echostr must all be given).
  Status ProcessSignature(const Ctx& ctx, const std::string& timestamp, const std::string& nonce,
                          const std::string& signature, const std::string& echostr) const;
  // The same without the echostr: the check of an event push.
  Status CheckSignature(const Ctx& ctx, const std::string& timestamp, const std::string& nonce,
                        const std::string& signature) const;
  // Binds the sender's openid to the user named in the event key, under a deadline of its own.
  Status ProcessEvent(const Ctx& ctx, const SubscribeEvent& event) const;

  Result<std::string> GetWeChatAccessToken(const Ctx& ctx, const std::string& project) const;
  Result<std::string> GetWeChatAccessTokenRequest(const Ctx& ctx, const std::string& project) const;
  Result<Json> GenerateQRCodeWithUserID(const Ctx& ctx, const std::string& project, const std::string& user_id) const;
  Result<Json> GetTemplate(const Ctx& ctx, const std::string& project) const;
  Result<Json> GetUserInfo(const Ctx& ctx, const std::string& project, const std::string& openid) const;

  static std::string TokenKey(std::string_view project);

 private:
  // One POST with the token in the query; the answer must be a JSON object.
  Result<Json> Post(const Ctx& ctx, const std::string& path, const std::string& token, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& extra_query = {}) const;

  WeChatDeps d_;
};

}  // namespace core::user
