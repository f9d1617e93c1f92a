// The record writers' side of the record-configuration queue of the frame.
#pragma once

#include <memory>

#include "tabledata/table_data_writer.h"

namespace core::task {
class ImportTableRecordChannel;
}

namespace core::tabledata {

// Device-setting documents go onto `channel`; a null channel gives null (the writers then refuse them).
std::shared_ptr<const RecordConfigQueue> ConfigQueueOf(std::shared_ptr<task::ImportTableRecordChannel> channel);

}  // namespace core::tabledata
