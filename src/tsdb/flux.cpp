/*
 * Sends Flux texts to an InfluxDB server and turns the streamed CSV into series of rows without
 * holding the whole raw answer. FluxQuery passes each chunk to FluxCsvReader::Feed, a byte-by-byte
 * state machine that completes cells and rows; Row keeps the current table's annotations and
 * header and converts data cells into a record for the callback. FindInfluxByFlux supplies a
 * callback that pivots records into rows by time. End must follow the last Feed, because a row
 * without a final line end still waits in the reader. Records handed out before an error are not
 * taken back.
 */
#include "tsdb/flux.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "tsdb/influx_client.h"
#include "util/json_bounded.h"
#include "util/json_text.h"
#include "util/number_util.h"

namespace core::tsdb {
namespace {

// Bounds the memory of one row: an unclosed quote would otherwise gather the rest of the answer
// into a single cell. The error text in Feed spells out the same 8 MiB and has to change with it.
constexpr size_t kMaxRow = 8u << 20;
// What is kept of an answer that is not a success, for its error text.
constexpr size_t kMaxErrorBody = 64u << 10;

Error Unreadable(std::string text) { return Errorf("Influx flux 查询结果无法读取: " + text); }

// A text of the answer inside an error message: quoted, at most 64 bytes of it.
std::string Quoted(std::string_view s) {
  std::string out;
  util::AppendJsonString(out, s.substr(0, 64));
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast is needed because std::tolower is undefined for negative char values, which bytes
    // above 0x7F can be.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::optional<FluxType> TypeOf(std::string_view name) {
  if (name == "string") return FluxType::kString;
  if (name == "long") return FluxType::kLong;
  if (name == "unsignedLong") return FluxType::kUnsignedLong;
  if (name == "double") return FluxType::kDouble;
  if (name == "boolean") return FluxType::kBoolean;
  if (name == "duration") return FluxType::kDuration;
  if (name == "base64Binary") return FluxType::kBase64Binary;
  if (name == "dateTime:RFC3339" || name == "dateTime:RFC3339Nano") return FluxType::kTime;
  return std::nullopt;
}

// Reads exactly n decimal digits starting at `at`, with no sign or blank accepted. It checks the
// length itself, so callers may pass a position near or past the end of the text.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Signed digits followed by units, one or more times ("1h30m", "-5ms", "2mo").
bool IsDuration(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return false;
    s.remove_prefix(n);
    bool unit = false;
    // Longer units stand before the units they begin with. If "m" came before "ms", "5ms" would
    // lose its "m" and then fail, because the "s" left over has no digits in front of it.
    for (std::string_view u : {"ns", "us", "\xc2\xb5s", "ms", "mo", "s", "m", "h", "d", "w", "y"}) {
      if (s.starts_with(u)) {
        s.remove_prefix(u.size());
        unit = true;
        break;
      }
    }
    if (!unit) return false;
  }
  return true;
}

// Checks the form only and decodes nothing. Padding may stand only at the end: "QQ==" passes,
// while "Q===" fails with three pads and "QQ=A" fails at the letter after the pad.
bool IsBase64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return false;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return pad <= 2;
}

// Cases that cannot read the text break out of the switch to the shared error at the end; the
// others return directly. Row calls this only with non-empty text, since empty cells without a
// default become null there.
Result<FluxValue> Convert(FluxType type, const std::string& text) {
  FluxValue v;
  v.type = type;
  errno = 0;
  char* end = nullptr;
  switch (type) {
    case FluxType::kString:
      v.value = text;
      return v;
    case FluxType::kLong: {
      const long long n = std::strtoll(text.c_str(), &end, 10);
      if (errno != 0 || end == text.c_str() || *end != '\0') break;
      v.value = static_cast<int64_t>(n);
      return v;
    }
    case FluxType::kUnsignedLong: {
      // strtoull accepts a minus sign and wraps, so "-1" would become 18446744073709551615 instead
      // of failing.
      if (!text.empty() && text[0] == '-') break;
      const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
      if (errno != 0 || end == text.c_str() || *end != '\0') break;
      v.value = static_cast<uint64_t>(n);
      return v;
    }
    case FluxType::kDouble: {
      // Unlike the integer cases, errno is not consulted: a number beyond the range of double,
      // such as "1e400", comes back as infinity and is kept.
      const double d = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end != '\0') break;
      v.value = d;
      return v;
    }
    case FluxType::kBoolean:
      v.value = !IEquals(text, "false");
      return v;
    case FluxType::kDuration:
      if (!IsDuration(text)) break;
      v.value = text;
      return v;
    case FluxType::kBase64Binary:
      if (!IsBase64(text)) break;
      v.value = text;
      return v;
    case FluxType::kTime: {
      auto t = ParseRfc3339(text);
      if (!t) break;
      v.time = *t;
      return v;
    }
  }
  return Fail(Unreadable(fmt::format("值 {} 不是所标的类型", Quoted(text))));
}

}  // namespace

Result<util::Time> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf(fmt::format("{} 不是 RFC 3339 时间", Quoted(s)))); };
  int year, month, day, hour, minute, second;
  // Twenty bytes is the shortest valid text: 19 for date and time plus at least one for the zone.
  // That minimum also makes the read of s[19] below valid.
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (s[at] == '.') {
    size_t n = 0;
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits past the ninth are counted but not added, so a long fraction cannot overflow nanos
      // before it is refused.
      if (n < 9) nanos = nanos * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0 || n > 9) return bad();
    // Scales the fraction to nanoseconds: ".5" gives nanos 5 with n = 1, and eight multiplications
    // by ten make it 500000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !Digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    // The offset is how far local time runs ahead of UTC, so it is subtracted at the end: "+08:00"
    // gives 28800, and 08:00:00 becomes 00:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad();
  }
  if (at != s.size()) return bad();
  // February has 29 here; the separate leap test below refuses that day in other years. The month
  // is tested before it is used as an index.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  return util::Time::Date(year, month, day, hour, minute, second, nanos, util::Zone::Utc()).AddSeconds(-offset);
}

// ---------------------------------------------------------------------------------------------- annotated CSV

void FluxCsvReader::ResetTable() {
  types_.clear();
  defaults_.clear();
  header_.clear();
  have_types_ = false;
  error_table_ = false;
  table_id_.reset();
  table_column_.reset();
}

Status FluxCsvReader::EndCell() {
  cells_.push_back(std::move(cell_));
  cell_.clear();
  was_quoted_ = false;
  return Ok();
}

Status FluxCsvReader::EndRow() {
  (void)EndCell();
  // The cells are moved out and the row state is cleared before Row runs, so the next row starts
  // clean. There is at least one cell, as EndCell has just pushed one, and Row relies on that when
  // it reads cells[0].
  std::vector<std::string> cells = std::move(cells_);
  cells_.clear();
  row_bytes_ = 0;
  pending_ = false;
  ++row_number_;
  return Row(cells);
}

Status FluxCsvReader::Feed(std::string_view bytes) {
  for (char c : bytes) {
    pending_ = true;
    // row_number_ counts finished rows, hence the + 1 for the one being read. Quotes, commas and
    // line ends count towards the limit too.
    if (++row_bytes_ > kMaxRow) return Fail(Unreadable(fmt::format("第 {} 行超过 8 MiB", row_number_ + 1)));
    if (quoted_) {
      // A quote inside a quoted cell is ambiguous until the next byte, which may arrive in another
      // chunk, so the decision waits in quote_. With "a""b" the second quote of the pair adds one
      // quote to the cell; any other byte shows that the cell was closed.
      if (quote_) {
        quote_ = false;
        if (c == '"') {
          cell_.push_back('"');
          continue;
        }
        quoted_ = false;  // the closing quote; c is read as outside quotes below
      } else if (c == '"') {
        quote_ = true;
        continue;
      } else {
        cell_.push_back(c);
        continue;
      }
    }
    // A CR outside quotes belongs to the line end that follows it, else to the cell.
    if (cr_) {
      cr_ = false;
      if (c != '\n') cell_.push_back('\r');
    }
    if (c == '\r') {
      cr_ = true;
    } else if (c == ',') {
      (void)EndCell();
    } else if (c == '\n') {
      if (auto st = EndRow(); !st) return st;
    } else if (c == '"' && cell_.empty() && !was_quoted_) {
      // Only a quote at the start of a cell opens quoting; in a cell such as a"b it is kept as an
      // ordinary character.
      quoted_ = true;
      was_quoted_ = true;
    } else {
      cell_.push_back(c);
    }
  }
  return Ok();
}

Status FluxCsvReader::End() {
  // When quote_ is set, the last byte was the closing quote and the cell is complete. Without it
  // the answer stopped inside a quoted cell.
  if (quoted_ && !quote_) return Fail(Unreadable("引号不成对"));
  quoted_ = false;
  quote_ = false;
  cr_ = false;
  if (pending_) return EndRow();
  return Ok();
}

Status FluxCsvReader::Row(std::vector<std::string>& cells) {
  // A blank line ends the table: the next one brings its own annotations.
  if (cells.size() == 1 && cells[0].empty()) {
    ResetTable();
    return Ok();
  }
  if (!cells[0].empty() && cells[0][0] == '#') {
    // Annotations after rows of data open the next table without a blank line.
    if (!header_.empty()) ResetTable();
    if (cells[0] == "#datatype") {
      // Column 0 holds the annotation name and is empty in other rows of a table. Its type is just
      // a filler that keeps the indexes aligned with the cells, and the loops over columns start
      // at 1.
      types_.assign(cells.size(), FluxType::kString);
      for (size_t i = 1; i < cells.size(); ++i) {
        auto t = TypeOf(cells[i]);
        if (!t) return Fail(Unreadable(fmt::format("未知的数据类型 {}", Quoted(cells[i]))));
        types_[i] = *t;
      }
      have_types_ = true;
    } else if (cells[0] == "#default") {
      defaults_ = std::move(cells);
    }
    return Ok();  // #group and any other annotation change nothing here
  }
  if (header_.empty()) {
    // The first row that is not an annotation is taken as the header. Checking the widths here
    // lets the data rows index types_ and defaults_ by header position without further tests.
    if (!have_types_) return Fail(Unreadable(fmt::format("第 {} 行之前缺少 #datatype 注解", row_number_)));
    if (types_.size() != cells.size() || (!defaults_.empty() && defaults_.size() != cells.size())) {
      return Fail(Unreadable(fmt::format("第 {} 行的表头与注解的列数不同", row_number_)));
    }
    header_ = std::move(cells);
    for (size_t i = 1; i < header_.size(); ++i) {
      if (header_[i] == "error") error_table_ = true;
      if (header_[i] == "table") table_column_ = i;
    }
    new_table_ = true;
    return Ok();
  }
  if (cells.size() != header_.size()) {
    return Fail(Unreadable(fmt::format("第 {} 行有 {} 列, 表头有 {} 列", row_number_, cells.size(), header_.size())));
  }
  // The server can report a failure inside an answer with a success status. The first data row of
  // such a table then ends the reading, with its reference appended in brackets when there is one.
  if (error_table_) {
    std::string text, reference;
    for (size_t i = 1; i < header_.size(); ++i) {
      if (header_[i] == "error") text = cells[i];
      if (header_[i] == "reference") reference = cells[i];
    }
    if (text.empty()) text = "未知错误";
    if (!reference.empty()) text += " (" + reference + ")";
    return Fail(Errorf(text));
  }
  FluxRecord record;
  for (size_t i = 1; i < header_.size(); ++i) {
    const std::string* text = &cells[i];
    if (text->empty() && !defaults_.empty()) text = &defaults_[i];
    if (text->empty()) {
      record[header_[i]] = FluxValue{types_[i], Json(), std::nullopt};
      continue;
    }
    auto v = Convert(types_[i], *text);
    if (!v) return Fail(Unreadable(fmt::format("第 {} 行 {} 列: {}", row_number_, header_[i], v.error().Text())));
    record[header_[i]] = std::move(*v);
  }
  // A table opens at the first record after a header, and also when the "table" cell changes under
  // the same header: ids 0, 0, 1 give true, false, true.
  bool opens = new_table_;
  new_table_ = false;
  if (table_column_) {
    const std::string& id = cells[*table_column_];
    if (table_id_ && *table_id_ != id) opens = true;
    table_id_ = id;
  }
  return on_record_(record, opens);
}

// ---------------------------------------------------------------------------------------------- the query

namespace {

// The host of a URL: a name, an IPv4 address or an IPv6 address in brackets; nothing that could add a user, a path
// or a header.
bool IsHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  if (h.front() == '[' && h.back() == ']') {
    for (char c : h.substr(1, h.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return h.size() > 2;
  }
  for (char c : h) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// The text of an answer that is not a success: the "message" (or "error") of its error document, else its start.
std::string ServerText(long status, const std::string& body) {
  std::string text;
  auto doc = util::ParseOutsideJson(body);
  if (doc && doc->is_object()) {
    // "message" is tried before "error", and an empty or non-text entry is passed over. A body
    // that was cut at kMaxErrorBody may no longer parse as JSON; its first 200 bytes are shown
    // instead.
    for (const char* key : {"message", "error"}) {
      auto it = doc->find(key);
      if (it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        text = it->get<std::string>();
        break;
      }
    }
  }
  if (text.empty()) {
    text = body.substr(0, 200);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (text.empty()) return fmt::format("Influx flux 查询失败: 服务器答复状态 {}", status);
  return fmt::format("Influx flux 查询失败: 服务器答复状态 {}: {}", status, text);
}

}  // namespace

Status FluxQuery(const Ctx& ctx, const FluxSettings& s, std::string_view text,
                 const FluxCsvReader::OnRecord& on_record) {
  if (s.host.empty() || s.port <= 0) return Fail(Errorf("Influx 查询flux数据错误: influx.host 或 influx.port 未配置"));
  // The host goes into the URL below without escaping, so it has to pass IsHost before the text is
  // built.
  if (!IsHost(s.host) || s.port > 65535) return Fail(Errorf("Influx 查询flux数据错误: influx.host 或 influx.port 无效"));
  InfluxRequest r;
  r.url = fmt::format("http://{}:{}/api/v2/query", s.host, s.port);
  r.body = text;
  r.headers = {"Accept: application/csv", "Content-type: application/vnd.flux"};
  r.username = s.username;
  r.password = s.password;
  r.limit = s.timeout;
  FluxCsvReader reader(on_record);
  std::optional<Error> failed;
  std::string error_body;
  r.sink = [&](long status, std::string_view bytes) {
    if (status / 100 != 2) {
      // The inner std::min keeps the subtraction from wrapping below zero. With 65000 bytes
      // stored, at most 536 more are taken; once 65536 are reached, later chunks add nothing but
      // the transfer still runs on to its status.
      error_body.append(bytes.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, error_body.size())));
      return true;
    }
    if (auto st = reader.Feed(bytes); !st) {
      failed = st.error();
      return false;
    }
    return true;
  };
  auto answer = InfluxPerform(&ctx, r);
  // An error from the reader or the record callback is tested first, because it names the real
  // cause; the transfer result only reflects that the sink asked to stop.
  if (failed) return Fail(*failed);
  if (!answer) {
    const Error& e = answer.error();
    // Cancellation, or a context that is already done, is passed on unchanged. For other failures
    // the text gets a prefix, and the kind becomes kConnection unless it was kDeadline.
    if (Is(e, ErrorKind::kCancelled) || ctx.Done()) return Fail(e);
    return Fail(WithKind(Errorf("Influx 查询flux数据错误: " + e.Text()), Is(e, ErrorKind::kDeadline)
                                                                            ? ErrorKind::kDeadline
                                                                            : ErrorKind::kConnection));
  }
  if (answer->status / 100 != 2) return Fail(Errorf(ServerText(answer->status, error_body)));
  // End is reached only after a complete, successful transfer. Calling it after a broken one could
  // deliver a truncated last row as if it were whole.
  return reader.End();
}

Result<std::vector<ResultsReturn>> FindInfluxByFlux(const Ctx& ctx, const FluxSettings& settings,
                                                    const std::vector<std::string>& texts) {
  std::vector<ResultsReturn> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    SeriesReturn series;
    series.Columns = {"time"};
    // Both maps translate a name into a position: field to column and time key to row. They start
    // afresh for each text, so columns and rows are not shared between results.
    std::map<std::string, size_t, std::less<>> column_of;
    std::map<std::string, size_t, std::less<>> row_of;
    std::vector<std::vector<Json>> rows;
    auto on_record = [&](const FluxRecord& record, bool) -> Status {
      if (series.Name.empty()) {
        // This runs before the checks below, so even a record that is then skipped can give the
        // series its name.
        if (auto m = record.find("_measurement"); m != record.end() && m->second.value.is_string()) {
          series.Name = m->second.value.get<std::string>();
        }
      }
      auto t = record.find("_time");
      auto f = record.find("_field");
      auto v = record.find("_value");
      if (t == record.end() || !t->second.time || f == record.end() || !f->second.value.is_string() ||
          v == record.end()) {
        return Ok();
      }
      // Signed integers and floats only; a null value counts as 0.
      double value = 0;
      const Json& raw = v->second.value;
      if (!raw.is_null()) {
        // is_number_integer is also true for unsigned values, so those must be excluded
        // separately.
        const bool number = (raw.is_number_integer() && !raw.is_number_unsigned()) || raw.is_number_float();
        if (!number) return Ok();
        auto n = util::GetFloatNumber(raw);
        if (!n) return Ok();
        value = *n;
      }
      // The key drops fractions of a second, so records at 10:00:00.2 and 10:00:00.9 fall into the
      // same row.
      const std::string key = t->second.time->Utc().Format("YYYY-MM-DDThh:mm:ss") + "Z";
      const std::string& field = f->second.value.get_ref<const std::string&>();
      auto c = column_of.find(field);
      // Columns already holds "time" at position 0, so the first field gets column 1. A field is
      // registered only after its value was accepted, so skipped records add no empty column.
      if (c == column_of.end()) {
        c = column_of.emplace(field, series.Columns.size()).first;
        series.Columns.push_back(field);
      }
      auto r = row_of.find(key);
      if (r == row_of.end()) {
        r = row_of.emplace(key, rows.size()).first;
        std::vector<Json> row;
        row.push_back(Json(key));
        rows.push_back(std::move(row));
      }
      // The reference is taken after the push_back above, which may move the rows in memory. A row
      // grows only as far as the column being written.
      auto& row = rows[r->second];
      if (row.size() <= c->second) row.resize(c->second + 1);
      row[c->second] = value;
      return Ok();
    };
    if (auto st = FluxQuery(ctx, settings, text, on_record); !st) return Fail(st.error());
    for (auto& row : rows) {
      // Rows written before a later field appeared are still short. Padding with null gives each
      // row one cell per column: with columns time, a and b, a row holding only a ends as [time,
      // a, null].
      row.resize(series.Columns.size());
      series.Values.push_back(Json(std::move(row)));
    }
    ResultsReturn result;
    result.Series.push_back(std::move(series));
    out.push_back(std::move(result));
  }
  return out;
}

Json FormatResultFluxToClientResult(const std::vector<ResultsReturn>& results) {
  Json out = Json::array();
  for (const auto& r : results) {
    Json series = Json::array();
    for (const auto& s : r.Series) {
      Json one = Json::object();
      // An empty name or an empty row list is left out of the object rather than written as an
      // empty value.
      if (!s.Name.empty()) one["name"] = s.Name;
      one["columns"] = s.Columns;
      if (!s.Values.empty()) one["values"] = s.Values;
      series.push_back(std::move(one));
    }
    out.push_back(Json{{"statement_id", 0}, {"series", std::move(series)}});
  }
  return out;
}

}  // namespace core::tsdb
