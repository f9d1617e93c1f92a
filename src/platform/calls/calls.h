// Every typed call of the platform client, by service family. The flow engine's calls (Run, Resume, Fail) and the
// model members QueryTableData and RestQueryTableSchema are methods of the client itself.
#pragma once

#include "platform/calls/algorithm_live.h"
#include "platform/calls/backup.h"
#include "platform/calls/core_definitions.h"
#include "platform/calls/core_directory.h"
#include "platform/calls/core_table_data.h"
#include "platform/calls/data_service.h"
#include "platform/calls/driver.h"
#include "platform/calls/flow.h"
#include "platform/calls/report.h"
#include "platform/calls/spm.h"
#include "platform/calls/warning.h"
