// The tables of a project's set-up, made together.
#pragma once

#include <string_view>
#include <vector>

#include "sql/client.h"

namespace core::sql {

// A table of a set-up, with the row type it is made from (none: skipped).
struct TableSpec {
  std::string_view table;
  const TableModel* model = nullptr;
};

// Creates the project's database or schema and every listed table that is missing, each as CreateTable would
// (existing tables are left as they are), in as few round trips as the database allows; on PostgreSQL as one
// transaction, so that a failure leaves nothing of it. The first failure is returned.
Status CreateTables(const Ctx& ctx, SimpleClient& db, std::string_view db_name, const std::vector<TableSpec>& tables);

}  // namespace core::sql
