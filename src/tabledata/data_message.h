// The data-point message of a record write: the values of the record's data points (properties whose
// `metricStore` is the boolean true) as a driver would publish them, on "data/<project>/<table>/<record id>".
#pragma once

#include <optional>
#include <string>

#include "entity/table.h"

namespace core::tabledata {

// The message body with its six keys in this order: tableId, tableDataId, fields, id, time (0), inputMap (null);
// none when the document holds no data point with a value.
std::optional<std::string> DataMessageBody(const entity::TableSchema& def, const Json& record_id, const Json& doc);

}  // namespace core::tabledata
