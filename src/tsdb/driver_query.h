// What the translations of history queries for the drivers that answer one statement at a time (TDengine,
// Cassandra) share: their options, the driver and shaper they run on, the state of one request and the run of one
// statement.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "tsdb/influxql.h"
#include "tsdb/shaping.h"
#include "tsdb/tsdb.h"

namespace core::tsdb {

struct DriverQueryOptions {
  std::string db_name;  // TSDB.DBName: the name handed to the driver's Query
  int64_t max_windows = 0;
};

class DriverQuery {
 public:
  DriverQuery(std::shared_ptr<TSDB> driver, std::shared_ptr<const Shaper> shaper, DriverQueryOptions options)
      : driver_(std::move(driver)), shaper_(std::move(shaper)), options_(std::move(options)) {}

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

  std::shared_ptr<TSDB> driver_;
  std::shared_ptr<const Shaper> shaper_;
  DriverQueryOptions options_;
};

}  // namespace core::tsdb
