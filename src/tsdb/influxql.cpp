#include "tsdb/influxql.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "tsdb/flux_text.h"
#include "tsdb/influx_client.h"
#include "tsdb/query_request.h"
#include "tsdb/query_text.h"
#include "util/series_util.h"
#include "util/time_util.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::tsdb {

namespace series = util::series;
using namespace request;
using util::Time;
using util::Zone;

struct InfluxQL::Request {
  // The answer's text so far: {"results":[ and the encoded result objects, comma-separated.
  std::string text = "{\"results\":[";
  size_t items = 0;
  std::string pending;
  StatementLists pending_lists;
  AliasMap aliases;
};

namespace {

void Add(std::string& text, size_t& items, const Json& result) {
  if (items++ > 0) text += ',';
  util::AppendJson(text, result);
}

// What every statement of one query shares: its table, record, select list and the filters that narrow it.
struct Parts {
  std::string table;
  std::string record;
  std::string select;
  std::vector<std::string> fields;  // the raw select texts, for the alias map
  std::vector<std::string> filters;
  std::vector<std::string> conditions;  // the `where` items, each in its own parentheses
  std::string other;                    // the `otherCondition` items joined, in one pair of parentheses
  std::vector<std::string> groups;
  std::string tail;  // fill, order, limit and offset
};

// " where " before the first clause of a statement, " and " before every later one.
void Clause(std::string& stmt, bool& first, std::string_view clause) {
  stmt += first ? " where " : " and ";
  stmt += clause;
  first = false;
}

Result<Parts> BuildParts(const Json& q, size_t index, std::string_view project, bool sharding) {
  Parts p;
  p.table = TableOf(q);
  // Select list.
  if (const Json* fields = Member(q, "fields"); fields == nullptr) {
    p.select = "*";
  } else if (fields->is_array()) {
    std::vector<std::string> items;
    for (size_t i = 0; i < fields->size(); ++i) {
      const Json& f = (*fields)[i];
      if (!f.is_string()) {
        return Fail(New400ErrResponse(kCodeFieldType, Json{{"index", i + 1}},
                                      fmt::format("fields字段中第 {} 个的值为空或者类型错误", i + 1)));
      }
      const std::string& raw = f.get_ref<const std::string&>();
      if (auto st = CheckFragment(raw, FragmentKind::kSelectItem); !st) {
        return Fail(Refused(index, "fields", i, st.error(), raw));
      }
      std::string written;
      if (raw.find('"') != std::string::npos) {
        written = raw;
      } else if (raw.find('(') != std::string::npos) {
        for (char c : raw) {
          if (c == '(') {
            written += "(\"";
          } else if (c == ')') {
            written += "\")";
          } else {
            written.push_back(c);
          }
        }
      } else {
        written = QuotedName(raw);
      }
      if (auto st = CheckFragment(written, FragmentKind::kSelectItem); !st) {
        return Fail(Refused(index, "fields", i, st.error(), raw));
      }
      items.push_back(std::move(written));
      p.fields.push_back(raw);
    }
    p.select = Join(items, ", ");
  }
  // Record.
  if (const Json* id = Member(q, "id"); id != nullptr && !id->is_null()) {
    p.record = util::InterfaceTypeToString(*id);
    if (p.record.empty() && !id->is_string()) return Fail(Refused(index, "id", std::nullopt, Plainly("不是文本或数字")));
    if (p.table.empty()) {
      return Fail(New400ErrResponse(kCodeRecordWithoutTable, Json{{"id", *id}},
                                    fmt::format("未指定表记录ID {} 对应的表", p.record)));
    }
    p.filters.push_back("id = " + StringLiteral(p.record));
  }
  // Departments.
  bool department = false;
  if (const Json* d = Member(q, "department"); d != nullptr) {
    std::vector<std::string> ids;
    if (d->is_array()) {
      auto texts = IdTexts(*d, index, "department");
      if (!texts) return Fail(texts.error());
      ids = std::move(*texts);
    } else if (d->is_object()) {
      for (const auto& [k, v] : d->items()) {
        if (!v.is_array() || v.empty()) continue;
        auto texts = IdTexts(v, index, "department");
        if (!texts) return Fail(texts.error());
        for (const auto& t : *texts) ids.push_back(k + "_" + t);
      }
    }
    if (!ids.empty()) {
      p.filters.push_back("department =~ /" + Alternatives(ids, false) + "/");
      department = true;
    }
  }
  // Permitted departments and records, each id matching whole.
  if (const Json* d = ListOf(q, "andDeptId")) {
    if (d->empty()) return Fail(New400Response(kCodeNothingPermitted, "权限范围内没有可以查看的设备"));
    auto ids = IdTexts(*d, index, "andDeptId");
    if (!ids) return Fail(ids.error());
    p.filters.push_back("( department =~ /" + Alternatives(*ids, true) +
                        (department ? "/ )" : "/ or department = '' )"));
  }
  if (const Json* d = ListOf(q, "andDataId")) {
    if (d->empty()) return Fail(New400Response(kCodeNothingPermitted, "权限范围内没有可以查看的设备"));
    auto ids = IdTexts(*d, index, "andDataId");
    if (!ids) return Fail(ids.error());
    p.filters.push_back("( id =~ /" + Alternatives(*ids, true) + "/ )");
  }
  // The caller's own fragments, each kept inside its clause.
  if (const Json* where = ListOf(q, "where")) {
    for (size_t i = 0; i < where->size(); ++i) {
      if (!(*where)[i].is_string()) continue;
      const std::string& w = (*where)[i].get_ref<const std::string&>();
      if (auto st = CheckFragment(w, FragmentKind::kCondition); !st) return Fail(Refused(index, "where", i, st.error(), w));
      p.conditions.push_back("(" + w + ")");
    }
  }
  if (const Json* other = ListOf(q, "otherCondition"); other != nullptr && !other->empty()) {
    const std::string joined = Join(TextItems(other), " ");
    if (auto st = CheckFragment(joined, FragmentKind::kCondition); !st) {
      return Fail(Refused(index, "otherCondition", std::nullopt, st.error(), joined));
    }
    p.other = "( " + joined + " )";
  }
  if (const Json* group = ListOf(q, "group")) {
    for (size_t i = 0; i < group->size(); ++i) {
      if (!(*group)[i].is_string()) continue;
      const std::string& g = (*group)[i].get_ref<const std::string&>();
      if (auto st = CheckGroupItem(g); !st) return Fail(Refused(index, "group", i, st.error(), g));
      p.groups.push_back(g);
    }
  }
  if (const auto* fill = TextOf(q, "fill")) {
    if (auto st = CheckFill(*fill); !st) return Fail(Refused(index, "fill", std::nullopt, st.error(), *fill));
    p.tail += " fill(" + *fill + ")";
  }
  if (auto st = request::AppendOrderAndPaging(q, index, p.tail); !st) return Fail(st.error());
  const std::string measurement = sharding ? p.table : fmt::format("{}_{}", project, p.table);
  p.select = "select " + p.select + " from " + QuotedName(measurement);
  return p;
}

}  // namespace

Status InfluxQL::RunText(const Ctx& ctx, Request& r, std::string_view project, const std::string& text,
                         const StatementLists& lists, bool windows, Json* shaped) const {
  if (!windows && shaped == nullptr && driver_->AnswersText()) return RunTextStreamed(ctx, r, project, text, lists);
  auto answer = driver_->Query(ctx, project, text);
  if (!answer) return Fail(Wrap400Err(answer.error(), kCodeDriver));
  return Shape(ctx, r, project, std::move(*answer), lists, windows, shaped);
}

Status InfluxQL::Shape(const Ctx& ctx, Request& r, std::string_view project, Json answer, const StatementLists& lists,
                       bool windows, Json* shaped) const {
  auto maps = windows ? shaper_->InfluxResultConvertMapMoAndY(ctx, project, std::move(answer), lists, r.aliases)
                      : shaper_->InfluxResultConvertMap(ctx, project, std::move(answer), lists, r.aliases);
  if (!maps) return Fail(maps.error());
  if (shaped != nullptr) {
    *shaped = std::move(*maps);
    return Ok();
  }
  for (const auto& m : *maps) Add(r.text, r.items, m);
  return Ok();
}

// The answer's text read row by row into the answer, without its document; a text that is not a plain successful
// answer is read as a document (which names its error).
Status InfluxQL::RunTextStreamed(const Ctx& ctx, Request& r, std::string_view project, const std::string& text,
                                 const StatementLists& lists) const {
  auto raw = driver_->QueryText(ctx, project, text);
  if (!raw) return Fail(Wrap400Err(raw.error(), kCodeDriver));
  // The whole text is in memory: room for the shaped rows, which are longer, is only touched as they are written.
  r.text.reserve(r.text.size() + raw->body.size() * 2);
  auto done = shaper_->InfluxAnswerConvertText(ctx, project, raw->status, raw->body, lists, r.aliases, r.text,
                                               r.items);
  if (done && *done) return Ok();
  auto answer = InfluxQueryResults(raw->status, raw->body);
  if (!answer) return Fail(Wrap400Err(answer.error(), kCodeDriver));
  if (!done) return Fail(done.error());
  raw->body = std::string();
  return Shape(ctx, r, project, std::move(*answer), lists, false, nullptr);
}

Status InfluxQL::Plain(const Ctx&, Request& r, size_t index, const Json& q, std::string_view project) const {
  auto parts = BuildParts(q, index, project, options_.sharding);
  if (!parts) return Fail(parts.error());
  Parts& p = *parts;
  // The offset of the bucket grid: the start of the range modulo the group's interval, so buckets begin at the
  // range's own start.
  int64_t offset = 0;
  const auto where = TextItems(ListOf(q, "where"));
  for (const auto& item : where) {
    for (const auto& g : p.groups) {
      if (!series::IsTimeGroup(g)) continue;
      auto group = PlainGroupOf(g);
      if (!group) return Fail(group.error());
      if (group->interval == 0) continue;
      if (HasNow(item)) continue;
      if (auto st = StartOffset(item, group->interval, index, g, offset); !st) return Fail(st.error());
      break;
    }
  }
  std::string stmt = p.select;
  bool first = true;
  for (const auto& f : p.filters) Clause(stmt, first, f);
  for (const auto& c : p.conditions) Clause(stmt, first, c);
  if (!p.other.empty()) Clause(stmt, first, p.other);
  if (!p.groups.empty()) {
    std::vector<std::string> groups;
    for (std::string g : p.groups) {
      if (offset != 0 && g.find("time(") != std::string::npos) {
        const auto b = g.find_first_not_of(" \t");
        const auto e = g.find_last_not_of(" \t");
        g = g.substr(b, e - b + 1);
        std::erase(g, ')');
        g += fmt::format(",{}s)", offset);
      }
      groups.push_back(std::move(g));
    }
    stmt += " group by " + Join(groups, ",");
  }
  stmt += p.tail;
  stmt += ";";
  r.pending += stmt;
  r.pending_lists.Add(p.record, p.table);
  Shaper::FormatTagAliasMap(p.fields, r.aliases, p.table);
  return Ok();
}

Status InfluxQL::Scheduled(const Ctx& ctx, Request& r, size_t index, Json& q, std::string_view project) const {
  auto plan = ScheduledPlan(q, index, options_.max_windows);
  if (!plan) return Fail(plan.error());
  if (!*plan) return Ok();
  auto parts = BuildParts(q, index, project, options_.sharding);
  if (!parts) return Fail(parts.error());
  Parts& p = *parts;
  std::string text;
  StatementLists lists;
  for (const auto& [ws, we] : (*plan)->windows) {
    std::string stmt = p.select;
    bool first = true;
    for (const auto& f : p.filters) Clause(stmt, first, f);
    Clause(stmt, first,
           fmt::format("time >= {} and time < {}", StringLiteral(ScheduledBound(ws, (*plan)->layout)),
                       StringLiteral(ScheduledBound(we, (*plan)->layout))));
    if (!p.other.empty()) stmt += " and " + p.other;
    stmt += p.tail + ";";
    text += stmt;
    lists.Add(p.record, p.table);
    Shaper::FormatTagAliasMap(p.fields, r.aliases, p.table);
  }
  if (text.empty()) {
    Add(r.text, r.items, Json{{"series", Json::array()}});
    return Ok();
  }
  log::WithContext(ctx).Debug("sqlString:{}", text);
  return RunText(ctx, r, project, text, lists, true, nullptr);
}

// A geo query runs at its position, alone, as one Flux text; plain queries before it stay pending.
Status InfluxQL::Geo(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project) const {
  auto text = BuildGeoFluxText(q, index, project, options_.db_name);
  if (!text) return Fail(text.error());
  log::WithContext(ctx).Debug("sqlString:{}", text->text);
  auto found = FindInfluxByFlux(ctx, options_.flux, {text->text});
  if (!found) return Fail(Wrap400Err(found.error(), kCodeDriver));
  Shaper::FormatTagAliasMap(text->fields, r.aliases, text->table);
  StatementLists lists;
  lists.Add(text->record, text->table);
  auto maps = shaper_->InfluxResultConvertMap(ctx, project, FormatResultFluxToClientResult(*found), lists, r.aliases);
  if (!maps) return Fail(maps.error());
  for (const auto& m : *maps) Add(r.text, r.items, m);
  return Ok();
}

Status InfluxQL::Calendar(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project,
                          std::string_view unit) const {
  if (!r.pending.empty()) {
    log::WithContext(ctx).Debug("tsdb查询sql: {}", r.pending);
    auto st = RunText(ctx, r, project, r.pending, r.pending_lists, false, nullptr);
    if (!st) return st;
    r.pending.clear();
    r.pending_lists = {};
  }
  auto parts = BuildParts(q, index, project, options_.sharding);
  if (!parts) return Fail(parts.error());
  Parts& p = *parts;
  auto windows = CalendarWindows(q, p.groups, unit, index, options_.max_windows);
  if (!windows) return Fail(windows.error());
  std::string text;
  StatementLists lists;
  for (const auto& w : *windows) {
    std::string stmt = p.select;
    bool first = true;
    for (const auto& f : p.filters) Clause(stmt, first, f);
    Clause(stmt, first,
           fmt::format("time >= {} and time < {}", StringLiteral(w.from.Rfc3339()), StringLiteral(w.to.Rfc3339())));
    if (!p.other.empty()) stmt += " and " + p.other;
    stmt += p.tail + ";";
    text += stmt;
    lists.Add(p.record, p.table);
    Shaper::FormatTagAliasMap(p.fields, r.aliases, p.table);
  }
  if (text.empty()) {
    Add(r.text, r.items, Json{{"series", Json::array()}});
    return Ok();
  }
  log::WithContext(ctx).Debug("tsdb查询sql: {}", text);
  Json shaped;
  if (auto st = RunText(ctx, r, project, text, lists, true, &shaped); !st) return st;

  // Every window gets a row: the first row of its month (or year), else the beginning of the month with nulls.
  Json series_list = Json::array();
  if (shaped.is_array() && !shaped.empty() && shaped[0].is_object()) {
    if (auto it = shaped[0].find("series"); it != shaped[0].end() && it->is_array()) series_list = std::move(*it);
  }
  std::vector<CalendarLabel> labels;
  for (const auto& w : *windows) labels.push_back({w.year, w.month});
  if (auto st = FillCalendarRows(series_list, labels, unit); !st) return st;
  Add(r.text, r.items, Json{{"series", std::move(series_list)}});
  return Ok();
}

Result<std::string> InfluxQL::FindFilter(const Ctx& ctx, Json& queries, std::string_view project) const {
  Request r;
  if (!queries.is_array()) return std::string("{\"results\":[]}");
  for (size_t i = 0; i < queries.size(); ++i) {
    Json& q = queries[i];
    if (!q.is_object()) return Fail(Refused(i, "内容", std::nullopt, Plainly("应为对象")));
    Status st;
    if (q.contains("geo")) {
      st = Geo(ctx, r, i, q, project);
    } else if (q.contains("type")) {
      st = Scheduled(ctx, r, i, q, project);
    } else if (auto unit = CalendarUnit(q); !unit.empty()) {
      st = Calendar(ctx, r, i, q, project, unit);
    } else {
      st = Plain(ctx, r, i, q, project);
    }
    if (!st) return Fail(st.error());
  }
  if (!r.pending.empty()) {
    log::WithContext(ctx).Debug("tsdb查询sql: {}", r.pending);
    if (auto st = RunText(ctx, r, project, r.pending, r.pending_lists, false, nullptr); !st) return Fail(st.error());
  }
  r.text += "]}";
  return std::move(r.text);
}

}  // namespace core::tsdb
