// The tables of the shared model, for project set-up and migrations.
#pragma once

#include <vector>

#include "sql/model.h"

namespace core::entity {

// Every table of the shared model (log_archive included), each once, link tables after the tables they link.
std::vector<sql::TableModel> AllTableModels();

}  // namespace core::entity
