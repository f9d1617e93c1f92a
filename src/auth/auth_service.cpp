/*
 * Checks credentials, issues and refreshes project tokens, and keeps what a login leaves behind:
 * wrong-password counts, captcha marks, places under the online limits, a login record in Redis
 * and log entries. A password login runs in order through VerifyCaptcha, Verify and Login; an
 * application login runs through VerifyApp and LoginApp. Login and LoginApp do not look at the
 * password or secret again, so they must be given a user that the step before has accepted. The
 * counts and marks live in the memory of this process inside Impl, while places, captcha answers
 * and login records live in Redis. The project's settings are read again for each operation that
 * needs them.
 */
#include "auth/auth_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "auth/captcha.h"
#include "auth/online_limits.h"
#include "auth/org_common.h"
#include "cache/user.h"
#include "entity/base.h"
#include "entity/dashboard.h"
#include "entity/log.h"
#include "entity/role.h"
#include "entity/setting.h"
#include "frame/base/clock.h"
#include "frame/config/config.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/redis/redis.h"
#include "frame/task/pool.h"
#include "oplog/log_rules.h"
#include "oplog/log_service.h"
#include "sql/client.h"
#include "tabledata/permission_service.h"
#include "user/password_hash.h"
#include "user/user_store.h"
#include "util/html_text.h"
#include "util/json_text.h"
#include "util/time_util.h"

namespace core::auth {
namespace {

// An account of this type keeps its secret as plain comparable text. MatchLoginPassword,
// ReusesOldPassword and VerifyApp all depend on that and compare directly instead of through the
// password hash.
constexpr std::string_view kTypeApp = "app";
// These texts are more than display strings. WriteLoginLog looks up the log level by the type and
// treats a type containing "失败" as a failed login, so rewording one changes how its entries are
// handled.
constexpr const char* kLoginSuccess = "登录成功";
constexpr const char* kLoginFailure = "登录失败";
constexpr const char* kLogout = "用户登出";
constexpr const char* kLoginFlowModule = "流程触发用户登录";
// An application token's "expires": 365 days in nanoseconds, whatever the token's own life.
constexpr int64_t kAppExpires = 31536000000000000;
// The key of a captcha's answer, named by its captcha id.
constexpr std::string_view kCaptchaAnswerPrefix = "captcha:answer:";

// GET and DEL in one step: an answer can be compared once, whatever the outcome.
const redis::Script& TakeAnswerScript() {
  // Built once, on the first call. For a missing key GET gives false in Lua, which Redis returns
  // as a nil reply; VerifyCaptcha recognises a used or expired answer by it.
  static const redis::Script s(R"lua(
local v = redis.call('GET', KEYS[1])
if v then redis.call('DEL', KEYS[1]) end
return v
)lua");
  return s;
}

// The pointer leads into `body` and is valid only while that document lives unchanged. A
// non-object body and an absent key both give null, but a member holding JSON null gives a
// pointer, so callers test the type as well.
const Json* Member(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Lower-case digits only: a 40-character digest written with A to F is not recognised.
bool IsSha1Hex(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool HoldsRole(const entity::UserSchema& form, const std::string& id) {
  return std::find(form.roles_ids.begin(), form.roles_ids.end(), id) != form.roles_ids.end();
}

// The JSON form of an entry with its empty members left out (the login data of the flows).
Json WithoutEmpty(const Json& doc) {
  // Only the top level is thinned out, and numbers stay even when zero. For example
  // {"a":"","b":0,"c":false,"d":{"x":""}} becomes {"b":0,"d":{"x":""}}.
  Json out = Json::object();
  for (const auto& [k, v] : doc.items()) {
    if (v.is_null()) continue;
    if ((v.is_string() || v.is_object() || v.is_array()) && v.empty()) continue;
    if (v.is_boolean() && !v.get<bool>()) continue;
    out[k] = v;
  }
  return out;
}

// Declared ahead because Impl's WrongPassword takes it by reference, while its definition needs
// ClientMap. The later unnamed namespace in this source is the same one, so the definition there
// completes this very type.
struct LoginGuesses;

// A concurrent map from client key to a value, each access one step.
template <class V>
class ClientMap {
 public:
  // The value is copied out under the lock, so the caller holds nothing that a later Store or
  // Delete could invalidate.
  std::optional<V> Load(const std::string& k) const {
    std::lock_guard lock(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const std::string& k, V v) {
    std::lock_guard lock(mu_);
    m_[k] = std::move(v);
  }
  void Delete(const std::string& k) {
    std::lock_guard lock(mu_);
    m_.erase(k);
  }

 private:
  // Mutable so that the const Load can lock it. Every access to the map must hold it, since
  // requests on several threads share one AuthService.
  mutable std::mutex mu_;
  std::unordered_map<std::string, V> m_;
};

}  // namespace

// The token as clients and the login record see it. The "token" member is not part of it: LoginApp
// adds that itself, and Login writes the same five keys by hand, so a renamed key must change in
// both places.
Json LoginTokenInfo::ToJson() const {
  return Json{{"accessToken", access_token},
              {"tokenType", token_type},
              {"expiresAt", expires_at},
              {"userId", user_id},
              {"isAdmin", is_admin}};
}

// The const methods of AuthService change the maps below through their pointer to this struct, so
// const on them does not mean that nothing is altered.
struct AuthService::Impl {
  AuthServiceDeps d;
  std::shared_ptr<Clock> clock;
  // Stays default-constructed when the dependencies bring no configuration. Its Expired is added
  // to clock seconds, so it is a number of seconds.
  config::JWTAuthConf jwt;
  // Wrong passwords per user and client address on each front end, and the captcha-required marks per client.
  ClientMap<int64_t> error_login;
  // The two counter maps mix two kinds of numbers: under the plain key a count of wrong passwords,
  // under the same key with the "until" suffix the second at which a freeze ends. Separate maps
  // keep failures on one front end from using up the tries on the other.
  ClientMap<int64_t> error_login_admin;
  ClientMap<bool> check_code;

  // In seconds, so that it can be compared with the UnixSeconds of a stored freeze time and passed
  // to Time::Unix after adding a length.
  int64_t Now() const { return clock->Seconds(); }
  util::Time NowTime() const { return util::Time::FromSys(clock->Now()).Local(); }

  // Turns a dependency that was not configured into an "unavailable" error that names it, before
  // anything dereferences the pointer. The pointer itself is only tested.
  Status Need(const void* p, const char* what) const {
    if (p == nullptr) return Fail(KindError(ErrorKind::kUnavailable, what));
    return Ok();
  }

  // Uses the first settings row. A project without one gets a default-constructed form and no
  // error, so callers must treat absent settings as a normal case. Success also proves that the
  // database is configured, which later steps of the callers rely on.
  Result<entity::SettingSchema> Settings(const Ctx& ctx, std::string_view project) const {
    if (auto st = Need(d.db.get(), "数据库未配置"); !st) return Fail(st.error());
    auto rows = ReadRows<entity::Setting>(ctx, *d.db, project, Json::object());
    if (!rows) return Fail(rows.error());
    entity::SettingSchema form;
    if (rows->empty()) return form;
    if (auto st = form.FromEntity(rows->front()); !st) return Fail(st.error());
    return form;
  }

  // A missing, non-object or empty block gives the defaults, so a project that never set these
  // options is not refused. A block that cannot be decoded is an error and stops the login or
  // logout that asked for it.
  static Result<entity::UserExpand> Expand(const entity::SettingSchema& s) {
    entity::UserExpand out;
    if (!s.user_expand.is_object() || s.user_expand.empty()) return out;
    // Re-read through the JSON text, as the block is stored.
    Json doc = Json::parse(util::JsonEncode(s.user_expand), nullptr, false);
    if (auto st = entity::UserExpand::JsonFields().Decode(doc, out); !st) return Fail(st.error());
    return out;
  }

  // To be called after a column of the user's row was written, so that cached copies do not keep
  // the old value. It is best effort: without caches or Redis it does nothing, and a failure is
  // only logged. The format is resolved at run time and must take exactly one argument, the error
  // text.
  void DropUser(const Ctx& ctx, std::string_view project, const std::string& id, const char* failure_format) const {
    if (!d.caches || !d.redis) return;
    if (auto st = cache::user::TriggerDelete(ctx, *d.caches, *d.redis, std::string(project), id); !st) {
      log::WithContext(ctx).Error(fmt::runtime(failure_format), st.error().Text());
    }
  }

  // Uses the database without testing it. Login gets here after Settings has succeeded and
  // WrongPassword after Verify has tested the pointer; a new caller needs the same step first.
  Status WriteTimeColumn(const Ctx& ctx, std::string_view project, const std::string& user_id, const char* column,
                         const util::Time& t) const {
    auto n = d.db->UpdateByID(ctx, project, "user", Json(user_id),
                              sql::Item(Json{{column, entity::FormatLocal(t)}}));
    if (!n) return Fail(n.error());
    return Ok();
  }

  // The concurrent-login limit of one login; the caller has excluded the root user, service requests and an empty
  // fingerprint.
  Status ConcurrentLimit(const Ctx& ctx, const LoginRequest& req, const entity::User& user,
                         const entity::SettingSchema& s) const {
    const bool admin = req.Admin();
    const auto& limit = admin ? s.login_limit_admin : s.login_limit;
    // A limit applies only with the type "limit" and a count other than 0. An absent limit,
    // another type or a count of 0 admits everybody before Redis is needed at all.
    if (!limit || limit->type != "limit" || limit->count == 0) return Ok();
    if (auto st = Need(d.redis.get(), "Redis未配置"); !st) return st;
    online::BrowserPlace place;
    place.project_id = req.project_id;
    place.user_id = user.id;
    // This string identifies the browser among the user's places. RefreshToken builds it the same
    // way to find the place again, so the two must change together, or a refresh would name a
    // different browser than the login did.
    place.browser = req.fingerprint + "|" + req.user_agent;
    place.admin = admin;
    place.now = Now();
    place.expiry = place.now + jwt.Expired;
    auto r = online::TakeBrowserPlace(ctx, *d.redis, place, limit->count);
    if (!r) return Fail(r.error());
    if (r->admitted) return Ok();
    // Both texts are filled at run time with the user name, the present number of entries and the
    // limit, in that order. A changed text must keep the three placeholders in this order.
    const char* format = admin ? "用户({})超过同时的最大登录人数(中台),当前为({}),最大限制为({})"
                               : "用户({})超过同时的最大登录人数,当前为({}),最大限制为({})";
    return Fail(New400Response(kCodeOnlineLimit, fmt::format(fmt::runtime(format), user.name, r->entries,
                                                             limit->count)));
  }

  // The role online limit of one login; the caller has excluded the root user and service requests.
  Status RoleLimit(const Ctx& ctx, std::string_view project, const entity::User& user,
                   const entity::UserSchema& form, const entity::SettingSchema& s) const {
    // Two outcomes have to be told apart below: a failed Redis call passes its own error on, while
    // a call that worked but returned false is the refusal for a full role.
    auto expand = Expand(s);
    if (!expand) return Fail(expand.error());
    const auto& rl = expand->role_login_limit;
    if (!rl.enable) return Ok();
    if (auto st = Need(d.redis.get(), "Redis未配置"); !st) return st;
    std::vector<online::RoleCount> specific;
    if (rl.specific_setting) {
      for (const auto& e : *rl.specific_setting) {
        // Only limits that bind this user are passed on. With settings A:5, B:0 and C:2 and a user
        // holding A and B, the list is just A:5, because B has no limit and C is not held.
        if (e.count == 0 || e.role.id.empty() || !HoldsRole(form, e.role.id)) continue;
        specific.push_back({e.role.id, e.count});
      }
    }
    const int64_t now = Now();
    // The full role list goes along with the global count beside the specific limits, so a role
    // without a limit of its own is still known to the check.
    auto admitted = online::TakeRolePlaces(ctx, *d.redis, std::string(project), user.id, specific, form.roles_ids,
                                           rl.global_setting.count, now, now + jwt.Expired);
    if (!admitted) return Fail(admitted.error());
    if (!*admitted) return Fail(Errorf(online::kRoleLimitReached));
    return Ok();
  }

  Status StoreLoginRecord(const Ctx& ctx, std::string_view project, const std::string& user_id,
                          const Json& result) const {
    if (auto st = Need(d.redis.get(), "Redis未配置"); !st) return st;
    // One hash per project with one field per user id: a new login replaces the user's previous
    // record instead of adding another.
    auto r = d.redis->HMSet(ctx, std::string(project) + "/login", redis::FieldValues{{user_id, util::JsonEncode(result)}});
    if (!r) return Fail(r.error());
    return Ok();
  }

  // A missing permission service fails the login. Going on without it would skip the
  // "admin.disable" and "front.disable" checks in Login, which read this result.
  Result<Json> PermissionContext(const Ctx& ctx, std::string_view project, const entity::User& user) const {
    if (!d.permissions) return Fail(KindError(ErrorKind::kUnavailable, "登录权限服务未配置"));
    return d.permissions->GetUserInfoInit(ctx, project, user);
  }

  // The steps of a login's password check (Verify).
  // A wrong password on the user front end: the client is asked for a captcha from now on, unless the login page
  // (or the settings) show none.
  void MarkCaptcha(const Ctx& ctx, std::string_view project, const entity::SettingSchema& settings,
                   const std::string& client);
  // A wrong password counted: the refusal, with the tries left, or the freeze (its end stored on the user) when
  // this was the last one.
  Error WrongPassword(const Ctx& ctx, std::string_view project, const entity::User& user, LoginGuesses& g,
                      int64_t freeze_length, const char* freeze_column, int64_t now);
  // The stored password in the hashed form, replacing a legacy value.
  void RenewPasswordHash(const Ctx& ctx, std::string_view project, entity::User& user, const std::string& clear);
};

AuthService::AuthService(AuthServiceDeps deps) : impl_(std::make_unique<Impl>()) {
  // The dependencies are moved first, so the clock and the token configuration must be read from
  // impl_->d; `deps` no longer holds them.
  impl_->d = std::move(deps);
  impl_->clock = RequireClock(impl_->d.clock, "auth::AuthService");
  if (impl_->d.jwt) impl_->jwt = *impl_->d.jwt;
}

// Defined here because destroying Impl needs its complete type, which exists only in this source.
AuthService::~AuthService() = default;

const std::string& AuthService::root_user() const { return impl_->d.root_user; }

// ---- captcha ----

Status AuthService::VerifyCaptcha(const Ctx& ctx, std::string_view project, const std::string& captcha_key,
                                  const std::string& client_addr, const std::string& user_agent,
                                  const Json& body) const {
  // The mark is looked up under project, address and User-Agent joined in this order. Verify
  // builds the same key when it sets the mark; if the two differed, a marked client would never be
  // asked for a captcha.
  const std::string client = std::string(project) + client_addr + user_agent;
  const Json* code = Member(body, "verifyCode");
  // A code that was sent is checked even when no mark asks for one. A verifyCode that is not a
  // string, such as the number 1234, counts as not sent and falls through to the mark test at the
  // end.
  if (code != nullptr && code->is_string()) {
    if (captcha_key.empty()) {
      return Fail(New400Response(kCodeNoCaptchaCookie, "未携带含sessionCaptchaId的cookie进行请求"));
    }
    const Error unreadable = New400Response(kCodeCaptchaSession, "获取sessionId的信息失败");
    // Only keys of the form this service hands out are looked up: the cookie names nothing else in Redis.
    if (!captcha::IsUUID(captcha_key) || !impl_->d.redis) return Fail(unreadable);
    // The answer is reached in two hops: the cookie's key holds the id of the latest captcha, and
    // that id names the answer. GenerateCaptcha writes both.
    auto id = impl_->d.redis->Get(ctx, captcha_key);
    if (!id) return Fail(unreadable);
    const Error wrong = New400Response(kCodeCaptchaWrong, "验证码错误");
    const std::string given = code->get<std::string>();
    // Refused before the script runs, so an empty entry does not use up the answer.
    if (given.empty()) return Fail(wrong);
    // The answer leaves Redis before it is compared. After a mistyped code the same image cannot
    // be tried again, and the client has to fetch a new one.
    auto stored = impl_->d.redis->RunScript(ctx, TakeAnswerScript(), {std::string(kCaptchaAnswerPrefix) + *id}, {});
    if (!stored) return Fail(stored.error());
    // The answer has expired or was already taken by an earlier attempt; the client sees the same
    // refusal as for a wrong code.
    if (stored->IsNil()) return Fail(wrong);
    const std::string& answer = stored->str;
    // The sizes must be compared first: this form of std::equal reads as many characters from
    // `given` as the answer has and would run past the end of a shorter entry. Letter case does
    // not matter, so "aB3d" matches "Ab3D".
    const bool same = answer.size() == given.size() &&
                      std::equal(answer.begin(), answer.end(), given.begin(), [](char a, char b) {
                        // The casts are required, since tolower is undefined for a negative char,
                        // which a byte outside ASCII can be.
                        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                      });
    if (!same) return Fail(wrong);
    // A right code lifts the mark before the password is looked at. If the password then proves
    // wrong, Verify may set the mark again.
    impl_->check_code.Delete(client);
    return Ok();
  }
  // Being present is what counts; the stored value is always true.
  if (impl_->check_code.Load(client)) {
    return Fail(New400Response(kCodeCaptchaMissing, "验证码不存在或不是字符串类型"));
  }
  return Ok();
}

Result<CaptchaResult> AuthService::GenerateCaptcha(const Ctx& ctx, const std::string& cookie_key) const {
  if (!impl_->d.redis) return Fail(KindError(ErrorKind::kUnavailable, "Redis未配置"));
  auto fresh = captcha::NewUUID();
  if (!fresh) return Fail(fresh.error());
  CaptchaResult out;
  // A key that is not of the form handed out is replaced, so a cookie never names another Redis key.
  if (!cookie_key.empty() && captcha::IsUUID(cookie_key)) {
    out.key = cookie_key;
  } else {
    out.key = *fresh;
    out.set_cookie = true;
  }
  auto drawn = captcha::Draw();
  if (!drawn) return Fail(drawn.error());
  // The id is new for each image, even when the client keeps its cookie key, so every image has an
  // answer key of its own.
  auto id = captcha::NewUUID();
  if (!id) return Fail(id.error());
  // Both keys are written in one transaction with the same lifetime, so the cookie's key does not
  // point to an id whose answer has yet to be written.
  auto pipe = impl_->d.redis->TxPipeline();
  pipe->Do({"SET", std::string(kCaptchaAnswerPrefix) + *id, drawn->answer, "EX", std::to_string(kCaptchaLifeSeconds)});
  // Overwrites the id of the client's earlier image. That image's answer can no longer be reached
  // through the cookie and stays in Redis until it expires.
  pipe->Do({"SET", out.key, *id, "EX", std::to_string(kCaptchaLifeSeconds)});
  auto replies = pipe->Exec(ctx);
  if (!replies) return Fail(replies.error());
  // An Exec that went through can still carry the failure of a single command, so the replies are
  // examined as well.
  if (auto st = redis::FirstError(*replies); !st) return Fail(st.error());
  out.body = Json{{"data", "data:image/png;base64," + captcha::Base64(drawn->png)}};
  return out;
}

// ---- credentials ----

namespace {

// The wrong-password count of one login at one client address on one front end.
struct LoginGuesses {
  // Refers to a map inside Impl, so the struct must not outlive the service. Verify keeps it as a
  // local for one attempt.
  ClientMap<int64_t>& counters;
  int64_t max_count;         // 0: wrong passwords are not counted
  std::string guesses;       // the count's key
  std::string frozen_until;  // the key of until when this address is frozen
  // Filled in by FrozenRefusal and read by WrongPassword. FrozenRefusal must therefore run first,
  // or each failure would be counted as the first one.
  int64_t current = 0;       // the count before this attempt

  // Removes the count and the end of the freeze together, so a new series of failures starts with
  // nothing left over from the last one.
  void Clear() {
    counters.Delete(guesses);
    counters.Delete(frozen_until);
  }
};

// A password checked against the stored value: whether it matched, and whether the stored form is to be renewed.
struct LoginMatch {
  bool matched = false;
  // Verify looks at this only after `matched` was true: a wrong password must never replace the
  // stored one.
  bool rehash = false;
};

// The refusal of an address frozen until after `now` (the earlier of its own freeze and the user's stored one); a
// freeze that is over starts the count again.
std::optional<Error> FrozenRefusal(LoginGuesses& g, const std::optional<util::Time>& freeze_end, int64_t now) {
  if (g.max_count == 0) return std::nullopt;
  g.current = g.counters.Load(g.guesses).value_or(0);
  // Below the maximum there is no freeze to examine. The count just loaded stays in `current`,
  // ready for WrongPassword to add to.
  if (g.current < g.max_count) return std::nullopt;
  // A missing time counts as 0, so both times must lie ahead for the freeze to hold. With its own
  // end at 1060, the stored one at 1100 and now 1030, the address waits 30 more seconds. With the
  // stored time cleared, the minimum is 0 and the address is free at once.
  const int64_t until = std::min(g.counters.Load(g.frozen_until).value_or(0),
                                 freeze_end && !freeze_end->IsZero() ? freeze_end->UnixSeconds() : int64_t{0});
  // The final second still belongs to the freeze: when `until` equals `now`, the login is refused
  // with a span of 0.
  if (until >= now) {
    return New400ErrResponse(kCodeFrozen, Json{{"time", util::GetFormatTimeSpanString(until - now)}}, "");
  }
  g.Clear();
  g.current = 0;
  return std::nullopt;
}

// An application's secret is compared as stored; a user's password against its hash (or a legacy value).
Result<LoginMatch> MatchLoginPassword(const entity::User& user, const std::string& clear, bool app) {
  LoginMatch out;
  if (app) {
    // An account without a stored secret matches nothing; otherwise an empty entry would equal the
    // empty stored value. `rehash` stays false here, since a hashed secret would no longer pass
    // the direct comparison.
    out.matched = !user.password.empty() && user::SecretEquals(user.password, clear);
    return out;
  }
  // The hash's own failure (or a full pool) is the server's: it answers as such and counts no failure.
  auto m = user::MatchPassword(user.password, clear);
  if (!m) return Fail(m.error());
  out.matched = m->matched;
  // A stored SHA-1 typed as it is stays: hashing the digest text would lock the real password out.
  out.rehash = m->needs_rehash && !(clear == user.password && IsSha1Hex(clear));
  return out;
}

// Whether the password is one of the user's earlier ones.
Result<bool> ReusesOldPassword(const entity::User& user, const std::string& clear, bool app) {
  // The history is a JSON array kept as text in the user's row. An absent, empty or unreadable one
  // counts as no history and does not block the login, and entries that are not strings are
  // skipped.
  if (!user.old_pwd_list || user.old_pwd_list->empty()) return false;
  Json history = Json::parse(*user.old_pwd_list, nullptr, false);
  if (!history.is_array()) return false;
  for (const auto& old : history) {
    if (!old.is_string()) continue;
    const std::string stored = old.get<std::string>();
    bool same = false;
    if (app) {
      same = user::SecretEquals(stored, clear);
    } else {
      auto m = user::MatchPassword(stored, clear);
      // A comparison that could not be carried out ends the check with an error, so it is not
      // mistaken for "not used before".
      if (!m) return Fail(m.error());
      same = m->matched;
    }
    if (same) return true;
  }
  return false;
}

// The refusal of an account that may not log in: disabled, closed, asleep, awaiting its review, or holding a
// disabled role.
std::optional<Error> AccountRefusal(const entity::User& user) {
  // The `disabled` flag is consulted only while the status is empty; a non-empty status takes its
  // place. An empty result means that the account is admitted.
  const std::string status = user.status.value_or("");
  if (status.empty()) {
    if (user.disabled.value_or(false)) {
      return New400Response(kCodeUserDisabled, fmt::format("用户【{}】已被禁用,无法登录", user.name));
    }
  } else if (status == "close") {
    return New400ErrResponse(kCodeUserClosed, Json{{"name", user.name}},
                             fmt::format("用户【{}】已被注销，无法登录", user.name));
  } else if (status == "sleep") {
    return New400ErrResponse(kCodeUserSleep, Json{{"name", user.name}},
                             fmt::format("用户【{}】已处于休眠状态，无法登录", user.name));
  }
  // Both fields must agree. An account whose pending examination has another type than "add" is
  // not held back here.
  if (user.examine_final.value_or("") == "needExecute" && user.examine_type.value_or("") == "add") {
    return New400ErrResponse(kCodeUserExamine, Json{{"name", user.name}},
                             fmt::format("用户【{}】为正在审核的新添加用户，无法登录", user.name));
  }
  // One disabled role is enough to refuse the user, even if the other roles are enabled. Empty
  // role pointers are skipped.
  for (const auto& r : user.roles) {
    if (r && r->disabled.value_or(false)) {
      return New400Response(kCodeRoleDisabled, fmt::format("用户({})的角色({})被禁用,无法登录", user.name, r->name));
    }
  }
  return std::nullopt;
}

}  // namespace

void AuthService::Impl::MarkCaptcha(const Ctx& ctx, std::string_view project, const entity::SettingSchema& settings,
                                    const std::string& client) {
  bool mark = false;
  // A configured login page decides alone, and the project's own setting counts only when there is
  // none. If the page cannot be read, this is logged and no mark is set, so the caller still
  // answers with the wrong password and not with a read error.
  if (settings.rectption_login_page && !settings.rectption_login_page->id.empty()) {
    std::vector<entity::Dashboard> pages;
    auto read = ReadRows<entity::Dashboard>(ctx, *d.db, project, Json{{"id", settings.rectption_login_page->id}});
    if (!read) {
      log::WithContext(ctx).Error("获取登录页详情失败:{}", read.error().Text());
    } else if (!read->empty()) {
      // The page must state explicitly that the code is not hidden. A page without this value
      // leads to no mark.
      const std::optional<bool>& hide_code = read->front().not_show_code;
      mark = hide_code && !*hide_code;
    }
  } else {
    mark = !settings.not_show_code;
  }
  // Only adds a mark. One that was set earlier stays until VerifyCaptcha accepts a code.
  if (mark) check_code.Store(client, true);
}

Error AuthService::Impl::WrongPassword(const Ctx& ctx, std::string_view project, const entity::User& user,
                                       LoginGuesses& g, int64_t freeze_length, const char* freeze_column, int64_t now) {
  if (g.max_count == 0) return New400Response(kCodeWrongPassword, "密码错误，请重新输入");
  int64_t length = freeze_length;
  // A freeze length of 0 or an absent limit duration means 60 seconds.
  if (length == 0) length = 60;
  // With a maximum of 3, the first failure stores 1 and reports 2 tries left, the second stores 2
  // and reports 1, and the third stores 3 and goes on to the freeze below.
  g.counters.Store(g.guesses, g.current + 1);
  if (g.current + 1 < g.max_count) {
    return New400ErrResponse(
        kCodeWrongPasswordLeft,
        Json{{"count", g.max_count - g.current - 1}, {"time", util::GetFormatTimeSpanString(length)}}, "");
  }
  // The end is kept twice, here for this address and on the user's row. FrozenRefusal takes the
  // earlier of the two, so both are needed for the freeze to hold.
  g.counters.Store(g.frozen_until, now + length);
  if (auto st = WriteTimeColumn(ctx, project, user.id, freeze_column, util::Time::Unix(now + length).Local()); !st) {
    return st.error();
  }
  // A cached user still lacking the new end would count as 0 in FrozenRefusal and lift the freeze
  // at once.
  DropUser(ctx, project, user.id, "更新内存信息失败:{}");
  return New400ErrResponse(kCodeFrozen, Json{{"time", util::GetFormatTimeSpanString(length)}}, "");
}

void AuthService::Impl::RenewPasswordHash(const Ctx& ctx, std::string_view project, entity::User& user,
                                          const std::string& clear) {
  // A legacy value (the password itself or its SHA-1) leaves the row the first time it proves right.
  if (auto hashed = user::HashPassword(clear)) {
    auto n = d.db->UpdateByID(ctx, project, "user", Json(user.id), sql::Item(Json{{"password", *hashed}}));
    if (n) {
      // Changed only after the row was written, so the user that Verify hands back agrees with the
      // database.
      user.password = *hashed;
      DropUser(ctx, project, user.id, "更新内存信息失败:{}");
    } else {
      log::WithContext(ctx).Warn("密码存储形式更新失败: {}", n.error().Text());
    }
  }
}

// The order of steps matters: freeze, password, renewal of the hash, earlier passwords, clearing
// of the count, and the state of the account last. A disabled or closed account is thus reported
// only to someone who gave the right password.
Verified AuthService::Verify(const Ctx& ctx, std::string_view project, const std::string& client_addr,
                             const std::string& user_agent, const std::vector<std::string>& access_path,
                             const Json& body) const {
  // The optional user tells AuthAPI whom to log. With it the entry carries the account's id and
  // name, without it just the name that was typed. The refusal for a reused password is the one
  // that passes it.
  auto fail = [](Error e, std::optional<entity::User> u = std::nullopt) {
    return Verified{std::move(u), Fail(std::move(e))};
  };
  const auto& d = impl_->d;
  const Json* name = Member(body, "username");
  if (name == nullptr || !name->is_string()) {
    return fail(NewResponseWithField(400, "username", kCodeNoUsername, Json(), "传入参数中没有用户名字段"));
  }
  const Json* password = Member(body, "password");
  if (password == nullptr || !password->is_string()) {
    return fail(NewResponseWithField(400, "password", kCodeNoPassword, Json(), "传入参数中没有密码字段"));
  }
  if (!d.users || !d.db) return fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  auto row = d.users->GetByName(ctx, project, name->get<std::string>());
  if (!row) return fail(row.error());
  entity::User& user = *row;
  auto settings = impl_->Settings(ctx, project);
  if (!settings) return fail(settings.error());

  // Only the first X-Access-Path value counts. It selects the limit, the freeze column and the
  // counter map together, and these three must belong to the same front end.
  const bool admin = !access_path.empty() && access_path.front() == "admin";
  const auto& limit = admin ? settings->error_login_admin : settings->error_login;
  const auto& freeze_end = admin ? user.error_login_timeouttime_admin : user.error_login_timeouttime;
  const char* freeze_column = admin ? "errorLoginTimeouttimeAdmin" : "errorLoginTimeouttime";
  // The captcha mark stays with the client as it presents itself.
  const std::string client = std::string(project) + client_addr + user_agent;
  // Wrong passwords are counted per user and client address (the address the trusted proxies forwarded, whatever
  // the User-Agent): a stranger's guesses freeze the user at the stranger's address only. Clearing the stored freeze
  // time frees every address.
  const std::string guesses = std::string(project) + "\x1f" + user.id + "\x1f" + client_addr;
  // Until when this address is frozen: another address's later freeze does not reach an old count here.
  LoginGuesses g{admin ? impl_->error_login_admin : impl_->error_login, limit ? limit->count : 0, guesses,
                 guesses + "\x1f" + "until"};
  // Read once, so the test of an old freeze and the end of a new one start from the same second.
  const int64_t now = impl_->Now();
  // Comes before the password is compared: during a freeze even the right password is refused, and
  // no hash is computed for the attempt.
  if (auto frozen = FrozenRefusal(g, freeze_end, now)) return fail(std::move(*frozen));

  const std::string clear = password->get<std::string>();
  const bool app = user.type.value_or("") == kTypeApp;
  auto match = MatchLoginPassword(user, clear, app);
  if (!match) return fail(match.error());
  if (!match->matched) {
    // Marks are set for the user front end only; a failure on the admin side never asks for a
    // captcha.
    if (!admin) impl_->MarkCaptcha(ctx, project, *settings, client);
    return fail(impl_->WrongPassword(ctx, project, user, g, limit ? limit->duration.time : 0, freeze_column, now));
  }
  if (match->rehash) impl_->RenewPasswordHash(ctx, project, user, clear);

  entity::UserSchema form;
  if (auto st = form.FromEntity(user); !st) return fail(st.error());
  auto expand = Impl::Expand(*settings);
  if (!expand) return fail(expand.error());
  // Off unless the project's extended settings turn it on. A hit refuses the login although the
  // password was right, and leaves the wrong-password count as it was.
  if (expand->no_repeat_pwd) {
    auto reused = ReusesOldPassword(user, clear, app);
    if (!reused) return fail(reused.error());
    if (*reused) {
      return fail(New400Response(kCodeHistoricPassword, "登录平台失败！密码与历史密码重复，存在密码被恶意篡改的风险！"),
                  user);
    }
  }
  g.Clear();

  if (auto refused = AccountRefusal(user)) return fail(std::move(*refused));
  return Verified{std::move(user), Ok()};
}

// ---- tokens ----

Result<int64_t> AuthService::TokenLife(const Ctx& ctx, std::string_view project) const {
  auto s = impl_->Settings(ctx, project);
  if (!s) return Fail(s.error());
  // The project's own duration goes before the configured life, with 0 meaning unset. Login,
  // RefreshToken and LoginApp repeat this rule on settings they have already read, so a change to
  // it has to be made in all four.
  if (s->login_duration && s->login_duration->time != 0) return s->login_duration->time;
  return impl_->jwt.Expired;
}

Result<std::shared_ptr<Auther>> AuthService::NewRequestAuth(int64_t life) const {
  // Works on a copy, so one project's token life does not leak into the shared configuration or
  // into other requests.
  config::JWTAuthConf conf = impl_->jwt;
  conf.Expired = life;
  return NewAuth(impl_->d.redis, conf, impl_->clock);
}

Result<std::shared_ptr<Auther>> AuthService::ProjectAuth(const Ctx& ctx, std::string_view project) const {
  auto life = TokenLife(ctx, project);
  if (!life) return Fail(life.error());
  return NewRequestAuth(*life);
}

Result<LoginTokenInfo> AuthService::GenerateToken(const Ctx& ctx, const Auther& auther, std::string_view project,
                                                  const std::string& user_id) const {
  auto t = auther.GenerateToken(ctx, Custom{std::string(kTokenTypeProject)}, std::string(project), user_id);
  if (!t) return Fail(t.error());
  LoginTokenInfo info;
  info.access_token = t->GetAccessToken();
  info.token_type = t->GetTokenType();
  info.expires_at = t->GetExpiresAt();
  info.user_id = user_id;
  // Means the root user, not a login through the admin front end.
  info.is_admin = user_id == impl_->d.root_user;
  return info;
}

// ---- login ----

Result<Json> AuthService::Login(const Ctx& ctx, const LoginRequest& req, const entity::User& user) const {
  const auto& d = impl_->d;
  const std::string& project = req.project_id;
  auto settings = impl_->Settings(ctx, project);
  if (!settings) return Fail(settings.error());
  int64_t life = impl_->jwt.Expired;
  if (settings->login_duration && settings->login_duration->time != 0) life = settings->login_duration->time;
  auto auther = NewRequestAuth(life);
  if (!auther) return Fail(auther.error());
  auto token = GenerateToken(ctx, **auther, project, user.id);
  if (!token) return Fail(token.error());
  const bool admin = req.Admin();
  const bool root = user.id == d.root_user;
  const bool service = req.request_type == kRequestTypeService;

  // Without a fingerprint there is nothing to tell one browser from another, so such a login takes
  // no place and is not limited here.
  if (!root && !service && !req.fingerprint.empty()) {
    if (auto st = impl_->ConcurrentLimit(ctx, req, user, *settings); !st) return Fail(st.error());
  }
  entity::UserSchema form;
  if (auto st = form.FromEntity(user); !st) return Fail(st.error());
  if (!root && !service) {
    if (auto st = impl_->RoleLimit(ctx, project, user, form, *settings); !st) return Fail(st.error());
  }
  auto context = impl_->PermissionContext(ctx, project, user);
  if (!context) return Fail(context.error());
  Json result = std::move(*context);
  // The members set further down need an object; assigning by key on an array or a string would
  // throw.
  if (!result.is_object()) result = Json::object();

  if (auto it = result.find("permissions"); it != result.end() && it->is_array()) {
    for (const auto& key : *it) {
      if (!key.is_string()) continue;
      // These keys take a right away: holding one closes that front end. A user with
      // "front.disable" can still log in through the admin side, and the reverse holds for
      // "admin.disable".
      if (admin && key.get<std::string>() == "admin.disable") {
        return Fail(New400Response(kCodeNoAdminAccess, "无权限访问中台"));
      }
      if (!admin && key.get<std::string>() == "front.disable") {
        return Fail(New400Response(kCodeNoFrontAccess, "无权限访问前台"));
      }
    }
  }

  if (!service) {
    const int64_t now = impl_->Now();
    // Each deadline is renewed whenever its setting exists, whichever front end the user came
    // through. With now at 1000 and a setting of 1800, the row gets the local time of second 2800.
    // A failed write fails the login.
    if (settings->no_op_expire) {
      if (auto st = impl_->WriteTimeColumn(ctx, project, user.id, "noOpTimeouttime",
                                           util::Time::Unix(now + *settings->no_op_expire).Local());
          !st) {
        return Fail(st.error());
      }
      impl_->DropUser(ctx, project, user.id, "更新内存信息失败:{}");
    }
    if (settings->no_op_expire_admin) {
      if (auto st = impl_->WriteTimeColumn(ctx, project, user.id, "noOpTimeouttimeAdmin",
                                           util::Time::Unix(now + *settings->no_op_expire_admin).Local());
          !st) {
        return Fail(st.error());
      }
      impl_->DropUser(ctx, project, user.id, "(中台)更新内存信息失败:{}");
    }
  }

  if (form.pwd_expire_config && form.pwd_expire_config->has_pwd_expire) result["pwdTimeouttime"] = form.pwd_timeouttime;
  // Set after the permission data was taken over, so these values win over members of the same
  // name in it.
  result["accessToken"] = token->access_token;
  result["tokenType"] = token->token_type;
  result["expiresAt"] = token->expires_at;
  result["userId"] = user.id;
  result["isAdmin"] = root;
  result["token"] = token->Token();
  result["isFirstLogin"] = user.is_first_login.value_or(false);

  // Written before the success entry. If Redis fails here the login fails, and AuthAPI logs a
  // failure without a success entry standing beside it.
  if (auto st = impl_->StoreLoginRecord(ctx, project, user.id, result); !st) return Fail(st.error());

  LoginLogEntry entry;
  entry.project_id = project;
  entry.remote_addr = req.remote_addr;
  entry.message = kLoginSuccess;
  entry.type = kLoginSuccess;
  entry.user_id = user.id;
  entry.user_name = user.name;
  if (auto it = result.find("departmentIDList"); it != result.end() && it->is_object()) {
    for (const auto& [table, ids] : it->items()) {
      // A table whose value is not an array is left out, while one with an empty array still gets
      // an entry. Ids that are not strings are kept as their JSON text, so the number 12 becomes
      // "12".
      if (!ids.is_array()) continue;
      auto& set = entry.departments[table];
      for (const auto& id : ids) set.insert(id.is_string() ? id.get<std::string>() : id.dump());
    }
  }
  WriteLoginLog(ctx, entry);
  return result;
}

// Returns nothing on purpose of its callers: whatever goes wrong in here, the outcome of the login
// stays the same. Login uses it for successes and AuthAPI for failures.
void AuthService::WriteLoginLog(const Ctx& ctx, const LoginLogEntry& in) const {
  const auto& d = impl_->d;
  if (!d.db) return;
  const bool failure = in.type.find("失败") != std::string::npos;
  entity::LogSchema entry;
  entry.id = entity::NewObjectId();
  entry.remote_addr = in.remote_addr;
  entry.message = in.message;
  entry.type = in.type;
  entry.data = Json{{"name", in.content}};
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = in.user_id;
  const std::string when = impl_->NowTime().Text();
  // The sentence is markup: the names and texts in it come from outside.
  const std::string name = util::EscapeHtml(in.user_name);
  entry.diff = failure ? fmt::format("{}于{}登录<span style=\"color: red\">失败</span>({})", name, when,
                                     util::EscapeHtml(in.content))
                       : fmt::format("{}于{}登录<span style=\"color: green\">成功</span>", name, when);
  auto level = oplog::GetLogLevelByType(ctx, in.project_id, in.type, *d.db);
  // Without a level neither the log entry nor the login flow follows, since the flow is started
  // further down.
  if (!level) return;
  entry.level = *level;

  // Stands before the log service and the log limit are looked at, so flows still start in a
  // project that has reached its limit or has no log service.
  if (!failure && d.login_flows && d.tasks) {
    Json login = WithoutEmpty(entry.ToJson());
    // The flow receives the bare user id here in place of the user object that the entry holds.
    login["user"] = in.user_id;
    // The task may run after the request has ended, so it gets a context of its own, and the
    // lambda below captures copies instead of references to this call's locals.
    Ctx task_ctx = NewTaskCtx(ctx).WithModule(kLoginFlowModule);
    task_ctx.project_id = in.project_id;
    auto flows = d.login_flows;
    auto project = in.project_id;
    auto departments = in.departments;
    auto st = d.tasks->Submit(task_ctx, [flows, project, login, departments](const Ctx& c) {
      if (auto r = flows->TriggerLoginFlow(c, project, login, departments); !r) {
        log::WithContext(c).Error("登陆流程 {} 触发失败, {}", util::JsonEncode(login), r.error().Text());
      }
    });
    if (!st) log::WithContext(ctx).Error("登陆流程 {} 触发失败, {}", util::JsonEncode(login), st.error().Text());
  }

  if (!d.log) return;
  auto reached = oplog::CheckIsMaxLog(ctx, in.project_id, *d.db);
  // If the limit cannot be determined, the entry is dropped without a message.
  if (!reached) return;
  if (*reached) {
    log::WithContext(ctx).Debug("项目 {} 到达最大日志条数限制，不记录日志", in.project_id);
    return;
  }
  if (auto st = d.log->Create(ctx, in.project_id, "", d.root_user, entry); !st) {
    log::WithContext(ctx).Warn("写入登录日志失败: {}", st.error().Text());
  }
}

// ---- refresh and logout ----

Result<LoginTokenInfo> AuthService::RefreshToken(const Ctx& ctx, const LoginRequest& req,
                                                 const std::string& user_id) const {
  const auto& d = impl_->d;
  const std::string& project = req.project_id;
  auto settings = impl_->Settings(ctx, project);
  if (!settings) return Fail(settings.error());
  // The root user needs no row: both the lookup and the place of the browser are skipped for it.
  const bool root = user_id == d.root_user;
  if (!root) {
    // A token outlives its user's row: a deleted user gets no new token.
    if (!d.users) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
    auto row = d.users->Get(ctx, project, user_id);
    if (!row) return Fail(row.error());
    // A missing user shows up as a row with an empty id and not as an error, so it has to be
    // tested separately.
    if (row->id.empty()) return Fail(NewResponse(401, kCodeTokenRefused, Json(), "令牌的用户已不存在"));
  }
  int64_t life = impl_->jwt.Expired;
  if (settings->login_duration && settings->login_duration->time != 0) life = settings->login_duration->time;
  auto auther = NewRequestAuth(life);
  if (!auther) return Fail(auther.error());
  auto token = GenerateToken(ctx, **auther, project, user_id);
  if (!token) return Fail(token.error());
  if (!root && !req.fingerprint.empty()) {
    const bool admin = req.Admin();
    const auto& limit = admin ? settings->login_limit_admin : settings->login_limit;
    if (limit && limit->type == "limit" && limit->count != 0) {
      if (!d.redis) return Fail(KindError(ErrorKind::kUnavailable, "Redis未配置"));
      online::BrowserPlace place;
      place.project_id = project;
      place.user_id = user_id;
      // Must be put together exactly as in ConcurrentLimit, which took the place at login.
      place.browser = req.fingerprint + "|" + req.user_agent;
      place.admin = admin;
      place.now = impl_->Now();
      place.expiry = place.now + impl_->jwt.Expired;
      // Refreshes the place taken at login with a new expiry and does not go through the admission
      // check, so a failure here is a Redis error and not a full limit.
      if (auto st = online::RenewBrowserPlace(ctx, *d.redis, place); !st) return Fail(st.error());
    }
  }
  return token;
}

Status AuthService::LoginOut(const Ctx& ctx, const std::string& token, std::string_view project,
                             const std::string& remote_addr, const std::string& user_id) const {
  const auto& d = impl_->d;
  // Uses the shared Auther when there is one. Otherwise one is made for this call with the
  // configured life.
  std::shared_ptr<const Auther> auther = d.auther;
  if (!auther) {
    auto own = NewRequestAuth(impl_->jwt.Expired);
    if (!own) return Fail(own.error());
    auther = *own;
  }
  // Comes first, because it is what a logout must achieve. Later trouble with the user, the log or
  // the queue still ends in success; of the steps after it, only unreadable settings are reported
  // as an error.
  if (auto st = auther->DestroyToken(ctx, token); !st) return st;
  if (!d.users) return Ok();
  auto user = d.users->Get(ctx, project, user_id);
  if (!user || user->id.empty()) {
    log::WithContext(ctx).Error("获取用户{}的详情失败:{}", user_id, user ? std::string("用户不存在") : user.error().Text());
    return Ok();
  }
  auto settings = impl_->Settings(ctx, project);
  if (!settings) return Fail(settings.error());
  auto expand = Impl::Expand(*settings);
  if (!expand) return Fail(expand.error());
  // Role places are taken only while this limit is enabled, so there is nothing to give back
  // otherwise.
  if (expand->role_login_limit.enable && d.redis) {
    auto failed = online::FreeRolePlaces(ctx, *d.redis, std::string(project), user_id, user->roles_ids);
    // Two levels of failure: if the whole call fails, the same error is logged for every role of
    // the user, while a call that worked returns the single roles that failed with their reasons.
    // Neither stops the logout.
    if (!failed) {
      for (const auto& r : user->roles_ids) {
        log::WithContext(ctx).Error("修改角色 {} 下的用户登录状态失败:{}", r, failed.error().Text());
      }
    } else {
      for (const auto& [role, why] : *failed) {
        log::WithContext(ctx).Error("获取角色 {} 下的用户登录状态失败:{}", role, why);
      }
    }
  }
  if (!d.log) return Ok();
  entity::LogSchema entry;
  entry.id = entity::NewObjectId();
  entry.remote_addr = remote_addr;
  entry.message = kLogout;
  entry.type = kLogout;
  entry.data = Json::object();
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  if (!d.log->Create(ctx, project, "", d.root_user, entry)) return Ok();
  if (!d.mq) return Ok();
  // Read back so that the message carries the entry as it was stored. If that fails, the logout
  // still succeeds and no message is sent.
  auto stored = d.log->Get(ctx, project, entry.id);
  if (!stored || stored->id.empty()) return Ok();
  entity::LogSchema back;
  if (!back.FromEntity(*stored)) return Ok();
  Json message = back.ToJson();
  message["logHandleType"] = "logout";
  // Publishing follows under a topic that ends in the entry's id; its result is dropped, so a
  // queue that is down does not fail the logout.
  message["logHandleAction"] = "logout";
  (void)d.mq->Publish(ctx, {"logHandle", std::string(project), entry.id}, util::JsonEncode(message));
  return Ok();
}

// ---- application login ----

Result<entity::User> AuthService::VerifyApp(const Ctx& ctx, std::string_view project, const std::string& key,
                                            const std::string& secret) const {
  const auto& d = impl_->d;
  if (!d.users) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
  // The application key is the name of the user account.
  auto row = d.users->GetByName(ctx, project, key);
  if (!row) return Fail(row.error());
  // Only an application account (never a share-link user whose row names that type) logs in with a key.
  if (row->type.value_or("") != kTypeApp || row->is_share.value_or(false) || row->password.empty() ||
      !user::SecretEquals(row->password, secret)) {
    // Wrong type, share-link user, empty stored secret and wrong secret all get the same answer,
    // so the caller does not learn which one applied.
    return Fail(NewResponseWithField(400, "password", kCodeAppSecret, Json(), "无效的第三方应用密码"));
  }
  // Tested only after the secret matched, so the state of the account is told just to a holder of
  // the secret.
  if (row->disabled.value_or(false)) {
    return Fail(New400Response(kCodeUserDisabled, fmt::format("第三方应用用户{}已被禁用,无法登录", key)));
  }
  for (const auto& r : row->roles) {
    if (r && r->disabled.value_or(false)) {
      return Fail(New400Response(kCodeRoleDisabled,
                                 fmt::format("第三方应用用户({})的角色({})被禁用,无法登录", key, r->name)));
    }
  }
  return row;
}

Result<Json> AuthService::LoginApp(const Ctx& ctx, const LoginRequest& req, const entity::User& user) const {
  // Differs from Login in three ways: role limits are not applied, the no-operation deadlines are
  // not written, and no login log entry is made.
  const std::string& project = req.project_id;
  auto settings = impl_->Settings(ctx, project);
  if (!settings) return Fail(settings.error());
  int64_t life = impl_->jwt.Expired;
  if (settings->login_duration && settings->login_duration->time != 0) life = settings->login_duration->time;
  auto auther = NewRequestAuth(life);
  if (!auther) return Fail(auther.error());
  auto token = GenerateToken(ctx, **auther, project, user.id);
  if (!token) return Fail(token.error());
  const bool root = user.id == impl_->d.root_user;
  if (!root && req.request_type != kRequestTypeService && !req.fingerprint.empty()) {
    if (auto st = impl_->ConcurrentLimit(ctx, req, user, *settings); !st) return Fail(st.error());
  }
  auto context = impl_->PermissionContext(ctx, project, user);
  if (!context) return Fail(context.error());
  // Two documents come out of this: the record for Redis holds the permission data together with
  // the token, while the reply below holds the token members alone.
  Json record = context->is_object() ? std::move(*context) : Json::object();
  const Json info = token->ToJson();
  // Token members overwrite members of the same name in the permission data.
  for (const auto& [k, v] : info.items()) record[k] = v;
  record["token"] = token->Token();
  record["isApp"] = true;
  if (auto st = impl_->StoreLoginRecord(ctx, project, user.id, record); !st) return Fail(st.error());
  Json reply = info;
  reply["token"] = token->Token();
  // A fixed value in every reply. The actual end of the token is in "expiresAt", which follows the
  // project's login duration.
  reply["expires"] = kAppExpires;
  return reply;
}

}  // namespace core::auth
