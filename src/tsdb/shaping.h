// The one form of every history answer: times as local wall time with milliseconds, each data-point value at the
// decimals of its data point (run-time totals in their display unit), aliases resolved back to their data points,
// and the answers of window statements merged into one series.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::tsdb {

// Where the shaping reads data-point definitions: those of one record (the table's merged with the record's own),
// and those of a whole table. Each answers a list of definitions as maps.
struct PointSources {
  std::function<Result<Json>(const Ctx&, std::string_view project, const std::string& table,
                             const std::string& record)>
      record;
  std::function<Result<Json>(const Ctx&, std::string_view project, const std::string& table)> table;
};

// Table id "|" alias -> the data point the aliased expression reads; one per request.
using AliasMap = std::map<std::string, std::string, std::less<>>;

// The record id and the table id of every statement of one text, in statement order.
struct StatementLists {
  std::vector<std::string> records;
  std::vector<std::string> tables;
  void Add(std::string record, std::string table) {
    records.push_back(std::move(record));
    tables.push_back(std::move(table));
  }
  size_t size() const { return records.size(); }
};

class Shaper {
 public:
  explicit Shaper(PointSources sources) : sources_(std::move(sources)) {}

  // One result object {"series": ...} per statement result without an error, in order (a result that found
  // nothing gives {"series": null}). `results` (the driver's answer) is converted in place and moved out.
  Result<Json> InfluxResultConvertMap(const Ctx& ctx, std::string_view project, Json results,
                                      const StatementLists& lists, const AliasMap& aliases) const;
  // The answer of an InfluxDB 1.x /query (its status and text) shaped as InfluxResultConvertMap shapes the
  // results the client reads from it, each result object appended to `out` as its encoded text (after a comma when
  // `items` is not zero; `items` counts them). Read straight from the text, row by row, without the document. True
  // when shaped; false, with `out` and `items` unchanged, when the text is not a plain successful answer (an error
  // answer, a failed statement, a text that is not JSON, a member named twice...): the caller reads it as a document
  // instead. A failure is the shaping's own (a data point's definitions could not be read, a decimals rule that is not
  // a number); `out` is then left unchanged too.
  Result<bool> InfluxAnswerConvertText(const Ctx& ctx, std::string_view project, long status, std::string_view answer,
                                       const StatementLists& lists, const AliasMap& aliases, std::string& out,
                                       size_t& items) const;
  // The results of window statements merged: exactly one result object whose first series holds every row.
  Result<Json> InfluxResultConvertMapMoAndY(const Ctx& ctx, std::string_view project, Json results,
                                            const StatementLists& lists, const AliasMap& aliases) const;

  // TDengine answers: each statement result converted in place (values at their decimals; the times stay the texts
  // the driver made of them), for the caller to reshape.
  Result<Json> InfluxResultConvertMapTaos(const Ctx& ctx, std::string_view project, Json results,
                                          const StatementLists& lists, const AliasMap& aliases) const;
  // The quarter windows of TDengine: as InfluxResultConvertMapMoAndY.
  Result<Json> InfluxResultConvertMapMoAndYTaos(const Ctx& ctx, std::string_view project, Json results,
                                                const StatementLists& lists, const AliasMap& aliases) const {
    return InfluxResultConvertMapMoAndY(ctx, project, std::move(results), lists, aliases);
  }

  // The series forms of TDengine answers: {"columns", "name", "values"} as given; grouped series with "point", one
  // per distinct group: the last values of each row are its group values, matched in order to `groups` (a row
  // whose last value is not a text is left out). `start` leads every row of formatGroupWithStartTimeData, under the
  // column "time".
  static Json FormatSelectData(Json columns, Json rows, std::string_view name);
  static Json FormatGroupData(const Json& columns, const Json& rows, std::string_view name,
                              const std::vector<std::string>& groups);
  static Json FormatGroupWithStartTimeData(const Json& columns, const Json& rows, std::string_view name,
                                           const std::string& start, const std::vector<std::string>& groups);
  static Json FormatSeriesData(Json series) { return Json{{"series", std::move(series)}}; }

  // Fills the alias map from the select expressions of one statement on `table`.
  static void FormatTagAliasMap(const std::vector<std::string>& fields, AliasMap& aliases, std::string_view table);
  // Milliseconds since the epoch as "2024-01-01T08:00:00.000+08:00" (the local wall time; the suffix is fixed).
  static std::string FormatMillis(int64_t millis);

 private:
  using PointSet = std::map<std::string, Json, std::less<>>;  // upper-cased data-point id -> definition
  using PointCache = std::map<std::string, PointSet, std::less<>>;
  Result<const PointSet*> Points(const Ctx& ctx, std::string_view project, const std::string& record,
                                 const std::string& table, PointCache& cache) const;
  // Times and values of one series, in place.
  Status ConvertSeries(Json& series, const PointSet* points, const std::string& record, const std::string& table,
                       const AliasMap& aliases, bool times = true) const;

  class TextReader;

  PointSources sources_;
};

}  // namespace core::tsdb
