// The effective definition of one data point of one record: the table definition's data point with the record's
// own overrides merged over it. In process only (project, table id, record id, data-point id); an item read at
// least once a minute never leaves the cache.
//
// Data points are plain documents here (the typed data point and the typed function views of definitions and
// records belong to the table schema subsystem): definitions hold them in "device.tags" and "computed.tags",
// records in "_settings.device.tags" and "_settings.computed.tags", each identified by its text "id".
#pragma once

#include <string>

#include "cache/client.h"
#include "cache/cache.h"

namespace core::cache {
class Caches;
}

namespace core::cache::tag {

Result<Shared<Json>> FindLocalCache(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                                    const std::string& project_id, const std::string& table_id, const Json& record_id,
                                    const std::string& tag_id);

// Merges a record's data point over the model's: each field of the record that is set replaces the model's; the
// warning, display and timing settings always stay the model's. Not an object on either side: nothing changes.
void MergeModelNodeTag(Json& model, const Json& node);

}  // namespace core::cache::tag
