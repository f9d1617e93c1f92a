// The online limits of a project, kept in the login-limit hashes: how many browsers may be logged in under one user
// (per front end) and how many users of a role may be online at once. Each check runs as one Redis script over the
// record it changes, so two logins at the same moment cannot both take the last place, and a renewal or a logout
// never overwrites a place another login has just taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::redis {
class Client;
}

namespace core::auth::online {

// The refusal of the role online limit: a plain error, answered as a generic failure.
inline constexpr const char* kRoleLimitReached = "抱歉，当前角色在线人数已达到最大限制，请稍后再试。";

// The place of one browser of a user on one front end.
struct BrowserPlace {
  std::string project_id;
  std::string user_id;
  std::string browser;  // "<fingerprint>|<user agent>"
  bool admin = false;   // the admin front end's record ("loginIPCacheAdmin")
  int64_t now = 0;      // Unix seconds
  int64_t expiry = 0;   // now + JWTAuth.Expired
};

struct TakeResult {
  bool admitted = false;
  int64_t entries = 0;  // the live entries including this browser
};

// Drops the entries that expired before `now`, sets the browser's entry and keeps the record when at most `limit`
// entries remain; otherwise nothing is written. A record that is no JSON object of integers is an error.
Result<TakeResult> TakeBrowserPlace(const Ctx& ctx, redis::Client& cli, const BrowserPlace& place, int64_t limit);
// Sets the browser's entry (a token refresh): nothing is removed, nothing refused.
Status RenewBrowserPlace(const Ctx& ctx, redis::Client& cli, const BrowserPlace& place);

// A role limit that applies to the user: the role's id and its own count.
struct RoleCount {
  std::string role_id;
  int64_t count = 0;
};

// The role online limit of one login: `specific` holds the specific entries that apply (count not 0, role held by
// the user), `roles` the user's role ids in order, `global` the count of the global setting. The user is admitted
// when one applicable role has room, and is recorded in every applicable role that has room; a refusal writes
// nothing. Answers whether the user was admitted.
Result<bool> TakeRolePlaces(const Ctx& ctx, redis::Client& cli, const std::string& project_id,
                            const std::string& user_id, const std::vector<RoleCount>& specific,
                            const std::vector<std::string>& roles, int64_t global, int64_t now, int64_t expiry);

// Takes the user out of the records of the roles; answers the roles whose record could not be read or written, with
// the reason, for the caller to log.
Result<std::vector<std::pair<std::string, std::string>>> FreeRolePlaces(const Ctx& ctx, redis::Client& cli,
                                                                         const std::string& project_id,
                                                                         const std::string& user_id,
                                                                         const std::vector<std::string>& roles);

}  // namespace core::auth::online
