// The token authenticator: issues, checks and revokes the HMAC-signed bearer tokens of users and services.
//
// A token's claims carry the user id ("sub"), the project id ("projectId") and a token type ("custom":
// {"tokenType": ...}). Revoked tokens are kept in Redis, under the configured prefix followed by the whole token text,
// until they would have expired. Every authenticator built from the same section shares the key and the revoked-token
// store, so a token issued by one is accepted and revoked by all.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "frame/auth/jwt.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::config {
struct JWTAuthConf;
}
namespace core::redis {
class Client;
}

namespace core::auth {

// Token types of the platform: project tokens are issued here, "spm" tokens by the project-management service.
using TokenType = std::string;
inline constexpr std::string_view kTokenTypeProject = "project";
inline constexpr std::string_view kTokenTypeSpm = "spm";

// The custom claim ("custom").
struct Custom {
  TokenType token_type;  // "tokenType"
  // "service": true only on the platform's service token (minted by the service-token job alone). It is what lets
  // that token act in every project; root's ordinary login and registration tokens of "default" never carry it.
  bool service = false;
};

// The claims of a token in payload order; registered claims are left out when empty or zero.
struct CustomClaims {
  std::string aud;
  int64_t exp = 0;
  std::string jti;
  int64_t iat = 0;
  std::string iss;
  int64_t nbf = 0;
  std::string sub;
  std::string project_id;  // "projectId", always written
  Custom custom;           // "custom", always written

  // The payload JSON text: "aud", "exp", "jti", "iat", "iss", "nbf", "sub", "projectId", "custom".
  std::string ToJson() const;
  // Reads a payload object; a claim of the wrong type fails with "token is malformed: ...".
  static Result<CustomClaims> FromJson(const Json& payload);
};

// An issued token.
struct TokenInfo {
  std::string access_token;
  std::string token_type;  // "Bearer"
  int64_t expires_at = 0;  // the token's "exp", Unix seconds

  // {"access_token":...,"token_type":"Bearer","expires_at":...} in this order.
  Result<std::string> EncodeToJSON() const;
  const std::string& GetAccessToken() const { return access_token; }
  int64_t GetExpiresAt() const { return expires_at; }
  const std::string& GetTokenType() const { return token_type; }
};

// What ParseUserID gives.
struct TokenUser {
  Custom custom;
  std::string project_id;
  std::string user_id;
};

// Whose token a revocation lookup is about: the token's own claims.
struct TokenOwner {
  std::string_view project_id;
  std::string_view user_id;
  int64_t issued_at = 0;  // "iat", Unix seconds
};

// How a token is revoked: not at all, by itself (a logout), or as one of its user's (his deletion).
enum class Revoked { kNo, kToken, kOwner };

// The revoked-token store: single tokens (a logout) and all tokens of a user issued up to a time (his deletion).
class Storer {
 public:
  virtual ~Storer() = default;
  // Whether the token is revoked.
  virtual Result<bool> Check(const Ctx& ctx, const std::string& token) const = 0;
  // Marks the token revoked for `lifetime`.
  virtual Status Set(const Ctx& ctx, const std::string& token, std::chrono::milliseconds lifetime) const = 0;
  // Whether the token is revoked, itself or as one of its owner's tokens issued at or before his revocation time,
  // in one exchange with the store. The default knows single tokens only.
  virtual Result<Revoked> CheckOwned(const Ctx& ctx, const std::string& token, const TokenOwner& owner) const {
    (void)owner;
    auto revoked = Check(ctx, token);
    if (!revoked) return Fail(revoked.error());
    return *revoked ? Revoked::kToken : Revoked::kNo;
  }
  // Revokes every token of the user in the project issued at or before `at` (Unix seconds); the mark is kept for
  // `lifetime`, the longest a token issued before it lives. The default keeps nothing.
  virtual Status SetOwner(const Ctx& ctx, std::string_view project_id, std::string_view user_id, int64_t at,
                          std::chrono::milliseconds lifetime) const {
    (void)ctx, (void)project_id, (void)user_id, (void)at, (void)lifetime;
    return Ok();
  }
};

// The store in Redis: key = prefix + token, value "1", expiring with the token; a user's revocation time under
// prefix + "user:" + project + ":" + user id (no token text starts so: a token's first segment is base64 of "{").
class Store : public Storer {
 public:
  Store(std::shared_ptr<redis::Client> cli, std::string prefix);
  Result<bool> Check(const Ctx& ctx, const std::string& token) const override;
  Status Set(const Ctx& ctx, const std::string& token, std::chrono::milliseconds lifetime) const override;
  // The token's key and its owner's revocation time in one pipeline (one exchange with a single server).
  Result<Revoked> CheckOwned(const Ctx& ctx, const std::string& token, const TokenOwner& owner) const override;
  Status SetOwner(const Ctx& ctx, std::string_view project_id, std::string_view user_id, int64_t at,
                  std::chrono::milliseconds lifetime) const override;
  // Removes the key; whether it existed. Nothing in the system calls it.
  Result<bool> Delete(const Ctx& ctx, const std::string& token) const;
  std::string Key(const std::string& token) const { return prefix_ + token; }
  std::string OwnerKey(std::string_view project_id, std::string_view user_id) const;

 private:
  std::shared_ptr<redis::Client> cli_;
  std::string prefix_;
};

// The authenticator as handlers, providers and the token middlewares hold it.
class Auther {
 public:
  virtual ~Auther() = default;
  // Revokes a valid token (an expired or malformed one cannot be revoked).
  virtual Status DestroyToken(const Ctx& ctx, const std::string& token) const = 0;
  // Issues a token for the user in the project.
  virtual Result<TokenInfo> GenerateToken(const Ctx& ctx, const Custom& custom, const std::string& project_id,
                                          const std::string& user_id) const = 0;
  // Checks a token (signature, times, revocation, its user's revocation) and gives its claims. A token revoked with
  // its user is refused with 401 / 401 "令牌失效" (errs::InvalidToken), a token revoked by itself with
  // errs::AuthInvalidToken.
  virtual Result<TokenUser> ParseUserID(const Ctx& ctx, const std::string& token) const = 0;
  // Revokes every token issued so far for the user in the project: called when the user is deleted, so that his
  // tokens are refused on every route and method ("令牌失效") before they expire.
  virtual Status RevokeUser(const Ctx& ctx, const std::string& project_id, const std::string& user_id) const = 0;
  // Whether a token this authenticator signed is revoked, by itself (a logout) or with its user (his deletion),
  // whatever its times say now: an open websocket keeps its token past the token's expiry, and its user's deletion
  // must still end it. A token whose signature fails is refused as ParseUserID refuses it; a failing store is the
  // store's error (status 401, kCodeTokenStore).
  virtual Result<Revoked> CheckRevoked(const Ctx& ctx, const std::string& token) const = 0;
  // A mark that moves with every revocation this authenticator makes of the user's tokens in the project (his
  // deletion, a logout of one of them). Whoever keeps a token and cannot ask the store before every use (an open
  // websocket) asks it again when the mark moved, so that a revocation in this process is seen at once; one made by
  // another process moves no mark here. The default never moves.
  virtual uint64_t RevocationMark(std::string_view project_id, std::string_view user_id) const {
    (void)project_id, (void)user_id;
    return 0;
  }
};

struct Options {
  jwt::Method signing_method = jwt::Method::kHS512;
  std::string signing_key;
  int64_t expired = 0;            // lifetime in seconds; 0 is used as given
  std::string token_type = "Bearer";
};

// The authenticator over its options and store.
class JWTAuth : public Auther {
 public:
  // `clock` dates and checks the tokens.
  JWTAuth(Options opts, std::shared_ptr<const Storer> store, std::shared_ptr<core::Clock> clock);

  Status DestroyToken(const Ctx& ctx, const std::string& token) const override;
  Result<TokenInfo> GenerateToken(const Ctx& ctx, const Custom& custom, const std::string& project_id,
                                  const std::string& user_id) const override;
  Result<TokenUser> ParseUserID(const Ctx& ctx, const std::string& token) const override;
  Status RevokeUser(const Ctx& ctx, const std::string& project_id, const std::string& user_id) const override;
  uint64_t RevocationMark(std::string_view project_id, std::string_view user_id) const override;
  Result<Revoked> CheckRevoked(const Ctx& ctx, const std::string& token) const override;

  const Options& Opts() const { return opts_; }

 private:
  // The revocation marks: one counter for the authenticator, the value it had at each user's latest revocation.
  // Bounded: a full map starts over from a floor above every mark it held, so that every mark moves once.
  class Marks {
   public:
    uint64_t Of(std::string_view project_id, std::string_view user_id) const;
    void Move(std::string_view project_id, std::string_view user_id);

   private:
    static std::string Key(std::string_view project_id, std::string_view user_id);
    static constexpr size_t kMaxUsers = 8192;
    mutable std::mutex mu_;
    uint64_t counter_ = 0;
    uint64_t floor_ = 0;
    std::unordered_map<std::string, uint64_t> users_;
  };

  Result<CustomClaims> ParseToken(const std::string& token, int64_t now) const;
  // The claims of a token whose signature holds, its times unchecked.
  Result<CustomClaims> SignedClaims(const std::string& token) const;
  Result<Revoked> AskStore(const Ctx& ctx, const std::string& token, const CustomClaims& claims) const;
  std::chrono::system_clock::time_point Now() const;

  // The claims of tokens whose signature this authenticator checked lately: a client sends the same token with
  // every request, and its HMAC and two JSON decodings cost more than the rest of a short request's token step.
  // What is kept follows from the token text and the one key alone; the time checks and the revoked-token store
  // are asked on every call. Keyed by the token's SHA-256, so no lookup compares token texts. Bounded: a full
  // shard starts over.
  class Verified {
   public:
    std::optional<CustomClaims> Find(std::string_view token) const;
    void Keep(std::string_view token, const CustomClaims& claims);

   private:
    using Digest = std::array<unsigned char, 32>;
    struct DigestHash {
      size_t operator()(const Digest& d) const;
    };
    struct Shard {
      mutable std::mutex mu;
      std::unordered_map<Digest, CustomClaims, DigestHash> items;
    };
    static constexpr size_t kShards = 16;
    static constexpr size_t kPerShard = 512;
    static std::optional<Digest> Of(std::string_view token);
    std::array<Shard, kShards> shards_;
  };

  Options opts_;
  std::shared_ptr<const Storer> store_;
  std::shared_ptr<core::Clock> clock_;
  std::unique_ptr<Verified> verified_ = std::make_unique<Verified>();
  std::unique_ptr<Marks> marks_ = std::make_unique<Marks>();
};

// Builds the authenticator from the section, with the revoked-token store over the shared Redis client. An empty
// `SigningKey` is refused: with it anyone could mint tokens the system accepts.
// `clock` (the process's one clock) dates and checks the tokens.
Result<std::shared_ptr<Auther>> NewAuth(std::shared_ptr<redis::Client> cli, const config::JWTAuthConf& conf,
                                        std::shared_ptr<core::Clock> clock);

// The refusal text of an empty signing key.
inline constexpr const char* kEmptySigningKey = "JWTAuth.SigningKey 未配置: 空的签名密钥会让任何人都能签发有效令牌, 拒绝启动";

}  // namespace core::auth
