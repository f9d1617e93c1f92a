// The login-limit records: which clients currently count as logged in, per user (ordinary and administration front
// end) and per role. One Redis hash per project and kind, key "<project>:<kind>", one JSON object per user or role
// mapping a client key (or a user id) to the Unix second until which it counts. No expiry, no lock: the login service
// reads, changes and writes back a whole record, so of two concurrent logins the later write wins.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::redis {
class Client;
}

namespace core::auth::login {

inline constexpr const char* kLoginIPCache = "loginIPCache";
inline constexpr const char* kLoginIPCacheAdmin = "loginIPCacheAdmin";
inline constexpr const char* kLoginRoleCache = "loginRoleCache";

// client key (or user id) -> Unix seconds
using Record = std::map<std::string, int64_t>;

// The hash of a project and kind: "<project>:<kind>".
std::string HashKey(const std::string& project_id, const char* kind);

// Raw reads: the stored JSON text, "{}" for an absent field; other Redis failures are returned.
Result<std::string> GetByDB(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const std::string& id);
Result<std::string> GetByDBAdmin(const Ctx& ctx, redis::Client& cli, const std::string& project_id,
                                 const std::string& id);
Result<std::string> GetRoleLimitByDB(const Ctx& ctx, redis::Client& cli, const std::string& project_id,
                                     const std::string& id);

// Readers fill `dest` from the record (a decoding failure is returned); writers store `value`
// ("序列化数据错误, <cause>" when it cannot be encoded, "更新缓存数据错误, <cause>" when the HMSET fails).
Status Get(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const std::string& user_id, Record& dest);
Status TriggerUpdate(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const std::string& user_id,
                     const Record& value);
Status GetAdmin(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const std::string& user_id,
                Record& dest);
Status TriggerUpdateAdmin(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const std::string& user_id,
                          const Record& value);
Status GetRoleLimit(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const std::string& role_id,
                    Record& dest);
Status TriggerUpdateRoleLimit(const Ctx& ctx, redis::Client& cli, const std::string& project_id,
                              const std::string& role_id, const Record& value);

}  // namespace core::auth::login
