#include "frame/crypto/crypto.h"

#include <fmt/format.h>

#include "frame/crypto/sm2.h"

namespace core::crypto {
namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as a quoted character: 'g', '\x01', or the character of its code point (a byte read as U+0080..U+00FF).
std::string QuoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  if (c < 0x80 || (c >= 0x80 && c < 0xa0) || c == 0xad) return fmt::format("'\\x{:02x}'", c);
  std::string utf8;
  utf8 += static_cast<char>(0xc0 | (c >> 6));
  utf8 += static_cast<char>(0x80 | (c & 0x3f));
  return "'" + utf8 + "'";
}

Error InvalidByte(unsigned char c) {
  return Errorf(fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned>(c), QuoteByte(c)));
}

}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    int hi = HexValue(static_cast<unsigned char>(hex[i]));
    if (hi < 0) return Fail(InvalidByte(static_cast<unsigned char>(hex[i])));
    int lo = HexValue(static_cast<unsigned char>(hex[i + 1]));
    if (lo < 0) return Fail(InvalidByte(static_cast<unsigned char>(hex[i + 1])));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (hex.size() % 2 == 1) {
    // A bad last character is reported as such before the odd length.
    if (HexValue(static_cast<unsigned char>(hex.back())) < 0) return Fail(InvalidByte(static_cast<unsigned char>(hex.back())));
    return Fail(Errorf("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

Result<std::string> Decrypt(std::string_view text, std::string_view private_key_hex) {
  if (text.size() < 4 || !text.starts_with("sm2(") || !text.ends_with(")")) return Fail(Errorf("密码格式不对"));
  // The prefix ends in "(" and the suffix is ")", so the text holds at least five bytes here.
  std::string_view part = text.substr(4, text.size() - 5);
  auto cipher = HexDecode(part);
  if (!cipher) return Fail(Errorf(fmt::format("密码[{}]十六进制解码失败:{}", part, cipher.error().Text())));
  auto plain = sm2::Decrypt(*cipher, private_key_hex);
  if (!plain) return Fail(Errorf(fmt::format("密码[{}]sm2解码失败:{}", text, plain.error().Text())));
  return plain;
}

}  // namespace core::crypto
