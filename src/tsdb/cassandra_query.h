// The translation of history queries into CQL for the Cassandra driver: one statement per plain query, one per
// window of a scheduled query and of a calendar query (months, quarters or years of the UTC+8 calendar, completed
// with a row for every window without one). Every statement runs by itself and reads the table the driver writes,
// "s_<project>_<table>" in double quotes; ids are CQL literals and the caller's fragments are lexed first.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "tsdb/driver_query.h"
#include "tsdb/query_text.h"

namespace core::tsdb {

using CassandraQueryOptions = DriverQueryOptions;

class CassandraQuery : DriverQuery {
 public:
  using DriverQuery::DriverQuery;

  // {"results": [...]}: the maps of each query in order (a plain query its conversion's, a scheduled query one
  // conversion per window, a calendar query exactly one). The "startTime" maps of scheduled queries get their "hms"
  // split in place. The first failure ends the call.
  Result<Json> cassandraFindFilter(const Ctx& ctx, Json& queries, std::string_view project) const;

 private:
  Status Plain(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project) const;
  Status Scheduled(const Ctx& ctx, Request& r, size_t index, Json& q, std::string_view project) const;
  Status Calendar(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project,
                  std::string_view unit) const;
};

// A caller's fragment as it may stand in a CQL statement: refused when the lexer refuses it, when it holds a word
// CQL reads as a statement or clause keyword, a backslash (CQL literals know no escapes, so the lexer's reading of
// one would differ from the server's) or "//" (a CQL comment).
Status CassandraFragment(std::string_view text, FragmentKind kind);

}  // namespace core::tsdb
