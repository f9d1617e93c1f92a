// The ways into a project: the password login (captcha, failure counting and freeze, the user's state), the token
// issue with the project's token life, the online limits per browser and per role, the login result kept as the
// user's login record, the login log entry with its login flows, token refresh and logout, and the application login
// of programs. Every token is issued through an authenticator built for the one request with the project's token life.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/user.h"
#include "flow/triggers.h"
#include "frame/auth/auther.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core {
class Clock;
}
namespace core::config {
struct JWTAuthConf;
}
namespace core::sql {
class Client;
}
namespace core::redis {
class Client;
}
namespace core::mq {
class MQ;
}
namespace core::cache {
class Caches;
class DataAquisitionClient;
}  // namespace core::cache
namespace core::task {
class Pool;
}
namespace core::user {
class UserStore;
}
namespace core::oplog {
class Log;
}
namespace core::tabledata {
class PermissionService;
}

namespace core::auth {

// The cookie that names the captcha of a browser.
inline constexpr std::string_view kCaptchaCookie = "sessionCaptchaId";
inline constexpr int64_t kCaptchaLifeSeconds = 300;

// An issued token as the login answers it.
struct LoginTokenInfo {
  std::string access_token;  // "accessToken"
  std::string token_type;    // "tokenType", "Bearer"
  int64_t expires_at = 0;    // "expiresAt", Unix seconds
  std::string user_id;       // "userId"
  bool is_admin = false;     // "isAdmin": the root user

  // The token text: "<tokenType> <accessToken>", as the header "Token" and the key "token" carry it.
  std::string Token() const { return token_type + " " + access_token; }
  // {"accessToken","expiresAt","isAdmin","tokenType","userId"}.
  Json ToJson() const;
};

// What a login reads from its request beside the user row.
struct LoginRequest {
  std::string project_id;
  std::string remote_addr;
  std::string request_type = "user";  // "service" skips the online limits and the no-operation deadlines
  std::string fingerprint;             // "X-Fingerprint"; empty: no concurrent-login limit
  std::string user_agent;              // "User-Agent"
  std::vector<std::string> access_path;  // the values of "X-Access-Path"; first "admin": the admin front end

  bool Admin() const { return !access_path.empty() && access_path.front() == "admin"; }
};

// One login log entry: "登录成功" or "登录失败" (a type containing "失败" is a failure).
struct LoginLogEntry {
  std::string project_id;
  std::string remote_addr;
  std::string message;
  std::string type;
  std::string user_id;    // empty when no user was found
  std::string user_name;  // the name shown in the entry's text
  flow::DeptMap departments;
  std::string content;    // the failure text; empty on success
};

// What the credential check gives: the user row on success and on the historic-password refusal.
struct Verified {
  std::optional<entity::User> user;
  Status status;
};

// A captcha handed out: the key to set as cookie (when `set_cookie`) and the answer {"data": "data:image/png;..."}.
struct CaptchaResult {
  std::string key;
  bool set_cookie = false;
  Json body;
};

struct AuthServiceDeps {
  std::shared_ptr<const Auther> auther;  // the shared authenticator (revocations); null: one built from `jwt`
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<const user::UserStore> users;
  std::shared_ptr<const tabledata::PermissionService> permissions;  // null: a login fails with a clear error
  std::shared_ptr<const oplog::Log> log;
  std::shared_ptr<mq::MQ> mq;                              // null: the logout entry is stored, not announced
  std::shared_ptr<cache::Caches> caches;                   // null: no user cache to drop
  std::shared_ptr<const flow::LoginFlowTrigger> login_flows;  // null: no login flow starts
  std::shared_ptr<task::Pool> tasks;                       // null with login_flows: no login flow starts
  std::shared_ptr<Clock> clock;                            // required: the freezes, the tokens, the login times
  std::shared_ptr<const config::JWTAuthConf> jwt;          // the section JWTAuth
  std::string root_user;                                   // Root.UserName
};

class AuthService {
 public:
  explicit AuthService(AuthServiceDeps deps);
  ~AuthService();

  // The captcha check of a password login. `captcha_key`: the cookie's value, empty without the cookie.
  Status VerifyCaptcha(const Ctx& ctx, std::string_view project, const std::string& captcha_key,
                       const std::string& client_addr, const std::string& user_agent, const Json& body) const;
  // The credential check: failure counting per client and front end, freeze, password history, status, approval and
  // disabled roles.
  Verified Verify(const Ctx& ctx, std::string_view project, const std::string& client_addr,
                  const std::string& user_agent, const std::vector<std::string>& access_path, const Json& body) const;
  // A fresh captcha (a 240×80 PNG of six digits); `cookie_key`: the request's "sessionCaptchaId", empty without.
  Result<CaptchaResult> GenerateCaptcha(const Ctx& ctx, const std::string& cookie_key) const;

  // Logs the checked user in and answers the login result (the login permission context with the token keys).
  Result<Json> Login(const Ctx& ctx, const LoginRequest& req, const entity::User& user) const;

  // The project's token life: `loginDuration.time` when set and not 0, else JWTAuth.Expired.
  Result<int64_t> TokenLife(const Ctx& ctx, std::string_view project) const;
  // An authenticator for one request whose tokens live `life` seconds; never shared between requests.
  Result<std::shared_ptr<Auther>> NewRequestAuth(int64_t life) const;
  // The request's authenticator with the project's token life.
  Result<std::shared_ptr<Auther>> ProjectAuth(const Ctx& ctx, std::string_view project) const;
  // Issues a "project" token for the user through the request's authenticator.
  Result<LoginTokenInfo> GenerateToken(const Ctx& ctx, const Auther& auther, std::string_view project,
                                       const std::string& user_id) const;

  // Stores the login entry (unless the project's log limit is reached) and, on success, starts the login flows in
  // a detached task. Never fails its caller.
  void WriteLoginLog(const Ctx& ctx, const LoginLogEntry& entry) const;

  // A new token of the caller for the project, renewing the browser's place in the concurrent-login limit. A caller
  // whose user row is gone is refused with 401, except the root user.
  Result<LoginTokenInfo> RefreshToken(const Ctx& ctx, const LoginRequest& req, const std::string& user_id) const;
  // Revokes the token, frees the user's places in the role online records and writes the logout entry.
  Status LoginOut(const Ctx& ctx, const std::string& token, std::string_view project, const std::string& remote_addr,
                  const std::string& user_id) const;

  // The application login: key and secret of an application user.
  Result<entity::User> VerifyApp(const Ctx& ctx, std::string_view project, const std::string& key,
                                 const std::string& secret) const;
  Result<Json> LoginApp(const Ctx& ctx, const LoginRequest& req, const entity::User& user) const;

  const std::string& root_user() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::auth
