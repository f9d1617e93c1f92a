// The removal of every record of a table that a table deletion or id change cascades into, served by the record
// writer's silent batch deletion.
#pragma once

#include <memory>

#include "schema/cascade.h"

namespace core::tabledata {

class TableDataWriter;

std::shared_ptr<const schema::TableRecordEraser> RecordEraserOf(std::shared_ptr<const TableDataWriter> writer);

}  // namespace core::tabledata
