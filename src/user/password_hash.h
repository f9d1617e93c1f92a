// The stored form of user passwords. An ordinary user's password column and every entry of its password history hold
// an argon2id hash ("$argon2id$..."). Rows written before the hash existed hold the password itself or the lower-case
// hex SHA-1 of it; those still match, and the caller that sees `needs_rehash` writes the hash in their place, so the
// legacy values disappear as their users sign in or are checked. Every comparison of secrets here is constant-time.
#pragma once

#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::user {

// The prefix of the stored form: a value carrying it is a hash, anything else a legacy value.
inline constexpr std::string_view kPasswordHashPrefix = "$argon2id$";

// The argon2id hash of the password (salted, interactive limits). Fails only when the hashing runs out of memory.
Result<std::string> HashPassword(std::string_view clear);

struct PasswordMatch {
  bool matched = false;
  // A legacy value (or a hash made with weaker limits) matched: store HashPassword(clear) in its place.
  bool needs_rehash = false;
};

// Whether the received password matches the stored value: a hash when it verifies, a legacy value when it equals the
// password or its SHA-1 hex. An empty stored value matches nothing.
PasswordMatch MatchPassword(std::string_view stored, std::string_view clear);

// Whether the value is in the stored form (carries the hash prefix).
bool IsPasswordHash(std::string_view stored);

// Constant-time equality of two secrets (an application's secret is matched this way: it is stored as sent).
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace core::user
