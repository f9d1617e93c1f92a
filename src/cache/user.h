// Users by id, the users of each department, the users of roles, and the login information of users.
//
// Redis holds beside the user entry ("<project>:user", field = user id) one member copy of the user per department
// ("<project>:<dept id>:dept") and per role ("<project>:<role id>:role") of its lists, each with a lock hash (the
// data hash's key with ":lock" appended) whose field marks that the entry has been written. A read fills an entry
// only when it created the mark itself (HSETNX), so it never replaces an entry written before; only TriggerUpdate
// rewrites entries, and TriggerDelete removes entries and marks together.
#pragma once

#include <string>
#include <vector>

#include "cache/client.h"
#include "entity/user.h"
#include "cache/cache.h"

namespace core::cache {
class Caches;
}

namespace core::cache::user {

using entity::UserSchema;

Result<Shared<UserSchema>> Get(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                               const std::string& project_id, const std::string& user_id);

// The write-back of a read: the entry (project, kind) and every member copy whose lock mark it creates. No
// transaction: the first failure ends it, what was written stays.
Status Set(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& kind,
           const std::string& user_id, const UserSchema& user);

// Rewrites the user's entry and member copies and sets their marks, as one transaction (per slot on a cluster).
// This process's item is kept; copies under departments and roles the user left stay.
Status TriggerUpdate(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& user_id,
                     const UserSchema& user);

// Drops the user's item, then removes the Redis entry, its mark and the member copies of the departments and roles
// that the stored entry lists, as one transaction. A user without a Redis entry fails with "查询数据错误, ...".
Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id, const std::string& user_id);

// The users of one department (in process for a minute), queried under a fresh context of its own.
Result<Shared<std::vector<UserSchema>>> GetByDeptOne(Caches& caches, data::DataAquisitionClient& data, const std::string& project_id,
                                                     const std::string& dept_id);
// The users of the departments in order, each user once (the first occurrence keeps its place).
Result<std::vector<Shared<UserSchema>>> GetByDept(const Ctx& ctx, Caches& caches, redis::Client& redis,
                                                  data::DataAquisitionClient& data, const std::string& project_id,
                                                  const std::vector<std::string>& dept_ids);
// The same over roles; role members are asked of the data client on every call.
Result<std::vector<Shared<UserSchema>>> GetByRole(const Ctx& ctx, Caches& caches, redis::Client& redis,
                                                  data::DataAquisitionClient& data, const std::string& project_id,
                                                  const std::vector<std::string>& role_ids);

// Login information: one JSON document per user in "<project>:loginInfo", overwritten by the next write.
Status SetLogin(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& user_id,
                const Json& value);
// An empty object for a user who never logged in.
Result<Json> GetLogin(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& user_id);
// Appends `item` to the list under the top-level key `list_key` of the user's login information, on the server in
// one step, so that appends of requests running at once are all kept (a read and a later write of the whole entry
// would let one overwrite the other). Nothing else of the entry is touched. Answers false, changing nothing, when
// the user has no entry or the entry has no list under that key.
Result<bool> AppendLoginList(const Ctx& ctx, redis::Client& redis, const std::string& project_id,
                             const std::string& user_id, const std::string& list_key, const Json& item);

}  // namespace core::cache::user
