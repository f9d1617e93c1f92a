// The typed operations over one generic command exchange.
#include <fmt/format.h>

#include "frame/redis/commands.h"

namespace core::redis {

namespace {

Result<bool> OkReply(const Reply& r) {
  if (r.IsError()) return Fail(Errorf(r.str));
  return r.type == Reply::Type::kStatus && r.str == "OK";
}

Result<bool> IntAsBool(const Result<Reply>& r) {
  if (!r) return Fail(r.error());
  auto v = r->Integer();
  if (!v) return Fail(v.error());
  return *v == 1;
}

Result<int64_t> AsInt(const Result<Reply>& r) {
  if (!r) return Fail(r.error());
  return r->Integer();
}

Result<std::string> AsText(const Result<Reply>& r) {
  if (!r) return Fail(r.error());
  return r->Text();
}

}  // namespace

const Script& UnlockScript() {
  // GET and DEL in one server-side step, so a lock that passed to another holder is never removed.
  static const Script script(
      "if redis.call(\"get\", KEYS[1]) == ARGV[1] then\n"
      "  return redis.call(\"del\", KEYS[1])\n"
      "else\n"
      "  return 0\n"
      "end");
  return script;
}

Result<Reply> ClientBase::Do(const Ctx& ctx, std::vector<std::string> args) {
  if (args.empty()) return Fail(Errorf("redis: empty command"));
  auto r = Send(ctx, args);
  if (!r) return r;
  if (r->IsError()) return Fail(Errorf(r->str));
  return r;
}

Result<int64_t> ClientBase::Del(const Ctx& ctx, const std::vector<std::string>& keys) {
  return AsInt(Do(ctx, cmd::Del(keys)));
}

Result<int64_t> ClientBase::Exists(const Ctx& ctx, const std::vector<std::string>& keys) {
  return AsInt(Do(ctx, cmd::Exists(keys)));
}

Result<std::string> ClientBase::Get(const Ctx& ctx, const std::string& key) { return AsText(Do(ctx, {"GET", key})); }

Status ClientBase::Set(const Ctx& ctx, const std::string& key, const std::string& value, Expiration expiration) {
  auto r = Do(ctx, cmd::Set(key, value, expiration, false));
  if (!r) return Fail(r.error());
  return Ok();
}

Result<bool> ClientBase::SetNX(const Ctx& ctx, const std::string& key, const std::string& value,
                               Expiration expiration) {
  auto r = Do(ctx, cmd::Set(key, value, expiration, true));
  if (!r) return Fail(r.error());
  if (r->IsNil()) return false;
  return OkReply(*r);
}

Result<bool> ClientBase::Expire(const Ctx& ctx, const std::string& key, Expiration expiration) {
  return IntAsBool(Do(ctx, cmd::Expire(key, expiration)));
}

Result<int64_t> ClientBase::TTL(const Ctx& ctx, const std::string& key) { return AsInt(Do(ctx, {"TTL", key})); }

Result<int64_t> ClientBase::PTTL(const Ctx& ctx, const std::string& key) { return AsInt(Do(ctx, {"PTTL", key})); }

Result<int64_t> ClientBase::HDel(const Ctx& ctx, const std::string& key, const std::vector<std::string>& fields) {
  return AsInt(Do(ctx, cmd::HDel(key, fields)));
}

Result<std::string> ClientBase::HGet(const Ctx& ctx, const std::string& key, const std::string& field) {
  return AsText(Do(ctx, {"HGET", key, field}));
}

Result<std::map<std::string, std::string>> ClientBase::HGetAll(const Ctx& ctx, const std::string& key) {
  auto r = Do(ctx, {"HGETALL", key});
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::kArray || r->elements.size() % 2 != 0) {
    return Fail(Errorf("redis: unexpected reply to HGETALL"));
  }
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) out[r->elements[i].str] = r->elements[i + 1].str;
  return out;
}

Result<std::vector<std::optional<std::string>>> ClientBase::HMGet(const Ctx& ctx, const std::string& key,
                                                                  const std::vector<std::string>& fields) {
  std::vector<std::string> args{"HMGET", key};
  args.insert(args.end(), fields.begin(), fields.end());
  auto r = Do(ctx, std::move(args));
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::kArray) return Fail(Errorf("redis: unexpected reply to HMGET"));
  std::vector<std::optional<std::string>> out;
  out.reserve(r->elements.size());
  for (auto& e : r->elements) {
    if (e.IsNil()) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(e.str));
    }
  }
  return out;
}

Result<bool> ClientBase::HMSet(const Ctx& ctx, const std::string& key, const FieldValues& values) {
  auto r = Do(ctx, cmd::HSet("HMSET", key, values));
  if (!r) return Fail(r.error());
  return OkReply(*r);
}

Result<int64_t> ClientBase::HSet(const Ctx& ctx, const std::string& key, const FieldValues& values) {
  return AsInt(Do(ctx, cmd::HSet("HSET", key, values)));
}

Result<bool> ClientBase::HSetNX(const Ctx& ctx, const std::string& key, const std::string& field,
                                const std::string& value) {
  return IntAsBool(Do(ctx, {"HSETNX", key, field, value}));
}

Status ClientBase::Unlock(const Ctx& ctx, const std::string& key, const std::string& value) {
  auto r = RunScript(ctx, UnlockScript(), {key}, {value});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<Reply> ClientBase::RunScript(const Ctx& ctx, const Script& script, const std::vector<std::string>& keys,
                                    const std::vector<std::string>& args) {
  auto build = [&](const std::string& how, const std::string& what) {
    std::vector<std::string> a{how, what, std::to_string(keys.size())};
    a.insert(a.end(), keys.begin(), keys.end());
    a.insert(a.end(), args.begin(), args.end());
    return a;
  };
  auto r = Send(ctx, build("EVALSHA", script.Hash()));
  if (!r) return r;
  if (r->IsError() && r->str.starts_with("NOSCRIPT")) r = Send(ctx, build("EVAL", script.Src()));
  if (!r) return r;
  if (r->IsError()) return Fail(Errorf(r->str));
  return r;
}

}  // namespace core::redis
