#include "tsdb/shaping.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "util/number_util.h"
#include "util/series_util.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tsdb {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string AliasKey(std::string_view table, std::string_view name) { return fmt::format("{}|{}", table, name); }

void RemoveAll(std::string& s, std::string_view what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// A series keeps only the members that carry something, as the database's own answers do.
void DropEmpty(Json& series) {
  if (!series.is_object()) return;
  for (const char* key : {"name", "tags", "columns", "values"}) {
    auto it = series.find(key);
    if (it != series.end() && (it->is_null() || (!it->is_boolean() && !it->is_number() && it->empty()))) {
      series.erase(it);
    }
  }
  if (auto it = series.find("partial"); it != series.end() && !(it->is_boolean() && it->get<bool>())) series.erase(it);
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
// which dominated the shaping of long series; rows of one series sit close together, so an offset found equal at
// two instants at most an hour apart is taken for every instant between them (no zone changes its offset twice
// within an hour).
class OffsetCache {
 public:
  int32_t At(int64_t sec) {
    if (known_ && sec >= lo_ && sec <= hi_) return offset_;
    const int32_t offset = zone_.OffsetAt(sec);
    if (known_ && offset == offset_ && sec > hi_ && sec - hi_ <= kSpan) {
      hi_ = sec;
    } else if (known_ && offset == offset_ && sec < lo_ && lo_ - sec <= kSpan) {
      lo_ = sec;
    } else {
      known_ = true;
      offset_ = offset;
      lo_ = hi_ = sec;
    }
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
      std::string key_of = Upper(id->get_ref<const std::string&>());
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
  const Json& columns = *cols_it;
  const size_t width = columns.size();
  size_t time_col = width;
  for (size_t j = 0; j < width; ++j) {
    if (columns[j].is_string() && columns[j].get_ref<const std::string&>() == "time") {
      time_col = j;
      break;
    }
  }
  // The definition of each column, looked up once per series: by name, else through the alias map.
  std::vector<const Json*> defs(width, nullptr);
  if (points != nullptr) {
    for (size_t j = 0; j < width; ++j) {
      if (j == time_col || !columns[j].is_string()) continue;
      const auto& name = columns[j].get_ref<const std::string&>();
      if (auto it = points->find(Upper(name)); it != points->end()) {
        defs[j] = &it->second;
      } else if (auto a = aliases.find(AliasKey(table, name)); a != aliases.end()) {
        if (auto p = points->find(Upper(a->second)); p != points->end()) defs[j] = &p->second;
      }
    }
  }
  // What each column's definition asks, read once per series rather than per value.
  struct Rule {
    bool runtime = false;
    bool fixed = false;
    Result<double> digits = 0.0;
  };
  std::vector<Rule> rules(width);
  for (size_t j = 0; j < width; ++j) {
    const Json* tag = defs[j];
    if (tag == nullptr) continue;
    auto method = tag->find("statsMethod");
    rules[j].runtime = method != tag->end() && method->is_string() && method->get_ref<const std::string&>() == "runtime";
    auto fixed = tag->find("fixed");
    rules[j].fixed = fixed != tag->end() && !fixed->is_null();
    if (rules[j].fixed) rules[j].digits = util::GetFloatNumber(*fixed);
  }
  OffsetCache offsets;
  for (Json& row : *vals_it) {
    if (!row.is_array()) continue;
    if (times && time_col < row.size() && row[time_col].is_number_integer()) {
      row[time_col] = FormatMillisWith(row[time_col].get<int64_t>(), offsets);
    }
    if (row.size() != width) continue;
    for (size_t j = 0; j < width; ++j) {
      const Json* tag = defs[j];
      if (tag == nullptr) continue;
      auto number = util::series::GetFloatNumber(row[j]);
      if (!number) {
        log::Warn("({})数值({})转float失败:{}", record, row[j].dump(), number.error().Text());
        continue;
      }
      const double v = *number;
      const Rule& rule = rules[j];
      if (rule.runtime) {
        auto r = util::series::FormatRuntimeUnit(*tag, v);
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

}  // namespace core::tsdb
