/*
 * Turns a list of query objects into InfluxQL or Flux text, runs it and appends the shaped answers
 * to one growing JSON text. FindFilter picks a branch per query: plain statements pile up in
 * `pending`, while scheduled, calendar and geo queries run at once. The branches share one
 * Request, whose alias map must hold a query's fields before its answer is shaped. Pending
 * statements run ahead of a calendar query, or else after the walk, so a plain query's results can
 * follow those of a later scheduled or geo query.
 */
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
#include "util/time_util.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::tsdb {

using namespace request;
using util::Time;
using util::Zone;

// The state of one FindFilter call. `text` stays an open JSON array until FindFilter closes it, so
// it is not valid JSON on the way.
struct InfluxQL::Request {
  // The answer's text so far: {"results":[ and the encoded result objects, comma-separated.
  std::string text = "{\"results\":[";
  // Result objects written to `text` so far; it decides whether the next one needs a comma, so
  // whoever appends must count too.
  size_t items = 0;
  // Plain statements not yet run, each ended by its own ";".
  std::string pending;
  // One entry per statement in `pending`, in the same order; the two are filled and cleared
  // together.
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
  // Holds the bare select list at first; BuildParts ends by turning it into "select ... from ...".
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

// Checks and quotes everything the query supplies before it enters a statement, and stops at the
// first refusal. The time range of window queries is not built here; their callers add it per
// window.
Result<Parts> BuildParts(const Json& q, size_t index, std::string_view project, bool sharding) {
  Parts p;
  p.table = TableOf(q);
  // Select list.
  auto items = SelectList(q, index, [](const std::string& raw) -> Result<std::string> {
    // Checked twice: as the caller wrote it, and again after quoting, since quoting changes the
    // text. An item with a double quote is kept as written, `mean(T1)` has its arguments quoted,
    // and a bare `T1` is quoted as one name.
    if (auto st = CheckFragment(raw, FragmentKind::kSelectItem); !st) return Fail(st.error());
    std::string written = raw.find('"') != std::string::npos   ? raw
                          : raw.find('(') != std::string::npos ? QuoteArguments(raw)
                                                               : QuotedName(raw);
    if (auto st = CheckFragment(written, FragmentKind::kSelectItem); !st) return Fail(st.error());
    return written;
  });
  if (!items) return Fail(items.error());
  p.select = items->all ? "*" : Join(items->written, ", ");
  p.fields = std::move(items->raw);
  // Record.
  auto record = RecordOf(q, index, p.table);
  if (!record) return Fail(record.error());
  if (*record) {
    p.record = std::move(**record);
    p.filters.push_back("id = " + StringLiteral(p.record));
  }
  // Departments.
  auto departments = DepartmentIds(q, index);
  if (!departments) return Fail(departments.error());
  // Remembered for the permission filter below, which is looser when the query names no department
  // itself.
  const bool department = !departments->empty();
  if (department) p.filters.push_back("department =~ /" + Alternatives(*departments, false) + "/");
  // Permitted departments and records, each id matching whole.
  auto dept = PermittedIds(q, index, "andDeptId");
  if (!dept) return Fail(dept.error());
  if (*dept) {
    // Rows with an empty department pass only when the query asked for no department. The
    // parentheses keep this `or` from loosening the filters joined to it by `and`.
    p.filters.push_back("( department =~ /" + Alternatives(**dept, true) +
                        (department ? "/ )" : "/ or department = '' )"));
  }
  auto data = PermittedIds(q, index, "andDataId");
  if (!data) return Fail(data.error());
  if (*data) p.filters.push_back("( id =~ /" + Alternatives(**data, true) + "/ )");
  // The caller's own fragments, each kept inside its clause.
  auto conditions = WrittenItems(q, "where", index, [](const std::string& w) -> Result<std::string> {
    if (auto st = CheckFragment(w, FragmentKind::kCondition); !st) return Fail(st.error());
    // `and` binds tighter than `or`: without the parentheses, `id = 'x' and a > 1 or b > 2` would
    // let in rows of other ids.
    return "(" + w + ")";
  });
  if (!conditions) return Fail(conditions.error());
  p.conditions = std::move(*conditions);
  if (const Json* other = ListOf(q, "otherCondition"); other != nullptr && !other->empty()) {
    // Checked after joining, because an item may be just a piece of the condition, such as a lone
    // `or`.
    const std::string joined = Join(TextItems(other), " ");
    if (auto st = CheckFragment(joined, FragmentKind::kCondition); !st) {
      return Fail(Refused(index, "otherCondition", std::nullopt, st.error(), joined));
    }
    p.other = "( " + joined + " )";
  }
  auto groups = GroupItems(q, index);
  if (!groups) return Fail(groups.error());
  p.groups = std::move(*groups);
  if (const auto* fill = TextOf(q, "fill")) {
    if (auto st = CheckFill(*fill); !st) return Fail(Refused(index, "fill", std::nullopt, st.error(), *fill));
    // InfluxQL wants fill right after "group by" and ahead of "order by", so it goes into the tail
    // first.
    p.tail += " fill(" + *fill + ")";
  }
  if (auto st = request::AppendOrderAndPaging(q, index, p.tail); !st) return Fail(st.error());
  // Project `p1` and table `t9` give `p1_t9`, or just `t9` with sharding.
  const std::string measurement = sharding ? p.table : fmt::format("{}_{}", project, p.table);
  p.select = "select " + p.select + " from " + QuotedName(measurement);
  return p;
}

}  // namespace

Status InfluxQL::RunText(const Ctx& ctx, Request& r, std::string_view project, const std::string& text,
                         const StatementLists& lists, bool windows, Json* shaped) const {
  // Streaming writes rows straight into r.text, so it is ruled out when the caller wants the
  // shaped maps or the answer needs the window converter.
  if (!windows && shaped == nullptr && driver_->AnswersText()) return RunTextStreamed(ctx, r, project, text, lists);
  auto answer = driver_->Query(ctx, project, text);
  if (!answer) return Fail(Wrap400Err(answer.error(), kCodeDriver));
  return Shape(ctx, r, project, std::move(*answer), lists, windows, shaped);
}

// With `shaped` set the maps go to the caller and r.text is left alone; otherwise each map becomes
// one result object.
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
  // Three outcomes: true means the rows are written, false that the text needs reading as a
  // document, and a failure is held back until the server's own error has been looked for. Since
  // Shape appends to r.text, a false must leave r.text and r.items as they were.
  auto done = shaper_->InfluxAnswerConvertText(ctx, project, raw->status, raw->body, lists, r.aliases, r.text,
                                               r.items);
  if (done && *done) return Ok();
  auto answer = InfluxQueryResults(raw->status, raw->body);
  if (!answer) return Fail(Wrap400Err(answer.error(), kCodeDriver));
  // Reached only when the document carries no error of its own, so the converter's failure is the
  // one to report.
  if (!done) return Fail(done.error());
  // Frees the raw text before shaping, so that it and the parsed document are not both held;
  // clear() would keep the buffer.
  raw->body = std::string();
  return Shape(ctx, r, project, std::move(*answer), lists, false, nullptr);
}

// Runs nothing: it appends one statement to `pending`, with its list entry and aliases, for a
// later RunText.
Status InfluxQL::Plain(const Ctx&, Request& r, size_t index, const Json& q, std::string_view project) const {
  auto parts = BuildParts(q, index, project, options_.sharding);
  if (!parts) return Fail(parts.error());
  Parts& p = *parts;
  // The offset of the bucket grid: the start of the range modulo the group's interval, so buckets begin at the
  // range's own start.
  auto offset = GridOffset(TextItems(ListOf(q, "where")), p.groups, index);
  if (!offset) return Fail(offset.error());
  std::string stmt = p.select;
  bool first = true;
  for (const auto& f : p.filters) Clause(stmt, first, f);
  for (const auto& c : p.conditions) Clause(stmt, first, c);
  if (!p.other.empty()) Clause(stmt, first, p.other);
  // A range starting at 10:07 and grouped by 5m has an offset of 2m, giving buckets at 10:07,
  // 10:12 and so on instead of 10:05, 10:10.
  stmt += GroupBy(p.groups, *offset);
  stmt += p.tail;
  stmt += ";";
  r.pending += stmt;
  r.pending_lists.Add(p.record, p.table);
  Shaper::FormatTagAliasMap(p.fields, r.aliases, p.table);
  return Ok();
}

// Writes one statement per window and runs them as one text. The `where` items and groups of the
// parts are left out: the window's bounds take the place of the former.
Status InfluxQL::Scheduled(const Ctx& ctx, Request& r, size_t index, Json& q, std::string_view project) const {
  auto plan = ScheduledPlan(q, index, options_.max_windows);
  if (!plan) return Fail(plan.error());
  // No plan means the query adds no result object at all, unlike a plan without windows, which
  // adds an empty series below.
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
    // The end is exclusive, so a point on the border of two adjoining windows is counted once.
    Clause(stmt, first,
           fmt::format("time >= {} and time < {}", StringLiteral(ScheduledBound(ws, (*plan)->layout)),
                       StringLiteral(ScheduledBound(we, (*plan)->layout))));
    // The time clause is already written, so " and " is right here even without filters.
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
  // Goes to the server in the Flux settings, not through `driver_`.
  auto found = FindInfluxByFlux(ctx, options_.flux, {text->text});
  if (!found) return Fail(Wrap400Err(found.error(), kCodeDriver));
  Shaper::FormatTagAliasMap(text->fields, r.aliases, text->table);
  StatementLists lists;
  lists.Add(text->record, text->table);
  // The Flux answer is first recast into the form of an InfluxQL one, so the same converter serves
  // both.
  auto maps = shaper_->InfluxResultConvertMap(ctx, project, FormatResultFluxToClientResult(*found), lists, r.aliases);
  if (!maps) return Fail(maps.error());
  for (const auto& m : *maps) Add(r.text, r.items, m);
  return Ok();
}

Status InfluxQL::Calendar(const Ctx& ctx, Request& r, size_t index, const Json& q, std::string_view project,
                          std::string_view unit) const {
  // Runs the waiting plain statements first, so their results stand ahead of this query's.
  if (!r.pending.empty()) {
    log::WithContext(ctx).Debug("tsdb查询sql: {}", r.pending);
    auto st = RunText(ctx, r, project, r.pending, r.pending_lists, false, nullptr);
    if (!st) return st;
    // Without clearing both, the next run would repeat these statements and add their results
    // again.
    r.pending.clear();
    r.pending_lists = {};
  }
  auto parts = BuildParts(q, index, project, options_.sharding);
  if (!parts) return Fail(parts.error());
  Parts& p = *parts;
  // The clock is read once for the query, so its windows agree on what "now" is.
  auto windows = CalendarWindows(q, p.groups, unit, index, options_.max_windows, util::Now(*clock_));
  if (!windows) return Fail(windows.error());
  std::string text;
  StatementLists lists;
  for (const auto& w : *windows) {
    std::string stmt = p.select;
    bool first = true;
    for (const auto& f : p.filters) Clause(stmt, first, f);
    // A month's window stops just short of the next month's first instant, which belongs to the
    // following window.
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
  // Passing `shaped` keeps these rows out of r.text, as the windows without data must be filled in
  // first.
  if (auto st = RunText(ctx, r, project, text, lists, true, &shaped); !st) return st;
  // Every window gets a row: the first row of its month (or year), else the beginning of the month with nulls.
  Json results = Json::array();
  if (auto st = AppendCalendarResult(results, std::move(shaped), *windows, unit); !st) return st;
  // `results` was made for this query alone, so its entry is element 0.
  Add(r.text, r.items, std::move(results[0]));
  return Ok();
}

Result<std::string> InfluxQL::FindFilter(const Ctx& ctx, Json& queries, std::string_view project) const {
  Request r;
  if (!queries.is_array()) return std::string("{\"results\":[]}");
  auto walked = EachQuery(queries, [&](size_t i, Json& q) {
    // The order settles queries that fit several branches: the mere presence of "geo" wins over
    // "type", and "type" over a calendar unit.
    if (q.contains("geo")) return Geo(ctx, r, i, q, project);
    if (q.contains("type")) return Scheduled(ctx, r, i, q, project);
    if (auto unit = CalendarUnit(q); !unit.empty()) return Calendar(ctx, r, i, q, project, unit);
    return Plain(ctx, r, i, q, project);
  });
  if (!walked) return Fail(walked.error());
  // Plain queries that no calendar query has flushed run here, in one driver call.
  if (!r.pending.empty()) {
    log::WithContext(ctx).Debug("tsdb查询sql: {}", r.pending);
    if (auto st = RunText(ctx, r, project, r.pending, r.pending_lists, false, nullptr); !st) return Fail(st.error());
  }
  // Closes the list and object opened by the initial value of `text`; with no results the text is
  // {"results":[]}.
  r.text += "]}";
  // A member of a local is not moved implicitly on return, so without std::move the whole text
  // would be copied.
  return std::move(r.text);
}

}  // namespace core::tsdb
