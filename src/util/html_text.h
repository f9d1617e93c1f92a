// Text placed into the markup of a log sentence (the operation log's "diff", shown as HTML by the front end).
#pragma once

#include <string>
#include <string_view>

namespace core::util {

// The text with "&", "<", ">", '"' and "'" written as character references, so that a value from outside (a user
// name, a record value) shows as text and never becomes markup. Every writer of a log sentence passes each outside
// value through it; the sentence's own markup is written as it is.
std::string EscapeHtml(std::string_view text);

}  // namespace core::util
