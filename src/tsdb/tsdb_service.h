// The history query service `Tsdb`: narrows every query of a list to the records the caller may see and hands the
// list to the translation of the configured time-series database.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "tabledata/types.h"
#include "tsdb/influxql.h"
#include "tsdb/shaping.h"
#include "tsdb/tsdb.h"

namespace core::tsdb {

inline constexpr int64_t kCodeTableLoad = 120170001;
inline constexpr int64_t kCodeTaosTranslation = 120170002;
inline constexpr int64_t kCodeTranslation = 120170003;

struct TsdbDeps {
  std::shared_ptr<TSDB> driver;
  std::string db_type;    // TSDB.DBType: picks the statement dialect
  std::string root_user;  // Root.UserName: never narrowed
  InfluxQLOptions influx;
  // Whether the user is an administrator of the project (never narrowed either).
  std::function<Result<bool>(const Ctx&, std::string_view project, const std::string& user_id)> is_admin;
  // The user's record filter: one entry per table he may see records of.
  std::function<Result<std::vector<tabledata::FilterTableAndData>>(const Ctx&, std::string_view project,
                                                                   const std::string& user_id)>
      filters;
  // The definition row of a table, and every record of it (as documents with their "id").
  std::function<Result<entity::Table>(const Ctx&, std::string_view project, const std::string& table)> table;
  std::function<Result<std::vector<Json>>(const Ctx&, std::string_view project, const std::string& table,
                                          const entity::TableSchema& def)>
      records;
  PointSources points;
};

class Tsdb {
 public:
  explicit Tsdb(TsdbDeps deps);

  // The answer of the translation ({"results": [...]}), or {} when the user may see no record of any table. The
  // query maps are narrowed in place.
  Result<Json> FindQuery(const Ctx& ctx, std::string_view project, const std::string& user_id, Json& queries) const;

  const std::shared_ptr<TSDB>& TSDBClient() const { return deps_.driver; }
  const Shaper& Shaping() const { return *shaper_; }

 private:
  // The permitted ids of one table entry: its list, or every record of the table when the entry says all.
  Result<Json> Permitted(const Ctx& ctx, std::string_view project, const tabledata::FilterTableAndData& entry) const;
  Result<Json> Translate(const Ctx& ctx, std::string_view project, Json& queries) const;

  TsdbDeps deps_;
  std::shared_ptr<const Shaper> shaper_;
  InfluxQL influxql_;
};

}  // namespace core::tsdb
