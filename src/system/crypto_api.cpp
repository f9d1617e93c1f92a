/*
 * Turns the results of the shared CryptoBll into HTTP replies: a failure goes out through
 * ResError, a message as JSON with status 200.
 */
#include "system/crypto_api.h"

#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"

namespace core::system {

CryptoAPI::CryptoAPI(std::shared_ptr<const CryptoBll> bll, std::shared_ptr<const auth::Auther> auther)
    : bll_(std::move(bll)), auther_(std::move(auther)) {}

void CryptoAPI::Decrypt(http::Context& c) {
  // Only the token's validity matters here; the user is not passed on, and a refusal ends the
  // request before any decryption.
  if (auto user = RequireToken(c, *auther_); !user) return http::ResError(c, user.error());
  auto msg = bll_->Decrypt(c.ctx(), c.Query("cipherText"));
  if (!msg) return http::ResError(c, msg.error());
  http::ResJSON(c, 200, msg->ToJson());
}

void CryptoAPI::GetSm2PublicKeyHex(http::Context& c) {
  auto msg = bll_->GetSm2PublicKeyHex(c.ctx());
  if (!msg) return http::ResError(c, msg.error());
  http::ResJSON(c, 200, msg->ToJson());
}

}  // namespace core::system
