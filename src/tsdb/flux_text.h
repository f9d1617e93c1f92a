// The Flux text of a history query with a geographic region (`geo`): the query's measurement read from the
// deployment's bucket over the range its `where` items state, kept to its fields, record, departments and
// permitted records, filtered by the region, with fill, sort and limit. Every value taken from the request is
// written as a Flux literal; the caller's fill and order are refused unless they have one of their plain forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"

namespace core::tsdb {

struct GeoFluxText {
  std::string text;
  std::string record;               // the query's record id, empty for a whole table
  std::string table;                // its table id
  std::vector<std::string> fields;  // the raw `fields` texts, for the alias map
};

// `index` is the query's position in the request (from 0), `db_name` TSDB.DBName. Fails with 120170008 without
// `fields`, 120170007 for an item that is not a text, 120170009 for an `id` without a table, 120170010 for an
// empty `andDeptId` or `andDataId`, 120170012 for a range value that is not an RFC 3339 time, and with kind
// kInvalidInput for a query without a start, a fill or order of another form, or an id that is no text or number.
Result<GeoFluxText> BuildGeoFluxText(const Json& q, size_t index, std::string_view project, std::string_view db_name);

}  // namespace core::tsdb
