// Rows written as InfluxDB line protocol.
//
// Names (measurement, tag keys and values, field keys) escape the characters that would end them; text field values
// are quoted with their quotes and backslashes escaped, so a line break inside one stays part of the value. What the
// protocol cannot carry exactly is refused rather than written differently: a line break or NUL in a name, a name
// whose backslash would swallow the escape after it, a measurement starting with "#" (a comment line), NaN and
// infinities. A value can never add a field, a tag or another point.
#pragma once

#include <string>
#include <string_view>

#include "frame/base/error.h"
#include "tsdb/tsdb.h"

namespace core::tsdb {

// One line (without the line end) for the row under the measurement, time in milliseconds. Tags with an empty key or
// value and null fields are left out; a row without fields fails ("point without fields is unsupported").
Result<std::string> PointLine(std::string_view measurement, const Row& row);

// An InfluxQL identifier in double quotes, its quotes and backslashes escaped.
std::string QuoteIdent(std::string_view name);

}  // namespace core::tsdb
