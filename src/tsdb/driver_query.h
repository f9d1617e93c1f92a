// What the translations of history queries for the drivers that answer one statement at a time (TDengine,
// Cassandra) share: their options, the driver and shaper they run on, the state of one request and the run of one
// statement.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/log/log.h"
#include "tsdb/influxql.h"
#include "tsdb/shaping.h"
#include "tsdb/tsdb.h"

namespace core::tsdb {

struct DriverQueryOptions {
  std::string db_name;  // TSDB.DBName: the name handed to the driver's Query
  int64_t max_windows = 0;
  std::shared_ptr<Clock> clock;  // required: the present of a "now" end
};

class DriverQuery {
 public:
  DriverQuery(std::shared_ptr<TSDB> driver, std::shared_ptr<const Shaper> shaper, DriverQueryOptions options)
      : driver_(std::move(driver)), shaper_(std::move(shaper)), options_(std::move(options)) {
    options_.clock = RequireClock(std::move(options_.clock), "tsdb::DriverQuery");
  }

 protected:
  // The results of one request so far, and the aliases its select lists named.
  struct Request {
    Json results = Json::array();
    AliasMap aliases;
  };

  // One statement through the driver; its failure carries code 120170011.
  Result<Json> Run(const Ctx& ctx, const std::string& statement) const {
    auto answer = driver_->Query(ctx, options_.db_name, statement);
    if (!answer) return Fail(Wrap400Err(answer.error(), kCodeDriver));
    return answer;
  }

  // What one statement reads: the query's table, its record (empty for the whole table) and its select texts.
  struct Target {
    const std::string& table;
    const std::string& record;
    const std::vector<std::string>& fields;
  };
  // Which log line a statement gets: a window of a scheduled query, or any other.
  enum class Logged { kWindow, kQuery };
  // One statement through the driver, its answer shaped by `shape` (a Shaper conversion) as the only statement of
  // `target`; the select texts' aliases are noted in the request.
  template <typename Shape>
  Result<Json> RunShaped(const Ctx& ctx, Request& r, std::string_view project, const std::string& statement,
                         Logged logged, const Target& target, Shape shape) const {
    Shaper::FormatTagAliasMap(target.fields, r.aliases, target.table);
    if (logged == Logged::kWindow) {
      log::WithContext(ctx).Debug("sqlString:{}", statement);
    } else {
      log::WithContext(ctx).Debug("tsdb查询sql: {}", statement);
    }
    auto answer = Run(ctx, statement);
    if (!answer) return Fail(answer.error());
    StatementLists one;
    one.Add(target.record, target.table);
    return ((*shaper_).*shape)(ctx, project, std::move(*answer), one, r.aliases);
  }

  std::shared_ptr<TSDB> driver_;
  std::shared_ptr<const Shaper> shaper_;
  DriverQueryOptions options_;
};

}  // namespace core::tsdb
