/*
 * Keeps user records in three layers: an in-process item, a Redis hash with copies per department
 * and role, and the data client behind both. Get walks these layers in that order and writes back
 * through Set, while TriggerUpdate and TriggerDelete push changes into Redis as transactions. Both
 * write paths derive the copies' keys from the user's own lists, and a lock field beside each
 * entry decides whether a write-back may store it. Department and role listings bypass those Redis
 * copies and query the data client, with the department lists held in process. Login documents
 * live in a separate hash without lock marks.
 */
#include "cache/user.h"

#include <set>

#include "entity/dept.h"
#include "entity/role.h"
#include "cache/caches.h"
#include "cache/read_path.h"

namespace core::cache::user {

namespace {

using Users = std::vector<UserSchema>;

// These words form the last segment of the Redis keys; kUser is also the table name handed to the
// data client.
constexpr std::string_view kUser = "user";
constexpr std::string_view kLock = "lock";
constexpr std::string_view kDept = "dept";
constexpr std::string_view kRole = "role";
constexpr std::string_view kLoginInfo = "loginInfo";

// Items are keyed by project and user id, unlike the Redis hash, which is keyed by project and
// kind with the user id as its field.
ExpiringCache<UserSchema>& UserCache(Caches& caches) { return caches.users; }

ExpiringCache<Users>& UserDeptCache(Caches& caches) { return caches.dept_users; }

// The data hashes of the member copies: one per department and one per role of the user's lists, in order.
std::vector<std::string> CopyKeys(const std::string& project_id, const UserSchema& user) {
  // For project p, a user in department d1 with role r1 gives "p:d1:dept" and "p:r1:role". Null
  // list entries are skipped because they have no id to build a key from.
  std::vector<std::string> keys;
  for (const auto& d : user.department) {
    if (d) keys.push_back(GetKey({project_id, d->id, kDept}));
  }
  for (const auto& r : user.roles) {
    if (r) keys.push_back(GetKey({project_id, r->id, kRole}));
  }
  return keys;
}

// Writes the entry only when this call creates its lock mark; an entry marked before stays as it is.
Status WriteUnmarked(const Ctx& ctx, redis::Client& redis, const std::string& data_key, const std::string& user_id,
                     const std::string& text, std::string_view lock_failure, std::string_view write_failure) {
  // The mark comes before the data because HSETNX lets exactly one of several concurrent callers
  // create the field, and that caller alone goes on to write. The value "0" carries no meaning
  // here; only the field's existence counts.
  auto created = redis.HSetNX(ctx, GetKey({data_key, kLock}), user_id, "0");
  if (!created) return Fail(Because(lock_failure, created.error()));
  // Finding a mark counts as success, so Set carries on with the remaining copies.
  if (!*created) return Ok();
  auto saved = redis.HMSet(ctx, data_key, redis::FieldValues{{user_id, text}});
  if (!saved) return Fail(Because(write_failure, saved.error()));
  if (!*saved) return Fail(Errorf(std::string(detail::kNotSavedText)));
  return Ok();
}

Result<Users> QueryUsers(data::DataAquisitionClient& data, const std::string& project_id, const char* filter_key,
                         const std::string& id) {
  sql::QueryOption opt;
  opt.filter = Json{{filter_key, id}};
  opt.project = detail::Projection<entity::User>();
  // The query gets an empty Ctx, so a request's cancellation or deadline does not reach it.
  auto found = data.Query(Ctx{}, std::string(kUser), project_id, opt);
  if (!found) return Fail(Because(detail::kDataClientText, found.error()));
  Users users;
  if (auto st = DecodeDoc(found->data, users); !st) return Fail(Because(detail::kDataClientText, st.error()));
  return users;
}

// Appends the users whose ids the answer does not hold yet; the entries share the list they come from.
void AppendNew(const Shared<Users>& list, std::set<std::string>& seen, std::vector<Shared<UserSchema>>& out) {
  for (const auto& u : *list) {
    // The aliasing constructor makes each entry point into the list while sharing ownership of the
    // whole list, so no user is copied and the list lives as long as one of its entries is held.
    // Lists [a, b] and [b, c] yield a, b, c, with b taken from the first.
    if (seen.insert(u.id).second) out.push_back(Shared<UserSchema>(list, &u));
  }
}

}  // namespace

Result<Shared<UserSchema>> Get(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                               const std::string& project_id, const std::string& user_id) {
  const std::string item_key = GetKey({project_id, user_id});
  // Three outcomes come back: an error, a found user, or a null pointer when neither layer holds
  // one. Only the last goes on to the data client.
  auto found = detail::LocalOrRedis(ctx, redis, UserCache(caches), item_key, GetKey({project_id, kUser}), user_id);
  if (!found) return Fail(found.error());
  if (*found) return *found;

  auto bytes = data.Get(ctx, std::string(kUser), project_id, user_id);
  if (!bytes) return Fail(Because(detail::kDataClientText, bytes.error()));
  auto user = std::make_shared<UserSchema>();
  if (auto st = DecodeText(*bytes, *user); !st) return Fail(Because(detail::kDataClientText, st.error()));
  // Redis is filled before the process cache, so a failed write-back fails the read and leaves no
  // item in process.
  if (auto st = Set(ctx, redis, project_id, std::string(kUser), user_id, *user); !st)
    return Fail(Because(detail::kWriteBackText, st.error()));
  Shared<UserSchema> out = std::move(user);
  UserCache(caches).Set(item_key, out);
  return out;
}

Status Set(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& kind,
           const std::string& user_id, const UserSchema& user) {
  auto text = EncodeText(user);
  if (!text) return Fail(Because(detail::kEncodeText, text.error()));
  if (auto st =
          WriteUnmarked(ctx, redis, GetKey({project_id, kind}), user_id, *text, "增加缓存锁错误, ", detail::kHmsetText);
      !st)
    return st;
  // Each copy has its own mark, so a copy can still be written when the main entry was already
  // marked, for instance for a department whose hash has not seen this user yet.
  for (const auto& key : CopyKeys(project_id, user)) {
    if (auto st = WriteUnmarked(ctx, redis, key, user_id, *text, "增加缓存数据锁错误, ", "更新缓存模型资产数据错误, ");
        !st)
      return st;
  }
  return Ok();
}

Status TriggerUpdate(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& user_id,
                     const UserSchema& user) {
  auto text = EncodeText(user);
  if (!text) return Fail(Because(detail::kEncodeText, text.error()));
  auto tx = redis.TxPipeline();
  auto queue = [&](const std::string& data_key) {
    // The update ignores whether the mark existed, but it must leave one behind: without it, a
    // read still holding older data could create the mark itself and overwrite this entry.
    tx->HSetNX(GetKey({data_key, kLock}), user_id, "0");
    tx->HMSet(data_key, redis::FieldValues{{user_id, *text}});
  };
  queue(GetKey({project_id, kUser}));
  for (const auto& key : CopyKeys(project_id, user)) queue(key);
  if (auto st = tx->Run(ctx); !st) return Fail(Because(detail::kUpdateTxText, st.error()));
  return Ok();
}

Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id, const std::string& user_id) {
  // The in-process item goes first, so it is dropped even when there is no Redis entry or a later
  // step fails.
  UserCache(caches).Delete(GetKey({project_id, user_id}));
  caches.admin_checks.Forget(project_id);
  auto stored = redis.HGet(ctx, GetKey({project_id, kUser}), user_id);
  // A user nobody read since his last change has no entry and no member copies: there is nothing stale to drop.
  // Every share link, freeze and first login removes such a user, so this is the common case, not a failure.
  if (!stored && Is(stored.error(), ErrorKind::kRedisNil)) return Ok();
  if (!stored) return Fail(Because(detail::kStoredReadText, stored.error()));
  // The stored entry, not the user's present state, tells which departments and roles received
  // copies. If it cannot be decoded, those keys are unknown and nothing is removed from Redis.
  UserSchema before;
  if (auto st = DecodeText(*stored, before); !st) return Fail(Because(detail::kStoredDecodeText, st.error()));

  auto tx = redis.TxPipeline();
  auto queue = [&](const std::string& data_key) {
    // Mark and data must go together: a mark left without its entry would make WriteUnmarked skip
    // the user on later reads.
    tx->HDel(GetKey({data_key, kLock}), {user_id});
    tx->HDel(data_key, {user_id});
  };
  queue(GetKey({project_id, kUser}));
  // The member lists of the departments the user was in are stale now too.
  for (const auto& d : before.department) {
    // Only departments need this step, since role lists are not held in process.
    if (d) UserDeptCache(caches).Delete(GetKey({project_id, d->id}));
  }
  for (const auto& key : CopyKeys(project_id, before)) queue(key);
  if (auto st = tx->Run(ctx); !st) return Fail(Because(detail::kDeleteTxText, st.error()));
  return Ok();
}

Result<Shared<Users>> GetByDeptOne(Caches& caches, data::DataAquisitionClient& data, const std::string& project_id,
                                   const std::string& dept_id) {
  const std::string key = GetKey({project_id, dept_id});
  // A department without users is cached as an empty list, which is a non-null pointer and so
  // still counts as a hit.
  if (auto hit = UserDeptCache(caches).Get(key)) return hit;
  auto users = QueryUsers(data, project_id, "departmentId", dept_id);
  if (!users) return Fail(Because("按部门查询用户错误,", users.error()));
  Shared<Users> out = std::make_shared<const Users>(std::move(*users));
  UserDeptCache(caches).Set(key, out);
  return out;
}

Result<std::vector<Shared<UserSchema>>> GetByDept(const Ctx& ctx, Caches& caches, redis::Client& redis,
                                                  data::DataAquisitionClient& data, const std::string& project_id,
                                                  const std::vector<std::string>& dept_ids) {
  std::vector<Shared<UserSchema>> out;
  std::set<std::string> seen;
  for (const auto& id : dept_ids) {
    // A failure for one department discards what was gathered so far; the caller gets either the
    // full answer or an error.
    auto list = GetByDeptOne(caches, data, project_id, id);
    if (!list) return Fail(list.error());
    AppendNew(*list, seen, out);
  }
  return out;
}

Result<std::vector<Shared<UserSchema>>> GetByRole(const Ctx& ctx, Caches& caches, redis::Client& redis,
                                                  data::DataAquisitionClient& data, const std::string& project_id,
                                                  const std::vector<std::string>& role_ids) {
  std::vector<Shared<UserSchema>> out;
  std::set<std::string> seen;
  for (const auto& id : role_ids) {
    auto users = QueryUsers(data, project_id, "rolesId", id);
    if (!users) return Fail(users.error());
    // Each fresh result moves into a shared list of its own, which the appended entries then keep
    // alive after the loop moves on.
    AppendNew(std::make_shared<const Users>(std::move(*users)), seen, out);
  }
  return out;
}

Status SetLogin(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& user_id,
                const Json& value) {
  auto text = entity::EncodeJson(value);
  if (!text) return Fail(Because(detail::kEncodeText, text.error()));
  // There is no lock mark here, so each call replaces the user's whole document, including items
  // AppendLoginList added.
  auto saved = redis.HMSet(ctx, GetKey({project_id, kLoginInfo}), redis::FieldValues{{user_id, std::move(*text)}});
  if (!saved) return Fail(Because(detail::kHmsetText, saved.error()));
  if (!*saved) return Fail(Errorf(std::string(detail::kNotSavedText)));
  return Ok();
}

Result<Json> GetLogin(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& user_id) {
  auto stored = redis.HGet(ctx, GetKey({project_id, kLoginInfo}), user_id);
  if (!stored) {
    // A missing field and a stored JSON null both become an empty object, so callers can look up
    // keys without checking the type. Another non-object, such as [1], is an error.
    if (redis::IsNil(stored.error())) return Json::object();
    return Fail(Because(detail::kRedisReadText, stored.error()));
  }
  auto doc = entity::DecodeJson(*stored);
  if (!doc) return Fail(Because(detail::kRedisDecodeText, doc.error()));
  if (doc->is_null()) return Json::object();
  if (!doc->is_object())
    return Fail(Because(detail::kRedisDecodeText, entity::TypeMismatch(*doc, {}, "map[string]interface {}")));
  return std::move(*doc);
}

namespace {

// The entry is JSON text written by SetLogin. The script walks its top level (strings skipped with their escapes,
// nested values by depth) to the list of the key and splices the item in before the list's closing bracket, so the
// rest of the text stays byte for byte as it was (decoding and encoding it on the server would change numbers and
// empty lists).
const redis::Script& AppendListScript() {
  // Redis runs a script atomically, so no other write falls between the HGET and the HSET. After
  // value() succeeds, i stands one past the closing bracket. With {"a":[1],"b":2}, key a and item
  // 5, i is 9: characters 1 to 7 are kept, ",5" is added, and the rest resumes at the bracket in
  // position 8, giving {"a":[1,5],"b":2}. For an empty or blank list the separator is left out.
  // Names are compared as raw text between the quotes, without decoding escapes. Each return of 0
  // comes before the HSET, so the entry is then unchanged.
  static const redis::Script s(R"lua(
local raw = redis.call('HGET', KEYS[1], ARGV[1])
if not raw then return 0 end
local key, item, n, i = ARGV[2], ARGV[3], #raw, 1
local function at() return string.sub(raw, i, i) end
local function ws()
  while i <= n and string.find(at(), '^%s') do i = i + 1 end
end
local function str()
  local j = i + 1
  while j <= n do
    local c = string.sub(raw, j, j)
    if c == '\\' then j = j + 2 elseif c == '"' then return j + 1 else j = j + 1 end
  end
  return nil
end
local function value()
  local c = at()
  if c == '"' then
    local e = str()
    if not e then return false end
    i = e
    return true
  end
  if c == '{' or c == '[' then
    local depth = 0
    while i <= n do
      local ch = at()
      if ch == '"' then
        local e = str()
        if not e then return false end
        i = e
      else
        if ch == '{' or ch == '[' then
          depth = depth + 1
        elseif ch == '}' or ch == ']' then
          depth = depth - 1
          if depth == 0 then i = i + 1 return true end
        end
        i = i + 1
      end
    end
    return false
  end
  while i <= n and not string.find(at(), '^[%s,%]}]') do i = i + 1 end
  return true
end
ws()
if at() ~= '{' then return 0 end
i = i + 1
while true do
  ws()
  if at() ~= '"' then return 0 end
  local e = str()
  if not e then return 0 end
  local name = string.sub(raw, i + 1, e - 2)
  i = e
  ws()
  if at() ~= ':' then return 0 end
  i = i + 1
  ws()
  if name == key then
    if at() ~= '[' then return 0 end
    local start = i
    if not value() then return 0 end
    local sep = ','
    if string.find(string.sub(raw, start + 1, i - 2), '^%s*$') then sep = '' end
    redis.call('HSET', KEYS[1], ARGV[1], string.sub(raw, 1, i - 2) .. sep .. item .. string.sub(raw, i - 1))
    return 1
  end
  if not value() then return 0 end
  ws()
  if at() ~= ',' then return 0 end
  i = i + 1
end
)lua");
  return s;
}

}  // namespace

Result<bool> AppendLoginList(const Ctx& ctx, redis::Client& redis, const std::string& project_id,
                             const std::string& user_id, const std::string& list_key, const Json& item) {
  // The script splices this text in verbatim, so it has to be one complete JSON value.
  auto text = entity::EncodeJson(item);
  if (!text) return Fail(Because(detail::kEncodeText, text.error()));
  // The argument order is fixed by the script: ARGV[1] is the hash field, ARGV[2] the list's key
  // and ARGV[3] the encoded item.
  auto reply = redis.RunScript(ctx, AppendListScript(), {GetKey({project_id, kLoginInfo})}, {user_id, list_key, *text});
  if (!reply) return Fail(Because(detail::kHmsetText, reply.error()));
  // A reply of 0 becomes false rather than an error; it also covers stored text the walk could not
  // follow as far as the key.
  return reply->integer == 1;
}

}  // namespace core::cache::user
