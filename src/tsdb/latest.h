// The visibility rule of the latest values, shared with the manual writes: which records a narrowed caller may read
// or write data-point values of.
#pragma once

#include <string>
#include <vector>

#include "frame/base/error.h"
#include "tabledata/types.h"

namespace core::tsdb {

// True when an entry of the filter names the table and either admits all its records or lists the id itself, of the
// same kind (a text id matches only a text entry, a number only a number). Entries are tried in list order.
bool RecordVisible(const std::vector<tabledata::FilterTableAndData>& filters, const std::string& table, const Json& id);

}  // namespace core::tsdb
