#include "frame/crypto/hash.h"

#include <openssl/evp.h>

#include "frame/crypto/crypto.h"

namespace core::crypto {

std::string SHA1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest fails only when the library cannot allocate; the digest is then empty, never garbage.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) return std::string();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace core::crypto
