/*
 * Keeps the online places of browsers and roles in Redis hashes, where each field holds a JSON
 * object that maps an occupant to its expiry time. In a browser hash the field is a user and the
 * occupants are browsers; in the role hash the field is a role and the occupants are users. Every
 * operation is one Lua script over one hash, so counting and writing cannot be interleaved with
 * another login. The C++ functions choose the hash, lay out the arguments in the order the script
 * expects and translate the reply.
 */
#include "auth/online_limits.h"

#include <string>

#include "frame/auth/login_limit.h"
#include "frame/redis/redis.h"

namespace core::auth::online {
namespace {

// The shared part of the scripts: reading one record of the hash KEYS[1] as a table of live entries. A record that
// is no JSON object of integers raises an error naming the field; `now` drops the entries that expired before it
// (nil keeps every entry).
constexpr const char* kReadRecord = R"lua(
local function read_record(field, now)
  local raw = redis.call('HGET', KEYS[1], field)
  local live, n = {}, 0
  if not raw then return live, n end
  if not string.match(raw, '^%s*{') then error('login record of ' .. field .. ' is not a JSON object') end
  local ok, rec = pcall(cjson.decode, raw)
  if not ok or type(rec) ~= 'table' then error('login record of ' .. field .. ' is not a JSON object') end
  for k, e in pairs(rec) do
    if type(e) ~= 'number' or math.floor(e) ~= e then
      error('login record value of "' .. tostring(k) .. '" is not an integer')
    end
    if now == nil or e >= now then
      live[k] = e
      n = n + 1
    end
  end
  return live, n
end
local function encode(rec)
  if next(rec) == nil then return '{}' end
  return cjson.encode(rec)
end
)lua";

// ARGV: user id, browser key, now, expiry, limit. Answers {admitted (0/1), entries}.
const redis::Script& TakeBrowserScript() {
  // The reader is prepended because it is a local Lua function and must be in the same chunk. A
  // browser that already has an entry does not raise the count: with limit 2 and live entries A
  // and B, a login from A gives 2 and is admitted, while one from C gives 3 and is refused with
  // {0, 3}. An entry whose expiry equals now still counts as live.
  static const redis::Script s(std::string(kReadRecord) + R"lua(
local now, expiry, limit = tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5])
local rec, n = read_record(ARGV[1], now)
if rec[ARGV[2]] == nil then n = n + 1 end
rec[ARGV[2]] = expiry
if limit < n then return {0, n} end
redis.call('HSET', KEYS[1], ARGV[1], encode(rec))
return {1, n}
)lua");
  return s;
}

// ARGV: user id, browser key, expiry.
const redis::Script& RenewBrowserScript() {
  // Passing nil as the time keeps expired entries too, so a renewal changes just this browser's
  // expiry. Pruning is left to the next admitted login.
  static const redis::Script s(std::string(kReadRecord) + R"lua(
local rec = read_record(ARGV[1], nil)
rec[ARGV[2]] = tonumber(ARGV[3])
redis.call('HSET', KEYS[1], ARGV[1], encode(rec))
return 1
)lua");
  return s;
}

// ARGV: user id, now, expiry, global count, number of specific entries, then (role id, count) pairs, then the
// user's role ids. Answers 1 (admitted, places written) or 0 (refused, nothing written).
const redis::Script& TakeRolesScript() {
  // Specific limits are tried first, and the global count is used only when none of them had room
  // or none was given; global 0 switches that second pass off. The counters run on across both
  // passes: one full specific role gives 1 of 1, and two further roles with one free place give 2
  // of 3, which admits. All records are read before the first HSET, so a malformed one raises an
  // error with nothing written.
  static const redis::Script s(std::string(kReadRecord) + R"lua(
local uid, now, expiry, global = ARGV[1], tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
local nspecific = tonumber(ARGV[5])
local keep, considered, full = {}, 0, 0
local function try(role, limit)
  local rec, n = read_record(role, now)
  if rec[uid] == nil then n = n + 1 end
  rec[uid] = expiry
  if limit < n then
    full = full + 1
  else
    keep[role] = rec
  end
  considered = considered + 1
end
for i = 0, nspecific - 1 do
  try(ARGV[6 + 2 * i], tonumber(ARGV[7 + 2 * i]))
end
if full == considered then
  if global == 0 then return 0 end
  for i = 6 + 2 * nspecific, #ARGV do try(ARGV[i], global) end
  if full == considered then return 0 end
end
for role, rec in pairs(keep) do redis.call('HSET', KEYS[1], role, encode(rec)) end
return 1
)lua");
  return s;
}

// ARGV: user id, then the role ids. Answers the failed roles and their reasons as a flat list.
const redis::Script& FreeRolesScript() {
  // The read is wrapped in pcall so that one malformed record is reported while the remaining
  // roles are still freed. Removing the last user stores '{}' and leaves the field in place.
  static const redis::Script s(std::string(kReadRecord) + R"lua(
local failed = {}
for i = 2, #ARGV do
  local ok, rec = pcall(read_record, ARGV[i], nil)
  if not ok then
    table.insert(failed, ARGV[i])
    table.insert(failed, tostring(rec))
  elseif next(rec) ~= nil then
    rec[ARGV[1]] = nil
    redis.call('HSET', KEYS[1], ARGV[i], encode(rec))
  end
end
return failed
)lua");
  return s;
}

// The admin front end has its own hash, so a user's browsers there do not use up places on the
// other front end.
std::string BrowserHash(const BrowserPlace& p) {
  return login::HashKey(p.project_id, p.admin ? login::kLoginIPCacheAdmin : login::kLoginIPCache);
}

}  // namespace

Result<TakeResult> TakeBrowserPlace(const Ctx& ctx, redis::Client& cli, const BrowserPlace& place, int64_t limit) {
  auto r = cli.RunScript(ctx, TakeBrowserScript(), {BrowserHash(place)},
                         {place.user_id, place.browser, std::to_string(place.now), std::to_string(place.expiry),
                          std::to_string(limit)});
  if (!r) return Fail(r.error());
  // The reply has to be the pair {admitted, entries}; checking its size first keeps the element
  // accesses below in range.
  if (r->type != redis::Reply::Type::kArray || r->elements.size() != 2) {
    return Fail(Errorf("unexpected reply of the login limit"));
  }
  TakeResult out;
  // An element that is no integer reads as 0, so an odd reply means refused and not admitted.
  out.admitted = r->elements[0].Integer().value_or(0) == 1;
  out.entries = r->elements[1].Integer().value_or(0);
  return out;
}

Status RenewBrowserPlace(const Ctx& ctx, redis::Client& cli, const BrowserPlace& place) {
  auto r = cli.RunScript(ctx, RenewBrowserScript(), {BrowserHash(place)},
                         {place.user_id, place.browser, std::to_string(place.expiry)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<bool> TakeRolePlaces(const Ctx& ctx, redis::Client& cli, const std::string& project_id,
                            const std::string& user_id, const std::vector<RoleCount>& specific,
                            const std::vector<std::string>& roles, int64_t global, int64_t now, int64_t expiry) {
  // With one specific entry (r1, 3) and the roles r1 and r2, the list is user, now, expiry,
  // global, 1, r1, 3, r1, r2. The script finds the pairs from position 6 and the roles from 6 + 2
  // * 1 = 8, so the order and the pair count must stay in step with it.
  std::vector<std::string> args{user_id, std::to_string(now), std::to_string(expiry), std::to_string(global),
                                std::to_string(specific.size())};
  for (const auto& s : specific) {
    args.push_back(s.role_id);
    args.push_back(std::to_string(s.count));
  }
  args.insert(args.end(), roles.begin(), roles.end());
  auto r = cli.RunScript(ctx, TakeRolesScript(), {login::HashKey(project_id, login::kLoginRoleCache)}, args);
  if (!r) return Fail(r.error());
  auto n = r->Integer();
  if (!n) return Fail(n.error());
  return *n == 1;
}

Result<std::vector<std::pair<std::string, std::string>>> FreeRolePlaces(const Ctx& ctx, redis::Client& cli,
                                                                         const std::string& project_id,
                                                                         const std::string& user_id,
                                                                         const std::vector<std::string>& roles) {
  std::vector<std::pair<std::string, std::string>> failed;
  // No roles means nothing to free, so Redis is not asked.
  if (roles.empty()) return failed;
  std::vector<std::string> args{user_id};
  args.insert(args.end(), roles.begin(), roles.end());
  auto r = cli.RunScript(ctx, FreeRolesScript(), {login::HashKey(project_id, login::kLoginRoleCache)}, args);
  if (!r) return Fail(r.error());
  // The flat reply is role, reason, role, reason; testing i + 1 keeps an unpaired last element
  // from being read past the end.
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    failed.emplace_back(r->elements[i].str, r->elements[i + 1].str);
  }
  return failed;
}

}  // namespace core::auth::online
