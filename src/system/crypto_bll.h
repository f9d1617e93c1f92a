// The system's SM2 key pair as the front end uses it: it fetches the public key to encrypt passwords before
// sending them, and may ask for such a text to be decrypted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/crypto/sm2.h"

namespace core::system {

// {"plainText": ...}
struct DecryptMsg {
  std::string plain_text;
  Json ToJson() const { return Json{{"plainText", plain_text}}; }
};

// {"content": ..., "type": ...}
struct PublicKeyMsg {
  std::string content;
  std::string type;
  Json ToJson() const { return Json{{"content", content}, {"type", type}}; }
};

inline constexpr const char* kEmptyCipherText = "传入的密文信息不能为空";

class CryptoBll {
 public:
  // `keys`: the system's key pair, or why there is none. Without a key pair both operations answer a 500 error
  // whose detail says why; no key is ever made up, since texts encrypted for a key of one process could not be
  // read by another.
  explicit CryptoBll(Result<crypto::sm2::KeyPair> keys);

  // From the deployment settings (CORE_SM2_PRIVATE_KEY or CORE_SM2_PRIVATE_KEY_FILE, optionally the public key):
  // no key configured gives a component that answers errors (logged once here); a key that is configured but
  // unusable fails, so that a broken deployment does not start.
  static Result<std::shared_ptr<CryptoBll>> FromEnvironment();

  // Decodes "sm2(<hexadecimal cipher text>)". Failures: kEmptyCipherText for an empty text, "解密数据错误:<cause>"
  // with the decoder's text, both plain errors (answered as 400).
  Result<DecryptMsg> Decrypt(const Ctx& ctx, std::string_view cipher_text) const;
  // {"content": the public point in hexadecimal (130 characters), "type": "Hex"}.
  Result<PublicKeyMsg> GetSm2PublicKeyHex(const Ctx& ctx) const;

  bool HasKey() const { return keys_.has_value(); }

 private:
  Error NoKey() const;

  std::optional<crypto::sm2::KeyPair> keys_;
  Error missing_;
};

}  // namespace core::system
