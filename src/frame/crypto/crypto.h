// Password decoding: the front end may send a password encrypted with the system's SM2 public key, written as
// "sm2(" + the cipher text in hexadecimal + ")".
#pragma once

#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::crypto {

// Decodes an encrypted password text with the private key (hexadecimal). Failures, all plain errors:
// "密码格式不对" (not "sm2(" ... ")"), "密码[<part>]十六进制解码失败:<cause>" and "密码[<text>]sm2解码失败:<cause>".
Result<std::string> Decrypt(std::string_view text, std::string_view private_key_hex);

// Hexadecimal decoding; failures carry the texts "encoding/hex: odd length hex string" and
// "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view hex);
// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);

}  // namespace core::crypto
