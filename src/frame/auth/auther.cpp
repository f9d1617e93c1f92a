/*
 * Signs bearer tokens as JSON claims, checks them again on use, and records revocations in Redis.
 * A check runs in a fixed order: signature, then times, then the revocation store. Only the
 * signature step is remembered between calls, in a sharded in-memory cache keyed by the token's
 * digest, so a later revocation or expiry still takes effect on a remembered token. Revoking
 * writes the store first and then moves an in-process mark, which lets holders of long-lived
 * tokens notice that they should ask again. The cache and the marks are the mutable state here,
 * and each is guarded by its own mutexes.
 */
#include "frame/auth/auther.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "frame/config/config.h"
#include "frame/redis/redis.h"
#include "util/json_text.h"

namespace core::auth {
namespace {

// The cause's own text becomes the response message, so a caller can tell an expired token from a
// malformed one under the same 401 and code.
Error TokenInvalid(const Error& cause) { return WrapResponse(cause, 401, kCodeTokenInvalid, Json(), cause.Text()); }

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// An absent or null claim reads as empty text, which mirrors ToJson leaving empty claims out. Only
// a value of another type is an error.
Result<std::string> ClaimText(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf(fmt::format("token is malformed: claim \"{}\" is not a text", key)));
  return it->get<std::string>();
}

// An absent or null time reads as 0. ParseToken takes an "exp" of 0 as no expiry, and an "iat" or
// "nbf" of 0 lies before any present-day clock and so passes.
Result<int64_t> ClaimTime(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return Fail(Errorf(fmt::format("token is malformed: claim \"{}\" is out of range", key)));
    return static_cast<int64_t>(v);
  }
  if (it->is_number_float()) {
    double v = it->get<double>();
    // The limit sits just under 2^63 (about 9.223e18), because casting a double outside the int64
    // range is undefined. NaN and infinity are caught by isfinite. A fraction is cut off:
    // 1700000000.9 gives 1700000000.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) {
      return Fail(Errorf(fmt::format("token is malformed: claim \"{}\" is out of range", key)));
    }
    return static_cast<int64_t>(v);
  }
  return Fail(Errorf(fmt::format("token is malformed: claim \"{}\" is not a number", key)));
}

// `first` is shared by all appends to one object: whichever member is written first clears it, and
// each later one puts a comma in front of itself. This keeps the commas right however many
// optional claims are skipped.
void AppendText(std::string& out, bool& first, const char* key, const std::string& value) {
  if (!first) out += ',';
  first = false;
  util::AppendJsonString(out, key);
  out += ':';
  util::AppendJsonString(out, value);
}

void AppendInt(std::string& out, bool& first, const char* key, int64_t value) {
  if (!first) out += ',';
  first = false;
  util::AppendJsonString(out, key);
  out += ':';
  out += std::to_string(value);
}

}  // namespace

// ---- claims ----------------------------------------------------------------------------------------------------

std::string CustomClaims::ToJson() const {
  // The text is assembled by hand so that the member order is fixed. With only sub "7", project
  // "p" and type "project" set, the result is
  // {"sub":"7","projectId":"p","custom":{"tokenType":"project"}}.
  std::string out = "{";
  bool first = true;
  if (!aud.empty()) AppendText(out, first, "aud", aud);
  if (exp != 0) AppendInt(out, first, "exp", exp);
  if (!jti.empty()) AppendText(out, first, "jti", jti);
  if (iat != 0) AppendInt(out, first, "iat", iat);
  if (!iss.empty()) AppendText(out, first, "iss", iss);
  if (nbf != 0) AppendInt(out, first, "nbf", nbf);
  if (!sub.empty()) AppendText(out, first, "sub", sub);
  AppendText(out, first, "projectId", project_id);
  // The comma needs no check of `first`, since "projectId" has been written just before in every
  // case.
  out += ",\"custom\":{\"tokenType\":";
  util::AppendJsonString(out, custom.token_type);
  // Left out when false; FromJson then keeps the default false.
  if (custom.service) out += ",\"service\":true";
  out += "}}";
  return out;
}

Result<CustomClaims> CustomClaims::FromJson(const Json& payload) {
  CustomClaims c;
  struct TextClaim {
    const char* key;
    std::string* into;
  };
  // Each entry pairs a claim name with the field of `c` it fills. The first claim that fails ends
  // the read, and the half-filled `c` is dropped.
  for (auto [key, into] : {TextClaim{"aud", &c.aud}, TextClaim{"jti", &c.jti}, TextClaim{"iss", &c.iss},
                           TextClaim{"sub", &c.sub}, TextClaim{"projectId", &c.project_id}}) {
    auto v = ClaimText(payload, key);
    if (!v) return Fail(v.error());
    *into = std::move(*v);
  }
  struct TimeClaim {
    const char* key;
    int64_t* into;
  };
  for (auto [key, into] : {TimeClaim{"exp", &c.exp}, TimeClaim{"iat", &c.iat}, TimeClaim{"nbf", &c.nbf}}) {
    auto v = ClaimTime(payload, key);
    if (!v) return Fail(v.error());
    *into = *v;
  }
  // Without a "custom" claim the token type stays empty and `service` stays false, and the payload
  // is still accepted.
  if (auto it = payload.find("custom"); it != payload.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Errorf("token is malformed: claim \"custom\" is not an object"));
    auto t = ClaimText(*it, "tokenType");
    if (!t) return Fail(t.error());
    c.custom.token_type = std::move(*t);
    // Only a literal true counts: any other value is an ordinary token.
    if (auto s = it->find("service"); s != it->end() && s->is_boolean()) c.custom.service = s->get<bool>();
  }
  return c;
}

Result<std::string> TokenInfo::EncodeToJSON() const {
  std::string out = "{";
  bool first = true;
  AppendText(out, first, "access_token", access_token);
  AppendText(out, first, "token_type", token_type);
  AppendInt(out, first, "expires_at", expires_at);
  out += '}';
  return out;
}

// ---- the store -----------------------------------------------------------------------------------------------------

Store::Store(std::shared_ptr<redis::Client> cli, std::string prefix) : cli_(std::move(cli)), prefix_(std::move(prefix)) {}

Result<bool> Store::Check(const Ctx& ctx, const std::string& token) const {
  auto n = cli_->Exists(ctx, {Key(token)});
  if (!n) return Fail(n.error());
  return *n > 0;
}

// The value is only a placeholder: the lookups test whether the key exists and do not read it.
Status Store::Set(const Ctx& ctx, const std::string& token, std::chrono::milliseconds lifetime) const {
  return cli_->Set(ctx, Key(token), "1", lifetime);
}

// With prefix "jwt:", project "p1" and user "42" the key is "jwt:user:p1:42".
std::string Store::OwnerKey(std::string_view project_id, std::string_view user_id) const {
  std::string key = prefix_;
  key.append("user:").append(project_id).push_back(':');
  key.append(user_id);
  return key;
}

Result<Revoked> Store::CheckOwned(const Ctx& ctx, const std::string& token, const TokenOwner& owner) const {
  // Without a user id there is no owner mark to look up, so the base version asks about the single
  // token through Check.
  if (owner.user_id.empty()) return Storer::CheckOwned(ctx, token, owner);
  auto pipe = cli_->Pipeline();
  pipe->Exists({Key(token)});
  pipe->Get(OwnerKey(owner.project_id, owner.user_id));
  auto replies = pipe->Exec(ctx);
  if (!replies) return Fail(replies.error());
  // Replies are read by position, in the order the commands were queued, so both must be there
  // before either is indexed.
  if (replies->size() != 2) return Fail(Errorf("redis: the revocation lookup got no answer"));
  auto revoked = (*replies)[0].Integer();
  if (!revoked) return Fail(revoked.error());
  // The token's own mark is decided first, so a token revoked both ways reports kToken, and
  // ParseUserID answers with the matching error.
  if (*revoked > 0) return Revoked::kToken;
  const redis::Reply& since = (*replies)[1];
  // Nil means that no revocation time is stored for this user.
  if (since.IsNil()) return Revoked::kNo;
  auto at = since.Integer();
  if (!at) return Fail(at.error());
  // Times are whole seconds, so a token issued in the same second as the revocation counts as
  // revoked: with a mark of 1000, "iat" 1000 is refused and 1001 passes.
  return owner.issued_at <= *at ? Revoked::kOwner : Revoked::kNo;
}

// The time is stored as decimal text, which CheckOwned reads back as an integer.
Status Store::SetOwner(const Ctx& ctx, std::string_view project_id, std::string_view user_id, int64_t at,
                       std::chrono::milliseconds lifetime) const {
  return cli_->Set(ctx, OwnerKey(project_id, user_id), std::to_string(at), lifetime);
}

Result<bool> Store::Delete(const Ctx& ctx, const std::string& token) const {
  auto n = cli_->Del(ctx, {Key(token)});
  if (!n) return Fail(n.error());
  return *n > 0;
}

// ---- the authenticator -----------------------------------------------------------------------------------------------

JWTAuth::JWTAuth(Options opts, std::shared_ptr<const Storer> store, std::shared_ptr<core::Clock> clock)
    : opts_(std::move(opts)), store_(std::move(store)), clock_(RequireClock(std::move(clock), "auth::JWTAuth")) {}

std::chrono::system_clock::time_point JWTAuth::Now() const { return clock_->Now(); }

Result<TokenInfo> JWTAuth::GenerateToken(const Ctx& ctx, const Custom& custom, const std::string& project_id,
                                         const std::string& user_id) const {
  // The clock is read once so that the three times agree: at 1000 with a lifetime of 3600, "iat"
  // and "nbf" are 1000 and "exp" is 4600. A lifetime of 0 gives a token that is accepted only
  // during its own second.
  const int64_t now = UnixSeconds(Now());
  CustomClaims claims;
  claims.exp = now + opts_.expired;
  claims.iat = now;
  claims.nbf = now;
  claims.sub = user_id;
  claims.project_id = project_id;
  claims.custom = custom;
  auto token = jwt::Sign(opts_.signing_method, opts_.signing_key, claims.ToJson());
  if (!token) return Fail(WrapResponse(token.error(), 401, kCodeTokenSign, Json(), token.error().Text()));
  return TokenInfo{std::move(*token), opts_.token_type, claims.exp};
}

// Gives nothing when hashing fails. Find then reports a miss and Keep stores nothing, so the token
// goes through the full signature check instead of failing.
std::optional<JWTAuth::Verified::Digest> JWTAuth::Verified::Of(std::string_view token) {
  // Fetched once: OpenSSL looks a named digest up under a lock every time it is given none.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  Digest d{};
  unsigned int len = 0;
  if (kSha256 == nullptr || EVP_Digest(token.data(), token.size(), d.data(), &len, kSha256, nullptr) != 1 ||
      len != d.size()) {
    return std::nullopt;
  }
  return d;
}

// SHA-256 output is already evenly spread, so its leading bytes serve as the hash as they are. The
// shard is picked from the last byte, which keeps the two choices independent.
size_t JWTAuth::Verified::DigestHash::operator()(const Digest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

std::optional<CustomClaims> JWTAuth::Verified::Find(std::string_view token) const {
  const auto d = Of(token);
  if (!d) return std::nullopt;
  // A last byte of 43 selects shard 43 % 16 = 11. Keep must use the same formula, or kept claims
  // would not be found.
  const Shard& s = shards_[(*d)[31] % kShards];
  std::lock_guard lk(s.mu);
  auto it = s.items.find(*d);
  if (it == s.items.end()) return std::nullopt;
  // The claims are copied out while the lock is held; a reference could dangle once another thread
  // clears the shard.
  return it->second;
}

void JWTAuth::Verified::Keep(std::string_view token, const CustomClaims& claims) {
  const auto d = Of(token);
  if (!d) return;  // not kept: the next call checks the signature again
  Shard& s = shards_[(*d)[31] % kShards];
  std::lock_guard lk(s.mu);
  // Dropping the whole shard loses no correctness, only the saved work: its tokens are verified
  // again at their next use. The cache holds at most 16 * 512 = 8192 tokens.
  if (s.items.size() >= kPerShard) s.items.clear();
  // Two threads can miss on the same token and both arrive here; the second overwrites the entry
  // with equal claims.
  s.items.insert_or_assign(*d, claims);
}

// `now` is passed in so that a caller can base its own arithmetic on the very second that was
// checked, as DestroyToken does.
Result<CustomClaims> JWTAuth::ParseToken(const std::string& token, int64_t now) const {
  auto claims = SignedClaims(token);
  if (!claims) return Fail(claims.error());
  // No leeway: the current second itself still counts as before "exp".
  if (claims->exp != 0 && now > claims->exp) return Fail(TokenInvalid(Errorf("token is expired")));
  // There is no allowance for clock differences: a token with "iat" 1000 is refused by a process
  // whose clock still reads 999.
  if (now < claims->iat) return Fail(TokenInvalid(Errorf("token used before issued")));
  if (now < claims->nbf) return Fail(TokenInvalid(Errorf("token is not valid yet")));
  return claims;
}

Result<CustomClaims> JWTAuth::SignedClaims(const std::string& token) const {
  std::optional<CustomClaims> claims = verified_->Find(token);
  if (!claims) {
    // Any HMAC width is accepted under the one key; every other method is refused before its signature is looked
    // at.
    const std::string& key = opts_.signing_key;
    auto decoded = jwt::Verify(token, [&key](std::string_view alg) -> Result<std::string> {
      if (jwt::HmacMethod(alg)) return key;
      return Fail(errs::AuthInvalidToken());
    });
    if (!decoded) return Fail(TokenInvalid(decoded.error()));
    auto read = CustomClaims::FromJson(decoded->claims);
    if (!read) return Fail(TokenInvalid(read.error()));
    // Reached only after both the signature and the claims were accepted, so a refused token is
    // never remembered. It must come before the move below, which empties `read`.
    verified_->Keep(token, *read);
    claims = std::move(*read);
  }
  return std::move(*claims);
}

Result<Revoked> JWTAuth::AskStore(const Ctx& ctx, const std::string& token, const CustomClaims& claims) const {
  // TokenOwner holds views into `claims`, which therefore has to stay alive and unmoved until the
  // store has answered.
  auto revoked = store_->CheckOwned(ctx, token, TokenOwner{claims.project_id, claims.sub, claims.iat});
  // A store failure is returned as an error and not as kNo, so a token is not accepted while its
  // revocation state is unknown.
  if (!revoked) {
    return Fail(WrapResponse(revoked.error(), 401, kCodeTokenStore, Json(),
                             fmt::format("store错误,{}", revoked.error().Text())));
  }
  return *revoked;
}

Result<Revoked> JWTAuth::CheckRevoked(const Ctx& ctx, const std::string& token) const {
  if (token.empty()) return Fail(errs::AuthInvalidToken());
  auto claims = SignedClaims(token);
  if (!claims) return Fail(claims.error());
  return AskStore(ctx, token, *claims);
}

Result<TokenUser> JWTAuth::ParseUserID(const Ctx& ctx, const std::string& token) const {
  if (token.empty()) return Fail(errs::AuthInvalidToken());
  // The times are checked before the store is asked, so an expired token costs no round trip.
  auto claims = ParseToken(token, UnixSeconds(Now()));
  if (!claims) return Fail(claims.error());
  auto revoked = AskStore(ctx, token, *claims);
  if (!revoked) return Fail(revoked.error());
  if (*revoked == Revoked::kOwner) return Fail(errs::InvalidToken());
  if (*revoked == Revoked::kToken) return Fail(errs::AuthInvalidToken());
  // The claims are moved out only here, after AskStore has finished with its views of them.
  return TokenUser{std::move(claims->custom), std::move(claims->project_id), std::move(claims->sub)};
}

Status JWTAuth::DestroyToken(const Ctx& ctx, const std::string& token) const {
  // One reading serves both the expiry check and the lifetime below; a second, later reading could
  // fall past the end of the token.
  const auto now = Now();
  auto claims = ParseToken(token, UnixSeconds(now));
  if (!claims) return Fail(claims.error());
  // The token is accepted up to the end of its "exp" second, so the mark stays until then; a token without "exp"
  // never expires and its mark is kept without expiry.
  std::chrono::milliseconds lifetime{0};
  // With "exp" 1000 and the clock at 999.4 s this is 1001000 - 999400 = 1600 ms. At 1000.999 s,
  // the last millisecond ParseToken still accepts, it is 1 ms, so it does not reach 0, which would
  // mean no expiry.
  if (claims->exp != 0) lifetime = std::chrono::milliseconds((claims->exp + 1) * 1000 - UnixMillis(now));
  auto st = store_->Set(ctx, token, lifetime);
  // Moved even when the store failed: a holder asking again costs one lookup, a holder not asking keeps a token
  // its user meant to end.
  marks_->Move(claims->project_id, claims->sub);
  return st;
}

Status JWTAuth::RevokeUser(const Ctx& ctx, const std::string& project_id, const std::string& user_id) const {
  // CheckOwned looks up no owner mark for an empty user id, so there is nothing useful to write.
  if (user_id.empty()) return Ok();
  const auto now = Now();
  // Every token issued up to this second: they are issued for `expired` seconds, so the mark outlives the last of
  // them by a second.
  const int64_t life = std::max<int64_t>(opts_.expired, 0) + 1;
  // With a lifetime of 3600, `life` is 3601 and the mark is kept for 3602 seconds. A negative
  // configured lifetime counts as 0, which gives 2 seconds.
  auto st = store_->SetOwner(ctx, project_id, user_id, UnixSeconds(now),
                             std::chrono::seconds(life) + std::chrono::seconds(1));
  // As in DestroyToken, the mark moves whether or not the store write succeeded, while the store's
  // status is still what the caller gets.
  marks_->Move(project_id, user_id);
  return st;
}

uint64_t JWTAuth::RevocationMark(std::string_view project_id, std::string_view user_id) const {
  return marks_->Of(project_id, user_id);
}

// The separator keeps pairs apart that would otherwise join to the same text: "ab" with "c" and
// "a" with "bc" would both give "abc".
std::string JWTAuth::Marks::Key(std::string_view project_id, std::string_view user_id) {
  std::string key;
  key.reserve(project_id.size() + 1 + user_id.size());
  key.append(project_id).push_back('\n');
  key.append(user_id);
  return key;
}

uint64_t JWTAuth::Marks::Of(std::string_view project_id, std::string_view user_id) const {
  const std::string key = Key(project_id, user_id);
  std::lock_guard lk(mu_);
  auto it = users_.find(key);
  // A user without an entry reads the floor, which is 0 until the map is first cleared.
  return it == users_.end() ? floor_ : it->second;
}

void JWTAuth::Marks::Move(std::string_view project_id, std::string_view user_id) {
  std::string key = Key(project_id, user_id);
  std::lock_guard lk(mu_);
  // Suppose the map is full and the counter stands at 9000. The floor becomes 9001 and this user
  // gets 9002. Every other user now reads 9001, above any mark seen before, so holders ask the
  // store once more and no revocation is hidden by the clearing.
  if (users_.size() >= kMaxUsers) {
    users_.clear();
    floor_ = ++counter_;
  }
  users_.insert_or_assign(std::move(key), ++counter_);
}

Result<std::shared_ptr<Auther>> NewAuth(std::shared_ptr<redis::Client> cli, const config::JWTAuthConf& conf,
                                        std::shared_ptr<core::Clock> clock) {
  // Both refusals come before anything is built; the store calls through the client without
  // testing it for null.
  if (conf.SigningKey.empty()) return Fail(Errorf(kEmptySigningKey));
  if (!cli) return Fail(Errorf("令牌认证需要Redis客户端"));
  Options opts;
  opts.expired = conf.Expired;
  opts.signing_key = conf.SigningKey;
  // The configured method decides only how new tokens are signed; SignedClaims does not compare a
  // presented token's method with it.
  opts.signing_method = jwt::MethodFromConfig(conf.SigningMethod);
  opts.token_type = "Bearer";
  auto store = std::make_shared<Store>(std::move(cli), conf.RedisPrefix);
  return std::shared_ptr<Auther>(std::make_shared<JWTAuth>(std::move(opts), std::move(store), std::move(clock)));
}

}  // namespace core::auth
