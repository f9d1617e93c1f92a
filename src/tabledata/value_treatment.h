// The treatment every written property value receives: relations reduced to record ids, numbers brought to the
// float or integer kind of their property, date and time texts parsed in the local zone, selector numbers turned to
// text; and the uniqueness of properties marked unique, checked against the other records of the table.
#pragma once

#include <string>
#include <string_view>

#include "entity/table.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::tabledata {

class TableDataStore;

// Value treatment only (no store needed).
Status CheckTablePropertyDefaultWithoutUnique(const entity::TableSchema& def, Json& doc);
// Value treatment, each unique property checked right after its own treatment. `record_id`: the record the
// document belongs to (its own value does not count as a clash).
Status CheckTablePropertyDefault(const Ctx& ctx, const TableDataStore& store, std::string_view project,
                                 const entity::TableSchema& def, Json& doc, const Json& record_id);
// Uniqueness alone, under the table's writer lock and over the records of a batch together: see
// TableDataStore::CheckUniqueValues.

// A layout in reference-date notation ("2006-01-02 15:04:05") as a time pattern of the time utilities.
std::string ReferenceLayoutPattern(std::string_view layout);

}  // namespace core::tabledata
