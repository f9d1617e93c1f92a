// The captcha of the login form: six random digits drawn into a PNG, and the random texts that name a captcha.
#pragma once

#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::auth::captcha {

inline constexpr int kWidth = 240;
inline constexpr int kHeight = 80;
inline constexpr int kDigits = 6;
inline constexpr double kMaxSkew = 0.6;
inline constexpr int kNoiseDots = 8;

struct Drawn {
  std::string answer;  // the digits
  std::string png;     // the image bytes
};

// Draws a fresh captcha of kDigits digits (random from a secure source), kWidth × kHeight pixels.
Result<Drawn> Draw();

// 16 random bytes as 8-4-4-4-12 lower-case hexadecimal digits.
Result<std::string> NewUUID();
// Whether the text has that form (a captcha key that a browser sends back).
bool IsUUID(std::string_view text);

// Standard Base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace core::auth::captcha
