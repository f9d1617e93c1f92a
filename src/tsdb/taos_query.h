// The translation of history queries into TDengine SQL: one statement per plain query, one per window of a
// scheduled query (a window per period from a fixed point of each period) and of a quarter-calendar query (whole
// quarters of the UTC+8 calendar, every window's answer completed with a row per window label). Every statement
// runs on its own; the statements read the layout the TDengine driver writes: `<project>`.`<table>` with the time
// column time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "tsdb/driver_query.h"

namespace core::tsdb {

using TaosQueryOptions = DriverQueryOptions;

class TaosQuery : DriverQuery {
 public:
  using DriverQuery::DriverQuery;

  // {"results": [...]}: one result object per plain query, one per window of the others, in order. The "startTime"
  // maps of scheduled queries get their "hms" split in place. The first failure ends the call.
  Result<Json> taosFindFilterV2(const Ctx& ctx, Json& queries, std::string_view project) const;

 private:
  Status Plain(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project) const;
  Status Scheduled(const Ctx& ctx, Request& r, size_t index, Json& q, std::string_view project) const;
  Status Calendar(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project) const;
};

// A caller's condition as it is written into a TDengine statement: refused when the lexer refuses it or it holds a
// word TDengine reads as a statement or clause keyword; a time compared with a nanosecond number is compared in
// milliseconds, and now() becomes now, outside literals only.
Result<std::string> TaosCondition(std::string_view text);

}  // namespace core::tsdb
