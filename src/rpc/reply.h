// Helpers for the reply envelope `api.Response` that every unary method of the core answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/api.pb.h"
#include "frame/base/error.h"

namespace core::rpc {

inline constexpr int32_t kOkCode = 200;
inline constexpr const char* kOkInfo = "ok";

// A successful reply: status true, code 200, info "ok", `result` the given JSON text (may be empty), `count`.
void SetOk(api::Response& reply, std::string_view result = {}, int64_t count = 0);
// The same taking the text over instead of copying it (a page of records is tens of kilobytes).
void SetOkText(api::Response& reply, std::string&& result, int64_t count = 0);
// The same with a JSON document, encoded the house way (sorted keys, HTML characters escaped).
void SetOkJson(api::Response& reply, const Json& result, int64_t count = 0);
// The answer of plain writes: {"status":"ok"}.
void SetOkStatus(api::Response& reply);

// A failed reply as the error translation builds it: status false, the code, the text for the caller, the full
// error text; no result, no count.
void SetFailure(api::Response& reply, int32_t code, std::string info, std::string detail);

// Every "u+0027" (the six-character apostrophe escape some writers leave in JSON text) becomes "'".
std::string RestoreApostrophes(std::string_view text);
// The same in place; a text without the escape is left as it is (and not copied).
void RestoreApostrophesIn(std::string& text);

// The JSON document of a byte field (query, data, result); an empty field is null. Decoding errors come back as
// plain errors with the parser's text. The document is bounded as a request body is (util::ParseJsonBounded with
// util::JsonValueBound of its size): over the bound, or past `max_items` top-level elements or members (0: any),
// the field is refused before it is built, with kind kTooLarge; while the documents being built at once hold the
// process-wide budget, with kind kUnavailable.
Result<Json> DecodeJson(std::string_view bytes, size_t max_items = 0);

}  // namespace core::rpc
