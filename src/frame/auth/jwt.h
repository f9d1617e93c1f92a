// Compact JSON Web Tokens (RFC 7519) signed with HMAC: encoding, signing and verification. The authenticator builds
// on this; the claim layout and the error codes live there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::auth::jwt {

enum class Method { kHS256, kHS384, kHS512 };

// "HS256" -> HS256, "HS384" -> HS384, anything else (case-sensitive, the empty text included) -> HS512.
Method MethodFromConfig(std::string_view name);
std::string_view MethodName(Method m);
// The HMAC method of an "alg" header value; nullopt for any other text.
std::optional<Method> HmacMethod(std::string_view alg);

std::string Base64UrlEncode(std::string_view bytes);
// Unpadded base64url; trailing padding is tolerated. nullopt for any other character.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// The HMAC of the data under the key; fails only when the crypto library does.
Result<std::string> Hmac(Method m, std::string_view key, std::string_view data);

// Signs the payload (JSON text, written as it is) under the method's header {"alg":...,"typ":"JWT"}.
Result<std::string> Sign(Method m, std::string_view key, std::string_view payload_json);

// The key lookup while parsing: given the token's "alg", the key bytes or the refusal (a plain error).
using KeyFunc = std::function<Result<std::string>(std::string_view alg)>;

struct Decoded {
  Json header;
  Json claims;  // the payload object, unverified before Verify returns
};

// Splits, decodes and verifies a token: three segments, JSON header and payload objects, a known method whose key the
// lookup gives, and a valid signature. Failures are plain errors with the library's description:
//   "token contains an invalid number of segments", "token is malformed: ...", "signing method (alg) is
//   unspecified.", "signing method (alg) is unavailable.", the lookup's own error, "signature is invalid".
Result<Decoded> Verify(std::string_view token, const KeyFunc& key);

// The names the token library knows without an HMAC key ("none" and the public-key methods); the lookup refuses them.
bool KnownNonHmacMethod(std::string_view alg);

}  // namespace core::auth::jwt
