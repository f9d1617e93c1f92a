// GET /core/crypto/decrypt and GET /core/crypto/getPublicKey.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "system/crypto_bll.h"

namespace core::system {

class CryptoAPI {
 public:
  CryptoAPI(std::shared_ptr<const CryptoBll> bll, std::shared_ptr<const auth::Auther> auther);

  // Query "cipherText". Needs a valid token: decrypting captured password texts is not for anonymous callers.
  void Decrypt(http::Context& c);
  // Open to every caller: the front end encrypts the login password with it.
  void GetSm2PublicKeyHex(http::Context& c);

 private:
  std::shared_ptr<const CryptoBll> bll_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::system
