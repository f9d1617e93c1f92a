// The parse of an outside JSON text that is bounded in what the document may allocate.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/base/error.h"

namespace core::util {

// What a first pass over a JSON text finds, building nothing.
struct JsonShape {
  size_t values = 0;      // scalars, objects and arrays
  size_t text_bytes = 0;  // bytes of the strings and keys
  size_t items = 0;       // elements of the top-level array or members of the top-level object
  // A rough size of the built document: what ParseJsonBounded takes from JsonBuildBudget() while it builds.
  size_t EstimatedBytes() const { return values * 48 + text_bytes; }
};

// Documents estimated below this are built without asking JsonBuildBudget().
inline constexpr size_t kJsonBudgetFloor = size_t{1} << 20;

// The bounds of ParseJsonBounded. 0 means none (a `max_depth` of 0: kJsonMaxDepth).
struct JsonBounds {
  int max_depth = 0;
  size_t max_values = 0;
  size_t max_items = 0;
  // An integer literal too large for int64 and uint64 is refused unless a double holds it exactly, so a number
  // from outside is never stored other than it was sent (kind kInvalidInput, field: the member's key).
  bool exact_integers = false;
};

// ParseJson (json_text.h) with bounds on what the document may allocate. With a bound on the values or the items
// the text is read twice (without, it is ParseJson; a text too short to pass the value bound or to ask the budget
// is read once, building as it goes, and refused alike): a first pass builds nothing and counts (a syntax error and too
// deep a document are refused by it as ParseJson refuses them); over a bound the text is refused before any of the
// document is built, with kind kTooLarge and the text "json: more than <n> values" (scalars, objects and arrays counted
// alike; keys are free) or "json: more than <n> items" (elements of the top-level array, members of the top-level
// object). Then the document is built; one of an estimated kJsonBudgetFloor bytes or more under JsonBuildBudget(): when
// other documents being built hold it, the text is refused with kind kUnavailable and "json: too many documents being
// read at once" (the caller may try again).
Result<nlohmann::json> ParseJsonBounded(std::string_view text, const JsonBounds& bounds);
Result<nlohmann::json> ParseJsonBounded(std::string_view text, int max_depth, size_t max_values);

// A JSON text from outside (a URL parameter, a websocket message, a peer's reply) read as a body is: at most
// `max_depth` levels (0: kJsonMaxDepth), at most JsonValueBound(size) values, and a large document only under
// JsonBuildBudget(). The refusals are those of ParseJsonBounded.
Result<nlohmann::json> ParseOutsideJson(std::string_view text, int max_depth = 0);

// The first pass alone.
Result<JsonShape> MeasureJson(std::string_view text, int max_depth);

// The value bound of a text of `bytes` from outside: a quarter of its size, at least 2^20 (a body of tiny values
// such as "[0,0,0,..." would otherwise build a document many times its size).
size_t JsonValueBound(size_t bytes);

}  // namespace core::util
