// The check of a definition's (or a per-asset record's) data points: the device block's and the computed block's
// data points need an id and a name, an id is no bare number, and no id or name repeats inside one list or across
// the two. The computed data points' schedule times are rewritten from "hms" text into hour, minute and second.
#pragma once

#include <set>
#include <string>

#include "frame/base/error.h"

namespace core::schema {

struct TagSets {
  std::set<std::string> device_ids;
  std::set<std::string> device_names;
  std::set<std::string> computed_ids;
  std::set<std::string> computed_names;
};

// Checks both blocks (each may be null); the accepted ids and names join `sets`, so checking several blocks with
// the same sets makes the uniqueness span all of them. True when a computed data point has a schedule time
// ("startTime" or "endTime" document). The computed block's data points are rewritten in place. Errors are plain
// texts.
Result<bool> CheckTags(const Json* device, Json* computed, TagSets& sets);

// Splits "hms" at ":" into "second", "minute" and "second", or "hour", "minute" and "second"; a document without a
// text "hms" is left unchanged.
Status TagTime(Json& time_doc);

}  // namespace core::schema
