// The backup sources of the modules the platform's services hold (the data groups and interfaces, the alarm rules,
// the reports and their copies, the flows and their tasks): no module of this process owns them, so the backup adds
// them itself over the platform client.
#pragma once

#include <memory>

#include "backup/source_list.h"

namespace core::platform {
class Client;
}

namespace core::backup {

// Adds a source per platform module to `list`; without a client, none.
void AddPlatformSources(SourceList& list, const std::shared_ptr<platform::Client>& api);

}  // namespace core::backup
