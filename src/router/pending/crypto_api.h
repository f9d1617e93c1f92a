// Stand-in for the Crypto handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class CryptoApi {
 public:
  void Decrypt(http::Context& c) { AnswerNotBuilt(c, "CryptoAPI.Decrypt"); }
  void GetSm2PublicKeyHex(http::Context& c) { AnswerNotBuilt(c, "CryptoAPI.GetSm2PublicKeyHex"); }
};

}  // namespace core::router::pending
