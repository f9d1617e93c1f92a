// Digests shared by the login and share services.
#pragma once

#include <string>
#include <string_view>

namespace core::crypto {

// The SHA-1 digest of the bytes as 40 lower-case hexadecimal characters.
std::string SHA1(std::string_view data);

}  // namespace core::crypto
