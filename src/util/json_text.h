// JSON text in the platform's encoding: sorted keys, HTML-sensitive characters escaped, Go number text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::util {

// Compact JSON: object keys sorted by bytes, "<" ">" "&" U+2028 U+2029 escaped as \u003c \u003e \u0026 \u2028
// \u2029, invalid UTF-8 replaced by U+FFFD, floats in the JSON float form. Used for every reply and JSON column.
std::string JsonEncode(const nlohmann::json& v);
// The same with an indentation per level (prefix per line is the indent repeated), for printed documents.
std::string JsonEncodeIndent(const nlohmann::json& v, std::string_view indent);
// Appends the quoted, escaped form of s.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace core::util
