// The per-asset configuration of read records under "_settings", for every reader of records that holds the
// configuration store (the record query service and the local data access).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "tabledata/table_record_store.h"

namespace core::tabledata {

// `store` null fails the reads that need it. Adds "_settings" to the records whose configuration the projection asks for ("_settings", "_settings.<function>"
// or "<function>"): one configuration read for the whole list, none when no function is asked for.
Status AttachRecordSettings(const Ctx& ctx, const TableRecordStore* store, std::string_view project,
                            const std::string& archive, const entity::TableSchema& def,
                            const Json& query_project_origin, const std::vector<Json>& ids,
                            std::vector<Json>& records);
// Adds "_settings" (every function; {} without a configuration row) to one record.
Status AttachRecordSettingsSingle(const Ctx& ctx, const TableRecordStore* store, std::string_view project,
                                  const std::string& archive, const entity::TableSchema& def, const Json& id,
                                  Json& record);

}  // namespace core::tabledata
