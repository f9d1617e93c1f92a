/*
 * Builds and checks tokens of the form header.payload.signature, each part in unpadded base64url.
 * Sign encodes both JSON texts, joins them with a dot and appends the HMAC of the joined text.
 * Verify splits at the dots, decodes the first two parts, asks the caller's lookup for the key and
 * recomputes the HMAC to compare it. Nothing is kept between calls.
 */
#include "frame/auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace core::auth::jwt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const EVP_MD* Digest(Method m) {
  switch (m) {
    case Method::kHS256:
      return EVP_sha256();
    case Method::kHS384:
      return EVP_sha384();
    case Method::kHS512:
      return EVP_sha512();
  }
  // Reached only for a value outside the enum; MethodName falls back to the same method, so header
  // and digest still agree.
  return EVP_sha512();
}

std::string HeaderJson(Method m) { return std::string(R"({"alg":")") + std::string(MethodName(m)) + R"(","typ":"JWT"})"; }

Result<Json> DecodeSegmentObject(std::string_view seg, const char* what) {
  auto raw = Base64UrlDecode(seg);
  if (!raw) return Fail(Errorf(std::string("token is malformed: ") + what + " is not base64url text"));
  // The last argument turns exceptions off: bad text gives a discarded value, tested below,
  // instead of a throw.
  Json doc = Json::parse(*raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Errorf(std::string("token is malformed: ") + what + " is not a JSON object"));
  }
  return doc;
}

}  // namespace

Method MethodFromConfig(std::string_view name) {
  if (name == "HS256") return Method::kHS256;
  if (name == "HS384") return Method::kHS384;
  return Method::kHS512;
}

std::string_view MethodName(Method m) {
  switch (m) {
    case Method::kHS256:
      return "HS256";
    case Method::kHS384:
      return "HS384";
    case Method::kHS512:
      return "HS512";
  }
  return "HS512";
}

// Has no fallback, unlike MethodFromConfig: an unknown name in a token must not be treated as
// HS512.
std::optional<Method> HmacMethod(std::string_view alg) {
  if (alg == "HS256") return Method::kHS256;
  if (alg == "HS384") return Method::kHS384;
  if (alg == "HS512") return Method::kHS512;
  return std::nullopt;
}

bool KnownNonHmacMethod(std::string_view alg) {
  static constexpr std::array<std::string_view, 11> kNames = {"none",  "RS256", "RS384", "RS512", "PS256", "PS384",
                                                              "PS512", "ES256", "ES384", "ES512", "EdDSA"};
  for (auto n : kNames) {
    if (alg == n) return true;
  }
  return false;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes, an upper bound: 4 bytes reserve 8 and
  // fill 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three, with zero bits filling the last
  // one. The single byte "M" (77) becomes indexes 19 and 16, so "TQ".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A remainder of one character carries only six bits, too few for a byte, so no encoder produces
  // that length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // The accumulator is never cleared: bits already written out shift off the top of the unsigned
    // value, and the mask below hides the rest. For "TQ" it holds 19 * 64 + 16 = 1232 with 12
    // bits; shifting right by 4 gives 77, "M", and the four spare bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

Result<std::string> Hmac(Method m, std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kNoKey = 0;
  // The data pointer of an empty view may be null, so an empty key is passed as a valid address
  // with length zero.
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (HMAC(Digest(m), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           md, &len) == nullptr) {
    return Fail(Errorf("HMAC signing failed"));
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<std::string> Sign(Method m, std::string_view key, std::string_view payload_json) {
  std::string signing = Base64UrlEncode(HeaderJson(m)) + "." + Base64UrlEncode(payload_json);
  auto mac = Hmac(m, key, signing);
  if (!mac) return Fail(mac.error());
  return signing + "." + Base64UrlEncode(*mac);
}

Result<Decoded> Verify(std::string_view token, const KeyFunc& key) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. Without a first dot, second is npos as well, so one test covers
  // both no dot and one dot; the further search refuses a third. In "a.b.c" the dots are at 1 and
  // 3, and the payload is the one character from 2.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Fail(Errorf("token contains an invalid number of segments"));
  }
  // Leaves this function only through the last return, so claims whose signature failed never
  // reach the caller.
  Decoded d;
  auto header = DecodeSegmentObject(token.substr(0, first), "header");
  if (!header) return Fail(header.error());
  d.header = std::move(*header);
  auto claims = DecodeSegmentObject(token.substr(first + 1, second - first - 1), "payload");
  if (!claims) return Fail(claims.error());
  d.claims = std::move(*claims);

  auto alg_it = d.header.find("alg");
  if (alg_it == d.header.end() || !alg_it->is_string()) return Fail(Errorf("signing method (alg) is unspecified."));
  const std::string alg = alg_it->get<std::string>();
  auto method = HmacMethod(alg);
  // Only names on neither list stop here. Known ones without HMAC go on, so that the caller sees
  // the lookup's own error.
  if (!method && !KnownNonHmacMethod(alg)) return Fail(Errorf("signing method (alg) is unavailable."));
  // The lookup decides for every known method; it refuses everything that is not HMAC.
  auto k = key(alg);
  if (!k) return Fail(k.error());
  // Reached when the lookup gave a key for a method that is not HMAC; the dereference of method
  // below relies on this exit.
  if (!method) return Fail(Errorf("signature is invalid"));

  auto sig = Base64UrlDecode(token.substr(second + 1));
  if (!sig) return Fail(Errorf("signature is invalid"));
  // Only the signature's own encoding: the decoder would also take padding or spare bits set in the last character,
  // and such a copy of a token, another text with the same signature, would not be found among the revoked ones.
  if (Base64UrlEncode(*sig) != token.substr(second + 1)) return Fail(Errorf("signature is invalid"));
  // The MAC covers the received text up to the second dot, not JSON encoded again, so spacing and
  // key order in the segments need not be reproduced.
  auto mac = Hmac(*method, *k, token.substr(0, second));
  if (!mac) return Fail(mac.error());
  // The sizes are compared first because CRYPTO_memcmp reads mac->size() bytes from both sides;
  // its running time does not show where they differ.
  if (sig->size() != mac->size() || CRYPTO_memcmp(sig->data(), mac->data(), mac->size()) != 0) {
    return Fail(Errorf("signature is invalid"));
  }
  return d;
}

}  // namespace core::auth::jwt
