// Writes a value into a nested document at a path of keys and list positions joined by a separator.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/base/error.h"

namespace core::util {

// The largest list position that may create or lengthen a list. Paths come from request keys, so a position such
// as "a.999999999" must not size a list from outside input.
inline constexpr int64_t kMaxListPosition = 10000;

// Stores `value` in `doc` at `path`, creating the levels that are missing: a segment of ASCII digits only is a list
// position ("007" is 7), any other segment a key. A separator that is empty or blank means "."; a path without the
// separator names one key of `doc`. A text value holding a non-empty JSON object or array is stored decoded.
// Lists grow only on the way down; the last segment writes into an existing position. Levels created before a
// failing segment stay.
// Errors: absent document "传入对象为空"; a key present with null in the middle of the path "数据为空"; a position
// beyond the 64-bit range (the conversion's error); a position above kMaxListPosition that would create or lengthen a
// list; a segment that meets a value it cannot walk into.
Status BaseSet(Json* doc, std::string_view path, std::string_view separator = ".", Json value = nullptr);

}  // namespace core::util
