/*
 * Keeps login records as JSON text in Redis hashes, one field per user or role id. The ordinary,
 * administration and role functions differ only in the hash kind they pass on. Reads go through
 * RawRead and then Decode; writes go through Write, which replaces the field's whole text, so a
 * caller must pass the complete record and not just the changed entries.
 */
#include "frame/auth/login_limit.h"

#include <fmt/format.h>

#include "frame/redis/redis.h"
#include "util/json_text.h"

namespace core::auth::login {
namespace {

Result<std::string> RawRead(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const char* kind,
                            const std::string& id) {
  auto v = cli.HGet(ctx, HashKey(project_id, kind), id);
  if (!v) {
    // A nil reply means that the field or the whole hash is absent. It becomes an empty object, so
    // Decode yields an empty record and callers need no special case.
    if (redis::IsNil(v.error())) return std::string("{}");
    return Fail(v.error());
  }
  return std::move(*v);
}

// Takes the read's result as it came, so a Redis failure passes through unchanged and each reader
// stays a single expression.
Status Decode(const Result<std::string>& raw, Record& dest) {
  if (!raw) return Fail(raw.error());
  Json doc = Json::parse(*raw, nullptr, false);
  if (doc.is_discarded()) return Fail(Errorf("invalid character in login record: not JSON text"));
  if (!doc.is_object()) return Fail(Errorf("login record is not a JSON object"));
  // Filled aside and moved at the end: on failure dest keeps its old content, and on success it is
  // replaced, not merged.
  Record out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const Json& v = it.value();
    if (v.is_number_integer()) {
      out[it.key()] = v.get<int64_t>();
    } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out[it.key()] = static_cast<int64_t>(v.get<uint64_t>());
    } else {
      // One unsuitable value, such as 1.5, "17" or null, refuses the whole record, even when the
      // entries before it were good.
      return Fail(Errorf(fmt::format("login record value of \"{}\" is not an integer", it.key())));
    }
  }
  dest = std::move(out);
  return Ok();
}

Status Write(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const char* kind, const std::string& id,
             const Record& value) {
  std::string text;
  // An exception while encoding is turned into a status, so callers meet write failures in one
  // form.
  try {
    text = util::JsonEncode(Json(value));
  } catch (const std::exception& e) {
    return Fail(Errorf(fmt::format("序列化数据错误, {}", e.what())));
  }
  // HMSET's boolean answer is not examined, as with every cache update.
  auto r = cli.HMSet(ctx, HashKey(project_id, kind), redis::FieldValues{{id, text}});
  if (!r) return Fail(Errorf(fmt::format("更新缓存数据错误, {}", r.error().Text())));
  return Ok();
}

}  // namespace

// Readers and writers both take the key from here, so they cannot drift apart: project "7" with
// kLoginRoleCache gives "7:loginRoleCache".
std::string HashKey(const std::string& project_id, const char* kind) { return project_id + ":" + kind; }

// The text is not decoded, so a damaged record is returned as stored, while Get refuses it.
Result<std::string> GetByDB(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const std::string& id) {
  return RawRead(ctx, cli, project_id, kLoginIPCache, id);
}
Result<std::string> GetByDBAdmin(const Ctx& ctx, redis::Client& cli, const std::string& project_id,
                                 const std::string& id) {
  return RawRead(ctx, cli, project_id, kLoginIPCacheAdmin, id);
}
Result<std::string> GetRoleLimitByDB(const Ctx& ctx, redis::Client& cli, const std::string& project_id,
                                     const std::string& id) {
  return RawRead(ctx, cli, project_id, kLoginRoleCache, id);
}

// A user without a record gives success and an empty dest, not an error.
Status Get(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const std::string& user_id, Record& dest) {
  return Decode(GetByDB(ctx, cli, project_id, user_id), dest);
}
// Entries are stored as given: seconds already past are not dropped here.
Status TriggerUpdate(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const std::string& user_id,
                     const Record& value) {
  return Write(ctx, cli, project_id, kLoginIPCache, user_id, value);
}
Status GetAdmin(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const std::string& user_id,
                Record& dest) {
  return Decode(GetByDBAdmin(ctx, cli, project_id, user_id), dest);
}
// The separate hash lets one user id hold an ordinary and an administration record side by side.
Status TriggerUpdateAdmin(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const std::string& user_id,
                          const Record& value) {
  return Write(ctx, cli, project_id, kLoginIPCacheAdmin, user_id, value);
}
Status GetRoleLimit(const Ctx& ctx, redis::Client& cli, const std::string& project_id, const std::string& role_id,
                    Record& dest) {
  return Decode(GetRoleLimitByDB(ctx, cli, project_id, role_id), dest);
}
// The field is the role id; its own hash keeps it apart from a user with the same id.
Status TriggerUpdateRoleLimit(const Ctx& ctx, redis::Client& cli, const std::string& project_id,
                              const std::string& role_id, const Record& value) {
  return Write(ctx, cli, project_id, kLoginRoleCache, role_id, value);
}

}  // namespace core::auth::login
