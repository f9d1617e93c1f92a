#include "system/crypto_bll.h"

#include <fmt/format.h>

#include <cstdlib>

#include "frame/crypto/crypto.h"
#include "frame/log/log.h"

namespace core::system {
namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

CryptoBll::CryptoBll(Result<crypto::sm2::KeyPair> keys) {
  if (keys) keys_ = std::move(*keys);
  else missing_ = keys.error();
}

Result<std::shared_ptr<CryptoBll>> CryptoBll::FromEnvironment() {
  namespace sm2 = crypto::sm2;
  bool configured = EnvSet(sm2::kPrivateKeyEnv) || EnvSet(sm2::kPrivateKeyFileEnv) || EnvSet(sm2::kPublicKeyEnv) ||
                    EnvSet(sm2::kPublicKeyFileEnv);
  auto keys = sm2::LoadKeyPair();
  if (!keys && configured) return Fail(keys.error());
  // The loader's text names the settings; it never carries key material.
  if (!keys) log::Warn("未配置SM2密钥，解密和公钥接口将返回错误: {}", keys.error().Text());
  return std::make_shared<CryptoBll>(std::move(keys));
}

// The key is an optional setting, said once at start: a request that needs it is refused as the service being
// unavailable, naming the settings, with no cause (nothing to log each time; the server is as configured).
Error CryptoBll::NoKey() const { return NewResponse(503, 503, Json::object(), missing_.Text()); }

Result<DecryptMsg> CryptoBll::Decrypt(const Ctx& ctx, std::string_view cipher_text) const {
  if (cipher_text.empty()) return Fail(Errorf(kEmptyCipherText));
  if (!keys_) return Fail(NoKey());
  auto plain = crypto::Decrypt(cipher_text, keys_->private_hex);
  if (!plain) return Fail(Errorf(fmt::format("解密数据错误:{}", plain.error().Text())));
  return DecryptMsg{std::move(*plain)};
}

Result<PublicKeyMsg> CryptoBll::GetSm2PublicKeyHex(const Ctx& ctx) const {
  if (!keys_) return Fail(NoKey());
  return PublicKeyMsg{keys_->public_hex, "Hex"};
}

}  // namespace core::system
