// Flux texts run against the query endpoint of an InfluxDB 2 server (POST /api/v2/query), the annotated CSV it
// answers read as it arrives, and the records of one text gathered into one series in the InfluxDB 1.x result form
// that the history shaping converts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "util/time_util.h"

namespace core::tsdb {

// The limit of one Flux query when TSDB.Timeout is not set.
inline constexpr std::chrono::seconds kDefaultFluxTimeout{20};

// The server of the `influx` section. The password is sent only in the authorisation header.
struct FluxSettings {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::chrono::milliseconds timeout{kDefaultFluxTimeout};
};

// The data types of annotated CSV.
enum class FluxType { kString, kLong, kUnsignedLong, kDouble, kBoolean, kDuration, kBase64Binary, kTime };

// One cell of a record. `value` is null for an empty cell without a default, else a text (string, duration and
// base64Binary cells keep their text), a signed or unsigned integer, a float or a truth value; times are in `time`.
struct FluxValue {
  FluxType type = FluxType::kString;
  Json value;
  std::optional<util::Time> time;
};
// One data row of an answer: column name to cell.
using FluxRecord = std::map<std::string, FluxValue, std::less<>>;

// Reads annotated CSV (the #datatype, #group and #default rows before each table's header, then one record per row,
// a blank line between tables) from chunks cut anywhere. Quoted cells may hold commas, quotes ("") and line ends.
// Reading ends with an error at an unknown data type, a table without #datatype, a row whose length differs from
// its header's, a cell its type cannot read, a row over 8 MiB, or the server's error table (a header with an
// "error" column: its text becomes the error).
class FluxCsvReader {
 public:
  // Gets each record and whether it opens a new table; an error ends the reading.
  using OnRecord = std::function<Status(const FluxRecord& record, bool new_table)>;
  explicit FluxCsvReader(OnRecord on_record) : on_record_(std::move(on_record)) {}

  Status Feed(std::string_view bytes);
  // The last row when the answer does not end with a line end.
  Status End();

 private:
  Status EndCell();
  Status EndRow();
  Status Row(std::vector<std::string>& cells);
  void ResetTable();

  OnRecord on_record_;
  // Lexing.
  std::vector<std::string> cells_;
  std::string cell_;
  size_t row_bytes_ = 0;
  bool quoted_ = false;       // inside a quoted cell
  bool quote_ = false;        // a quote was just read inside a quoted cell
  bool was_quoted_ = false;   // the current cell was quoted
  bool cr_ = false;           // a CR outside quotes was just read
  bool pending_ = false;      // bytes of a row not ended yet
  int64_t row_number_ = 0;
  // The current table.
  std::vector<FluxType> types_;
  std::vector<std::string> defaults_;
  std::vector<std::string> header_;
  bool have_types_ = false;
  bool error_table_ = false;
  bool new_table_ = false;
  std::optional<std::string> table_id_;
  std::optional<size_t> table_column_;
};

// An RFC 3339 time ("2024-01-01T00:00:00Z", "2024-01-01T08:00:00.5+08:00"): upper-case T and Z, up to nine
// fraction digits, fields in range.
Result<util::Time> ParseRfc3339(std::string_view text);

// Sends the text (Accept application/csv, Content-type application/vnd.flux, basic credentials) and reads the
// answer as it arrives. A request that cannot be carried out fails with "Influx 查询flux数据错误: ..." (kind
// kDeadline past the limit); a status other than 2xx fails with the server's text (the "message" of its error
// document); an error table or an unreadable answer fails with the reader's error.
Status FluxQuery(const Ctx& ctx, const FluxSettings& settings, std::string_view text,
                 const FluxCsvReader::OnRecord& on_record);

struct SeriesReturn {
  std::string Name;
  std::vector<std::string> Columns;
  Json Values = Json::array();  // rows: the time key, then one cell per further column (null: no value then)
};
struct ResultsReturn {
  std::vector<SeriesReturn> Series;  // exactly one
};

// One result per text, in order: the records' values under the column of their field ("_field"), one row per
// second of "_time" (written "2024-01-01T10:00:00Z" in UTC), rows in the order their times first appear; the
// series is named after the first "_measurement". Records without a time, a field or a value are skipped, and so
// are values that are not signed integers or floats; a null value counts as 0; a later value of the same field and
// second replaces the earlier one. The first failing text fails the call.
Result<std::vector<ResultsReturn>> FindInfluxByFlux(const Ctx& ctx, const FluxSettings& settings,
                                                    const std::vector<std::string>& texts);

// The results in the InfluxDB 1.x result form: statement 0, no messages, no error, series without tags.
Json FormatResultFluxToClientResult(const std::vector<ResultsReturn>& results);

}  // namespace core::tsdb
