// Time texts inside one condition of a filter ({"$gte": "2024-01-02", "$lt": "2024-02-01 08:00:00"}), read as the
// points in time the store compares time columns with.
#pragma once

#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {

// Each text operand of the condition object becomes the time it names, read in the local zone with the layout its
// length and letters give (a year, year and month, a date, a date and a time of day, with "T", fraction or zone).
// Other operands, and a condition that is no object, stay as they are. The first text that names no time fails
// with the parser's plain error (callers give it their own code); operands before it are already converted.
Status TimeOperandsToTimes(Json& condition);

}  // namespace core::sql
