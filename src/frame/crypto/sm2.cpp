/*
 * SM2 decryption, encryption and key handling on top of OpenSSL's curve arithmetic and SM3 digest.
 * Keys travel between the functions as hexadecimal text, and each operation turns them back into a
 * scalar or a point through ParsePrivate or ParsePublic, which hold the range and curve checks.
 * Encrypt and Decrypt reach the same shared point from opposite sides, stretch its coordinates
 * into a key stream with Kdf, and bind the plain text to it with an SM3 digest. ParseKeyText
 * brings PEM and hexadecimal input into one uniform hexadecimal form, and LoadKeyPair relies on
 * that form when it compares the configured public key with the derived one.
 */
#include "frame/crypto/sm2.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "frame/crypto/crypto.h"

namespace core::crypto::sm2 {
namespace {

constexpr size_t kCoord = 32;  // bytes of one coordinate and of an SM3 digest

// Wipes the number before releasing it, since these hold private scalars and shared coordinates as
// well as public values.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct CtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// One text for every decryption failure that does not concern the key, so the caller cannot tell a
// bad point from a bad digest.
Error DecryptFailed() { return Errorf("私钥解密数据错误:Decrypt: failed to decrypt"); }
Error KeyError(const std::string& cause) { return Errorf("解析十六进制私钥字符串错误:" + cause); }

Group NewGroup() { return Group(EC_GROUP_new_by_curve_name(NID_sm2)); }

// SM3 over the concatenation of the parts; false when the digest cannot be computed.
bool Sm3(std::initializer_list<std::string_view> parts, unsigned char out[kCoord]) {
  // The digest runs over the parts as if they were one string: no lengths or separators go in, so
  // {"ab", "c"} and {"a", "bc"} give the same result.
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) != 1) return false;
  for (auto p : parts) {
    if (EVP_DigestUpdate(md.get(), p.data(), p.size()) != 1) return false;
  }
  unsigned int len = 0;
  return EVP_DigestFinal_ex(md.get(), out, &len) == 1 && len == kCoord;
}

// The key derivation function of the standard: SM3(z || counter) for counter = 1, 2, ... (32-bit big endian),
// concatenated and cut to `len` bytes.
bool Kdf(std::string_view z, size_t len, std::string& out) {
  out.clear();
  // Whole blocks are appended, so the buffer can pass len by up to 31 bytes before it is cut. For
  // len = 40 two rounds give 64 bytes, of which 40 stay; for len = 0 no round runs and the result
  // is empty.
  out.reserve(len + kCoord);
  for (uint32_t ct = 1; out.size() < len; ++ct) {
    const char counter[4] = {static_cast<char>(ct >> 24), static_cast<char>(ct >> 16), static_cast<char>(ct >> 8),
                             static_cast<char>(ct)};
    unsigned char h[kCoord];
    if (!Sm3({z, std::string_view(counter, 4)}, h)) return false;
    out.append(reinterpret_cast<const char*>(h), kCoord);
  }
  out.resize(len);
  return true;
}

// A coordinate as exactly 32 big-endian bytes.
bool Coordinate(const BIGNUM* v, std::string& out) {
  out.assign(kCoord, '\0');
  // Pads with zeros on the left; a value needing more than 32 bytes gives -1 and so false. Without
  // the padding a coordinate below 2^248 would come out shorter and shift all that follows it in a
  // digest or key text.
  return BN_bn2binpad(v, reinterpret_cast<unsigned char*>(out.data()), kCoord) == static_cast<int>(kCoord);
}

// The affine coordinates of a point as two 32-byte strings. The point at infinity has none and
// gives false, which is how Decrypt turns down a private scalar of zero.
bool AffineOf(const EC_GROUP* g, const EC_POINT* p, BN_CTX* bc, std::string& x, std::string& y) {
  if (EC_POINT_is_at_infinity(g, p)) return false;
  Bn bx(BN_new()), by(BN_new());
  if (!bx || !by) return false;
  if (EC_POINT_get_affine_coordinates(g, p, bx.get(), by.get(), bc) != 1) return false;
  return Coordinate(bx.get(), x) && Coordinate(by.get(), y);
}

// The private scalar from hexadecimal text, checked to lie below n - 1.
Result<Bn> ParsePrivate(const EC_GROUP* g, std::string_view hex) {
  auto raw = HexDecode(hex);
  if (!raw) return Fail(KeyError(raw.error().Text()));
  // Empty text decodes to no bytes and yields zero here. Zero passes this function, so callers
  // that need a usable key test for it themselves.
  Bn d(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), static_cast<int>(raw->size()), nullptr));
  if (!d) return Fail(KeyError("out of memory"));
  Bn n_minus_1(BN_dup(EC_GROUP_get0_order(g)));
  if (!n_minus_1 || BN_sub_word(n_minus_1.get(), 1) != 1) return Fail(KeyError("out of memory"));
  // The comparison refuses n - 1 itself too, leaving n - 2 as the largest scalar accepted.
  if (BN_cmp(d.get(), n_minus_1.get()) >= 0) return Fail(KeyError("privateKey's D is overflow."));
  // Asks OpenSSL to use its constant-time paths wherever this secret number is involved.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return d;
}

// The uncompressed point in lower-case hexadecimal: 2 + 64 + 64 = 130 characters. Empty text
// stands for failure, so callers check for it.
std::string PointHex(const EC_GROUP* g, const EC_POINT* p, BN_CTX* bc) {
  std::string x, y;
  if (!AffineOf(g, p, bc, x, y)) return std::string();
  return "04" + HexEncode(x) + HexEncode(y);
}

// Reads the whole file in binary mode. The error names the setting as well as the path, so an
// operator sees which variable to correct.
Result<std::string> ReadFile(const std::string& path, const char* setting) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf(fmt::format("读取SM2密钥文件错误({}): {}", setting, path)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Key files usually end in a line break, which HexDecode would refuse as an invalid byte.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The key text of a setting: the variable itself, else the file it names; empty when neither is set.
Result<std::string> SettingText(const char* text_env, const char* file_env) {
  // A variable that is set but empty counts as not set, so the file setting still gets its turn.
  if (const char* v = std::getenv(text_env); v != nullptr && *v != '\0') return std::string(v);
  if (const char* f = std::getenv(file_env); f != nullptr && *f != '\0') return ReadFile(f, file_env);
  return std::string();
}

// Compares the group name that the key itself reports; a key without one, such as an RSA key,
// gives false.
bool IsSm2Key(EVP_PKEY* k) {
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) != 1) return false;
  return std::string_view(name, len) == "SM2";
}

// Turns a PEM key into the same hexadecimal form that ParsePrivate and ParsePublic read. The curve
// is checked before any number is taken out, as a key of another 256-bit curve would also fit into
// 32 bytes.
Result<std::string> PemToHex(const std::string& pem, bool is_private) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(Errorf("out of memory"));
  Pkey key(is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                      : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(Errorf(is_private ? "SM2私钥PEM解析失败" : "SM2公钥PEM解析失败"));
  if (!IsSm2Key(key.get())) return Fail(Errorf("密钥不是SM2曲线的密钥"));
  if (is_private) {
    // The null pointer makes OpenSSL allocate the number; ownership passes to d right after the
    // call, so the early returns below release it.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return Fail(Errorf("SM2私钥PEM解析失败"));
    Bn d(raw);
    std::string bytes;
    if (!Coordinate(d.get(), bytes)) return Fail(Errorf("SM2私钥PEM解析失败"));
    return HexEncode(bytes);
  }
  // Ample room: an SM2 point takes 65 bytes uncompressed and 33 compressed.
  unsigned char buf[256];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof(buf), &len) != 1) {
    return Fail(Errorf("SM2公钥PEM解析失败"));
  }
  // Bring a compressed point into the uncompressed form the front end expects.
  Group g = NewGroup();
  BnCtx bc(BN_CTX_new());
  if (!g || !bc) return Fail(Errorf("out of memory"));
  Point p(EC_POINT_new(g.get()));
  if (!p || EC_POINT_oct2point(g.get(), p.get(), buf, len, bc.get()) != 1) return Fail(Errorf("SM2公钥PEM解析失败"));
  auto hex = PointHex(g.get(), p.get(), bc.get());
  if (hex.empty()) return Fail(Errorf("SM2公钥PEM解析失败"));
  return hex;
}

// The public point of hexadecimal text "04" x y, checked to lie on the curve.
Result<Point> ParsePublic(const EC_GROUP* g, BN_CTX* bc, std::string_view hex) {
  auto raw = HexDecode(hex);
  if (!raw) return Fail(Errorf("SM2公钥十六进制解码失败:" + raw.error().Text()));
  Point p(EC_POINT_new(g));
  // The conversion refuses points off the curve, but a single zero byte is a valid encoding of the
  // point at infinity, hence the separate test.
  if (!p || EC_POINT_oct2point(g, p.get(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size(), bc) != 1 ||
      EC_POINT_is_at_infinity(g, p.get())) {
    return Fail(Errorf("SM2公钥不是曲线上的点"));
  }
  return p;
}

}  // namespace

// Multiplying C1 = k*G by d gives d*k*G, the same point that Encrypt computes as k times the
// public key. The key is parsed before the length is looked at, so a bad key is reported as such
// even when the cipher text is too short.
Result<std::string> Decrypt(std::string_view cipher, std::string_view private_key_hex) {
  Group g = NewGroup();
  BnCtx bc(BN_CTX_new());
  if (!g || !bc) return Fail(DecryptFailed());
  auto d = ParsePrivate(g.get(), private_key_hex);
  if (!d) return Fail(d.error());
  if (cipher.size() < kMinCipherSize) return Fail(DecryptFailed());

  // The format byte is skipped whatever its value; C1 is read as an uncompressed point.
  const auto* bytes = reinterpret_cast<const unsigned char*>(cipher.data());
  Bn x1(BN_bin2bn(bytes + 1, kCoord, nullptr));
  Bn y1(BN_bin2bn(bytes + 1 + kCoord, kCoord, nullptr));
  Point c1(EC_POINT_new(g.get()));
  Point s(EC_POINT_new(g.get()));
  if (!x1 || !y1 || !c1 || !s) return Fail(DecryptFailed());
  // Refuses a C1 that is not on the curve: the multiplication below must only ever see curve points.
  if (EC_POINT_set_affine_coordinates(g.get(), c1.get(), x1.get(), y1.get(), bc.get()) != 1) return Fail(DecryptFailed());
  // The null third argument leaves out the generator term, so this is d times C1 alone.
  if (EC_POINT_mul(g.get(), s.get(), nullptr, c1.get(), d->get(), bc.get()) != 1) return Fail(DecryptFailed());
  std::string x2, y2;
  if (!AffineOf(g.get(), s.get(), bc.get(), x2, y2)) return Fail(DecryptFailed());

  // Offsets in the cipher text: x1 at 1, y1 at 33, C3 at 65 and C2 from 97 to the end. The minimum
  // size of 97 checked above keeps both substr calls in range; at exactly 97 bytes C2 is empty.
  std::string_view c3 = cipher.substr(1 + 2 * kCoord, kCoord);
  std::string_view c2 = cipher.substr(1 + 3 * kCoord);
  std::string t;
  if (!Kdf(x2 + y2, c2.size(), t)) return Fail(DecryptFailed());
  // An all-zero key stream would leave C2 equal to the plain text, so it is refused. The empty
  // case must be excluded first, because an empty t also contains no non-zero byte.
  if (!c2.empty() && t.find_first_not_of('\0') == std::string::npos) return Fail(DecryptFailed());
  std::string m(c2.size(), '\0');
  for (size_t i = 0; i < c2.size(); ++i) m[i] = static_cast<char>(c2[i] ^ t[i]);
  unsigned char u[kCoord];
  // The digest covers x2, the plain text and y2, in the order Encrypt uses. A changed byte in C2
  // or C3, or a wrong key, shows up here, so m is returned only after the comparison.
  if (!Sm3({x2, m, y2}, u)) return Fail(DecryptFailed());
  // Compares in a time that does not depend on where the first difference lies, unlike memcmp.
  if (CRYPTO_memcmp(u, c3.data(), kCoord) != 0) return Fail(DecryptFailed());
  return m;
}

// Draws a fresh k for each attempt, so encrypting the same text twice gives different bytes. The
// output is 97 bytes longer than the input: 3 bytes of plain text become 100.
Result<std::string> Encrypt(std::string_view plain, std::string_view public_key_hex) {
  Group g = NewGroup();
  BnCtx bc(BN_CTX_new());
  if (!g || !bc) return Fail(Errorf("out of memory"));
  auto pub = ParsePublic(g.get(), bc.get(), public_key_hex);
  if (!pub) return Fail(pub.error());
  const BIGNUM* n = EC_GROUP_get0_order(g.get());
  // Only unusable draws (k zero, a point at infinity, an all-zero key stream) start another
  // attempt; library failures return at once. The bound keeps the loop finite.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Bn k(BN_new());
    if (!k || BN_priv_rand_range(k.get(), n) != 1) return Fail(Errorf("随机数生成失败"));
    if (BN_is_zero(k.get())) continue;
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    Point c1(EC_POINT_new(g.get())), s(EC_POINT_new(g.get()));
    if (!c1 || !s) return Fail(Errorf("out of memory"));
    // First k*G, which is sent as C1, then k times the public key, which stays secret and feeds
    // the key stream.
    if (EC_POINT_mul(g.get(), c1.get(), k.get(), nullptr, nullptr, bc.get()) != 1 ||
        EC_POINT_mul(g.get(), s.get(), nullptr, pub->get(), k.get(), bc.get()) != 1) {
      return Fail(Errorf("SM2加密失败"));
    }
    std::string x1, y1, x2, y2;
    if (!AffineOf(g.get(), c1.get(), bc.get(), x1, y1) || !AffineOf(g.get(), s.get(), bc.get(), x2, y2)) continue;
    std::string t;
    if (!Kdf(x2 + y2, plain.size(), t)) return Fail(Errorf("SM2加密失败"));
    if (!plain.empty() && t.find_first_not_of('\0') == std::string::npos) continue;
    std::string c2(plain.size(), '\0');
    for (size_t i = 0; i < plain.size(); ++i) c2[i] = static_cast<char>(plain[i] ^ t[i]);
    unsigned char c3[kCoord];
    if (!Sm3({x2, plain, y2}, c3)) return Fail(Errorf("SM2加密失败"));
    std::string out = "\x04" + x1 + y1;
    out.append(reinterpret_cast<const char*>(c3), kCoord);
    out += c2;
    return out;
  }
  return Fail(Errorf("SM2加密失败"));
}

Result<std::string> PublicKeyOf(std::string_view private_key_hex) {
  Group g = NewGroup();
  BnCtx bc(BN_CTX_new());
  if (!g || !bc) return Fail(Errorf("out of memory"));
  auto d = ParsePrivate(g.get(), private_key_hex);
  if (!d) return Fail(d.error());
  // Zero times the generator is the point at infinity, which has no coordinates to write out; the
  // test gives this case its own message.
  if (BN_is_zero(d->get())) return Fail(KeyError("privateKey's D is zero."));
  Point p(EC_POINT_new(g.get()));
  if (!p || EC_POINT_mul(g.get(), p.get(), d->get(), nullptr, nullptr, bc.get()) != 1) return Fail(Errorf("SM2公钥计算失败"));
  auto hex = PointHex(g.get(), p.get(), bc.get());
  if (hex.empty()) return Fail(Errorf("SM2公钥计算失败"));
  return hex;
}

Result<KeyPair> GenerateKeyPair() {
  Group g = NewGroup();
  if (!g) return Fail(Errorf("out of memory"));
  Bn n_minus_1(BN_dup(EC_GROUP_get0_order(g.get())));
  if (!n_minus_1 || BN_sub_word(n_minus_1.get(), 1) != 1) return Fail(Errorf("out of memory"));
  for (int attempt = 0; attempt < 16; ++attempt) {
    Bn d(BN_new());
    // The range excludes its upper bound, so d is at most n - 2, matching the limit in
    // ParsePrivate. Zero is drawn again below.
    if (!d || BN_priv_rand_range(d.get(), n_minus_1.get()) != 1) return Fail(Errorf("随机数生成失败"));
    if (BN_is_zero(d.get())) continue;
    std::string bytes;
    if (!Coordinate(d.get(), bytes)) return Fail(Errorf("SM2密钥生成失败"));
    KeyPair kp;
    kp.private_hex = HexEncode(bytes);
    // Goes through the finished hexadecimal text rather than d, so the pair returned has already
    // passed the parser that later reads it.
    auto pub = PublicKeyOf(kp.private_hex);
    if (!pub) return Fail(pub.error());
    kp.public_hex = *pub;
    return kp;
  }
  return Fail(Errorf("SM2密钥生成失败"));
}

Result<std::string> ParseKeyText(std::string_view text, bool is_private) {
  std::string t = Trim(text);
  if (t.starts_with("-----BEGIN")) return PemToHex(t, is_private);
  if (is_private) {
    Group g = NewGroup();
    if (!g) return Fail(Errorf("out of memory"));
    auto d = ParsePrivate(g.get(), t);
    if (!d) return Fail(d.error());
    if (BN_is_zero(d->get())) return Fail(KeyError("privateKey's D is zero."));
    // Written out again at full width: a short text such as "0a" becomes 64 characters, and
    // upper-case digits become lower-case.
    std::string bytes;
    if (!Coordinate(d->get(), bytes)) return Fail(KeyError("out of memory"));
    return HexEncode(bytes);
  }
  Group g = NewGroup();
  BnCtx bc(BN_CTX_new());
  if (!g || !bc) return Fail(Errorf("out of memory"));
  auto p = ParsePublic(g.get(), bc.get(), t);
  if (!p) return Fail(p.error());
  return PointHex(g.get(), p->get(), bc.get());
}

// The private key comes first because the public half is computed from it; a configured public key
// serves only as a cross-check and is never itself returned.
Result<KeyPair> LoadKeyPair() {
  auto priv_text = SettingText(kPrivateKeyEnv, kPrivateKeyFileEnv);
  if (!priv_text) return Fail(priv_text.error());
  if (priv_text->empty()) {
    return Fail(Errorf(fmt::format("未配置SM2私钥 ({} 或 {})", kPrivateKeyEnv, kPrivateKeyFileEnv)));
  }
  auto priv = ParseKeyText(*priv_text, true);
  if (!priv) return Fail(Errorf(fmt::format("SM2私钥配置错误: {}", priv.error().Text())));
  auto derived = PublicKeyOf(*priv);
  if (!derived) return Fail(Errorf(fmt::format("SM2私钥配置错误: {}", derived.error().Text())));
  auto pub_text = SettingText(kPublicKeyEnv, kPublicKeyFileEnv);
  if (!pub_text) return Fail(pub_text.error());
  if (!pub_text->empty()) {
    auto pub = ParseKeyText(*pub_text, false);
    if (!pub) return Fail(Errorf(fmt::format("SM2公钥配置错误: {}", pub.error().Text())));
    // Plain string comparison is enough, since both sides come from PointHex: letter case, PEM
    // wrapping and point compression are gone by now.
    if (*pub != *derived) return Fail(Errorf("SM2公钥与私钥不匹配"));
  }
  return KeyPair{*priv, *derived};
}

}  // namespace core::crypto::sm2
