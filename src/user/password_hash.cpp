#include "user/password_hash.h"

#include <sodium.h>

#include <vector>

#include "frame/crypto/hash.h"

namespace core::user {
namespace {

// sodium_init is idempotent and thread-safe; it is called before each use so that no start-up step is needed.
bool Ready() { return sodium_init() >= 0; }

}  // namespace

bool SecretEquals(std::string_view a, std::string_view b) {
  // The length of a stored secret is no secret worth hiding; the contents are compared without early exit.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsPasswordHash(std::string_view stored) { return stored.starts_with(kPasswordHashPrefix); }

Result<std::string> HashPassword(std::string_view clear) {
  if (!Ready()) return Fail(Errorf("密码加密组件初始化失败"));
  std::vector<char> out(crypto_pwhash_STRBYTES);
  if (crypto_pwhash_str(out.data(), clear.data(), clear.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return Fail(Errorf("密码加密失败"));
  }
  return std::string(out.data());
}

PasswordMatch MatchPassword(std::string_view stored, std::string_view clear) {
  PasswordMatch m;
  if (stored.empty()) return m;
  if (IsPasswordHash(stored)) {
    if (!Ready()) return m;
    // The verifier wants a NUL-terminated text; the stored value is copied once.
    const std::string text(stored);
    if (crypto_pwhash_str_verify(text.c_str(), clear.data(), clear.size()) != 0) return m;
    m.matched = true;
    m.needs_rehash = crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                                    crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0;
    return m;
  }
  // Both legacy forms are compared every time, so the time taken does not tell which one the row holds.
  const bool plain = SecretEquals(stored, clear);
  const bool digest = SecretEquals(stored, crypto::SHA1(clear));
  m.matched = plain || digest;
  m.needs_rehash = m.matched;
  return m;
}

}  // namespace core::user
