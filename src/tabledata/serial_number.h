// Serial numbers of record documents: every property marked "编号" gets the text its serialRules build (fixed
// text, the present in a date format, a linear or random number). The single form counts from the table's record
// count, moved past the newest stored number when that one is higher; the batch form counts from a sequence number
// the caller hands out, one per document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "entity/table.h"
#include "frame/base/codes.h"
#include "frame/base/error.h"
#include "util/time_util.h"

namespace core::tabledata {

// The serial-number properties of `def` with a linear number part: only those make the single form read the record
// count and the newest record (whose stored number of these properties it moves past). Without one the walk gives
// the same numbers for any count, so the caller skips both reads (and the count of the whole table).
std::vector<std::string> LinearSerialProperties(const entity::TableSchema& def);

// `latest`: the table's newest record (an empty document when it has none). `count` is adjusted for the whole walk.
// `now`: the present the time parts are written from, in the local zone.
// `keep_given`: a property the document already holds as a non-empty text keeps it (a restored record's number).
Status CheckTablePropertyDefaultSerialNumber(const entity::TableSchema& def, Json& doc, int64_t count,
                                             const Json& latest, const util::Time& now, bool keep_given = false);
// `sequence`: the table's record count before the batch plus the document's position in it.
Status CheckTablePropertyManyDefaultSerialNumber(Json& doc, int64_t sequence, const entity::TableSchema& def,
                                                 const util::Time& now);

}  // namespace core::tabledata
