// The translation of history queries into InfluxQL (InfluxDB 1.x and 2.x): one statement per plain query, all of
// them in one text and one driver call; one text per scheduled query (a window per period from a fixed point of
// each period) and per calendar query (months, quarters or years in the UTC+8 calendar, completed with a blank row
// for every window without data); one Flux text per query with a geographic region, sent to the InfluxDB 2 server
// of the `influx` section.
#pragma once

#include <memory>
#include <string_view>

#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "tsdb/flux.h"
#include "tsdb/shaping.h"
#include "tsdb/tsdb.h"

namespace core::tsdb {

// The default of App.TSDB.MaxWindows: the windows one scheduled or calendar query may have.
inline constexpr int64_t kDefaultMaxWindows = 10000;

struct InfluxQLOptions {
  bool sharding = false;  // TSDB.Influx.Sharding: the measurement is the table id, else "<project>_<table>"
  int64_t max_windows = kDefaultMaxWindows;
  std::string db_name;  // TSDB.DBName: the bucket of geo queries is "<db_name>/autogen"
  FluxSettings flux;    // the server geo queries are sent to as Flux
};

class InfluxQL {
 public:
  // `clock`: the present of a "now" end.
  InfluxQL(std::shared_ptr<TSDB> driver, std::shared_ptr<const Shaper> shaper, InfluxQLOptions options,
           std::shared_ptr<Clock> clock)
      : driver_(std::move(driver)),
        shaper_(std::move(shaper)),
        options_(std::move(options)),
        clock_(RequireClock(std::move(clock), "tsdb::InfluxQL")) {}

  // The encoded text of {"results": [...]}: the shaped answers in the order their texts ran. The query maps may be
  // changed in place (the "hms" of a scheduled query is split into its parts). The first failure ends the call.
  Result<std::string> FindFilter(const Ctx& ctx, Json& queries, std::string_view project) const;

 private:
  struct Request;
  Status RunText(const Ctx& ctx, Request& r, std::string_view project, const std::string& text,
                 const StatementLists& lists, bool windows, Json* shaped) const;
  Status RunTextStreamed(const Ctx& ctx, Request& r, std::string_view project, const std::string& text,
                         const StatementLists& lists) const;
  Status Shape(const Ctx& ctx, Request& r, std::string_view project, Json answer, const StatementLists& lists,
               bool windows, Json* shaped) const;
  Status Plain(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project) const;
  Status Scheduled(const Ctx& ctx, Request& r, size_t index, Json& q, std::string_view project) const;
  Status Geo(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project) const;
  Status Calendar(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project,
                  std::string_view unit) const;

  std::shared_ptr<TSDB> driver_;
  std::shared_ptr<const Shaper> shaper_;
  InfluxQLOptions options_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace core::tsdb
