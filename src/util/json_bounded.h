// The parse of an outside JSON text that is bounded in what the document may allocate.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/base/error.h"

namespace core::util {

// ParseJson (json_text.h) with a bound on the values: a text with more than `max_values` values (scalars, objects
// and arrays counted alike; keys are free) is refused while parsing, before more of the document is built, with
// kind kTooLarge and the text "json: more than <n> values". A `max_values` of 0 sets no bound.
Result<nlohmann::json> ParseJsonBounded(std::string_view text, int max_depth, size_t max_values);

}  // namespace core::util
