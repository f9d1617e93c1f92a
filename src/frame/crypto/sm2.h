// SM2 public-key decryption (GB/T 32918.4) of cipher texts in C1C3C2 order, and the system's SM2 key pair.
//
// Every failure is an error value: no input, however short or malformed, stops the process.
#pragma once

#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::crypto::sm2 {

// The shortest cipher text: format byte, C1 (x1, y1), C3 (SM3 digest) and an empty C2.
inline constexpr size_t kMinCipherSize = 1 + 32 + 32 + 32;

// Decrypts `cipher` (format byte, x1, y1, C3, C2) with the private scalar d given as hexadecimal text.
// Failures: "解析十六进制私钥字符串错误:<cause>" for a key that is no hexadecimal text or whose d is not below n - 1
// ("privateKey's D is overflow."); "私钥解密数据错误:Decrypt: failed to decrypt" for every other failure.
Result<std::string> Decrypt(std::string_view cipher, std::string_view private_key_hex);

// Encrypts for the public key (uncompressed point "04" x y in hexadecimal) and returns the C1C3C2 bytes with the
// format byte 0x04. The front end does this; the system uses it in its own checks.
Result<std::string> Encrypt(std::string_view plain, std::string_view public_key_hex);

// The key pair of the system as hexadecimal texts: d in 64 characters, the public point as "04" + x + y in 130.
struct KeyPair {
  std::string private_hex;
  std::string public_hex;
};

// The public point of a private scalar (hexadecimal, 130 characters).
Result<std::string> PublicKeyOf(std::string_view private_key_hex);

// A new random key pair.
Result<KeyPair> GenerateKeyPair();

// The names of the deployment settings (environment variables) of the key pair. The private key is given either as
// text in CORE_SM2_PRIVATE_KEY or in the file named by CORE_SM2_PRIVATE_KEY_FILE; the text is the scalar in
// hexadecimal or a PEM private key of the SM2 curve. The public key (CORE_SM2_PUBLIC_KEY / CORE_SM2_PUBLIC_KEY_FILE,
// hexadecimal or PEM) is optional: it is derived from the private key, and when it is given it must match.
inline constexpr const char* kPrivateKeyEnv = "CORE_SM2_PRIVATE_KEY";
inline constexpr const char* kPrivateKeyFileEnv = "CORE_SM2_PRIVATE_KEY_FILE";
inline constexpr const char* kPublicKeyEnv = "CORE_SM2_PUBLIC_KEY";
inline constexpr const char* kPublicKeyFileEnv = "CORE_SM2_PUBLIC_KEY_FILE";

// The configured key pair. Fails when no private key is configured ("未配置SM2私钥 (CORE_SM2_PRIVATE_KEY 或
// CORE_SM2_PRIVATE_KEY_FILE)"), when a file cannot be read, when a text is neither hexadecimal nor a PEM key of the
// SM2 curve, and when the two halves do not belong together. Key texts never appear in the error texts.
Result<KeyPair> LoadKeyPair();

// Reads one key text (hexadecimal or PEM) into hexadecimal form; `is_private` chooses what is expected.
Result<std::string> ParseKeyText(std::string_view text, bool is_private);

}  // namespace core::crypto::sm2
