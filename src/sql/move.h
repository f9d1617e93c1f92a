// Moving rows between two tables of one project by id, inside the database: nothing travels through the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {

class SimpleClient;

// Copies the rows of `from` whose "id" is among `ids` into `to` (the listed columns, every value as stored), then
// deletes them from `from`; answers the rows copied. Meant for the client of a transaction, so that a row is never
// in both tables or in neither. Errors are the store's (400 / 100030001 with the database's text), so the
// classification of CheckErr applies (a missing table or column of `to`).
Result<int64_t> MoveRows(const Ctx& ctx, SimpleClient& db, std::string_view project, std::string_view from,
                         std::string_view to, const std::vector<std::string>& columns,
                         const std::vector<std::string>& ids);

}  // namespace core::sql
