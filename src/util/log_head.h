// The head of an outside document or text for a log line, so a megabyte record never becomes a megabyte line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::util {

// How much of a document from outside a log line quotes.
inline constexpr size_t kLogQuoteBytes = 2048;

// At most `max_bytes` bytes of the text, cut at a whole UTF-8 character and marked "…(cut)" when something was
// left out.
std::string LogHead(std::string_view text, size_t max_bytes = kLogQuoteBytes);
inline std::string LogHead(const std::string& text, size_t max_bytes = kLogQuoteBytes) {
  return LogHead(std::string_view(text), max_bytes);
}
// The head of the document's compact JSON, cut the same way.
std::string LogHead(const nlohmann::json& v, size_t max_bytes = kLogQuoteBytes);

}  // namespace core::util
