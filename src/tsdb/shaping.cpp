#include "tsdb/shaping.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "util/json_text.h"
#include "util/number_util.h"
#include "util/series_util.h"
#include "util/text_util.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tsdb {
namespace {

std::string AliasKey(std::string_view table, std::string_view name) { return fmt::format("{}|{}", table, name); }

void RemoveAll(std::string& s, std::string_view what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// A series keeps only the members that carry something, as the database's own answers do.
bool Dropped(std::string_view key, const Json& v) {
  if (key == "partial") return !(v.is_boolean() && v.get<bool>());
  if (key == "name" || key == "tags" || key == "columns" || key == "values") {
    return v.is_null() || (!v.is_boolean() && !v.is_number() && v.empty());
  }
  return false;
}

void DropEmpty(Json& series) {
  if (!series.is_object()) return;
  for (const char* key : {"name", "tags", "columns", "values", "partial"}) {
    auto it = series.find(key);
    if (it != series.end() && Dropped(key, *it)) series.erase(it);
  }
}

bool Failed(const Json& result) {
  if (!result.is_object()) return true;
  auto it = result.find("error");
  return it != result.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The value written with `digits` decimals (correctly rounded) and read back.
Result<double> WithDecimals(double v, int64_t digits) {
  if (digits < 0) return Fail(Errorf(fmt::format("小数位数 {} 无效", digits)));
  // A double has no more than 1074 significant decimals: beyond them the text is the value itself.
  if (digits > 1100) return v;
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), "{:.{}f}", v, static_cast<int>(digits));
  text.push_back('\0');
  char* end = nullptr;
  const double back = std::strtod(text.data(), &end);
  if (end == text.data()) {
    return Fail(Errorf(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text.data())));
  }
  return back;
}

// The local zone's offset for the times of one answer. Asking the C library costs a lock and a zone walk per call,
// which dominated the shaping of long series; rows of one series sit close together, so when the offset is the
// same at an instant and an hour after (or before) it, it is taken for every instant between them (no zone changes
// its offset twice within an hour). Rows in time order thus ask twice per hour of rows.
class OffsetCache {
 public:
  int32_t At(int64_t sec) {
    if (known_ && sec >= lo_ && sec <= hi_) return offset_;
    const int32_t offset = zone_.OffsetAt(sec);
    const bool back = known_ && sec < lo_;
    const int64_t other = back ? sec - kSpan : sec + kSpan;
    known_ = true;
    offset_ = offset;
    lo_ = hi_ = sec;
    if (zone_.OffsetAt(other) == offset) (back ? lo_ : hi_) = other;
    return offset_;
  }

 private:
  static constexpr int64_t kSpan = 3600;
  util::Zone zone_ = util::Zone::Local();
  bool known_ = false;
  int32_t offset_ = 0;
  int64_t lo_ = 0, hi_ = 0;
};

void Put(char*& at, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  at += width;
}

std::string FormatMillisWith(int64_t millis, OffsetCache& offsets) {
  int64_t sec = millis / 1000, ms = millis % 1000;
  if (ms < 0) {
    ms += 1000;
    --sec;
  }
  // Times beyond four-digit years take the general formatter (signs, wider years, clamping).
  constexpr int64_t kFirst = -62135596800 + 86400, kLast = 253402300799 - 86400;
  if (sec < kFirst || sec > kLast) {
    return util::Time::Unix(sec, ms * 1'000'000, util::Zone::Local()).Format("YYYY-MM-DDThh:mm:ss.fff") + "+08:00";
  }
  // The calendar fields in a fixed zone of the looked-up offset: the same arithmetic, without the C library.
  const util::CivilFields f = util::Time::Unix(sec, 0, util::Zone::Fixed("", offsets.At(sec))).Fields();
  std::string out(29, '\0');
  char* at = out.data();
  Put(at, f.year, 4);
  *at++ = '-';
  Put(at, f.month, 2);
  *at++ = '-';
  Put(at, f.day, 2);
  *at++ = 'T';
  Put(at, f.hour, 2);
  *at++ = ':';
  Put(at, f.minute, 2);
  *at++ = ':';
  Put(at, f.second, 2);
  *at++ = '.';
  Put(at, ms, 3);
  std::memcpy(at, "+08:00", 6);
  return out;
}

// What shaping a series' rows needs, found once per series from its columns: the time column, and each column's
// data point (by name, else through the alias map) with what its definition asks.
struct SeriesPlan {
  struct Rule {
    const Json* tag = nullptr;
    bool runtime = false;
    bool fixed = false;
    Result<double> digits = 0.0;
  };
  size_t width = 0;
  size_t time_col = 0;
  bool times = true;
  std::vector<Rule> rules;
};

SeriesPlan PlanSeries(const Json& columns, const std::map<std::string, Json, std::less<>>* points,
                      const std::string& table, const AliasMap& aliases, bool times) {
  SeriesPlan plan;
  plan.times = times;
  plan.width = columns.size();
  plan.time_col = plan.width;
  for (size_t j = 0; j < plan.width; ++j) {
    if (columns[j].is_string() && columns[j].get_ref<const std::string&>() == "time") {
      plan.time_col = j;
      break;
    }
  }
  plan.rules.resize(plan.width);
  if (points == nullptr) return plan;
  for (size_t j = 0; j < plan.width; ++j) {
    if (j == plan.time_col || !columns[j].is_string()) continue;
    const auto& name = columns[j].get_ref<const std::string&>();
    const Json* tag = nullptr;
    if (auto it = points->find(util::AsciiUpper(name)); it != points->end()) {
      tag = &it->second;
    } else if (auto a = aliases.find(AliasKey(table, name)); a != aliases.end()) {
      if (auto p = points->find(util::AsciiUpper(a->second)); p != points->end()) tag = &p->second;
    }
    if (tag == nullptr) continue;
    SeriesPlan::Rule& rule = plan.rules[j];
    rule.tag = tag;
    auto method = tag->find("statsMethod");
    rule.runtime = method != tag->end() && method->is_string() && method->get_ref<const std::string&>() == "runtime";
    auto fixed = tag->find("fixed");
    rule.fixed = fixed != tag->end() && !fixed->is_null();
    if (rule.fixed) rule.digits = util::GetFloatNumber(*fixed);
  }
  return plan;
}

// One row of a series in place: its time as local wall time, each data point's value at its decimals.
Status ShapeRow(Json& row, const SeriesPlan& plan, OffsetCache& offsets, const std::string& record) {
  if (!row.is_array()) return Ok();
  if (plan.times && plan.time_col < row.size() && row[plan.time_col].is_number_integer()) {
    row[plan.time_col] = FormatMillisWith(row[plan.time_col].get<int64_t>(), offsets);
  }
  if (row.size() != plan.width) return Ok();
  for (size_t j = 0; j < plan.width; ++j) {
    const SeriesPlan::Rule& rule = plan.rules[j];
    if (rule.tag == nullptr) continue;
    auto number = util::series::GetFloatNumber(row[j]);
    if (!number) {
      log::Warn("({})数值({})转float失败:{}", record, row[j].dump(), number.error().Text());
      continue;
    }
    const double v = *number;
    if (rule.runtime) {
      auto r = util::series::FormatRuntimeUnit(*rule.tag, v);
      if (!r) {
        log::Warn("资产({})的运行时长数据点({})小数位数保留失败:{}", record, v, r.error().Text());
        continue;
      }
      row[j] = *r;
      continue;
    }
    if (rule.fixed) {
      const auto& digits = rule.digits;
      if (!digits) return Fail(Errorf("转换小数字位为数字失败:" + digits.error().Text()));
      auto r = WithDecimals(v, static_cast<int64_t>(std::trunc(*digits)));
      if (!r) {
        log::Warn("资产({})的数据点({})小数位数保留失败:{}", record, v, r.error().Text());
        continue;
      }
      row[j] = *r;
      continue;
    }
    row[j] = util::series::FormatFloatThreeDigit(v);
  }
  return Ok();
}

}  // namespace

std::string Shaper::FormatMillis(int64_t millis) {
  OffsetCache offsets;
  return FormatMillisWith(millis, offsets);
}

void Shaper::FormatTagAliasMap(const std::vector<std::string>& fields, AliasMap& aliases, std::string_view table) {
  for (const auto& expr : fields) {
    const size_t open = expr.find('(');
    if (open == std::string::npos) continue;
    const size_t close = expr.find(')', open);
    if (close == std::string::npos) continue;
    std::string point = expr.substr(open, close - open + 1);
    RemoveAll(point, "(");
    RemoveAll(point, ")");
    RemoveAll(point, "\"");
    std::string name;
    for (std::string_view word : {"AS ", "as "}) {
      const size_t at = expr.find(word);
      if (at == std::string::npos) continue;
      name = expr.substr(at + word.size());
      RemoveAll(name, word);
      if (!name.empty()) break;
    }
    if (!name.empty()) aliases[AliasKey(table, name)] = point;
  }
}

Result<const Shaper::PointSet*> Shaper::Points(const Ctx& ctx, std::string_view project, const std::string& record,
                                               const std::string& table, PointCache& cache) const {
  if (record.empty() && table.empty()) return nullptr;
  const std::string key = record.empty() ? table : AliasKey(table, record);
  if (auto it = cache.find(key); it != cache.end()) return &it->second;
  Result<Json> list = Json::array();
  if (!record.empty()) {
    list = sources_.record ? sources_.record(ctx, project, table, record)
                           : Result<Json>(Fail(KindError(ErrorKind::kUnavailable, "记录数据点未提供")));
    if (!list) return Fail(Wrap400ErrResponse(list.error(), kCodeRecordPoints, Json{{"dataID", record}}, ""));
  } else {
    list = sources_.table ? sources_.table(ctx, project, table)
                          : Result<Json>(Fail(KindError(ErrorKind::kUnavailable, "表数据点未提供")));
    if (!list) return Fail(Wrap400ErrResponse(list.error(), kCodeTablePoints, Json{{"tableID", table}}, ""));
  }
  PointSet set;
  if (list->is_array()) {
    for (auto& tag : *list) {
      if (!tag.is_object()) continue;
      auto id = tag.find("id");
      if (id == tag.end() || !id->is_string()) continue;
      std::string key_of = util::AsciiUpper(id->get_ref<const std::string&>());
      set[std::move(key_of)] = std::move(tag);
    }
  }
  return &cache.emplace(key, std::move(set)).first->second;
}

Status Shaper::ConvertSeries(Json& series, const PointSet* points, const std::string& record, const std::string& table,
                             const AliasMap& aliases, bool times) const {
  if (!series.is_object()) return Ok();
  auto cols_it = series.find("columns");
  auto vals_it = series.find("values");
  if (cols_it == series.end() || !cols_it->is_array() || vals_it == series.end() || !vals_it->is_array()) {
    DropEmpty(series);
    return Ok();
  }
  const SeriesPlan plan = PlanSeries(*cols_it, points, table, aliases, times);
  OffsetCache offsets;
  for (Json& row : *vals_it) {
    if (auto st = ShapeRow(row, plan, offsets, record); !st) return st;
  }
  DropEmpty(series);
  return Ok();
}

Result<Json> Shaper::InfluxResultConvertMap(const Ctx& ctx, std::string_view project, Json results,
                                            const StatementLists& lists, const AliasMap& aliases) const {
  Json out = Json::array();
  if (!results.is_array()) return out;
  PointCache cache;
  for (size_t i = 0; i < results.size(); ++i) {
    Json& r = results[i];
    if (Failed(r)) continue;
    const std::string& record = i < lists.size() ? lists.records[i] : std::string();
    const std::string& table = i < lists.size() ? lists.tables[i] : std::string();
    Json series;
    if (auto it = r.find("series"); it != r.end() && it->is_array()) series = std::move(*it);
    if (series.is_array() && !series.empty()) {
      auto points = Points(ctx, project, record, table, cache);
      if (!points) return Fail(points.error());
      for (Json& s : series) {
        if (auto st = ConvertSeries(s, *points, record, table, aliases); !st) return Fail(st.error());
      }
    }
    out.push_back(Json{{"series", std::move(series)}});
  }
  return out;
}

Result<Json> Shaper::InfluxResultConvertMapTaos(const Ctx& ctx, std::string_view project, Json results,
                                                const StatementLists& lists, const AliasMap& aliases) const {
  if (!results.is_array()) return results;
  PointCache cache;
  for (size_t i = 0; i < results.size(); ++i) {
    Json& r = results[i];
    if (Failed(r)) continue;
    auto it = r.find("series");
    if (it == r.end() || !it->is_array() || it->empty()) continue;
    const std::string& record = i < lists.size() ? lists.records[i] : std::string();
    const std::string& table = i < lists.size() ? lists.tables[i] : std::string();
    auto points = Points(ctx, project, record, table, cache);
    if (!points) return Fail(points.error());
    for (Json& one : *it) {
      // The columns stay even when empty: the caller reads them.
      Json columns = one.is_object() ? one.value("columns", Json::array()) : Json::array();
      if (auto st = ConvertSeries(one, *points, record, table, aliases, false); !st) return Fail(st.error());
      if (one.is_object()) {
        one["columns"] = std::move(columns);
        if (!one.contains("values")) one["values"] = Json::array();
      }
    }
  }
  return results;
}

Json Shaper::FormatSelectData(Json columns, Json rows, std::string_view name) {
  return Json{{"columns", std::move(columns)}, {"name", name}, {"values", std::move(rows)}};
}

namespace {

Json Grouped(const Json& columns, const Json& rows, std::string_view name, const std::string* start,
             const std::vector<std::string>& groups) {
  const size_t g = groups.size();
  Json out = Json::array();
  if (g == 0 || !columns.is_array()) return out;
  Json cols = Json::array();
  if (start != nullptr) cols.push_back("time");
  std::vector<bool> is_group(columns.size(), false);
  for (size_t j = 0; j < columns.size(); ++j) {
    const bool grouped = columns[j].is_string() &&
                         std::find(groups.begin(), groups.end(), columns[j].get<std::string>()) != groups.end();
    if (!grouped) cols.push_back(columns[j]);
  }
  std::vector<std::vector<std::string>> keys;
  std::map<std::vector<std::string>, Json> by_key;
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (!row.is_array() || row.size() < g || !row.back().is_string()) continue;
      std::vector<std::string> key;
      bool texts = true;
      for (size_t k = row.size() - g; k < row.size(); ++k) {
        if (!row[k].is_string()) {
          texts = false;
          break;
        }
        key.push_back(row[k].get<std::string>());
      }
      if (!texts) continue;
      Json values = Json::array();
      if (start != nullptr) values.push_back(*start);
      for (size_t k = 0; k + g < row.size(); ++k) values.push_back(row[k]);
      auto [it, fresh] = by_key.try_emplace(key, Json::array());
      if (fresh) keys.push_back(key);
      it->second.push_back(std::move(values));
    }
  }
  for (const auto& key : keys) {
    Json point = Json::object();
    for (size_t k = 0; k < g; ++k) point[groups[k]] = key[k];
    out.push_back(
        Json{{"columns", cols}, {"name", name}, {"values", std::move(by_key[key])}, {"point", std::move(point)}});
  }
  return out;
}

}  // namespace

Json Shaper::FormatGroupData(const Json& columns, const Json& rows, std::string_view name,
                             const std::vector<std::string>& groups) {
  return Grouped(columns, rows, name, nullptr, groups);
}

Json Shaper::FormatGroupWithStartTimeData(const Json& columns, const Json& rows, std::string_view name,
                                          const std::string& start, const std::vector<std::string>& groups) {
  return Grouped(columns, rows, name, &start, groups);
}

Result<Json> Shaper::InfluxResultConvertMapMoAndY(const Ctx& ctx, std::string_view project, Json results,
                                                  const StatementLists& lists, const AliasMap& aliases) const {
  Json merged = Json::array();
  Json current;  // the series list of the last result that had series
  PointCache cache;
  if (results.is_array()) {
    for (size_t i = 0; i < results.size(); ++i) {
      Json& r = results[i];
      if (Failed(r)) continue;
      auto it = r.find("series");
      if (it == r.end() || !it->is_array() || it->empty()) continue;
      const std::string& record = i < lists.size() ? lists.records[i] : std::string();
      const std::string& table = i < lists.size() ? lists.tables[i] : std::string();
      auto points = Points(ctx, project, record, table, cache);
      if (!points) return Fail(points.error());
      for (size_t k = 0; k < it->size(); ++k) {
        Json& s = (*it)[k];
        if (auto st = ConvertSeries(s, *points, record, table, aliases); !st) return Fail(st.error());
        auto v = s.find("values");
        if (v == s.end() || !v->is_array()) continue;
        // The first series gives its rows up to the merge; the others keep theirs (they stay in the answer when
        // their result is the last one with series).
        if (k == 0) {
          for (Json& row : *v) merged.push_back(std::move(row));
          v->clear();
        } else {
          for (const Json& row : *v) merged.push_back(row);
        }
      }
      current = std::move(*it);
    }
  }
  if (current.is_null()) return Json::array({Json{{"series", Json::array()}}});
  if (current[0].is_object()) {
    if (merged.empty()) {
      current[0].erase("values");
    } else {
      current[0]["values"] = std::move(merged);
    }
  }
  return Json::array({Json{{"series", std::move(current)}}});
}


// The reader of one /query answer text: nlohmann's SAX events walked through the answer's fixed frames (the answer,
// its results, a result, its series, a series, its rows). Every other value is built as a (small) document, as the
// library's own builder would build it, and used where it stands: a row is shaped and written as soon as it is read,
// and nothing but the text written stays. A series whose rows come before its columns is shaped whole, as a
// document. What the reading cannot reproduce exactly ends it (false from an event): the caller then reads the text
// as a document.
class Shaper::TextReader {
 public:
  TextReader(const Shaper& shaper, const Ctx& ctx, std::string_view project, const StatementLists& lists,
             const AliasMap& aliases, std::string& out, size_t items)
      : shaper_(shaper), ctx_(ctx), project_(project), lists_(lists), aliases_(aliases), out_(out), items_(items) {}

  bool null() { return Scalar(Json(nullptr)); }
  bool boolean(bool v) { return Scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return Scalar(Json(v)); }
  bool string(std::string& v) { return Scalar(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return Scalar(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return Start(true); }
  bool start_array(std::size_t) { return Start(false); }
  bool end_object() { return End(); }
  bool end_array() { return End(); }
  bool key(std::string& k) {
    if (!stack_.empty()) {
      key_ = std::move(k);
      return true;
    }
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) return Stop();  // a member named twice: the document keeps the last one
    f.key = std::move(k);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return Stop();
  }

  size_t items() const { return items_; }
  // The shaping's own failure, when it ended the reading.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  enum class Kind { kAnswer, kResults, kResult, kSeriesList, kSeries, kRows };
  struct Frame {
    Kind kind;
    std::string key;
    std::set<std::string, std::less<>> keys;
  };
  // The state of the series being read.
  struct Series {
    Json head = Json::object();  // its members before the rows
    Json late = Json::object();  // and after them
    bool streaming = false;      // its rows are being written as they come
    size_t start = 0;            // where the series starts in the text
    size_t values_at = 0;        // where `"values":[` starts in the text
    size_t rows = 0;
    bool members = false;        // a member was written before the rows
    SeriesPlan plan;
  };

  static constexpr int kMaxDepth = util::kJsonMaxDepth;

  bool Stop() { return false; }
  bool ShapingFailed(Error e) {
    failure_ = std::move(e);
    return false;
  }

  // A member's text: after a comma unless it is the object's first.
  static void Member(std::string& to, bool& first, std::string_view key, const Json& value) {
    if (!first) to += ',';
    first = false;
    util::AppendJsonString(to, key);
    to += ':';
    util::AppendJson(to, value);
  }

  bool Start(bool object) {
    if (++depth_ > kMaxDepth) return Stop();
    if (!stack_.empty()) {
      Json* child = Place(object ? Json::object() : Json::array());
      stack_.push_back(child);
      return true;
    }
    return Open(object);
  }

  bool End() {
    --depth_;
    if (!stack_.empty()) {
      stack_.pop_back();
      if (!stack_.empty()) return true;
      if (frames_.back().kind == Kind::kRows) return Row(built_);
      return Value(std::move(built_));
    }
    return Close();
  }

  bool Scalar(Json v) {
    if (!stack_.empty()) {
      Place(std::move(v));
      return true;
    }
    return Value(std::move(v));
  }

  // A value inside the document being built: pushed onto its list or set as the member of the last key (the last
  // of a key named twice wins, as in the library's builder).
  Json* Place(Json v) {
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    Json& slot = (*parent)[key_];
    slot = std::move(v);
    return &slot;
  }
  // Starts building the value that begins here. A list keeps the room of the one before (the rows of a series).
  bool Build(bool object) {
    if (!object && built_.is_array()) {
      built_.get_ref<Json::array_t&>().clear();
    } else {
      built_ = object ? Json::object() : Json::array();
    }
    stack_.push_back(&built_);
    return true;
  }

  // A container begins where the frames say what it is.
  bool Open(bool object) {
    if (frames_.empty()) {
      if (!object) return Stop();  // not an object: the document's reading names it
      frames_.push_back({Kind::kAnswer, {}, {}});
      return true;
    }
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::kAnswer:
        if (f.key == "results" && !object) {
          frames_.push_back({Kind::kResults, {}, {}});
          return true;
        }
        return Build(object);
      case Kind::kResults:
        if (!object) return Build(object);  // not a result object: counted when read
        frames_.push_back({Kind::kResult, {}, {}});
        series_list_ = false;
        return true;
      case Kind::kResult:
        if (f.key == "series" && !object) {
          frames_.push_back({Kind::kSeriesList, {}, {}});
          BeginResult();
          out_ += "{\"series\":[";
          series_list_ = true;
          first_series_ = true;
          return true;
        }
        return Build(object);
      case Kind::kSeriesList:
        if (!object) return Build(object);  // written as it is when read
        if (!SeriesItem()) return false;
        frames_.push_back({Kind::kSeries, {}, {}});
        series_ = Series{};
        return true;
      case Kind::kSeries:
        if (f.key == "values" && !object && !series_.streaming) {
          auto columns = series_.head.find("columns");
          if (columns != series_.head.end() && columns->is_array() && !series_.head.contains("values")) {
            return BeginRows(*columns);
          }
        }
        return Build(object);
      case Kind::kRows:
        return Build(object);
    }
    return Stop();
  }

  bool Close() {
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::kAnswer:
        frames_.pop_back();
        return true;
      case Kind::kResults:
        frames_.pop_back();
        return true;
      case Kind::kResult:
        frames_.pop_back();
        if (!series_list_) {
          BeginResult();
          out_ += "{\"series\":null}";
        } else {
          out_ += '}';
        }
        ++result_;
        return true;
      case Kind::kSeriesList:
        frames_.pop_back();
        out_ += ']';
        return true;
      case Kind::kSeries:
        frames_.pop_back();
        return EndSeries();
      case Kind::kRows:
        frames_.pop_back();
        out_ += ']';
        // An empty list of rows is left out of the series.
        if (series_.rows == 0) out_.resize(series_.values_at - (series_.members ? 1 : 0));
        return true;
    }
    return Stop();
  }

  // A whole value where the frames say what it is.
  bool Value(Json v) {
    if (frames_.empty()) return Stop();
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::kAnswer:
        // An error of the whole answer: the document's reading reports it.
        if (f.key == "error" && v.is_string() && !v.get_ref<const std::string&>().empty()) return Stop();
        return true;
      case Kind::kResults:
        ++result_;  // not an object: no result of its own
        return true;
      case Kind::kResult:
        if (f.key == "error" && v.is_string() && !v.get_ref<const std::string&>().empty()) return Stop();
        return true;  // a "series" that is not a list stays null
      case Kind::kSeriesList:
        // A series that is not an object stays as it is.
        if (!SeriesItem()) return false;
        util::AppendJson(out_, v);
        return true;
      case Kind::kSeries:
        (series_.streaming ? series_.late : series_.head)[f.key] = std::move(v);
        return true;
      case Kind::kRows:
        return Row(v);
    }
    return Stop();
  }

  // One row of the series being written: shaped and appended.
  bool Row(Json& row) {
    if (auto st = ShapeRow(row, series_.plan, offsets_, Record()); !st) return ShapingFailed(st.error());
    if (series_.rows++ > 0) out_ += ',';
    util::AppendJson(out_, row);
    return true;
  }

  const std::string& Record() const {
    static const std::string none;
    return result_ < lists_.size() ? lists_.records[result_] : none;
  }
  const std::string& Table() const {
    static const std::string none;
    return result_ < lists_.size() ? lists_.tables[result_] : none;
  }

  void BeginResult() {
    if (items_++ > 0) out_ += ',';
  }

  // Before the first series of a result its data points are read; every series after a comma.
  bool SeriesItem() {
    if (first_series_) {
      first_series_ = false;
      auto points = shaper_.Points(ctx_, project_, Record(), Table(), cache_);
      if (!points) return ShapingFailed(points.error());
      points_ = *points;
    } else {
      out_ += ',';
    }
    return true;
  }

  // A series read whole (its rows came before its columns): shaped as a document.
  bool ShapeWhole(Json series) {
    if (auto st = shaper_.ConvertSeries(series, points_, Record(), Table(), aliases_); !st) return ShapingFailed(st.error());
    util::AppendJson(out_, series);
    return true;
  }

  // The series' members so far (those sorting before "values"), then its rows as they come.
  bool BeginRows(const Json& columns) {
    series_.plan = PlanSeries(columns, points_, Table(), aliases_, true);
    series_.streaming = true;
    series_.start = out_.size();
    out_ += '{';
    bool first = true;
    for (auto it = series_.head.begin(); it != series_.head.end(); ++it) {
      if (it.key() > "values") break;
      if (!Dropped(it.key(), it.value())) Member(out_, first, it.key(), it.value());
    }
    series_.members = !first;
    if (series_.members) out_ += ',';
    series_.values_at = out_.size();
    out_ += "\"values\":[";
    frames_.push_back({Kind::kRows, {}, {}});
    return true;
  }

  // The members after the rows: those sorting before "values" (an answer cut short says "partial" after its rows)
  // join the ones written before the rows, the others follow.
  bool EndSeries() {
    if (!series_.streaming) return ShapeWhole(std::move(series_.head));
    Json before = Json::object(), after = Json::object();
    bool late_before = false;
    for (const Json* members : {&series_.head, &series_.late}) {
      for (auto it = members->begin(); it != members->end(); ++it) {
        const bool sorts_before = it.key() < "values";
        if (sorts_before && members == &series_.late) late_before = true;
        (sorts_before ? before : after)[it.key()] = it.value();
      }
    }
    if (late_before) {
      std::string prefix = "{";
      bool first = true;
      for (auto it = before.begin(); it != before.end(); ++it) {
        if (!Dropped(it.key(), it.value())) Member(prefix, first, it.key(), it.value());
      }
      series_.members = !first;
      if (series_.rows > 0) {
        if (series_.members) prefix += ',';
        out_.replace(series_.start, series_.values_at - series_.start, prefix);
      } else {
        out_.resize(series_.start);
        out_ += prefix;
      }
    }
    bool first = !series_.members && series_.rows == 0;
    for (auto it = after.begin(); it != after.end(); ++it) {
      if (!Dropped(it.key(), it.value())) Member(out_, first, it.key(), it.value());
    }
    out_ += '}';
    return true;
  }

  const Shaper& shaper_;
  const Ctx& ctx_;
  std::string_view project_;
  const StatementLists& lists_;
  const AliasMap& aliases_;
  std::string& out_;
  size_t items_;

  std::vector<Frame> frames_;
  int depth_ = 0;
  // The value being built and its open containers.
  Json built_;
  std::vector<Json*> stack_;
  std::string key_;

  size_t result_ = 0;         // the index of the result being read
  bool series_list_ = false;  // the result being read has its list of series
  bool first_series_ = false;
  Series series_;
  PointCache cache_;
  const PointSet* points_ = nullptr;
  OffsetCache offsets_;
  std::optional<Error> failure_;
};

Result<bool> Shaper::InfluxAnswerConvertText(const Ctx& ctx, std::string_view project, long status,
                                             std::string_view answer, const StatementLists& lists,
                                             const AliasMap& aliases, std::string& out, size_t& items) const {
  if (status / 100 != 2) return false;
  const size_t start = out.size();
  TextReader reader(*this, ctx, project, lists, aliases, out, items);
  bool read = false;
  try {
    read = Json::sax_parse(answer.begin(), answer.end(), &reader);
  } catch (const std::exception&) {
    read = false;
  }
  if (!read) {
    out.resize(start);
    if (reader.failure()) return Fail(*reader.failure());
    return false;
  }
  items = reader.items();
  return true;
}

}  // namespace core::tsdb
