// Password decoding and digests. Cipher texts are made by OpenSSL's own SM2 encryption (an implementation
// independent of ours), whose DER form is converted to the raw C1C3C2 bytes the front end sends.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/crypto/crypto.h"
#include "frame/crypto/hash.h"
#include "frame/crypto/sm2.h"

namespace core::crypto {
namespace {

using ::testing::HasSubstr;

// ---- OpenSSL side of the tests -------------------------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct OpenSslKey {
  Pkey key;
  std::string private_hex;  // 64 hex digits
  std::string public_hex;   // "04" x y
  std::string pem;          // PKCS#8 private key
  std::string public_pem;
};

OpenSslKey NewOpenSslKey() {
  OpenSslKey k;
  k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  EXPECT_TRUE(k.key);
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  std::string raw(32, '\0');
  BN_bn2binpad(d, reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_free(d);
  k.private_hex = HexEncode(raw);
  unsigned char pub[128];
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(k.key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &len), 1);
  k.public_hex = HexEncode(std::string_view(reinterpret_cast<char*>(pub), len));
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  k.pem.assign(data, n);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k.key.get());
  n = BIO_get_mem_data(b, &data);
  k.public_pem.assign(data, n);
  BIO_free(b);
  return k;
}

// An OpenSSL key holding only the public point given in hexadecimal.
Pkey PublicOnly(const std::string& public_hex) {
  auto raw = HexDecode(public_hex);
  EXPECT_TRUE(raw.has_value());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, raw->data(), raw->size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

// Minimal DER reading: one TLV at `pos`.
bool ReadTlv(const std::string& der, size_t& pos, unsigned char& tag, std::string& value) {
  if (pos + 2 > der.size()) return false;
  tag = static_cast<unsigned char>(der[pos++]);
  size_t len = static_cast<unsigned char>(der[pos++]);
  if (len & 0x80) {
    size_t n = len & 0x7f;
    len = 0;
    while (n-- > 0) {
      if (pos >= der.size()) return false;
      len = (len << 8) | static_cast<unsigned char>(der[pos++]);
    }
  }
  if (pos + len > der.size()) return false;
  value = der.substr(pos, len);
  pos += len;
  return true;
}

std::string Pad32(std::string integer) {
  while (integer.size() > 32 && integer[0] == '\0') integer.erase(0, 1);
  return std::string(32 - integer.size(), '\0') + integer;
}

// SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 } -> 04 || x1 || y1 || C3 || C2.
std::string DerToC1C3C2(const std::string& der) {
  size_t pos = 0;
  unsigned char tag = 0;
  std::string seq, x, y, c3, c2;
  EXPECT_TRUE(ReadTlv(der, pos, tag, seq));
  EXPECT_EQ(tag, 0x30);
  pos = 0;
  EXPECT_TRUE(ReadTlv(seq, pos, tag, x));
  EXPECT_TRUE(ReadTlv(seq, pos, tag, y));
  EXPECT_TRUE(ReadTlv(seq, pos, tag, c3));
  EXPECT_TRUE(ReadTlv(seq, pos, tag, c2));
  return "\x04" + Pad32(x) + Pad32(y) + c3 + c2;
}

std::string DerLength(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string b;
  while (n > 0) {
    b.insert(b.begin(), static_cast<char>(n & 0xff));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | b.size())) + b;
}

std::string DerInteger(std::string be) {
  while (be.size() > 1 && be[0] == '\0' && !(static_cast<unsigned char>(be[1]) & 0x80)) be.erase(0, 1);
  if (static_cast<unsigned char>(be[0]) & 0x80) be.insert(be.begin(), '\0');
  return "\x02" + DerLength(be.size()) + be;
}

std::string C1C3C2ToDer(const std::string& raw) {
  std::string body = DerInteger(raw.substr(1, 32)) + DerInteger(raw.substr(33, 32)) + "\x04" + DerLength(32) +
                     raw.substr(65, 32) + "\x04" + DerLength(raw.size() - 97) + raw.substr(97);
  return "\x30" + DerLength(body.size()) + body;
}

std::string OpenSslEncrypt(EVP_PKEY* key, const std::string& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size()), 1);
  std::string der(len, '\0');
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size()),
            1);
  der.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return DerToC1C3C2(der);
}

std::optional<std::string> OpenSslDecrypt(EVP_PKEY* key, const std::string& raw) {
  std::string der = C1C3C2ToDer(raw);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  size_t len = 0;
  std::optional<std::string> out;
  if (EVP_PKEY_decrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(der.data()), der.size()) == 1) {
    std::string plain(len, '\0');
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                         reinterpret_cast<const unsigned char*>(der.data()), der.size()) == 1) {
      plain.resize(len);
      out = plain;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::string kFailed = "私钥解密数据错误:Decrypt: failed to decrypt";

// Sets the key settings for one test and removes them afterwards.
class KeyEnv : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override {
    Clear();
    for (const auto& f : files_) std::filesystem::remove(f);
  }
  static void Clear() {
    for (const char* n : {sm2::kPrivateKeyEnv, sm2::kPrivateKeyFileEnv, sm2::kPublicKeyEnv, sm2::kPublicKeyFileEnv}) {
      unsetenv(n);
    }
  }
  std::string File(const std::string& content) {
    auto p = std::filesystem::temp_directory_path() / ("core-sm2-" + std::to_string(getpid()) + "-" +
                                                       std::to_string(files_.size()) + ".key");
    std::ofstream(p) << content;
    files_.push_back(p);
    return p.string();
  }
  std::vector<std::filesystem::path> files_;
};

// ---- tests ---------------------------------------------------------------------------------------------------

TEST(Sm2Test, OpenSslCipherTextsDecryptToWhatWasEncrypted) {
  auto k = NewOpenSslKey();
  ASSERT_EQ(k.public_hex.size(), 130u);
  // Our public point of the scalar equals OpenSSL's.
  auto pub = sm2::PublicKeyOf(k.private_hex);
  ASSERT_TRUE(pub.has_value()) << pub.error().Text();
  EXPECT_EQ(*pub, k.public_hex);

  for (std::string plain : {std::string("Passw0rd!"), std::string("密码"), std::string(1000, 'x'),
                            std::string("\0\x01\xff", 3)}) {
    SCOPED_TRACE(plain.size());
    std::string raw = OpenSslEncrypt(k.key.get(), plain);
    ASSERT_EQ(raw.size(), sm2::kMinCipherSize + plain.size());
    auto out = sm2::Decrypt(raw, k.private_hex);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, plain);
    // The wrapper accepts either letter case of the hexadecimal text; the format byte may be any value.
    auto wrapped = Decrypt("sm2(" + Upper(HexEncode(raw)) + ")", k.private_hex);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().Text();
    EXPECT_EQ(*wrapped, plain);
    raw[0] = '\x07';
    EXPECT_EQ(sm2::Decrypt(raw, k.private_hex).value_or("<failed>"), plain);
  }
}

TEST(Sm2Test, OurCipherTextsDecryptWithOpenSsl) {
  auto k = NewOpenSslKey();
  auto raw = sm2::Encrypt("hello sm2", k.public_hex);
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  EXPECT_EQ(OpenSslDecrypt(k.key.get(), *raw).value_or("<failed>"), "hello sm2");
  EXPECT_EQ(sm2::Decrypt(*raw, k.private_hex).value_or("<failed>"), "hello sm2");
  // The shortest valid text (97 bytes, empty C2), which OpenSSL does not make.
  auto empty = sm2::Encrypt("", k.public_hex);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), sm2::kMinCipherSize);
  auto out = sm2::Decrypt(*empty, k.private_hex);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "");
}

TEST(Sm2Test, TamperedOrForeignCipherTextsFail) {
  auto k = NewOpenSslKey();
  auto other = NewOpenSslKey();
  const std::string raw = OpenSslEncrypt(k.key.get(), "secret");
  struct Case {
    const char* name;
    std::string cipher;
    std::string key;
  };
  auto flip = [&](size_t at) {
    std::string c = raw;
    c[at] = static_cast<char>(c[at] ^ 0x01);
    return c;
  };
  const Case cases[] = {
      {"one bit of C3", flip(1 + 64 + 5), k.private_hex},
      {"one bit of C2", flip(raw.size() - 1), k.private_hex},
      {"C1 off the curve", flip(1 + 10), k.private_hex},
      {"C1 all zero", std::string(1, '\x04') + std::string(64, '\0') + raw.substr(65), k.private_hex},
      {"another key", raw, other.private_hex},
      {"96 bytes", raw.substr(0, 96), k.private_hex},
      {"empty", std::string(), k.private_hex},
      {"zero scalar", raw, std::string(64, '0')},
      {"empty key", raw, std::string()},
      {"garbage", std::string(300, '\x5a'), k.private_hex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = sm2::Decrypt(c.cipher, c.key);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), kFailed);
  }
  // The same through the wrapper: the whole given text is named.
  const std::string text = "sm2(" + HexEncode(flip(1 + 64)) + ")";
  auto out = Decrypt(text, k.private_hex);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "密码[" + text + "]sm2解码失败:" + kFailed);
}

TEST(Sm2Test, PrivateKeyErrors) {
  const std::string cipher(120, '\x01');
  struct Case {
    std::string key;
    std::string text;
  };
  const Case cases[] = {
      // n - 1 and anything above it overflow.
      {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122",
       "解析十六进制私钥字符串错误:privateKey's D is overflow."},
      {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123",
       "解析十六进制私钥字符串错误:privateKey's D is overflow."},
      {"01" + std::string(64, '0'), "解析十六进制私钥字符串错误:privateKey's D is overflow."},
      {"zz", "解析十六进制私钥字符串错误:encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "解析十六进制私钥字符串错误:encoding/hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto out = sm2::Decrypt(cipher, c.key);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), c.text);
  }
  // n - 2 is the largest scalar accepted: the decryption itself then fails on this cipher text.
  auto out = sm2::Decrypt(cipher, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), kFailed);
}

TEST(PasswordDecryptTest, MalformedTextsGiveTheirErrors) {
  auto k = NewOpenSslKey();
  const std::string short_hex = HexEncode(std::string(96, '\x04'));
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"abc", "密码格式不对"},
      {"SM2(00)", "密码格式不对"},
      {"sm2(00", "密码格式不对"},
      {"sm2(", "密码格式不对"},
      {"", "密码格式不对"},
      {"sm2(0g)", "密码[0g]十六进制解码失败:encoding/hex: invalid byte: U+0067 'g'"},
      {"sm2(abc)", "密码[abc]十六进制解码失败:encoding/hex: odd length hex string"},
      {"sm2(ab\x01" "c)", "密码[ab\x01" "c]十六进制解码失败:encoding/hex: invalid byte: U+0001 '\\x01'"},
      {"sm2()", "密码[sm2()]sm2解码失败:" + kFailed},
      {"sm2(00)", "密码[sm2(00)]sm2解码失败:" + kFailed},
      {"sm2(" + short_hex + ")", "密码[sm2(" + short_hex + ")]sm2解码失败:" + kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = Decrypt(c.text, k.private_hex);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), c.error);
    EXPECT_FALSE(out.error().IsResponse());
  }
}

TEST_F(KeyEnv, ConfiguredKeyPairDecryptsWhatItsPublicKeyEncrypted) {
  auto k = NewOpenSslKey();
  struct Case {
    const char* name;
    std::function<void()> set;
  };
  const Case cases[] = {
      {"hex text", [&] { setenv(sm2::kPrivateKeyEnv, k.private_hex.c_str(), 1); }},
      {"upper-case hex with blanks", [&] { setenv(sm2::kPrivateKeyEnv, (" " + Upper(k.private_hex) + "\n").c_str(), 1); }},
      {"PEM text", [&] { setenv(sm2::kPrivateKeyEnv, k.pem.c_str(), 1); }},
      {"PEM file", [&] { setenv(sm2::kPrivateKeyFileEnv, File(k.pem).c_str(), 1); }},
      {"hex file with matching public PEM file",
       [&] {
         setenv(sm2::kPrivateKeyFileEnv, File(k.private_hex + "\n").c_str(), 1);
         setenv(sm2::kPublicKeyFileEnv, File(k.public_pem).c_str(), 1);
       }},
      {"matching public hex", [&] {
         setenv(sm2::kPrivateKeyEnv, k.private_hex.c_str(), 1);
         setenv(sm2::kPublicKeyEnv, k.public_hex.c_str(), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    c.set();
    auto pair = sm2::LoadKeyPair();
    ASSERT_TRUE(pair.has_value()) << pair.error().Text();
    EXPECT_EQ(pair->private_hex, k.private_hex);
    EXPECT_EQ(pair->public_hex, k.public_hex);
    // What the front end does: encrypt with the public key it was given.
    Pkey pub = PublicOnly(pair->public_hex);
    const std::string raw = OpenSslEncrypt(pub.get(), "admin@123");
    auto out = Decrypt("sm2(" + HexEncode(raw) + ")", pair->private_hex);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, "admin@123");
  }
}

TEST_F(KeyEnv, BadKeySettingsAreRefusedWithoutShowingTheKey) {
  auto k = NewOpenSslKey();
  auto other = NewOpenSslKey();
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string error_part;
  };
  const Case cases[] = {
      {"nothing configured", [] {}, "未配置SM2私钥"},
      {"unreadable file", [] { setenv(sm2::kPrivateKeyFileEnv, "/nonexistent/core-sm2.key", 1); }, "读取SM2密钥文件错误"},
      {"not a key", [] { setenv(sm2::kPrivateKeyEnv, "not a key", 1); }, "SM2私钥配置错误"},
      {"broken PEM", [] { setenv(sm2::kPrivateKeyEnv, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 1); },
       "SM2私钥PEM解析失败"},
      {"zero scalar", [] { setenv(sm2::kPrivateKeyEnv, std::string(64, '0').c_str(), 1); }, "SM2私钥配置错误"},
      {"public key of another pair", [&] {
         setenv(sm2::kPrivateKeyEnv, k.private_hex.c_str(), 1);
         setenv(sm2::kPublicKeyEnv, other.public_hex.c_str(), 1);
       },
       "SM2公钥与私钥不匹配"},
      {"public key off the curve", [&] {
         setenv(sm2::kPrivateKeyEnv, k.private_hex.c_str(), 1);
         setenv(sm2::kPublicKeyEnv, ("04" + std::string(128, '1')).c_str(), 1);
       },
       "SM2公钥不是曲线上的点"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    c.set();
    auto pair = sm2::LoadKeyPair();
    ASSERT_FALSE(pair.has_value());
    EXPECT_THAT(pair.error().Text(), HasSubstr(c.error_part));
    EXPECT_THAT(pair.error().Text(), ::testing::Not(HasSubstr(k.private_hex)));
  }
}

TEST(Sm2Test, GeneratedKeyPairsWork) {
  auto kp = sm2::GenerateKeyPair();
  ASSERT_TRUE(kp.has_value()) << kp.error().Text();
  EXPECT_EQ(kp->private_hex.size(), 64u);
  EXPECT_EQ(kp->public_hex.size(), 130u);
  Pkey pub = PublicOnly(kp->public_hex);
  EXPECT_EQ(sm2::Decrypt(OpenSslEncrypt(pub.get(), "x"), kp->private_hex).value_or("<failed>"), "x");
}

TEST(HashTest, Sha1IsLowerCaseHex) {
  EXPECT_EQ(SHA1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(SHA1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(SHA1("123456"), "7c4a8d09ca3762af61e59520943dc26494f8941b");
  EXPECT_EQ(SHA1(std::string("\0\xff", 2)).size(), 40u);
}

}  // namespace
}  // namespace core::crypto
