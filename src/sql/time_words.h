// Relative time words in filter values ("今天", "前7天", "当前月", "now - 2h", time texts), rewritten into ranges
// {"$gte": start, "$lt": end} (start inclusive, end exclusive) before a filter becomes SQL. All calendar arithmetic
// runs in the local zone against the present the caller reads from its clock, so tests can pin it.
#pragma once

#include <nlohmann/json.hpp>

#include "frame/base/error.h"

namespace core::util {
class Time;
}

namespace core::sql {

// Rewrites the time values of a filter document in place. `columns` maps column names to descriptors (objects
// whose "format" member, when not empty, marks a time column); keys it lacks count as time columns when they are
// one of the built-in time keys (createTime, updateTime, time, ...). Never fails: problems are logged.
void FormatDynamicTimeRangeMap(Json& filter, const Json& columns, const util::Time& now);
// Whether FormatDynamicTimeRangeMap could change `filter` (it holds a time key or an "$or" list at its top): a
// caller that keeps the filter as it is copies it only then.
bool MayFormatDynamicTimeRange(const Json& filter, const Json& columns);
// Rewrites the text values of one operator document in place (no "now" forms; bounds are time values).
void FormatDynamicTimeLoopMap(Json& doc, const util::Time& now);

}  // namespace core::sql
