// Text placed into URLs and header values.
#pragma once

#include <string>
#include <string_view>

namespace core::util {

// Percent-encoding of a query component: letters, digits and "-_.~" stay, a blank becomes "+", every other byte
// "%XX" (upper-case hex). The result is plain ASCII, safe inside a quoted header value (a download's file name).
std::string QueryEscape(std::string_view s);

}  // namespace core::util
