/*
 * Cuts text for logging; the JSON overload serialises the whole document first, then cuts that.
 */
#include "util/log_head.h"

namespace core::util {

std::string LogHead(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[keep] is the first byte left out, in range because size exceeds max_bytes.
  size_t keep = max_bytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;  // whole characters
  std::string out(text.substr(0, keep));
  out += "…(cut)";
  return out;
}

std::string LogHead(const nlohmann::json& v, size_t max_bytes) {
  // With the default strict handler, dump would throw on invalid UTF-8.
  const std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return LogHead(std::string_view(text), max_bytes);
}

}  // namespace core::util
