// The projects a deployment serves, as its SQL store knows them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {

class Client;

// The projects whose database or schema holds `table` (PostgreSQL schemas, MySQL databases, the SQLite project
// files), in name order: what the deployment serves, for the jobs that start per project.
Result<std::vector<std::string>> ProjectsWithTable(const Ctx& ctx, Client& client, std::string_view table);

}  // namespace core::sql
