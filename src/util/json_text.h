// JSON text in the platform's encoding: sorted keys, HTML-sensitive characters escaped, Go number text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/base/error.h"

namespace core::util {

// The nesting (objects and arrays) that a document from outside may have unless a setting says otherwise. The
// configuration, table definitions and forms of the system stay far below it.
inline constexpr int kJsonMaxDepth = 64;

// Parses a JSON text that came from outside (request bodies and parameters, uploaded files, etcd values, peer
// replies). Nesting deeper than `max_depth` is refused while parsing, before the document is built, so that no
// recursive walk over a parsed document (copies, number normalising, encoding) can exhaust the stack. Errors are
// plain and of kind kInvalidInput: a syntax error carries the parser's own text, too deep a document the text
// "json: nesting depth exceeds <max_depth>". A `max_depth` of 0 or less means kJsonMaxDepth.
Result<nlohmann::json> ParseJson(std::string_view text, int max_depth = kJsonMaxDepth);
// The text of the depth refusal (also used by the streamed readers that count depth themselves).
std::string JsonDepthErrorText(int max_depth);

// Compact JSON: object keys sorted by bytes, "<" ">" "&" U+2028 U+2029 escaped as \u003c \u003e \u0026 \u2028
// \u2029, invalid UTF-8 replaced by U+FFFD, floats in the JSON float form. Used for every reply and JSON column.
std::string JsonEncode(const nlohmann::json& v);
// The same with an indentation per level (prefix per line is the indent repeated), for printed documents.
std::string JsonEncodeIndent(const nlohmann::json& v, std::string_view indent);
// Appends the compact form of v (as JsonEncode writes it).
void AppendJson(std::string& out, const nlohmann::json& v);
// Appends the quoted, escaped form of s.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace core::util
